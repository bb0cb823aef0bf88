// spanstrip - delete a run of rows from a table in a FITS file, in place
//
// The exit status is the library's status code; one whose low 8 bits are
// zero would read as success to the shell, and ends with 1 instead.  Row
// numbers out of range, and a name or a file that the library could not
// edit in place and whole, are refused before the file is opened for
// writing, and it is left as it was; so is a run that the library fails
// before it would move a byte (a first row past the end, say).

#include <climits>
#include <cstdio>

#include <fitsio.h>

#include "fitsdrv.h"
#include "fitscheck.h"
#include "fitsedit.h"
#include "fitsfault.h"
#include "fitskey.h"
#include "fitslock.h"
#include "fitsshape.h"
#include "progress.h"
#include "util.h"

static const char prog[] = "spanstrip";

// Why deleting nrows rows of a table whose heap starts after a gap would
// harm it, or null.  The library gives back the heap of the rows deleted,
// and takes the gap for heap as well: it writes a PCOUNT without the gap
// under a THEAP that keeps it, so that the heap runs past the table's
// data; with no variable-length column it gives back the gap's bytes as
// heap, and the table keeps them in a record of its own when they fall
// in the record after the rows that are left.
static const char *gapwhy(fitsfile *fptr, int hdutype, LONGLONG firstrow, LONGLONG nrows)
{
	LONGLONG n2 = 0;
	int st = 0;
	keyll(fptr, "NAXIS2", &n2);
	// Rows that the table does not have are the library's to report.
	if (nrows <= 0 || firstrow < 1 || firstrow - 1 > n2 - nrows || !heapgap(fptr, hdutype))
		return nullptr;
	if (hasvarcols(fptr, &st) || st != 0)
		return "the table's heap starts after a gap (THEAP is past the end of its rows), which "
		       "the library takes for heap as well: deleting rows, it gives the heap back "
		       "without the gap, under a THEAP that keeps it, and the heap would run past the "
		       "table's data; nothing was changed";
	if (gapcrosses(fptr, hdutype, 0, nrows, false))
		return "the table's heap starts after a gap (THEAP is past the end of its rows), which "
		       "the library takes for heap as well: deleting rows, it gives the gap back as "
		       "heap, and would keep a record after the table's data; nothing was changed";
	return nullptr;
}

// Ends with the library's status, but never with one that reads as 0.
static int exitstatus(int status)
{
	return status != 0 && (status & 0xff) == 0 ? 1 : status;
}

int main(int argc, char **argv)
{
	struct fitsname n;
	struct fitstarget t;
	fitsfile *infptr;
	sigset_t held;
	LONGLONG firstrow, nrows;
	int status = 0, sums = 0;

	if (argc < 4) {
		printf("usage:  spanstrip fitsfile.fits[3] 1 7\n"
		       "        where the optional [#] means the HDU number, and 1 and 7\n"
		       "        are the start row and number of rows to delete\n\n");
		return flushout(prog);
	}

	fitsdrvregister();
	// The row after the last deleted, firstrow + nrows, must be a row
	// number too: the library computes it.
	if (!readcount(argv[2], LLONG_MIN, LLONG_MAX, &firstrow) ||
	    !readcount(argv[3], LLONG_MIN, LLONG_MAX, &nrows) ||
	    (firstrow > 0 && nrows > 0 && firstrow > LLONG_MAX - nrows)) {
		fflush(stdout);
		fprintf(stderr, "%s: row number out of range: %s %s\n", prog, argv[2], argv[3]);
		return 1;
	}
	// The name is parsed once, for the lock, the checks and the driver.
	parsename(argv[1], &n);
	// Held from before the check reads the file to the end of the run.
	lockfits(prog, argv[1], &n);
	// A run that stopped part way through an edit is undone first.
	if (fitsrecover(prog, argv[1], &n) != 0)
		return 1;
	// A count of 0 deletes nothing, whatever the table (a tile-compressed
	// image's too) and whatever the name (one with a filter too).
	if ((status = fitscheck(prog, argv[1], &n, &t, nrows == 0)) != 0)
		return exitstatus(status);
	if (t.ro) {
		sums = sumstate(t.ro);
		const char *why = gapwhy(t.ro, t.hdutype, firstrow, nrows);
		if (why) {
			fitsrelease(&t);
			return refuse(prog, argv[1], why);
		}
		// The rows after those deleted move up by their bytes: the journal
		// need not hold them where it finds them there.
		if (t.hdutype != IMAGE_HDU)
			shaperows(t.ro, firstrow, nrows);
		// The deletion tried where nothing can be written: the library
		// checks the rows, and the table, before it moves a byte, and a
		// run it would fail is reported from here.
		fits_delete_rows(t.ro, firstrow, nrows, &status);
		if (status == WRITE_ERROR || status == READONLY_FILE) {
			status = 0;
			fits_clear_errmsg();
		} else if (status != 0) {
			fits_report_error(stderr, status);
			if (t.hdutype == IMAGE_HDU)
				imagehint(prog, argv[1], t.ro, t.hdunum);
			fitsrelease(&t);
			return exitstatus(status);
		}
	}
	const bool read = t.ro != nullptr;
	fitsrelease(&t);
	// The library, asked to delete no rows, returns at once, and the
	// file needs no writing; it is opened for writing only to give the
	// library's own report where the system would refuse that.
	if (read && nrows == 0 && !t.copy && writable(t.file))
		return 0;

	if ((status = fitseditopen(prog, argv[1], &n, &t, &infptr)) == 0) {
		progressstart(prog, "deleting rows of", argv[1]);
		holdsignals(&held);
		fits_delete_rows(infptr, firstrow, nrows, &status);
		// The library gives back a heap that no row points into any
		// more, and leaves the THEAP that said where it started.
		theapgone(infptr, &status);
		// The rows moved reach the file before the sums are made over
		// them, and the sums before the close.
		drvsync(infptr, &status);
		// Sums that held are made true again whatever became of the
		// deletion (the close may rewrite the header even when nothing
		// was deleted), but for a failure to read or write the file,
		// after which they would be sums over what it left part way.
		int sst = 0;
		const bool stopped = status != 0 && iofailed(status);
		if (!stopped && remakesums(infptr, sums, &sst) != 0 && status == 0)
			status = sst;
		drvsync(infptr, &status);
		const bool driven = viadriver(infptr);
		// An edit stopped part way leaves its journal for the next run.
		drvabandon = status != 0 && iofailed(status);
		fits_close_file(infptr, &status);
		progressclear();
		fitsunreserve(&t);
		if (status != 0) {
			fits_report_error(stderr, status);
			drvreason(prog, argv[1]);
			whatleft(prog, argv[1], driven);
		}
		releasesignals(&held, prog, argv[1]);
	}
	return exitstatus(status);
}
