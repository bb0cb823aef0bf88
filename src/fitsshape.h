// What an edit of a table will do with its bytes, as the tools tell the
// journal (fitsjournal.h) before the file is opened for writing: the
// rows that only move down need not be journaled once they are found in
// their new place, and the journal's room need not hold them.
#ifndef FITSSHAPE_H
#define FITSSHAPE_H

#include <climits>

#include <fitsio.h>

#include "fitsjournal.h"
#include "fitskey.h"

// The table's data: where it starts, its row width, its rows, its bytes
// with the heap, and where the next HDU starts; false where the HDU does
// not say so plainly.
inline bool tablerows(fitsfile *fptr, LONGLONG *data, LONGLONG *width, LONGLONG *rows,
                      LONGLONG *bytes, LONGLONG *end)
{
	LONGLONG head, pcount = 0, table;
	int st = 0;
	return fits_get_hduaddrll(fptr, &head, data, end, &st) == 0 && keyll(fptr, "NAXIS1", width) &&
	       keyll(fptr, "NAXIS2", rows) && keyll(fptr, "PCOUNT", &pcount) && *width > 0 &&
	       *rows > 0 && pcount >= 0 && !__builtin_mul_overflow(*width, *rows, &table) &&
	       !__builtin_add_overflow(table, pcount, bytes) && *data + *bytes <= *end;
}

// The records that bytes of data take.
inline LONGLONG inrecords(LONGLONG bytes) { return (bytes + JRECORD - 1) / JRECORD * JRECORD; }

// The HDUs after the table, which go up by the records that its data
// gives back.
inline void shapeafter(LONGLONG end, LONGLONG bytes, LONGLONG gone)
{
	jsegs[jnsegs++] = {SEGSHIFT, end, LLONG_MAX, inrecords(bytes) - inrecords(bytes - gone), 0, 0, 0};
}

// The colw bytes at col of each row of the binary table that fptr is at,
// deleted: the rows close up, and the HDUs after go up.  Rows wider than
// the journal reads at a time are journaled as they are.
inline void shapecolumn(fitsfile *fptr, LONGLONG col, LONGLONG colw)
{
	LONGLONG data, width, rows, bytes, end;
	jnsegs = 0;
	if (!tablerows(fptr, &data, &width, &rows, &bytes, &end) || colw <= 0 || col < 0 ||
	    col + colw > width || width - colw <= 0 || width > JCHUNK / 2)
		return;
	jsegs[jnsegs++] = {SEGROWS, data, data + width * rows, 0, width, col, colw};
	shapeafter(end, bytes, colw * rows);
	jlargest = width > jlargest ? width : jlargest;
}

// The nrows rows from firstrow (from 1) of the table that fptr is at,
// deleted: the rows after them, and the heap, go up by their bytes, and
// the HDUs after by the records that the table gives back.
inline void shaperows(fitsfile *fptr, LONGLONG firstrow, LONGLONG nrows)
{
	LONGLONG data, width, rows, bytes, end, shift, skip;
	jnsegs = 0;
	if (!tablerows(fptr, &data, &width, &rows, &bytes, &end) || firstrow < 1 || nrows < 1 ||
	    __builtin_mul_overflow(width, nrows, &shift) ||
	    __builtin_mul_overflow(width, firstrow - 1 + nrows, &skip) || firstrow - 1 + nrows > rows)
		return;
	if (skip < bytes)
		jsegs[jnsegs++] = {SEGSHIFT, data + skip, data + bytes, shift, 0, 0, 0};
	shapeafter(end, bytes, shift);
}

#endif
