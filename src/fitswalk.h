// The bytes of a FITS file, read raw before the library reads them: the
// packed formats, and a walk of the headers, each as the library reads
// its layout, that tells how far each HDU's data go.
#ifndef FITSWALK_H
#define FITSWALK_H

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fitsio.h>

#include "util.h"

// Whether the file starts as one of the compressed formats that the
// library opens only by unpacking it into memory.
inline bool compressedfile(const std::string &path)
{
	unsigned char m[3] = {0, 0, 0};
	int fd = open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return false;
	ssize_t n = readfull(fd, m, sizeof m);
	close(fd);
	if (n < 2)
		return false;
	return (m[0] == 0x1f && (m[1] == 0x8b || m[1] == 0x9d || m[1] == 0x1e || m[1] == 0xa0)) ||
	       (m[0] == 'P' && m[1] == 'K') || (n == 3 && m[0] == 'B' && m[1] == 'Z' && m[2] == 'h');
}

enum { RECORD = 2880, CARD = 80 };

// Reads the integer value of a header card, as far as it is one.
inline bool cardint(const char *card, LONGLONG *v)
{
	char val[CARD - 9];
	memcpy(val, card + 10, sizeof val - 1);
	val[sizeof val - 1] = '\0';
	char *end;
	errno = 0;
	long long n = strtoll(val, &end, 10);
	if (end == val || errno == ERANGE)
		return false;
	*v = n;
	return true;
}

// The keywords of one header that give the length of its data, each as
// its first card gives it, as the library reads them; and whether it is
// the primary header, which alone may hold random groups.
struct layout {
	LONGLONG bitpix, naxis, pcount, gcount, axis[1000];
	bool seen[4], axisseen[1000];
	bool primary, groups, groupsseen;
};

// Whether a card's value is the logical T (a value of F, or none, is not).
inline bool cardtrue(const char *card)
{
	int i = 10;
	while (i < CARD && card[i] == ' ')
		i++;
	return i < CARD && card[i] == 'T';
}

// Takes in a card of a header; returns false at its END card.
inline bool layoutcard(const char *card, struct layout *l, bool *toomany)
{
	static const char *const keys[] = {"BITPIX  ", "NAXIS   ", "PCOUNT  ", "GCOUNT  "};
	LONGLONG *const vals[] = {&l->bitpix, &l->naxis, &l->pcount, &l->gcount};
	LONGLONG v;
	if (memcmp(card, "END     ", 8) == 0)
		return false;
	if (card[8] != '=')
		return true;
	// GROUPS = T, which the library looks for anywhere in the header.
	if (memcmp(card, "GROUPS  ", 8) == 0 && !l->groupsseen) {
		l->groups = cardtrue(card);
		l->groupsseen = true;
	}
	if (!cardint(card, &v))
		return true;
	// Every TFIELDS counts: the library may take any of them.
	if (memcmp(card, "TFIELDS ", 8) == 0 && v > 999)
		*toomany = true;
	for (int k = 0; k < 4; k++)
		if (memcmp(card, keys[k], 8) == 0 && !l->seen[k]) {
			*vals[k] = v;
			l->seen[k] = true;
		}
	int n = 0, i = 5;
	if (memcmp(card, "NAXIS", 5) != 0 || card[5] < '1' || card[5] > '9')
		return true;
	while (i < 8 && card[i] >= '0' && card[i] <= '9')
		n = n * 10 + (card[i++] - '0');
	while (i < 8 && card[i] == ' ')
		i++;
	if (i == 8 && !l->axisseen[n]) {
		l->axis[n] = v;
		l->axisseen[n] = true;
	}
	return true;
}

// The bytes of an HDU's data, padded to whole records, from its header's
// layout, by the standard's rules, which are the library's for a sound
// file; false when the header does not say, and the walk must stop.
inline bool layoutbytes(const struct layout *l, LONGLONG *bytes)
{
	const LONGLONG b = l->bitpix, naxis = l->seen[1] ? l->naxis : 0;
	LONGLONG pcount = l->seen[2] ? l->pcount : 0, gcount = l->seen[3] ? l->gcount : 1;
	LONGLONG prod = 1;
	// BITPIX is one of 8, 16, 32, 64, -32 and -64: any other leaves the
	// data's length unknown.  NAXIS is 0 to 999.  A PCOUNT or GCOUNT below
	// zero is no count, wherever it stands: the library would take it as
	// it stands.
	if ((b != 8 && b != 16 && b != 32 && b != 64 && b != -32 && b != -64) || naxis < 0 ||
	    naxis > 999 || pcount < 0 || gcount < 0)
		return false;
	// Only NAXIS1 to NAXISn, n the value of NAXIS, give axes: cards of
	// axes above NAXIS are ignored.  Each of them is there, and none is
	// below zero.
	for (LONGLONG n = 1; n <= naxis; n++)
		if (!l->axisseen[n] || l->axis[n] < 0)
			return false;
	// Random groups: only in the primary header, with GROUPS = T and
	// NAXIS1 = 0, which is then their marker and no size.  The data are
	// GCOUNT groups of PCOUNT parameters and NAXIS2 x ... x NAXISn values.
	const bool groups = l->primary && l->groups && naxis > 0 && l->axis[1] == 0;
	// The primary array otherwise: NAXIS1 x ... x NAXISn values, none
	// where NAXIS = 0 or an axis is 0.  PCOUNT and GCOUNT have no part in
	// it.
	if (l->primary && !groups) {
		pcount = 0;
		gcount = 1;
		if (naxis == 0)
			prod = 0;
	}
	// An extension: GCOUNT x (PCOUNT + NAXIS1 x ... x NAXISn) values, the
	// product 0 where NAXIS = 0.  Its first axis is a size, 0 included:
	// a binary table whose rows have no bytes has only its heap, PCOUNT
	// bytes long.
	if (!l->primary && naxis == 0)
		prod = 0;
	for (LONGLONG n = groups ? 2 : 1; n <= naxis; n++)
		if (__builtin_mul_overflow(prod, l->axis[n], &prod))
			return false;
	// Each value is |BITPIX| / 8 bytes, and the data fill whole records.
	return !__builtin_add_overflow(prod, pcount, bytes) &&
	       !__builtin_mul_overflow(*bytes, gcount, bytes) &&
	       !__builtin_mul_overflow(*bytes, (b < 0 ? -b : b) / 8, bytes) &&
	       !__builtin_add_overflow(*bytes, static_cast<LONGLONG>(RECORD - 1), bytes) &&
	       (*bytes = *bytes / RECORD * RECORD, true);
}

// Walks the headers of the file from its start, raw, each as the library
// reads its layout, as far as they go and up to the first that starts
// after upto.  Tells whether one of them declares more than the 999
// columns that FITS allows (*toomany): the library allocates and sets up
// room for every column it is told of, gigabytes for a hostile TFIELDS,
// before it can fail.  Returns whether one gives its data a length that
// FITS does not allow (a PCOUNT below zero, say), where the walk ends.
// Where starts is given, the offset of each header walked goes there.
inline bool walkheaders(const std::string &path, LONGLONG upto, bool *toomany,
                        std::vector<LONGLONG> *starts = nullptr)
{
	static struct layout l;
	char rec[RECORD];
	*toomany = false;
	int fd = open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return false;
	bool bad = false;
	LONGLONG off = 0, bytes;
	while (off <= upto && !bad && !*toomany) {
		// One header, up to its END card; then its data are skipped.
		memset(&l, 0, sizeof l);
		const LONGLONG start = off;
		l.primary = start == 0;
		bool inheader = true;
		while (inheader && !*toomany) {
			if (pread(fd, rec, RECORD, static_cast<off_t>(off)) != RECORD)
				break;
			off += RECORD;
			for (int c = 0; c < RECORD / CARD && inheader; c++)
				inheader = layoutcard(rec + c * CARD, &l, toomany);
		}
		if (inheader)
			break;
		if (starts)
			starts->push_back(start);
		bad = !layoutbytes(&l, &bytes);
		if (bad || __builtin_add_overflow(off, bytes, &off))
			break;
	}
	close(fd);
	return bad;
}

// Whether a card's keyword is one that says where the HDU's data are or
// how they are laid out: given twice, the library and other readers may
// each take a different one.
inline bool layoutkey(const char *card)
{
	static const char *const keys[] = {"BITPIX  ", "NAXIS   ", "PCOUNT  ", "GCOUNT  ",
	                                   "TFIELDS ", "THEAP   "};
	for (const char *k : keys)
		if (memcmp(card, k, 8) == 0)
			return true;
	int n = memcmp(card, "NAXIS", 5) == 0 ? 5 : memcmp(card, "TFORM", 5) == 0 ? 5 : 0;
	if (n == 0 || card[n] < '1' || card[n] > '9')
		return false;
	while (n < 8 && card[n] >= '0' && card[n] <= '9')
		n++;
	while (n < 8 && card[n] == ' ')
		n++;
	return n == 8;
}

#endif
