// The name that a FITS tool is given, split as the library splits it:
// once, as the run begins, into the record that the lock, the checks and
// the driver all read.
#ifndef FITSNAME_H
#define FITSNAME_H

#include <cstring>
#include <string>
#include <vector>

#include <fitsio.h>
extern "C" {
#include <fitsio2.h>
}

// The parts of an extended file name that matter here: the file, its
// HDU, and what else the name asks of the library.  A name the library
// cannot parse keeps its status, and the messages that the library gave
// for it, to be reported when the check reaches it.
struct fitsname {
	int status;
	std::vector<std::string> errmsgs;
	std::string urltype, infile, outfile, extspec;
	// A row filter, binning, column list, image section or compression
	// after the HDU's brackets.
	std::string filters;
	// Within the HDU's brackets: the column of an image in a table cell,
	// and the row that it is taken from.
	std::string colname, rowexpr;
};

// Splits name as the library does.  Returns its status.
inline int parsename(const char *name, struct fitsname *n)
{
	const size_t len = strlen(name) + FLEN_FILENAME;
	std::string urltype(len, '\0'), infile(len, '\0'), outfile(len, '\0'), extspec(len, '\0'),
		rowfilter(len, '\0'), binspec(len, '\0'), colspec(len, '\0'), pixfilter(len, '\0'),
		compspec(len, '\0'), extname(len, '\0'), colname(len, '\0'), rowexpr(len, '\0');
	int status = 0, extnum = 0, extver = 0, exttype = 0;

	n->errmsgs.clear();
	if (ffifile2(const_cast<char *>(name), &urltype[0], &infile[0], &outfile[0], &extspec[0],
	             &rowfilter[0], &binspec[0], &colspec[0], &pixfilter[0], &compspec[0], &status) ||
	    fits_parse_extspec(&extspec[0], &extnum, &extname[0], &extver, &exttype, &colname[0],
	                       &rowexpr[0], &status)) {
		// The library's messages are kept with the name, and its stack
		// left empty, as after a name that parsed.
		char msg[FLEN_ERRMSG];
		while (fits_read_errmsg(msg))
			n->errmsgs.push_back(msg);
		return n->status = status;
	}
	n->urltype = urltype.c_str();
	n->infile = infile.c_str();
	n->outfile = outfile.c_str();
	n->extspec = extspec.c_str();
	n->filters = std::string(rowfilter.c_str()) + binspec.c_str() + colspec.c_str() +
	             pixfilter.c_str() + compspec.c_str();
	n->colname = colname.c_str();
	n->rowexpr = rowexpr.c_str();
	return n->status = 0;
}

// Whether the name has the library open a copy of the HDU in memory: a
// filter or an image in a table cell.
inline bool namefiltered(const struct fitsname *n)
{
	return !n->filters.empty() || !n->colname.empty();
}

// Reports, as the library reports its own failures, why it could not
// parse the name.  Returns its status.
inline int namereport(const struct fitsname *n)
{
	fits_clear_errmsg();
	for (const std::string &m : n->errmsgs)
		ffpmsg(m.c_str());
	fits_report_error(stderr, n->status);
	return n->status;
}

#endif
