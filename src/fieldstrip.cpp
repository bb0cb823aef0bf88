// fieldstrip - delete columns, by name or index, from a table in a FITS
// file, in place
//
// Each column argument is looked up in the table as the arguments before
// it left it.  One that cannot be found or deleted is reported and
// skipped; the exit status is then 1.

#include <cstdio>

#include <fitsio.h>

#include "fitsutil.h"
#include "util.h"

int main(int argc, char **argv)
{
	fitsfile *infptr;
	sigset_t held;
	int status = 0, errors = 0, colnum, ii;
	bool sums, edited = false;

	if (argc < 3) {
		printf("usage:  fieldstrip fitsfile.fits[HDU] COLNUM1 [COLNUM2 ...]\n"
		       "        where HDU is the HDU number or name to use, \n"
		       "        and COLNUM is the name or index of the column to remove\n\n");
		return flushout("fieldstrip");
	}

	holdsignals(&held);
	if (fits_open_file(&infptr, argv[1], READWRITE, &status)) {
		fits_report_error(stderr, status);
		releasesignals(&held);
		return 1;
	}
	sums = haschecksum(infptr);

	for (ii = 2; ii < argc; ii++) {
		fits_get_colnum(infptr, CASEINSEN, argv[ii], &colnum, &status);
		if (status == 0)
			fits_delete_col(infptr, colnum, &status);
		if (status != 0) {
			fits_report_error(stderr, status);
			status = 0;
			errors = 1;
		} else {
			edited = true;
		}
	}

	if (sums && edited && fits_write_chksum(infptr, &status)) {
		fits_report_error(stderr, status);
		status = 0;
		errors = 1;
	}
	if (fits_close_file(infptr, &status)) {
		fits_report_error(stderr, status);
		errors = 1;
	}
	releasesignals(&held);
	return errors;
}
