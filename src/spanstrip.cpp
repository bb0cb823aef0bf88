// spanstrip - delete a run of rows from a table in a FITS file, in place
//
// The exit status is the library's status code; one whose low 8 bits are
// zero would read as success to the shell, and ends with 1 instead.

#include <climits>
#include <cstdio>

#include <fitsio.h>

#include "fitsutil.h"
#include "util.h"

int main(int argc, char **argv)
{
	fitsfile *infptr;
	sigset_t held;
	LONGLONG firstrow, nrows;
	int status = 0;

	if (argc < 4) {
		printf("usage:  spanstrip fitsfile.fits[3] 1 7\n"
		       "        where the optional [#] means the HDU number, and 1 and 7\n"
		       "        are the start row and number of rows to delete\n\n");
		return flushout("spanstrip");
	}

	holdsignals(&held);
	if (!fits_open_file(&infptr, argv[1], READWRITE, &status)) {
		if (!readcount(argv[2], LLONG_MIN, LLONG_MAX, &firstrow) ||
		    !readcount(argv[3], LLONG_MIN, LLONG_MAX, &nrows)) {
			fprintf(stderr, "spanstrip: row number out of range: %s %s\n",
			        argv[2], argv[3]);
			if (fits_close_file(infptr, &status))
				fits_report_error(stderr, status);
			releasesignals(&held);
			return 1;
		}
		bool sums = haschecksum(infptr);
		fits_delete_rows(infptr, firstrow, nrows, &status);
		if (status == 0 && nrows > 0 && sums)
			fits_write_chksum(infptr, &status);
		fits_close_file(infptr, &status);
	}
	if (status != 0)
		fits_report_error(stderr, status);
	releasesignals(&held);
	if (status != 0 && (status & 0xff) == 0)
		return 1;
	return status;
}
