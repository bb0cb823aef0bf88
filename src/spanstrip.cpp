// spanstrip - delete a run of rows from a table in a FITS file, in place
//
// The exit status is the library's status code; one whose low 8 bits are
// zero would read as success to the shell, and ends with 1 instead.  Row
// numbers out of range, and a name or a file that the library could not
// edit in place and whole, are refused before the file is opened for
// writing, and it is left as it was.

#include <climits>
#include <cstdio>

#include <fitsio.h>

#include "fitsdrv.h"
#include "fitsutil.h"
#include "util.h"

static const char prog[] = "spanstrip";

int main(int argc, char **argv)
{
	fitsfile *infptr;
	sigset_t held;
	LONGLONG firstrow, nrows;
	int status = 0, hdutype, hdunum;

	if (argc < 4) {
		printf("usage:  spanstrip fitsfile.fits[3] 1 7\n"
		       "        where the optional [#] means the HDU number, and 1 and 7\n"
		       "        are the start row and number of rows to delete\n\n");
		return flushout(prog);
	}

	fitsdrvregister();
	// The last row deleted, firstrow + nrows - 1, must be a row number too.
	if (!readcount(argv[2], LLONG_MIN, LLONG_MAX, &firstrow) ||
	    !readcount(argv[3], LLONG_MIN, LLONG_MAX, &nrows) ||
	    (firstrow > 0 && nrows > 0 && firstrow - 1 > LLONG_MAX - nrows)) {
		fflush(stdout);
		fprintf(stderr, "%s: row number out of range: %s %s\n", prog, argv[2], argv[3]);
		return 1;
	}
	if ((status = fitscheck(prog, argv[1], &hdutype, &hdunum)) != 0)
		return (status & 0xff) == 0 ? 1 : status;

	if (!fitsopen(&infptr, argv[1], READWRITE, &status)) {
		holdsignals(&held);
		bool sums = haschecksum(infptr);
		fits_delete_rows(infptr, firstrow, nrows, &status);
		// The sums are made true again whatever became of the deletion:
		// the close may rewrite the header even when nothing was deleted.
		if (sums) {
			int sst = 0;
			if (fits_write_chksum(infptr, &sst) && status == 0)
				status = sst;
		}
		fits_close_file(infptr, &status);
		if (status != 0) {
			fits_report_error(stderr, status);
			drvreason(prog, argv[1]);
		}
		releasesignals(&held, prog, argv[1]);
	} else {
		fits_report_error(stderr, status);
	}
	if (status != 0 && (status & 0xff) == 0)
		return 1;
	return status;
}
