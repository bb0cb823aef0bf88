// fieldstrip - delete columns, by name or index, from a table in a FITS
// file, in place
//
// Each column argument is looked up in the table as the arguments before
// it left it.  One that cannot be found or deleted is reported and
// skipped; the exit status is then 1.  A name or a file that the library
// could not edit in place and whole is refused before it is opened for
// writing, and left as it was; so is a run in which no argument names a
// column, which would delete nothing.

#include <cctype>
#include <cstdio>
#include <string>

#include <fitsio.h>

#include "colkeys.h"
#include "fitsdrv.h"
#include "fitscheck.h"
#include "fitsedit.h"
#include "fitsfault.h"
#include "fitskey.h"
#include "fitslock.h"
#include "fitsshape.h"
#include "progress.h"
#include "util.h"

static const char prog[] = "fieldstrip";

// Looks a column argument up as the library does; for a template that
// matches several columns, says which, after the library's own report.
static int lookup(fitsfile *fptr, const char *name, char *templt, int *colnum, int *status)
{
	if (fits_get_colnum(fptr, CASEINSEN, templt, colnum, status) != COL_NOT_UNIQUE)
		return *status;
	char colname[FLEN_VALUE];
	std::string names;
	int st = 0, n;
	// Each further call, while the status says so, gives the next match.
	fits_write_errmark();
	while (fits_get_colname(fptr, CASEINSEN, templt, colname, &n, &st) == COL_NOT_UNIQUE)
		names += (names.empty() ? "" : ", ") + std::string(colname);
	fits_clear_errmark();
	fits_report_error(stderr, *status);
	fflush(stdout);
	fprintf(stderr, "%s: %s: '%s' matches more than one column: %s\n", prog, name, templt,
	        names.c_str());
	return *status;
}

// Whether the library can copy every card of the current header, as it
// must to give a heap back (it copies the HDU first); sets key to the
// first keyword that it cannot.
static bool headercopies(fitsfile *fptr, char *key)
{
	char card[FLEN_CARD];
	int st = 0, nkeys = 0;
	bool ok = true;
	fits_write_errmark();
	fits_get_hdrspace(fptr, &nkeys, nullptr, &st);
	for (int k = 1; k <= nkeys && st == 0 && ok; k++) {
		if (fits_read_record(fptr, k, card, &st) != 0)
			break;
		int kst = 0;
		snprintf(key, 9, "%.8s", card);
		for (char *p = key; *p; p++)
			*p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
		ok = fits_test_keyword(key, &kst) == 0;
	}
	fits_clear_errmark();
	return ok;
}

// The bytes that deleting column c of a binary table cuts out of each
// row, as the library reckons them: up to the next column, or to the end
// of the row for the last.
static LONGLONG colbytes(fitsfile *fptr, int c)
{
	const FITSfile *f = fptr->Fptr;
	if (c < 1 || c > f->tfield)
		return 0;
	return (c < f->tfield ? f->tableptr[c].tbcol : f->rowlength) - f->tableptr[c - 1].tbcol;
}

// Why deleting column c of a binary table whose heap starts after a gap
// would harm it, or null (see heapgap).  Deleting a column, the library
// moves the data up and cuts records off their end as it counts it, with
// the gap; giving the heap back (giveback: when the run has taken, or
// this column takes, the table's last variable-length column), it
// counts the gap's bytes as the table's.  Either must end in the record
// in which the true end falls.
static const char *gapwhy(fitsfile *fptr, int c, bool giveback)
{
	if (gapcrosses(fptr, BINARY_TBL, colbytes(fptr, c), 0, true))
		return "the table's heap starts after a gap, which the library takes for heap as well: "
		       "without the column it would count the table's data to end a record after they "
		       "do; the column was kept";
	if (giveback && gapcrosses(fptr, BINARY_TBL, colbytes(fptr, c), 0, false))
		return "the table's heap starts after a gap, which the library takes for heap as well: "
		       "giving the heap back without the column, it would keep the gap's bytes in a "
		       "record after the table's rows; the column was kept";
	return nullptr;
}

// Why column c must be kept, or null: deleting it would harm the table.
// An ASCII field that overlaps another's: the library cuts the deleted
// field's bytes out of every row, and so out of the other field.  The
// last variable-length column of a header that the library cannot copy:
// its heap could not be given back.  A column of a table whose heap
// starts after a gap, where the library's count of its data would then
// end in another record than they do (gapwhy; gaveback: the run has
// taken the table's last variable-length column).  Forms the reason in
// why.
static const char *keepwhy(fitsfile *fptr, int c, bool gaveback, std::string *why)
{
	int st = 0, type, ncols = 0, hdutype = 0, othervar = 0;
	bool var = false;
	LONGLONG repeat, width, from, to, f2, t2;
	char key[FLEN_KEYWORD];
	fits_write_errmark();
	fits_get_hdu_type(fptr, &hdutype, &st);
	fits_get_num_cols(fptr, &ncols, &st);
	for (int k = 1; k <= ncols && st == 0; k++)
		if (fits_get_coltypell(fptr, k, &type, &repeat, &width, &st) == 0 && type < 0) {
			var = var || k == c;
			othervar += k != c;
		}
	fits_clear_errmark();
	if (st != 0)
		return nullptr;
	if (hdutype == ASCII_TBL && asciifield(fptr, c, &from, &to)) {
		// The library cuts out the field, and the blank after it when the
		// next column by number starts later; for the last column, the
		// blank before it, when the one before ends earlier.
		if (c < ncols) {
			if (asciifield(fptr, c + 1, &f2, &t2) && f2 > to + 1)
				to++;
		} else if (c > 1 && asciifield(fptr, c - 1, &f2, &t2) && from > t2 + 1) {
			from--;
		}
		for (int k = 1; k <= ncols; k++)
			if (k != c && asciifield(fptr, k, &f2, &t2) && f2 <= to && t2 >= from)
				return (*why = "its field overlaps another column's, which deleting it would "
				               "cut into; the column was kept").c_str();
	}
	if (var && othervar == 0 && !headercopies(fptr, key))
		return (*why = "the library would give its heap back by copying the header, and "
		               "cannot copy the keyword " + std::string(key) + "; the column was kept")
		        .c_str();
	const char *gap = nullptr;
	if (hdutype == BINARY_TBL)
		gap = gapwhy(fptr, c, gaveback || (var && othervar == 0));
	return gap ? (*why = gap).c_str() : nullptr;
}

// Reports a column kept for the reason keepwhy gave.
static void kept(const char *name, const char *arg, const char *why)
{
	fflush(stdout);
	fprintf(stderr, "%s: %s: column %s: %s\n", prog, name, arg, why);
}

// Whether any of the column arguments names a column of the table as it
// stands that may be deleted; when none does, the run would delete
// nothing, so each is reported here, from the read-only check, and the
// file is never opened for writing.
static bool anycolumn(fitsfile *fptr, const char *name, int ncol, char **cols)
{
	int status = 0, colnum;
	std::string why;
	fits_write_errmark();
	for (int i = 0; i < ncol; i++) {
		status = 0;
		if (fits_get_colnum(fptr, CASEINSEN, cols[i], &colnum, &status) == 0 &&
		    !keepwhy(fptr, colnum, false, &why)) {
			fits_clear_errmark();
			return true;
		}
	}
	fits_clear_errmark();
	for (int i = 0; i < ncol; i++) {
		status = 0;
		if (lookup(fptr, name, cols[i], &colnum, &status) == 0)
			kept(name, cols[i], keepwhy(fptr, colnum, false, &why));
		else if (status != COL_NOT_UNIQUE)
			fits_report_error(stderr, status);
	}
	return false;
}

int main(int argc, char **argv)
{
	struct fitsname n;
	struct fitstarget t;
	fitsfile *infptr;
	sigset_t held;
	int status = 0, errors = 0, colnum, ii, type, sums = 0;
	LONGLONG repeat, width;
	bool varcol = false;
	std::string whytext;
	const char *why;

	if (argc < 3) {
		printf("usage:  fieldstrip fitsfile.fits[HDU] COLNUM1 [COLNUM2 ...]\n"
		       "        where HDU is the HDU number or name to use, \n"
		       "        and COLNUM is the name or index of the column to remove\n\n");
		return flushout(prog);
	}

	fitsdrvregister();
	// The name is parsed once, for the lock, the checks and the driver.
	parsename(argv[1], &n);
	// Held from before the check reads the file to the end of the run.
	lockfits(prog, argv[1], &n);
	// A run that stopped part way through an edit is undone first.
	if (fitsrecover(prog, argv[1], &n) != 0 || fitscheck(prog, argv[1], &n, &t) != 0)
		return 1;
	if (t.ro && t.hdutype == IMAGE_HDU) {
		// An image has no column to delete: it is only read, and each
		// argument is reported as the library finds it there.
		for (ii = 2; ii < argc; ii++) {
			status = 0;
			if (lookup(t.ro, argv[1], argv[ii], &colnum, &status) == 0)
				fits_delete_col(t.ro, colnum, &status);
			if (status != 0 && status != COL_NOT_UNIQUE)
				fits_report_error(stderr, status);
		}
		imagehint(prog, argv[1], t.ro, t.hdunum);
		fitsrelease(&t);
		return 1;
	}
	if (t.ro) {
		if (!anycolumn(t.ro, argv[1], argc - 2, argv + 2)) {
			fitsrelease(&t);
			return 1;
		}
		sums = sumstate(t.ro);
		// One column of a binary table deleted: the journal need not
		// hold the rows that close up, only the column's bytes.
		int st = 0;
		fits_write_errmark();
		if (argc == 3 && t.hdutype == BINARY_TBL &&
		    fits_get_colnum(t.ro, CASEINSEN, argv[2], &colnum, &st) == 0)
			shapecolumn(t.ro, t.ro->Fptr->tableptr[colnum - 1].tbcol, colbytes(t.ro, colnum));
		fits_clear_errmark();
	}
	fitsrelease(&t);

	if (fitseditopen(prog, argv[1], &n, &t, &infptr) != 0)
		return 1;
	holdsignals(&held);

	// A failure to read or write the file stops the edit where it is.
	bool stopped = false;
	for (ii = 2; ii < argc && !stopped; ii++) {
		lookup(infptr, argv[1], argv[ii], &colnum, &status);
		int vst = 0;
		const bool gaveback = varcol && !hasvarcols(infptr, &vst);
		if (status == 0 && (why = keepwhy(infptr, colnum, gaveback, &whytext)) != nullptr) {
			kept(argv[1], argv[ii], why);
			errors = 1;
			continue;
		}
		if (status == 0 && fits_get_coltypell(infptr, colnum, &type, &repeat, &width, &status) == 0 &&
		    type < 0)
			varcol = true;
		// Each deletion moves the file from the table on: a pass of its own.
		progressstart(prog, "deleting columns of", argv[1], ii - 2, argc - 2);
		if (status == 0)
			fits_delete_col(infptr, colnum, &status);
		if (status == 0)
			colkeysfollow(infptr, colnum, &status);
		progressclear();
		if (status == COL_NOT_UNIQUE) {
			status = 0;  // reported with the columns it matches
			errors = 1;
		} else if (status != 0) {
			stopped = iofailed(status);
			fits_report_error(stderr, status);
			drvreason(prog, argv[1]);
			status = 0;
			errors = 1;
		}
	}
	if (stopped) {
		stopedit(prog, argv[1], infptr);
		fitsunreserve(&t);
		releasesignals(&held, prog, argv[1]);
		return 1;
	}

	// A heap that no column points to any more is given back, and with
	// it the keyword that said where it starts.
	if (varcol && !hasvarcols(infptr, &status)) {
		fits_compress_heap(infptr, &status);
		theapgone(infptr, &status);
	}
	// Sums are made true again only where they held before the run, and
	// over bytes that are in the file; those written for them reach it
	// before the close, which would report a failure as its own.
	drvsync(infptr, &status);
	remakesums(infptr, sums, &status);
	drvsync(infptr, &status);
	if (status != 0) {
		stopped = iofailed(status);
		fits_report_error(stderr, status);
		drvreason(prog, argv[1]);
		status = 0;
		errors = 1;
	}
	const bool driven = viadriver(infptr);
	if (stopped) {
		stopedit(prog, argv[1], infptr);
	} else if (fits_close_file(infptr, &status)) {
		fits_report_error(stderr, status);
		drvreason(prog, argv[1]);
		whatleft(prog, argv[1], driven);
		errors = 1;
	}
	fitsunreserve(&t);
	releasesignals(&held, prog, argv[1]);
	return errors;
}
