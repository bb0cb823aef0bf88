// FITS files for the tests and the fuzzing campaign, made through the
// library, and small edits of their bytes.
#ifndef FITSFIX_H
#define FITSFIX_H

#include <string>

#include <fitsio.h>

// fits_write_col of n values from row first, element 1, on a thread of
// its own, for a table that may be an ASCII one.  The library formats such a
// table's numbers with snprintf into its buffer, giving it the buffer's
// whole size wherever in the buffer it writes; the C library of Debian 13
// cuts that size to what is left below the top of the address space.  A
// 32-bit process on a 64-bit kernel may have its main stack begin within
// that reach of the top (where, is random), and then a number is cut
// short and the write fails with NUM_OVERFLOW, now and then.  A thread's
// stack lies far lower.  On a 64-bit system the write is made at once.
void writeascii(fitsfile *f, int type, int col, long long first, long long n, void *data, int *st);

// The main fixture: a primary HDU; EVENTS, a binary table of nrows rows
// (ID, ENERGY, LABEL, IMG, FLUX, FLAG); OTHER, a small binary table; LIST,
// an ASCII table of nrows rows (A, B, C).  Each returns the library's
// status, 0 when the file was made.
int writefixture(const std::string &path, long long nrows, bool checksums);
// The value of a cell of the main fixture: row r from 1, element k.
std::string cell(const std::string &col, long long r, int k = 0);

// VT, a binary table of 5 rows with columns ID (1J), V (variable-length,
// TFORM2 = 'QJ' with no maximum given) and X (1E), with CHECKSUM and
// DATASUM that hold.
int writevarfixture(const std::string &path);

// A primary HDU and one tile-compressed 16-bit image of 50 x 40 pixels.
int writecompressed(const std::string &path);

// A file of several HDUs with a heap: a primary HDU; HEAP, a binary table
// of 6 rows (ID 1J, VAR 1PJ, I 1I, X 1E) whose heap starts 40 bytes after
// its rows (THEAP, a gap before the heap); IMAGE, a 16-bit image of 8 x 4
// pixels; PAIRS, a binary table of 4 rows (N 1J, W 1QB, U 1PI).  Every HDU
// has CHECKSUM and DATASUM.
int writeheapfixture(const std::string &path);

// The bytes of a file ("" when it cannot be read), and writing them all.
std::string readbytes(const std::string &path);
bool writebytes(const std::string &path, const std::string &bytes);

// The offset of HDU h (from 1) in the file, or -1.
long long hdustart(const std::string &path, int h);

// Replaces the value field (columns 11 to 30) of the card key in the
// header that starts at offset head of the file's bytes; the value is
// right-aligned as an integer.  Returns false when there is no such card.
bool setvalue(std::string &bytes, long long head, const std::string &key, const std::string &value);

// The offset of the header's END card, from the header that starts at
// offset head, or -1; and the end of that header's last record.
long long endcard(const std::string &bytes, long long head);
long long headerend(const std::string &bytes, long long head);

// Removes the first card named key from the header at offset head, the
// cards after it moving up (the END card too, so that the header runs on).
// Returns false when there is no such card.
bool delcard(std::string &bytes, long long head, const std::string &key);

// Adds a card (padded to 80 characters) before the END card of the header
// at offset head, taking a blank card of its last record, or a new record
// when it is full.  Returns false when the header has no END.
bool addcard(std::string &bytes, long long head, const std::string &card);

// The bytes of a file with the CHECKSUM cards blanked after their names,
// and the comments of DATASUM cards too: they say when they were written,
// so two runs a second apart differ there alone.
std::string untimed(std::string b);

// Writes v as a big-endian integer of width bytes at offset at.
void putbe(std::string &bytes, long long at, unsigned long long v, int width);

// Recomputes the CHECKSUM of the HDU that starts at offset head (its
// header and data, in ends bytes), as the FITS checksum convention does.
void resum(std::string &bytes, long long head, long long end);

#endif
