// The name that a FITS tool is given, split as the library splits it.
#ifndef FITSNAME_H
#define FITSNAME_H

#include <cstring>
#include <string>

#include <fitsio.h>
extern "C" {
#include <fitsio2.h>
}

// The parts of an extended file name that matter here.
struct fitsname {
	std::string urltype, infile, outfile, extspec, filters;
};

// Splits name as the library does.  Returns its status.
inline int parsename(const char *name, struct fitsname *n)
{
	const size_t len = strlen(name) + FLEN_FILENAME;
	std::string urltype(len, '\0'), infile(len, '\0'), outfile(len, '\0'), extspec(len, '\0'),
		rowfilter(len, '\0'), binspec(len, '\0'), colspec(len, '\0'), pixfilter(len, '\0'),
		compspec(len, '\0'), extname(len, '\0'), colname(len, '\0'), rowexpr(len, '\0');
	int status = 0, extnum = 0, extver = 0, exttype = 0;

	if (ffifile2(const_cast<char *>(name), &urltype[0], &infile[0], &outfile[0], &extspec[0],
	             &rowfilter[0], &binspec[0], &colspec[0], &pixfilter[0], &compspec[0], &status) ||
	    fits_parse_extspec(&extspec[0], &extnum, &extname[0], &extver, &exttype, &colname[0],
	                       &rowexpr[0], &status))
		return status;
	n->urltype = urltype.c_str();
	n->infile = infile.c_str();
	n->outfile = outfile.c_str();
	n->extspec = extspec.c_str();
	n->filters = std::string(rowfilter.c_str()) + binspec.c_str() + colspec.c_str() +
	             pixfilter.c_str() + compspec.c_str() + colname.c_str();
	return 0;
}

#endif
