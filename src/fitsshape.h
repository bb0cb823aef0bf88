// What an edit of a table will do with its bytes, as the tools tell the
// journal (fitsjournal.h) before the file is opened for writing: the
// rows that only move down need not be journaled once they are found in
// their new place, and the journal's room need not hold them.
#ifndef FITSSHAPE_H
#define FITSSHAPE_H

#include <fitsio.h>

#include "fitsjournal.h"
#include "fitskey.h"

// The table's data: where it starts, its row width and its rows; false
// where the HDU does not say so plainly.
inline bool tablerows(fitsfile *fptr, LONGLONG *data, LONGLONG *width, LONGLONG *rows)
{
	LONGLONG head, end, bytes;
	int st = 0;
	return fits_get_hduaddrll(fptr, &head, data, &end, &st) == 0 && keyll(fptr, "NAXIS1", width) &&
	       keyll(fptr, "NAXIS2", rows) && *width > 0 && *rows > 0 &&
	       !__builtin_mul_overflow(*width, *rows, &bytes) && *data + bytes <= end;
}

// The colw bytes at col of each row of the binary table that fptr is at,
// deleted: the rows close up.  Rows wider than the journal reads at a
// time are journaled as they are.
inline void shapecolumn(fitsfile *fptr, LONGLONG col, LONGLONG colw)
{
	LONGLONG data, width, rows;
	jnsegs = 0;
	if (!tablerows(fptr, &data, &width, &rows) || colw <= 0 || col < 0 || col + colw > width ||
	    width - colw <= 0 || width > JCHUNK / 2)
		return;
	jsegs[0] = {SEGROWS, data, data + width * rows, 0, width, col, colw};
	jlargest = width > jlargest ? width : jlargest;
	jnsegs = 1;
}

// The nrows rows from firstrow (from 1) of the table that fptr is at,
// deleted: the rows after them go up by their bytes.
inline void shaperows(fitsfile *fptr, LONGLONG firstrow, LONGLONG nrows)
{
	LONGLONG data, width, rows, shift, skip;
	jnsegs = 0;
	if (!tablerows(fptr, &data, &width, &rows) || firstrow < 1 || nrows < 1 ||
	    __builtin_mul_overflow(width, nrows, &shift) ||
	    __builtin_mul_overflow(width, firstrow - 1 + nrows, &skip) || firstrow - 1 + nrows >= rows)
		return;
	jsegs[0] = {SEGSHIFT, data + skip, data + width * rows, shift, 0, 0, 0};
	jnsegs = 1;
}

#endif
