// The file on disk that a FITS tool's name edits, locked against other
// runs (filelock.h) before the check reads a byte of it, so that what the
// check learns still holds when the edit begins.
#ifndef FITSLOCK_H
#define FITSLOCK_H

#include "filelock.h"
#include "fitsname.h"

// Locks the file that the name n (parsed from name) gives, if it is one
// on disk, until the run ends.  A name the library cannot parse is left
// for the check to report.
inline void lockfits(const char *prog, const char *name, const struct fitsname *n)
{
	if (n->status == 0 && n->urltype == "file://")
		lockpath(prog, name, n->infile.c_str());
}

#endif
