// May this file be edited?  The questions asked, before the file is
// opened for writing, of the name, of the file's bytes and of the HDU as
// the library reads it, so that the library edits it in place, whole and
// without harm, or the run is refused with the file as it was.
#ifndef FITSCHECK_H
#define FITSCHECK_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fitsio.h>

#include "fitsdrv.h"
#include "fitsfault.h"
#include "fitskey.h"
#include "fitsname.h"
#include "fitswalk.h"
#include "util.h"

// Prints "prog: name: why" on standard error, and gives the exit status
// of a refusal.
inline int refuse(const char *prog, const char *name, const char *why)
{
	fflush(stdout);
	fprintf(stderr, "%s: %s: %s\n", prog, name, why);
	return 1;
}

// The table that a name selects, as the check found it: open read-only,
// so that the tool can ask the library what an edit would do before
// anything is open for writing.
struct fitstarget {
	fitsfile *ro;      // the HDU, read-only; null for a compressed file
	int hdutype;
	int hdunum;        // from 1
	LONGLONG head;     // where the HDU's header starts in the file
	std::string file;  // the file on disk that the name gives
	bool copy;         // the name gives an output file for a copy
	bool reserved;     // blocks past the file's end reserved for the edit
};

// Whether the HDU's declared data (NAXIS1 x NAXIS2 + PCOUNT, padded to
// whole records) run past the end of a file of size bytes: the library
// would write past its end, or pad a file that was cut short.  The sum is
// done here, as the library's may overflow for absurd sizes.
inline bool datapastend(fitsfile *fptr, int hdutype, off_t size)
{
	int st = 0;
	LONGLONG head = 0, data = 0, end = 0, n1 = 0, n2 = 0, pc = 0, bytes;
	fits_get_hduaddrll(fptr, &head, &data, &end, &st);
	if (size < 0)
		return false;
	if (end > size)
		return true;
	if (hdutype == IMAGE_HDU)
		return false;
	keyll(fptr, "NAXIS1", &n1);
	keyll(fptr, "NAXIS2", &n2);
	keyll(fptr, "PCOUNT", &pc);
	return n1 < 0 || n2 < 0 || pc < 0 || __builtin_mul_overflow(n1, n2, &bytes) ||
	       __builtin_add_overflow(bytes, pc, &bytes) ||
	       __builtin_add_overflow(bytes, static_cast<LONGLONG>(RECORD - 1), &bytes) ||
	       __builtin_add_overflow(bytes / RECORD * RECORD, data, &bytes) || bytes > size;
}

// What is wrong with the HDU's header as it stands in the file: a record
// after its first that starts another header (its own END card blanked,
// say), with which the library would take the next HDU for part of this
// one and move it; or a keyword of its layout given twice.  A refusal's
// reason, or null.
inline const char *headerwhy(fitsfile *fptr, const std::string &path)
{
	char rec[RECORD];
	int st = 0, fd;
	LONGLONG head = 0, data = 0, end = 0;
	if (fits_get_hduaddrll(fptr, &head, &data, &end, &st) != 0 ||
	    (fd = open(path.c_str(), O_RDONLY)) < 0)
		return nullptr;
	const char *why = nullptr;
	std::vector<std::string> keys;
	for (LONGLONG off = head; off < data && !why; off += RECORD) {
		if (pread(fd, rec, RECORD, static_cast<off_t>(off)) != RECORD)
			break;
		for (int c = off == head ? 1 : 0; c < RECORD / CARD && !why; c++) {
			const char *card = rec + c * CARD;
			// An HDU starts only at the start of a record: a stray
			// XTENSION card anywhere else is only a card.
			if (c == 0 && (memcmp(card, "XTENSION=", 9) == 0 || memcmp(card, "SIMPLE  =", 9) == 0))
				why = "the HDU's header runs on into another HDU's header, as if its END card "
				      "were lost; nothing was changed";
			else if (layoutkey(card))
				keys.emplace_back(card, 8);
		}
	}
	close(fd);
	std::sort(keys.begin(), keys.end());
	if (!why && std::adjacent_find(keys.begin(), keys.end()) != keys.end())
		why = "the HDU's header gives a keyword of its data's layout more than once; "
		      "nothing was changed";
	return why;
}

// Where a binary table's THEAP puts its heap: *gap bytes after the end of
// its rows, with *pc bytes of data after them.  False when the table
// gives no THEAP.
inline bool theapgap(fitsfile *fptr, int hdutype, LONGLONG *gap, LONGLONG *pc)
{
	LONGLONG n1 = 0, n2 = 0, theap, rows;
	*pc = 0;
	if (hdutype != BINARY_TBL || !keyll(fptr, "THEAP", &theap))
		return false;
	keyll(fptr, "NAXIS1", &n1);
	keyll(fptr, "NAXIS2", &n2);
	keyll(fptr, "PCOUNT", pc);
	// Rows past any offset put the heap before them.
	if (__builtin_mul_overflow(n1, n2, &rows) || __builtin_sub_overflow(theap, rows, gap))
		*gap = -1;
	return true;
}

// Whether a binary table's THEAP puts the heap outside its data: it
// must start after the rows and within PCOUNT bytes of them.
inline bool heapoutside(fitsfile *fptr, int hdutype)
{
	LONGLONG gap, pc;
	return theapgap(fptr, hdutype, &gap, &pc) && (gap < 0 || gap > pc);
}

// Whether a binary table's heap starts after a gap (THEAP past the end
// of its rows, within its data), of *gap bytes.  The library takes the
// gap for heap as well: it counts the table's data to end that many bytes
// past their end.  Within the data's last record that only moves some of
// its fill along with them; where the two ends fall in different records
// the library keeps a record too many or too few, over the next HDU's
// header, and it gives a heap back without the gap under a THEAP that
// keeps it.
inline bool heapgap(fitsfile *fptr, int hdutype, LONGLONG *gap = nullptr)
{
	LONGLONG g, pc;
	if (!theapgap(fptr, hdutype, &g, &pc) || g <= 0 || g > pc)
		return false;
	if (gap)
		*gap = g;
	return true;
}

// Whether data that end at end bytes, and the same data as the library
// counts them with a gap of gap bytes taken for heap, end in different
// records.
inline bool endscross(LONGLONG end, LONGLONG gap)
{
	LONGLONG far, near;
	if (end < 0 || gap < 0 || __builtin_add_overflow(end, gap, &far) ||
	    __builtin_add_overflow(far, static_cast<LONGLONG>(RECORD - 1), &far))
		return true;
	near = end + (RECORD - 1);  // no larger than far
	return near / RECORD != far / RECORD;
}

// Whether a binary table's heap starts after a gap, and the end of its
// data, as the library counts it with the gap, would fall in another
// record than their true end, with cut bytes taken out of each row and
// rows fewer rows: the end of the rows and the PCOUNT bytes after them,
// or with heap false, where the heap is given back, of the rows alone.
// With nothing taken, such a table is found a record longer than it is.
inline bool gapcrosses(fitsfile *fptr, int hdutype, LONGLONG cut, LONGLONG rows, bool heap)
{
	LONGLONG gap, n1 = 0, n2 = 0, pc = 0, end;
	if (!heapgap(fptr, hdutype, &gap))
		return false;
	keyll(fptr, "NAXIS1", &n1);
	keyll(fptr, "NAXIS2", &n2);
	keyll(fptr, "PCOUNT", &pc);
	return __builtin_sub_overflow(n1, cut, &n1) || __builtin_sub_overflow(n2, rows, &n2) ||
	       __builtin_mul_overflow(n1, n2, &end) ||
	       __builtin_add_overflow(end, heap ? pc : 0, &end) || endscross(end, gap);
}

// Whether the current table has a variable-length column.
inline bool hasvarcols(fitsfile *fptr, int *status)
{
	int ncols = 0, type;
	LONGLONG repeat, width;
	fits_get_num_cols(fptr, &ncols, status);
	for (int c = 1; c <= ncols && *status == 0; c++)
		if (fits_get_coltypell(fptr, c, &type, &repeat, &width, status) == 0 && type < 0)
			return true;
	return false;
}

// The bytes that n elements of a variable-length column of type take.
inline bool arraybytes(int type, LONGLONG n, LONGLONG *bytes)
{
	switch (type < 0 ? -type : type) {
	case TBIT:
		return !__builtin_add_overflow(n, static_cast<LONGLONG>(7), bytes) && (*bytes /= 8, true);
	case TSHORT:
		return !__builtin_mul_overflow(n, static_cast<LONGLONG>(2), bytes);
	case TLONG: case TINT: case TFLOAT:
		return !__builtin_mul_overflow(n, static_cast<LONGLONG>(4), bytes);
	case TLONGLONG: case TDOUBLE: case TCOMPLEX:
		return !__builtin_mul_overflow(n, static_cast<LONGLONG>(8), bytes);
	case TDBLCOMPLEX:
		return !__builtin_mul_overflow(n, static_cast<LONGLONG>(16), bytes);
	default:
		*bytes = n;
		return true;
	}
}

// Whether a variable-length array of the table lies outside its heap:
// the library would read and move bytes beyond it, and report the fault
// only after it had begun to edit.  The descriptors are read through the
// library, a few thousand rows at a time.
inline bool arraysoutside(fitsfile *fptr, int hdutype)
{
	const LONGLONG CHUNK = 4096;
	static LONGLONG len[4096], off[4096];
	int st = 0, ncols = 0, type;
	LONGLONG n1 = 0, n2 = 0, pc = 0, rows, repeat, width, heap, bytes;
	if (hdutype != BINARY_TBL)
		return false;
	keyll(fptr, "NAXIS1", &n1);
	keyll(fptr, "NAXIS2", &n2);
	keyll(fptr, "PCOUNT", &pc);
	heap = pc;
	if (__builtin_mul_overflow(n1, n2, &rows))
		return true;
	if (keyll(fptr, "THEAP", &heap))
		heap = pc - (heap - rows);  // what the gap before it leaves
	fits_write_errmark();
	fits_get_num_cols(fptr, &ncols, &st);
	bool bad = false;
	for (int c = 1; c <= ncols && st == 0 && !bad; c++) {
		if (fits_get_coltypell(fptr, c, &type, &repeat, &width, &st) != 0 || type >= 0)
			continue;
		for (LONGLONG r = 1; r <= n2 && st == 0 && !bad; r += CHUNK) {
			LONGLONG n = n2 - r + 1 < CHUNK ? n2 - r + 1 : CHUNK;
			fits_read_descriptsll(fptr, c, r, n, len, off, &st);
			for (LONGLONG i = 0; i < n && st == 0 && !bad; i++)
				bad = len[i] < 0 || off[i] < 0 || !arraybytes(type, len[i], &bytes) ||
				      __builtin_add_overflow(bytes, off[i], &bytes) || bytes > heap;
		}
	}
	fits_clear_errmark();
	return bad;
}

// Where column c of an ASCII table lies in its rows: bytes [*from, *to],
// counted from 1 as TBCOLn counts them.  False when the library cannot
// tell.
inline bool asciifield(fitsfile *fptr, int c, LONGLONG *from, LONGLONG *to)
{
	char ttype[FLEN_VALUE], tunit[FLEN_VALUE], tform[FLEN_VALUE], nulstr[FLEN_VALUE],
		tdisp[FLEN_VALUE];
	long tbcol = 0, width = 0;
	int st = 0, type, decimals;
	double scale, zero;
	fits_write_errmark();
	fits_get_acolparms(fptr, c, ttype, &tbcol, tunit, tform, &scale, &zero, nulstr, tdisp, &st);
	fits_ascii_tform(tform, &type, &width, &decimals, &st);
	fits_clear_errmark();
	*from = tbcol;
	*to = static_cast<LONGLONG>(tbcol) + width - 1;
	return st == 0;
}

// Whether a field of an ASCII table lies outside its rows: the library
// would take the bytes around it for the field's, and, deleting a column,
// give the table a row width or a TBCOLn below zero.
inline bool fieldsoutside(fitsfile *fptr, int hdutype)
{
	LONGLONG n1 = 0, from, to;
	int st = 0, ncols = 0;
	if (hdutype != ASCII_TBL)
		return false;
	keyll(fptr, "NAXIS1", &n1);
	fits_write_errmark();
	fits_get_num_cols(fptr, &ncols, &st);
	fits_clear_errmark();
	for (int c = 1; c <= ncols; c++)
		if (asciifield(fptr, c, &from, &to) && (from < 1 || to > n1))
			return true;
	return false;
}

// What is wrong with the name, or with the file it names, before the
// library reads a byte: a refusal's reason, or null.  Sets *size to the
// file's length (-1 when unknown) and *packed for a compressed file.
// Where the edit changes nothing (nothing), a filter, which makes it
// change a copy in memory, is no harm.
inline const char *namewhy(const struct fitsname *n, off_t *size, bool *packed, bool nothing)
{
	struct stat st, ost;
	const bool copy = !n->outfile.empty();
	*size = -1;
	*packed = false;
	if (!copy && namefiltered(n) && !nothing)
		return "a filter, column list, binning or image section in the name would make "
		       "the library edit a copy in memory and throw it away; nothing was changed";
	if (n->urltype != "file://")
		return copy ? nullptr : "not a file on disk, which could be edited in place; "
		                        "nothing was changed";
	// A file that is absent is for the library to report.
	if (stat(n->infile.c_str(), &st) != 0)
		return nullptr;
	if (!S_ISREG(st.st_mode))
		return "not a regular file; nothing was changed";
	const char *out = n->outfile.c_str() + (n->outfile[0] == '!');
	if (copy && stat(out, &ost) == 0 && samefile(&st, &ost))
		return "the output file it names is the input file; nothing was changed";
	// The library cannot open a compressed file for writing, and says so
	// itself; its size says nothing of the FITS inside.
	if ((*packed = compressedfile(n->infile)))
		return nullptr;
	bool toomany;
	walkheaders(n->infile, LLONG_MAX, &toomany);
	if (toomany)
		return "a header declares more than the 999 columns that FITS allows; "
		       "nothing was changed";
	*size = st.st_size;
	return nullptr;
}

// What is wrong with the HDU, as the library has read it: a refusal's
// reason, or null.  A status the library sets is left for the caller.
// Where the edit changes nothing (nothing), the file is not opened for
// writing, and nothing here can harm it.
inline const char *hduwhy(fitsfile *fptr, const struct fitsname *n, int hdutype, off_t size,
                          bool nothing, int *status)
{
	char ut[FLEN_FILENAME] = "";
	if (nothing)
		return nullptr;
	fits_url_type(fptr, ut, status);
	if (*status != 0)
		return nullptr;
	if (n->outfile.empty() && strcmp(ut, "mem://") == 0)
		return "the library would edit a copy in memory and throw it away; nothing was changed";
	if (fits_is_compressed_image(fptr, status) || keytrue(fptr, "ZIMAGE"))
		return "a tile-compressed image: deleting its columns or rows would destroy the image; "
		       "nothing was changed";
	if (keytrue(fptr, "ZTABLE"))
		return "a tile-compressed table: deleting its columns or rows would destroy the table; "
		       "nothing was changed";
	if (gapcrosses(fptr, hdutype, 0, 0, true))
		return "the table's heap starts after a gap (THEAP is past the end of its rows), which "
		       "the library takes for heap as well: it counts the table's data to end a record "
		       "after they do, and an edit would move or overwrite what follows; nothing was "
		       "changed";
	if (datapastend(fptr, hdutype, size))
		return "the HDU's data, as its header declares them, run past the end of the file; "
		       "nothing was changed";
	// The library moves the HDUs after the edited one a whole record at a
	// time, and cuts the file to whole records: a part record at the end,
	// such as the rest of a later HDU cut short, would be lost.
	if (size >= 0 && size % RECORD != 0)
		return "the file's length is not a whole number of 2880-byte records, and an edit "
		       "could lose its last bytes; nothing was changed";
	const char *why;
	if (size >= 0 && (why = headerwhy(fptr, n->infile)) != nullptr)
		return why;
	// The library takes a length below zero as it stands as it passes an
	// HDU, and, opened for writing, pads "its data" with zeros over the
	// bytes after them: the end of a header, an image's last pixels.
	LONGLONG head = 0, data = 0, end = 0;
	int st = 0, hdunum = 0;
	bool toomany;
	std::vector<LONGLONG> starts;
	if (size >= 0 && fits_get_hduaddrll(fptr, &head, &data, &end, &st) == 0 &&
	    walkheaders(n->infile, head, &toomany, &starts))
		return "a header, of this HDU or one before it, gives its data a length that FITS "
		       "does not allow; nothing was changed";
	// The library finds each HDU from the one before, as its own reading of
	// that one's length gives (a table before it whose heap starts after a
	// gap, say): it must be where the headers before it put it.
	fits_get_hdu_num(fptr, &hdunum);
	if (size >= 0 && st == 0 &&
	    (starts.size() < static_cast<size_t>(hdunum) || starts[static_cast<size_t>(hdunum) - 1] != head))
		return "the library finds this HDU elsewhere than the headers before it place it, and "
		       "would edit another HDU than the one named; nothing was changed";
	if (fieldsoutside(fptr, hdutype))
		return "a field of the ASCII table lies outside its rows; nothing was changed";
	if (heapoutside(fptr, hdutype))
		return "the table's THEAP puts its heap outside its data; nothing was changed";
	if (arraysoutside(fptr, hdutype))
		return "a variable-length array of the table lies outside its heap; nothing was changed";
	return nullptr;
}

// Checks, before anything is opened for writing, that the library would
// edit the HDU that name (parsed in n) selects in place, and could do so
// without harm; or, where the edit changes nothing (nothing: a count of 0
// rows), only that the library can read it as far as the HDU.
// Returns 0 with the HDU open read-only in *t (or, for a compressed file,
// which the library itself will refuse to open for writing, with none
// open); otherwise the exit status, after the library's report or a
// refusal of our own, with nothing open.
inline int fitscheck(const char *prog, const char *name, const struct fitsname *n,
                     struct fitstarget *t, bool nothing = false)
{
	fitsfile *fptr;
	const char *why;
	int status = 0;
	off_t size;
	bool packed;

	t->ro = nullptr;
	t->hdutype = IMAGE_HDU;
	t->hdunum = 1;
	t->head = 0;
	t->copy = false;
	t->reserved = false;
	if (n->status != 0)
		return namereport(n);
	if ((why = namewhy(n, &size, &packed, nothing)) != nullptr)
		return refuse(prog, name, why);
	t->file = n->urltype == "file://" ? n->infile : "";
	t->copy = !n->outfile.empty();
	if (packed)
		return 0;

	// Only the input is looked at: a copy to an output file is made when
	// the file is opened for writing.  The input's name is the name
	// without the output file and the filters after the HDU.
	std::string opennm = name;
	struct fitsname in = *n;
	if (!n->outfile.empty()) {
		in.outfile.clear();
		in.filters.clear();
		opennm = in.urltype + in.infile + (in.extspec.empty() ? "" : "[" + in.extspec + "]");
	}
	catchfaults(prog, name);
	if (fitsopen(&fptr, opennm.c_str(), &in, READONLY, &status) == 0) {
		LONGLONG data, end;
		fits_get_hdu_num(fptr, &t->hdunum);
		fits_get_hdu_type(fptr, &t->hdutype, &status);
		fits_get_hduaddrll(fptr, &t->head, &data, &end, &status);
		why = hduwhy(fptr, n, t->hdutype, size, nothing, &status);
		if (status == 0 && why == nullptr) {
			t->ro = fptr;
			return 0;
		}
		int cst = 0;
		fits_write_errmark();
		fits_close_file(fptr, &cst);
		fits_clear_errmark();
	}
	releasefaults();
	if (status != 0) {
		fits_report_error(stderr, status);
		return status;
	}
	return refuse(prog, name, why);
}

// Closes the read-only HDU that the check left open, if any; from here
// on a fault of the library is a fault again.
inline void fitsrelease(struct fitstarget *t)
{
	if (t->ro) {
		int st = 0;
		fits_write_errmark();
		fits_close_file(t->ro, &st);
		fits_clear_errmark();
		t->ro = nullptr;
	}
	// What the library could not write there (a deletion tried on the
	// read-only file) is no failure of the edit's.
	drverr = 0;
	releasefaults();
}

#endif
