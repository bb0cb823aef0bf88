// fieldstrip - delete columns, by name or index, from a table in a FITS
// file, in place
//
// Each column argument is looked up in the table as the arguments before
// it left it.  One that cannot be found or deleted is reported and
// skipped; the exit status is then 1.  A name or a file that the library
// could not edit in place and whole is refused before it is opened for
// writing, and left as it was.

#include <cstdio>
#include <string>

#include <fitsio.h>

#include "fitsdrv.h"
#include "fitsutil.h"
#include "util.h"

static const char prog[] = "fieldstrip";

// Whether the current table still has a variable-length column.
static bool hasvarcols(fitsfile *fptr, int *status)
{
	int ncols = 0, type;
	LONGLONG repeat, width;
	fits_get_num_cols(fptr, &ncols, status);
	for (int c = 1; c <= ncols && *status == 0; c++)
		if (fits_get_coltypell(fptr, c, &type, &repeat, &width, status) == 0 && type < 0)
			return true;
	return false;
}

int main(int argc, char **argv)
{
	fitsfile *infptr;
	sigset_t held;
	int status = 0, errors = 0, colnum, ii, hdutype, hdunum, type;
	LONGLONG repeat, width;
	bool sums, varcol = false;

	if (argc < 3) {
		printf("usage:  fieldstrip fitsfile.fits[HDU] COLNUM1 [COLNUM2 ...]\n"
		       "        where HDU is the HDU number or name to use, \n"
		       "        and COLNUM is the name or index of the column to remove\n\n");
		return flushout(prog);
	}

	fitsdrvregister();
	if (fitscheck(prog, argv[1], &hdutype, &hdunum) != 0)
		return 1;
	// An image has no column to delete: it is only read, so that the
	// library's close cannot touch it.
	if (fitsopen(&infptr, argv[1], hdutype == IMAGE_HDU ? READONLY : READWRITE, &status)) {
		fits_report_error(stderr, status);
		return 1;
	}
	holdsignals(&held);
	sums = haschecksum(infptr);

	for (ii = 2; ii < argc; ii++) {
		fits_get_colnum(infptr, CASEINSEN, argv[ii], &colnum, &status);
		if (status == 0 && fits_get_coltypell(infptr, colnum, &type, &repeat, &width, &status) == 0 &&
		    type < 0)
			varcol = true;
		if (status == 0)
			fits_delete_col(infptr, colnum, &status);
		if (status != 0) {
			fits_report_error(stderr, status);
			drvreason(prog, argv[1]);
			status = 0;
			errors = 1;
		}
	}
	if (hdutype == IMAGE_HDU) {
		std::string file = argv[1];
		file = file.substr(0, file.find('['));
		fflush(stdout);
		fprintf(stderr, "%s: %s: HDU %d is an image, not a table; name a table, as in %s[1]\n",
		        prog, argv[1], hdunum - 1, file.c_str());
	}

	// A heap that no column points to any more is given back.
	if (varcol && !hasvarcols(infptr, &status))
		fits_compress_heap(infptr, &status);
	if (sums && hdutype != IMAGE_HDU)
		fits_write_chksum(infptr, &status);
	if (status != 0) {
		fits_report_error(stderr, status);
		drvreason(prog, argv[1]);
		status = 0;
		errors = 1;
	}
	if (fits_close_file(infptr, &status)) {
		fits_report_error(stderr, status);
		drvreason(prog, argv[1]);
		errors = 1;
	}
	releasesignals(&held, prog, argv[1]);
	return errors;
}
