// FITS files for the tests and the fuzzing campaign, made through the
// library, and small edits of their bytes.
#ifndef FITSFIX_H
#define FITSFIX_H

#include <string>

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

// The bytes of a file ("" when it cannot be read), and writing them all.
std::string readbytes(const std::string &path);
bool writebytes(const std::string &path, const std::string &bytes);

// The offset of HDU h (from 1) in the file, or -1.
long long hdustart(const std::string &path, int h);

// Replaces the value field (columns 11 to 30) of the card key in the
// header that starts at offset head of the file's bytes; the value is
// right-aligned as an integer.  Returns false when there is no such card.
bool setvalue(std::string &bytes, long long head, const std::string &key, const std::string &value);

// Recomputes the CHECKSUM of the HDU that starts at offset head (its
// header and data, in ends bytes), as the FITS checksum convention does.
void resum(std::string &bytes, long long head, long long end);

#endif
