// What the two FITS table editors share: holding off signals while the
// library rewrites a table in place, and keeping checksums true.
#ifndef FITSUTIL_H
#define FITSUTIL_H

#include <signal.h>

#include <fitsio.h>

// The library moves a table's bytes in place with no journal, so a
// process stopped halfway leaves scrambled data behind.  These signals
// are held from before the open until after the close; one that came
// meanwhile is delivered when they are released.
inline void holdsignals(sigset_t *old)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGHUP);
	sigaddset(&set, SIGQUIT);
	sigprocmask(SIG_BLOCK, &set, old);
}

inline void releasesignals(const sigset_t *old)
{
	sigprocmask(SIG_SETMASK, old, nullptr);
}

// Tells whether the current HDU carries CHECKSUM or DATASUM, whose
// values an edit would leave stale.  Leaves status and the library's
// message stack as they were.
inline bool haschecksum(fitsfile *fptr)
{
	char card[FLEN_CARD];
	int st = 0;
	bool found;

	fits_write_errmark();
	found = fits_read_card(fptr, const_cast<char *>("CHECKSUM"), card, &st) == 0;
	st = 0;
	found = fits_read_card(fptr, const_cast<char *>("DATASUM"), card, &st) == 0 || found;
	fits_clear_errmark();
	return found;
}

#endif
