// What the two FITS table editors share: learning, before the file is
// opened for writing, whether the library would edit it in place and
// safely; holding off signals while it rewrites a table; and keeping
// checksums true, but never over damage.
#ifndef FITSUTIL_H
#define FITSUTIL_H

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fitsio.h>

#include "fitsdrv.h"
#include "util.h"

// Prints "prog: name: why" on standard error, and gives the exit status
// of a refusal.
inline int refuse(const char *prog, const char *name, const char *why)
{
	fflush(stdout);
	fprintf(stderr, "%s: %s: %s\n", prog, name, why);
	return 1;
}

// Tells whether the current HDU's keyword holds the logical value true.
// Leaves the library's message stack as it was.
inline bool keytrue(fitsfile *fptr, const char *key)
{
	int st = 0, v = 0;
	fits_write_errmark();
	fits_read_key_log(fptr, key, &v, nullptr, &st);
	fits_clear_errmark();
	return st == 0 && v != 0;
}

// Reads an integer keyword of the current HDU into *v; false, with *v
// left as it was, when it is absent or not an integer.
inline bool keyll(fitsfile *fptr, const char *key, LONGLONG *v)
{
	int st = 0;
	LONGLONG n = 0;
	fits_write_errmark();
	fits_read_key_lnglng(fptr, key, &n, nullptr, &st);
	fits_clear_errmark();
	if (st != 0)
		return false;
	*v = n;
	return true;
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
};

// ---- the questions asked of the name ----

// The parts of an extended file name that matter here.
struct fitsname {
	std::string urltype, infile, outfile, extspec, filters;
};

// Splits name as the library does.  Returns its status.
inline int parsename(const char *name, struct fitsname *n)
{
	const size_t len = strlen(name) + FLEN_FILENAME;
	std::string urltype(len, '\0'), infile(len, '\0'), outfile(len, '\0'), extspec(len, '\0'),
		rowfilter(len, '\0'), binspec(len, '\0'), colspec(len, '\0'), pixfilter(len, '\0'),
		compspec(len, '\0'), extname(len, '\0'), colname(len, '\0'), rowexpr(len, '\0');
	int status = 0, extnum = 0, extver = 0, exttype = 0;

	if (ffifile2(const_cast<char *>(name), &urltype[0], &infile[0], &outfile[0], &extspec[0],
	             &rowfilter[0], &binspec[0], &colspec[0], &pixfilter[0], &compspec[0], &status) ||
	    fits_parse_extspec(&extspec[0], &extnum, &extname[0], &extver, &exttype, &colname[0],
	                       &rowexpr[0], &status))
		return status;
	n->urltype = urltype.c_str();
	n->infile = infile.c_str();
	n->outfile = outfile.c_str();
	n->extspec = extspec.c_str();
	n->filters = std::string(rowfilter.c_str()) + binspec.c_str() + colspec.c_str() +
	             pixfilter.c_str() + compspec.c_str() + colname.c_str();
	return 0;
}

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

// ---- the questions asked of the bytes, before the library reads them ----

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
// its first card gives it, as the library reads them.
struct layout {
	LONGLONG bitpix, naxis, pcount, gcount, axis[1000];
	bool seen[4], axisseen[1000];
};

// Takes in a card of a header; returns false at its END card.
inline bool layoutcard(const char *card, struct layout *l, bool *toomany)
{
	static const char *const keys[] = {"BITPIX  ", "NAXIS   ", "PCOUNT  ", "GCOUNT  "};
	LONGLONG *const vals[] = {&l->bitpix, &l->naxis, &l->pcount, &l->gcount};
	LONGLONG v;
	if (memcmp(card, "END     ", 8) == 0)
		return false;
	if (card[8] != '=' || !cardint(card, &v))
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
// layout; false when the header does not say, and the walk must stop.
inline bool layoutbytes(const struct layout *l, LONGLONG *bytes)
{
	const LONGLONG b = l->bitpix, naxis = l->seen[1] ? l->naxis : 0;
	const LONGLONG pcount = l->seen[2] ? l->pcount : 0, gcount = l->seen[3] ? l->gcount : 1;
	LONGLONG prod = 1;
	// A BITPIX that FITS does not know leaves the data's length unknown.
	if ((b != 8 && b != 16 && b != 32 && b != 64 && b != -32 && b != -64) || naxis < 0 ||
	    naxis > 999 || pcount < 0 || gcount < 0)
		return false;
	if (naxis == 0) {
		*bytes = 0;
		return true;
	}
	for (LONGLONG n = 1; n <= naxis; n++) {
		// A zero first axis is random groups' marker, not a size.
		if (!l->axisseen[n] || l->axis[n] < 0)
			return false;
		if (!(n == 1 && l->axis[n] == 0) && __builtin_mul_overflow(prod, l->axis[n], &prod))
			return false;
	}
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
inline bool walkheaders(const std::string &path, LONGLONG upto, bool *toomany)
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
		bad = !layoutbytes(&l, &bytes);
		if (bad || __builtin_add_overflow(off, bytes, &off))
			break;
	}
	close(fd);
	return bad;
}

// ---- the questions asked of the HDU, once the library has read it ----

// The library's faults while it only reads (a division by a zero tile
// size, a pointer from a hostile header) end the run as a refusal: the
// file is open only for reading, so ending is safe.
inline char faultmsg[512];
static const int faultsigs[] = {SIGFPE, SIGSEGV, SIGBUS};
inline struct sigaction faultold[sizeof faultsigs / sizeof faultsigs[0]];
inline bool faultheld;

inline void onfault(int)
{
	if (write(2, faultmsg, strlen(faultmsg)) < 0) {
		// Nothing more can be said; the status still tells.
	}
	_exit(1);
}

inline void catchfaults(const char *prog, const char *name)
{
	struct sigaction sa;
	fflush(stdout);
	snprintf(faultmsg, sizeof faultmsg, "%s: %s: %s\n", prog, name,
	         "the library failed reading its header; nothing was changed");
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = onfault;
	sigemptyset(&sa.sa_mask);
	for (size_t i = 0; i < sizeof faultsigs / sizeof faultsigs[0]; i++)
		sigaction(faultsigs[i], &sa, faultheld ? nullptr : &faultold[i]);
	faultheld = true;
}

// Gives the faults back to whoever handled them before (the default, or
// a sanitizer's report).
inline void releasefaults()
{
	for (size_t i = 0; faultheld && i < sizeof faultsigs / sizeof faultsigs[0]; i++)
		sigaction(faultsigs[i], &faultold[i], nullptr);
	faultheld = false;
}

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

// What is wrong with the HDU's header as it stands in the file: a card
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
			if (memcmp(card, "XTENSION=", 9) == 0 || memcmp(card, "SIMPLE  =", 9) == 0)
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

// Whether a binary table's THEAP puts the heap outside its data: it
// must start after the rows and within PCOUNT bytes of them.
inline bool heapoutside(fitsfile *fptr, int hdutype)
{
	LONGLONG n1 = 0, n2 = 0, pc = 0, theap, rows;
	if (hdutype != BINARY_TBL || !keyll(fptr, "THEAP", &theap))
		return false;
	keyll(fptr, "NAXIS1", &n1);
	keyll(fptr, "NAXIS2", &n2);
	keyll(fptr, "PCOUNT", &pc);
	return __builtin_mul_overflow(n1, n2, &rows) || theap < rows || theap - rows > pc;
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

// What is wrong with the name, or with the file it names, before the
// library reads a byte: a refusal's reason, or null.  Sets *size to the
// file's length (-1 when unknown) and *packed for a compressed file.
inline const char *namewhy(const struct fitsname *n, off_t *size, bool *packed)
{
	struct stat st, ost;
	const bool copy = !n->outfile.empty();
	*size = -1;
	*packed = false;
	if (!copy && !n->filters.empty())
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
inline const char *hduwhy(fitsfile *fptr, const struct fitsname *n, int hdutype, off_t size,
                          int *status)
{
	char ut[FLEN_FILENAME] = "";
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
	int st = 0;
	bool toomany;
	if (size >= 0 && fits_get_hduaddrll(fptr, &head, &data, &end, &st) == 0 &&
	    walkheaders(n->infile, head, &toomany))
		return "a header, of this HDU or one before it, gives its data a length that FITS "
		       "does not allow; nothing was changed";
	if (heapoutside(fptr, hdutype))
		return "the table's THEAP puts its heap outside its data; nothing was changed";
	if (arraysoutside(fptr, hdutype))
		return "a variable-length array of the table lies outside its heap; nothing was changed";
	return nullptr;
}

// Checks, before anything is opened for writing, that the library would
// edit the HDU that name selects in place, and could do so without harm.
// Returns 0 with the HDU open read-only in *t (or, for a compressed file,
// which the library itself will refuse to open for writing, with none
// open); otherwise the exit status, after the library's report or a
// refusal of our own, with nothing open.
inline int fitscheck(const char *prog, const char *name, struct fitstarget *t)
{
	struct fitsname n;
	fitsfile *fptr;
	const char *why;
	int status;
	off_t size;
	bool packed;

	t->ro = nullptr;
	t->hdutype = IMAGE_HDU;
	t->hdunum = 1;
	t->head = 0;
	if ((status = parsename(name, &n)) != 0) {
		fits_report_error(stderr, status);
		return status;
	}
	if ((why = namewhy(&n, &size, &packed)) != nullptr)
		return refuse(prog, name, why);
	t->file = n.urltype == "file://" ? n.infile : "";
	if (packed)
		return 0;

	// Only the input is looked at: a copy to an output file is made when
	// the file is opened for writing.
	std::string opennm = name;
	if (!n.outfile.empty())
		opennm = n.urltype + n.infile + (n.extspec.empty() ? "" : "[" + n.extspec + "]");
	catchfaults(prog, name);
	if (fitsopen(&fptr, opennm.c_str(), READONLY, &status) == 0) {
		LONGLONG data, end;
		fits_get_hdu_num(fptr, &t->hdunum);
		fits_get_hdu_type(fptr, &t->hdutype, &status);
		fits_get_hduaddrll(fptr, &t->head, &data, &end, &status);
		why = hduwhy(fptr, &n, t->hdutype, size, &status);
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

// After a read-write open failed: says why the system would not let the
// file be written, when that is the reason (the library's report alone
// reads as if the file were missing).
inline void whynotwritable(const char *prog, const char *name, const struct fitstarget *t)
{
	if (t->file.empty())
		return;
	int fd = open(t->file.c_str(), O_RDWR);
	if (fd >= 0) {
		close(fd);
		return;
	}
	if (errno != ENOENT)
		fail(prog, name, errno);
}

// Opens the file that the check passed, for the edit, and reports what
// stops it.  Through the driver nothing before the HDU's header changes:
// what the library writes there, closing out the HDUs that it passes,
// never reaches the file (fitsdrv.h).  Those writes come when its buffers
// are flushed, here, before the edit begins.  Returns 0 with the file
// open in *fptr; otherwise the library's status, or 1 for a refusal.
inline int fitseditopen(const char *prog, const char *name, const struct fitstarget *t,
                        fitsfile **fptr)
{
	int status = 0;
	drvfloor = t->head;
	drvbelow = false;
	const bool opened = fitsopen(fptr, name, READWRITE, &status) == 0;
	drvfloor = 0;
	if (opened)
		fits_flush_buffer(*fptr, 0, &status);
	if (status == 0 && !drvbelow)
		return 0;
	if (!drvbelow) {
		fits_report_error(stderr, status);
		drvreason(prog, name);
		whynotwritable(prog, name, t);
	}
	if (opened) {
		int cst = 0;
		fits_write_errmark();
		fits_close_file(*fptr, &cst);
		fits_clear_errmark();
	}
	if (!drvbelow)
		return status;
	fits_clear_errmsg();
	drverr = 0;
	return refuse(prog, name, "on its way to the HDU the library would cut the file short "
	                          "before it, losing the HDUs that the edit must leave as they are; "
	                          "nothing was changed");
}

// The hint for an HDU that is an image, with how to name a table.
inline void imagehint(const char *prog, const char *name, int hdunum)
{
	std::string file = name;
	file = file.substr(0, file.find('['));
	fflush(stdout);
	fprintf(stderr, "%s: %s: HDU %d is an image, not a table; name a table, as in %s[1]\n",
	        prog, name, hdunum - 1, file.c_str());
}

// The library moves a table's bytes in place with no journal, so a
// process stopped halfway leaves scrambled data behind.  These signals
// are held from the moment the file is open for writing until it is
// closed; one that came meanwhile is delivered when they are released.
static const int heldsigs[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

inline void holdsignals(sigset_t *old)
{
	sigset_t set;
	sigemptyset(&set);
	for (int sig : heldsigs)
		sigaddset(&set, sig);
	sigprocmask(SIG_BLOCK, &set, old);
}

// Releases the signals; one that came during the edit now stops the
// tool, which first says that the edit was completed, so that nobody
// runs it again on a file that was already edited.
inline void releasesignals(const sigset_t *old, const char *prog, const char *name)
{
	sigset_t pend;
	struct sigaction sa;
	sigpending(&pend);
	for (int sig : heldsigs)
		if (sigismember(&pend, sig) && !sigismember(old, sig) &&
		    sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL) {
			fflush(stdout);
			fprintf(stderr, "%s: %s: the edit was completed before stopping for the signal (%s)\n",
			        prog, name, strsignal(sig));
			break;
		}
	sigprocmask(SIG_SETMASK, old, nullptr);
}

// What the current HDU's CHECKSUM and DATASUM say of it, read whole,
// and so which of them an edit may make true again: only sums that held,
// for new sums over data that failed them would hide the damage.
enum {
	SUMSBAD = -1,  // the data's sum fails, or the header's with no other
	SUMSNONE = 0,  // neither is there
	SUMSHOLD = 1,  // those there hold: both are made true again
	SUMSDATA = 2,  // the data's holds, the header's fails: DATASUM only
};

// Leaves the library's message stack as it was.
inline int sumstate(fitsfile *fptr)
{
	char card[FLEN_CARD];
	int st = 0, dataok = 0, hduok = 0;
	fits_write_errmark();
	bool has = fits_read_card(fptr, const_cast<char *>("CHECKSUM"), card, &st) == 0;
	st = 0;
	has = fits_read_card(fptr, const_cast<char *>("DATASUM"), card, &st) == 0 || has;
	st = 0;
	if (has)
		fits_verify_chksum(fptr, &dataok, &hduok, &st);
	fits_clear_errmark();
	if (!has)
		return SUMSNONE;
	if (st != 0 || dataok < 0 || (hduok < 0 && dataok == 0))
		return SUMSBAD;
	return hduok < 0 ? SUMSDATA : SUMSHOLD;
}

// Makes true again, after an edit, the sums that held before it.
inline int remakesums(fitsfile *fptr, int state, int *status)
{
	if (state == SUMSHOLD) {
		fits_write_chksum(fptr, status);
	} else if (state == SUMSDATA) {
		// The library makes both true; the header's sum then gets back
		// its card as it was, whose value still fails.
		char old[FLEN_CARD];
		if (fits_read_card(fptr, const_cast<char *>("CHECKSUM"), old, status) == 0 &&
		    fits_write_chksum(fptr, status) == 0)
			fits_update_card(fptr, const_cast<char *>("CHECKSUM"), old, status);
	}
	return *status;
}

#endif
