// What the two FITS table editors share: learning, before the file is
// opened for writing, whether the library would edit it in place and
// safely; holding off signals while it rewrites a table; and keeping
// checksums true.
#ifndef FITSUTIL_H
#define FITSUTIL_H

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <fitsio.h>

#include "fitsdrv.h"
#include "util.h"

// Prints "prog: name: why" on standard error, and gives the exit status
// of a refusal.
inline int refuse(const char *prog, const char *name, const char *why)
{
	fflush(stdout);
	fprintf(stderr, "%s: %s: %s\n", prog, name, why);
	return 1;
}

// Tells whether the current HDU's keyword holds the logical value true.
// Leaves the library's message stack as it was.
inline bool keytrue(fitsfile *fptr, const char *key)
{
	int st = 0, v = 0;
	fits_write_errmark();
	fits_read_key_log(fptr, key, &v, nullptr, &st);
	fits_clear_errmark();
	return st == 0 && v != 0;
}

// Reads an integer keyword of the current HDU; 0 when it is absent.
inline LONGLONG keyll(fitsfile *fptr, const char *key)
{
	int st = 0;
	LONGLONG v = 0;
	fits_write_errmark();
	if (fits_read_key_lnglng(fptr, key, &v, nullptr, &st) != 0)
		v = 0;
	fits_clear_errmark();
	return v;
}

// Checks, before anything is opened for writing, that the library would
// edit the HDU that name selects in place, and could do so without harm:
//  - the name has no filter, column list, binning or image section, with
//    which the library would edit a copy in memory and throw it away
//    (unless it sends the copy to an output file that the name gives);
//  - the file is a regular file on disk, so that opening it cannot block;
//  - the HDU is not a tile-compressed image, which is a table underneath;
//  - the HDU's declared data lie within the file, so that the library
//    neither writes past its end nor pads a file that was cut short;
//  - the file is whole 2880-byte records, none of which an edit could
//    lose.
// Returns 0 and sets *hdutype and *hdunum (from 1); otherwise the exit
// status, after the library's report or a refusal of our own.
inline int fitscheck(const char *prog, const char *name, int *hdutype, int *hdunum)
{
	const size_t len = strlen(name) + FLEN_FILENAME;
	std::string urltype(len, '\0'), infile(len, '\0'), outfile(len, '\0'), extspec(len, '\0'),
		rowfilter(len, '\0'), binspec(len, '\0'), colspec(len, '\0'), pixfilter(len, '\0'),
		compspec(len, '\0'), extname(len, '\0'), colname(len, '\0'), rowexpr(len, '\0');
	int status = 0, extnum = 0, extver = 0, exttype = 0;
	off_t size = -1;
	struct stat st, ost;

	if (ffifile2(const_cast<char *>(name), &urltype[0], &infile[0], &outfile[0],
	              &extspec[0], &rowfilter[0], &binspec[0], &colspec[0], &pixfilter[0],
	              &compspec[0], &status) ||
	    fits_parse_extspec(&extspec[0], &extnum, &extname[0], &extver, &exttype, &colname[0],
	                       &rowexpr[0], &status)) {
		fits_report_error(stderr, status);
		return status;
	}
	const bool copy = outfile[0] != '\0';
	if (!copy && (rowfilter[0] || binspec[0] || colspec[0] || pixfilter[0] || compspec[0] ||
	              colname[0]))
		return refuse(prog, name,
		              "a filter, column list, binning or image section in the name would make "
		              "the library edit a copy in memory and throw it away; nothing was changed");
	if (urltype.compare(0, 8, "file://", 8) == 0) {
		if (stat(infile.c_str(), &st) == 0) {
			if (!S_ISREG(st.st_mode))
				return refuse(prog, name, "not a regular file; nothing was changed");
			size = st.st_size;
			const char *out = outfile.c_str() + (outfile[0] == '!');
			if (copy && stat(out, &ost) == 0 && samefile(&st, &ost))
				return refuse(prog, name, "the output file it names is the input file; "
				                          "nothing was changed");
		}
		// A file that is absent is for the library to report.
	} else if (!copy) {
		return refuse(prog, name, "not a file on disk, which could be edited in place; "
		                          "nothing was changed");
	}

	// Only the input is looked at: a copy to an output file is made when
	// the file is opened for writing.
	std::string opennm = name;
	if (copy)
		opennm = urltype.c_str() + std::string(infile.c_str()) +
		         (extspec[0] ? "[" + std::string(extspec.c_str()) + "]" : "");
	fitsfile *fptr;
	if (fitsopen(&fptr, opennm.c_str(), READONLY, &status)) {
		fits_report_error(stderr, status);
		return status;
	}
	char ut[FLEN_FILENAME] = "";
	LONGLONG head = 0, data = 0, end = 0;
	fits_url_type(fptr, ut, &status);
	fits_get_hdu_num(fptr, hdunum);
	fits_get_hdu_type(fptr, hdutype, &status);
	int packed = fits_is_compressed_image(fptr, &status) || keytrue(fptr, "ZIMAGE");
	fits_get_hduaddrll(fptr, &head, &data, &end, &status);
	bool past = size >= 0 && end > size;
	if (*hdutype != IMAGE_HDU) {
		// The same sum, padded to whole records, as the library's may
		// overflow for absurd sizes.
		LONGLONG n1 = keyll(fptr, "NAXIS1"), n2 = keyll(fptr, "NAXIS2"), pc = keyll(fptr, "PCOUNT"),
			 bytes;
		if (n1 < 0 || n2 < 0 || pc < 0 || __builtin_mul_overflow(n1, n2, &bytes) ||
		    __builtin_add_overflow(bytes, pc, &bytes) ||
		    __builtin_add_overflow(bytes, static_cast<LONGLONG>(2879), &bytes) ||
		    __builtin_add_overflow(bytes / 2880 * 2880, data, &bytes) ||
		    (size >= 0 && bytes > size))
			past = true;
	}
	// The library moves the HDUs after the edited one a whole 2880-byte
	// record at a time, and cuts the file to whole records: a part record
	// at the end, such as the rest of a later HDU cut short, would be lost.
	bool ragged = size >= 0 && size % 2880 != 0;
	int rc = 0;
	if (status != 0) {
		fits_report_error(stderr, status);
		rc = status;
	} else if (!copy && strcmp(ut, "mem://") == 0) {
		rc = refuse(prog, name, "the library would edit a copy in memory and throw it away; "
		                        "nothing was changed");
	} else if (packed) {
		rc = refuse(prog, name, "a tile-compressed image: deleting its columns or rows would "
		                        "destroy the image; nothing was changed");
	} else if (past) {
		rc = refuse(prog, name, "the HDU's data, as its header declares them, run past the end "
		                        "of the file; nothing was changed");
	} else if (ragged) {
		rc = refuse(prog, name, "the file's length is not a whole number of 2880-byte records, "
		                        "and an edit could lose its last bytes; nothing was changed");
	}
	int cst = 0;
	fits_close_file(fptr, &cst);
	return rc;
}

// The library moves a table's bytes in place with no journal, so a
// process stopped halfway leaves scrambled data behind.  These signals
// are held from the moment the file is open for writing until it is
// closed; one that came meanwhile is delivered when they are released.
static const int heldsigs[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

inline void holdsignals(sigset_t *old)
{
	sigset_t set;
	sigemptyset(&set);
	for (int sig : heldsigs)
		sigaddset(&set, sig);
	sigprocmask(SIG_BLOCK, &set, old);
}

// Releases the signals; one that came during the edit now stops the
// tool, which first says that the edit was completed, so that nobody
// runs it again on a file that was already edited.
inline void releasesignals(const sigset_t *old, const char *prog, const char *name)
{
	sigset_t pend;
	struct sigaction sa;
	sigpending(&pend);
	for (int sig : heldsigs)
		if (sigismember(&pend, sig) && !sigismember(old, sig) &&
		    sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL) {
			fflush(stdout);
			fprintf(stderr, "%s: %s: the edit was completed before stopping for the signal (%s)\n",
			        prog, name, strsignal(sig));
			break;
		}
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
