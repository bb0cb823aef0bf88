// The rollback journal of an edit in place: the original bytes that the
// edit overwrites, kept in the file itself, past its end, until the edit
// is whole and on the disk.  Its interface: journalopen for the file to
// edit, journalnote before each write to it, journalcommit at its end,
// and journalfind and journalundo for the next run, when a run stopped
// part way.  The driver (fitscache.h, fitsdrv.h) calls the first three;
// the tools call the last two (fitsedit.h) before anything else.
//
// The file, while it is being edited:
//
//   [0, size0)        the file as it was, being edited from floor on
//   [size0, start)    room for the edit to grow into (a header that gains
//                     a record), never written by the journal
//   [start, tail)     the undo entries, one after another, each a record
//                     that says where its bytes go and their sum, and the
//                     original bytes; after the last, zeros (the file is
//                     extended there, not written)
//   [tail, tail + RECORD)  the journal's head: what the file was, and the
//                     true bytes under the mark
//
// so that the head is the file's last record, found without a walk of the
// file, and a journal travels with the file under any name or copy.  The
// edited HDU's first bytes ("XTENSION= ") are overwritten on the disk
// with a mark that no reader takes for a keyword, so that fitsverify and
// the library refuse the HDU until the commit writes the true bytes back.
//
// The order that the promise needs:
//   1. the head and the first entry are written and flushed before the
//      mark or any byte of the edit reaches the file;
//   2. the original bytes of each window are written to an entry and
//      flushed before the first write that overwrites them;
//   3. at the end the true bytes go back under the mark, the file is
//      flushed, cut to its edited size (the cut drops the journal: the
//      one step that commits), and flushed again.
// A run stopped anywhere before the cut leaves a journal that gives back
// every byte that the edit overwrote: the next run writes the entries
// back, the true bytes under the mark, flushes, cuts the file to size0,
// and flushes.  Writing back original bytes is idempotent, so that a run
// stopped during that is undone again by the one after it.
//
// The entries are taken a window ahead of the writes (jwindowfor), so that
// an edit is flushed about once per window, and the bytes are read from
// the file where they still stand (in the system's cache, as the library
// has just read them, or is about to).
#ifndef FITSJOURNAL_H
#define FITSJOURNAL_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fitsio.h>

#include "durable.h"

static_assert(sizeof(off_t) == 8, "64-bit file offsets are needed, also on 32-bit machines");

enum {
	JRECORD = 2880,
	JVERSION = 1,
	MARKLEN = 10,
	// The room left between the file's end and the entries.
	JROOM = 364 * JRECORD,
	// The bytes read and written at a time, through a fixed buffer.
	JCHUNK = 1 << 20,
	// The most entries that a journal holds (its windows are made larger
	// for a file that would need more).
	JMAXENTRIES = 16384,
};

// The original bytes are journaled a window ahead of the writes: an
// eighth of the bytes that the edit may overwrite, so that a mid-sized
// edit is flushed a few times, not once per megabyte, but no less than a
// megabyte, nor more than 32, so that a large one has what it journals
// in the system's cache when the library reads it.
inline LONGLONG jwindowfor(LONGLONG bytes)
{
	const LONGLONG w = bytes / 8, most = bytes / (JMAXENTRIES / 4) + 1;
	const LONGLONG v = w < (1LL << 20) ? 1LL << 20 : w > (32LL << 20) ? 32LL << 20 : w;
	return v > most ? v : most;
}

// The text of the head's first line, before its version, and of an
// entry's; and the mark.
static const char JMAGIC[] = "PKMBTOOLS ROLLBACK JOURNAL ";
static const char JENTRY[] = "PKMBTOOLS UNDO ENTRY\n";
static const char JMARK[MARKLEN + 1] = "!EDITING! ";

// The journal of the file being edited: its descriptor (-1: none); the
// file's size before the edit; the first byte that the edit may write;
// where the entries start, and where the head is; the end of the
// original bytes journaled so far (from floor); where the next entry
// goes; whether the head is written; the true bytes under the mark, and
// those that the library last wrote there; the flushes made, and the
// bytes that the journal wrote.
struct journal {
	int fd;
	LONGLONG size0, floor, start, tail, kept, next;
	bool begun;
	char truebytes[MARKLEN], shown[MARKLEN];
	long flushes;
	LONGLONG bytes;
};
inline journal jnl = {-1, 0, 0, 0, 0, 0, 0, false, {}, {}, 0, 0};

// A 64-bit sum of bytes, fast enough to run over every byte journaled:
// four lanes of a multiply and a shift over little-endian words, the
// same on every machine.  Fed in pieces whose sizes are multiples of 32,
// but for the last.
struct jsum {
	uint64_t lane[4] = {0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL, 0xa4093822299f31d0ULL,
	                    0x082efa98ec4e6c89ULL};
	uint64_t count = 0;
};

inline uint64_t jword(const char *p)
{
	uint64_t w;
	memcpy(&w, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	w = __builtin_bswap64(w);
#endif
	return w;
}

inline uint64_t jmix(uint64_t h, uint64_t w)
{
	h = (h ^ w) * 0x9e3779b97f4a7c15ULL;
	return h ^ (h >> 29);
}

inline void jsumadd(jsum *s, const char *p, size_t n)
{
	size_t i = 0;
	for (; i + 32 <= n; i += 32)
		for (int k = 0; k < 4; k++)
			s->lane[k] = jmix(s->lane[k], jword(p + i + 8 * k));
	for (; i < n; i++)
		s->lane[0] = jmix(s->lane[0], static_cast<unsigned char>(p[i]));
	s->count += n;
}

inline uint64_t jsumend(const jsum *s)
{
	uint64_t h = s->count;
	for (uint64_t l : s->lane)
		h = jmix(h, l);
	return h;
}

inline uint64_t jsumof(const char *p, size_t n)
{
	jsum s;
	jsumadd(&s, p, n);
	return jsumend(&s);
}

// A record's own sum sits in its last 17 bytes ("%016x\n"), over the rest.
enum { JSUMAT = JRECORD - 17 };

inline void jseal(char *rec)
{
	char sum[18];
	snprintf(sum, sizeof sum, "%016" PRIx64 "\n", jsumof(rec, JSUMAT));
	memcpy(rec + JSUMAT, sum, 17);
}

inline bool jsealed(const char *rec)
{
	char want[18];
	snprintf(want, sizeof want, "%016" PRIx64 "\n", jsumof(rec, JSUMAT));
	return memcmp(rec + JSUMAT, want, 17) == 0;
}

// Reads or writes n bytes at pos whole; 0 or the reason.  The journal
// writes its records with pwritev: an entry's record and its bytes go in
// one call.
inline int jread(int fd, char *p, LONGLONG n, LONGLONG pos)
{
	LONGLONG got = 0;
	while (got < n) {
		ssize_t r = pread(fd, p + got, static_cast<size_t>(n - got), pos + got);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return r < 0 ? errno : EIO;
		got += r;
	}
	return 0;
}

inline int jwritev(int fd, struct iovec *iov, int count, LONGLONG pos)
{
	while (count > 0) {
		ssize_t w = pwritev(fd, iov, count, pos);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return w < 0 ? errno : EIO;
		pos += w;
		jnl.bytes += w;
		while (count > 0 && static_cast<size_t>(w) >= iov->iov_len) {
			w -= static_cast<ssize_t>(iov->iov_len);
			iov++;
			count--;
		}
		if (count > 0) {
			iov->iov_base = static_cast<char *>(iov->iov_base) + w;
			iov->iov_len -= static_cast<size_t>(w);
		}
	}
	return 0;
}

inline int jwrite(int fd, const char *p, LONGLONG n, LONGLONG pos)
{
	struct iovec iov = {const_cast<char *>(p), static_cast<size_t>(n)};
	return jwritev(fd, &iov, 1, pos);
}

inline int jflush(int fd)
{
	jnl.flushes++;
	return syncdata(fd);
}

// Cuts the file to size, and flushes that; 0 or the reason.
inline int jcut(int fd, LONGLONG size)
{
	int r;
	do
		r = ftruncate(fd, size);
	while (r != 0 && errno == EINTR);
	return r != 0 ? errno : jflush(fd);
}

// Where a journal of a file of size0 bytes, edited from floor on, puts
// its entries and its head, and the bytes past size0 that it may take:
// every byte from floor to size0 once, and the entries' records.
//
// Each of the journal's records starts a page of 4096 bytes (JPAGE), and
// so lies in one page of the system's cache: a run killed while it writes
// one leaves all of it or none (the system copies a write a page at a
// time, and stops only between pages).
enum { JPAGE = 4096 };

inline LONGLONG jpage(LONGLONG at) { return (at + JPAGE - 1) / JPAGE * JPAGE; }

inline LONGLONG journalstart(LONGLONG size0) { return jpage(size0 + JROOM); }

inline LONGLONG journaltail(LONGLONG size0, LONGLONG floor)
{
	const LONGLONG bytes = size0 > floor ? size0 - floor : 0;
	const LONGLONG windows = bytes / jwindowfor(bytes) + 2;
	// Each entry takes at most two pages more than its bytes, and there
	// are at most two for each window and one for the split of a window.
	return jpage(journalstart(size0) + bytes + (windows + 2) * 4 * JPAGE);
}

inline LONGLONG journalroom(LONGLONG size0, LONGLONG floor)
{
	return journaltail(size0, floor) + JRECORD - size0;
}

// The entries: each is a record that says what it restores, and for one
// that holds bytes, those bytes after it.  Three kinds:
//   JBYTES  the original bytes of [at, at + bytes), held;
//   JMOVED  the original bytes of [at, at + bytes) are those that the file
//           holds at [from, from + bytes), where the edit has moved them
//           (rows deleted before them): none held;
//   JKEPT   before those at [from, ...) of a JMOVED entry were overwritten,
//           they were held here, for that entry (which).
// A JMOVED entry's bytes stay where it points: nothing overwrites them
// (a write there first makes a JKEPT entry of them), and the undoing of
// the edit holds them in a JKEPT entry before it writes a byte back.
enum { JBYTES = 0, JMOVED = 1, JKEPT = 2 };

// The move that the edit makes, as the tool expects it: the bytes after
// the rows deleted go this many bytes lower (0: none).  A JMOVED entry is
// made only where the bytes are there, compared byte for byte.
inline LONGLONG jshift;
// Where the bytes that move start, as the tool expects it (the row after
// those deleted).
inline LONGLONG jmoved;

// The JMOVED entries whose bytes are still where they point.
struct jref {
	long index;
	LONGLONG at, bytes, from;
};
inline jref jrefs[JMAXENTRIES];
inline int jnrefs;
inline long jentries;

// The sum of the record at pos of the file, or 0 where it has none.
inline uint64_t jrecsum(int fd, LONGLONG pos)
{
	char rec[JRECORD];
	return pos >= 0 && jread(fd, rec, JRECORD, pos) == 0 ? jsumof(rec, JRECORD) : 0;
}

// Journals the edit of the file open on fd, of size0 bytes, from floor
// on.  Nothing is written until the first write of the edit.
inline void journalopen(int fd, LONGLONG size0, LONGLONG floor)
{
	jnrefs = 0;
	jentries = 0;
	jnl = {fd, size0, floor, journalstart(size0), journaltail(size0, floor), floor, journalstart(size0),
	       false, {}, {}, 0, 0};
}

// Whether fd is the file that the journal keeps.
inline bool journalon(int fd) { return jnl.fd >= 0 && jnl.fd == fd; }


// Appends an entry record of kind at next, and its n bytes from the file
// at src (none for JMOVED), taken through buf.  Not flushed.
inline int jappend(int kind, LONGLONG at, LONGLONG bytes, LONGLONG from, long which,
                   LONGLONG src, LONGLONG n)
{
	static char buf[JCHUNK];
	char rec[JRECORD];
	const int fd = jnl.fd;
	const LONGLONG data = jnl.next + JRECORD;
	if (jpage(data + n) > jnl.tail || jentries >= JMAXENTRIES)
		return EFBIG;
	jsum s;
	int err = 0;
	for (LONGLONG done = 0; done < n && err == 0;) {
		const LONGLONG c = n - done < LONGLONG{JCHUNK} ? n - done : LONGLONG{JCHUNK};
		err = jread(fd, buf, c, src + done);
		if (err == 0) {
			jsumadd(&s, buf, static_cast<size_t>(c));
			err = jwrite(fd, buf, c, data + done);
		}
		done += c;
	}
	if (err != 0)
		return err;
	// Zeros where the next record goes, before this one is written: past
	// the entries, the undoing may find what an entry that a run did not
	// finish left there.
	memset(rec, 0, sizeof rec);
	if (jpage(data + n) + JRECORD <= jnl.tail && (err = jwrite(fd, rec, JRECORD, jpage(data + n))) != 0)
		return err;
	snprintf(rec, JSUMAT, "%sat %lld\nbytes %lld\nsum %016" PRIx64 "\nkind %d\nfrom %lld\nfor %ld\n",
	         JENTRY, static_cast<long long>(at), static_cast<long long>(bytes), jsumend(&s), kind,
	         static_cast<long long>(from), which);
	jseal(rec);
	if ((err = jwrite(fd, rec, JRECORD, jnl.next)) != 0)
		return err;
	jnl.next = jpage(data + n);
	jentries++;
	return 0;
}

// Whether the file holds the same bytes at a and at b, for n bytes.
inline bool jsame(LONGLONG a, LONGLONG b, LONGLONG n)
{
	static char x[JCHUNK], y[JCHUNK];
	for (LONGLONG done = 0; done < n;) {
		const LONGLONG c = n - done < LONGLONG{JCHUNK} ? n - done : LONGLONG{JCHUNK};
		if (jread(jnl.fd, x, c, a + done) != 0 || jread(jnl.fd, y, c, b + done) != 0 ||
		    memcmp(x, y, static_cast<size_t>(c)) != 0)
			return false;
		done += c;
	}
	return true;
}

// Appends the entry of the original bytes [jnl.kept, upto), before a write
// that starts at pos: where the edit's move has put them lower down, below
// pos, and whole (not overlapping where they came from), a JMOVED entry;
// else the bytes.  Not flushed.
inline int jentry(LONGLONG upto, LONGLONG pos)
{
	int err;
	// A window in which the moved bytes start is taken in two.
	const LONGLONG split = jmoved > jnl.floor + jshift ? jmoved : jnl.floor + jshift;
	if (jshift > 0 && jnl.kept < split && split < upto && (err = jentry(split, pos)) != 0)
		return err;
	const LONGLONG at = jnl.kept, len = upto - at, from = at - jshift;
	if (jshift >= len && from >= jnl.floor && from + len <= pos && jnrefs < JMAXENTRIES &&
	    jsame(at, from, len)) {
		const long index = jentries;
		if ((err = jappend(JMOVED, at, len, from, -1, 0, 0)) != 0)
			return err;
		jrefs[jnrefs++] = {index, at, len, from};
	} else if ((err = jappend(JBYTES, at, len, 0, -1, at, len)) != 0) {
		return err;
	}
	jnl.kept = upto;
	return 0;
}

// Before a write of [pos, pos + n): the bytes there that a JMOVED entry
// points to are held first, in a JKEPT entry.  Sets *made when one was.
inline int jkeep(LONGLONG pos, LONGLONG n, bool *made)
{
	for (int i = 0; i < jnrefs;) {
		const jref r = jrefs[i];
		if (r.from >= pos + n || r.from + r.bytes <= pos) {
			i++;
			continue;
		}
		int err = jappend(JKEPT, r.at, r.bytes, r.from, r.index, r.from, r.bytes);
		if (err != 0)
			return err;
		jrefs[i] = jrefs[--jnrefs];
		*made = true;
	}
	return 0;
}

// The head: what the file was, where the journal lies, the true bytes
// under the mark, and the sums of the file's first record and of the
// record before the edited HDU, which the edit never changes: a journal
// is only for the file that it came from.
inline void jhead(char *rec)
{
	char hex[2 * MARKLEN + 1];
	for (int i = 0; i < MARKLEN; i++)
		snprintf(hex + 2 * i, 3, "%02x", static_cast<unsigned char>(jnl.truebytes[i]));
	memset(rec, 0, JRECORD);
	snprintf(rec, JSUMAT,
	         "%s%d\nsize %lld\nfloor %lld\nstart %lld\ntail %lld\nmark %s\n"
	         "first %016" PRIx64 "\nbefore %016" PRIx64 "\n",
	         JMAGIC, JVERSION, static_cast<long long>(jnl.size0), static_cast<long long>(jnl.floor),
	         static_cast<long long>(jnl.start), static_cast<long long>(jnl.tail), hex,
	         jrecsum(jnl.fd, 0), jrecsum(jnl.fd, jnl.floor - JRECORD));
	jseal(rec);
}

// Cuts off what a journal that could not begin wrote: nothing of the
// edit has reached the file.
inline int jgiveup(int err)
{
	int r;
	do
		r = ftruncate(jnl.fd, jnl.size0);
	while (r != 0 && errno == EINTR);
	return err;
}

// Before the bytes [pos, pos + n) of the file are written: journals the
// original bytes there that are not yet, a window ahead, and flushes them;
// the first time, writes the head with them, then the mark.  Returns 0,
// or the reason why the write must not be made (EFBIG for a write past
// the room left before the entries).
inline int journalnote(LONGLONG pos, LONGLONG n)
{
	if (n <= 0)
		return 0;
	if (pos + n > jnl.start)
		return EFBIG;
	const LONGLONG end = pos + n < jnl.size0 ? pos + n : jnl.size0;
	bool made = false;
	int err = jkeep(pos, n, &made);
	if (err != 0)
		return err;
	if (end <= jnl.kept)
		return made ? jflush(jnl.fd) : 0;
	const LONGLONG window = jwindowfor(jnl.size0 - jnl.floor);
	LONGLONG upto = jnl.kept + window > end ? jnl.kept + window : end;
	upto = upto < jnl.size0 ? upto : jnl.size0;
	if (!jnl.begun) {
		char rec[JRECORD];
		if ((err = jread(jnl.fd, jnl.truebytes, MARKLEN, jnl.floor)) != 0)
			return err;
		memcpy(jnl.shown, jnl.truebytes, MARKLEN);
		jhead(rec);
		if ((err = jwrite(jnl.fd, rec, JRECORD, jnl.tail)) != 0 || (err = jentry(upto, pos)) != 0 ||
		    (err = jflush(jnl.fd)) != 0)
			return jgiveup(err);
		// The mark, after the journal that undoes it is on the disk.
		struct iovec iov = {const_cast<char *>(JMARK), MARKLEN};
		ssize_t w;
		do
			w = pwrite(jnl.fd, iov.iov_base, MARKLEN, jnl.floor);
		while (w < 0 && errno == EINTR);
		if (w != MARKLEN)
			return jgiveup(w < 0 ? errno : EIO);
		jnl.begun = true;
		return 0;
	}
	if ((err = jentry(upto, pos)) != 0 || (err = jkeep(pos, n, &made)) != 0)
		return err;
	return jflush(jnl.fd);
}

// Where a write of [pos, pos + n) covers the mark: the part [*a, *b).
inline bool journalmarked(LONGLONG pos, LONGLONG n, LONGLONG *a, LONGLONG *b)
{
	if (!jnl.begun)
		return false;
	*a = pos > jnl.floor ? pos : jnl.floor;
	*b = pos + n < jnl.floor + MARKLEN ? pos + n : jnl.floor + MARKLEN;
	return *a < *b;
}

// Keeps what the library writes under the mark, to show it and to write
// it at the commit.
inline void journalkeep(const char *p, LONGLONG a, LONGLONG b)
{
	memcpy(jnl.shown + (a - jnl.floor), p, static_cast<size_t>(b - a));
}

// Shows the library, in len bytes read at pos into p, what it wrote
// under the mark, not the mark.
inline void journalshow(LONGLONG pos, char *p, long len)
{
	LONGLONG a, b;
	if (journalmarked(pos, len, &a, &b))
		memcpy(p + (a - pos), jnl.shown + (a - jnl.floor), static_cast<size_t>(b - a));
}

// Commits the edit, the file's bytes all written: the true bytes under
// the mark, a flush, the cut to size (which drops the journal), a flush.
// Returns 0 or the reason.  The journal is done with either way.
inline int journalcommit(LONGLONG size)
{
	const int fd = jnl.fd;
	jnl.fd = -1;
	if (!jnl.begun) {
		struct stat st;
		if (fstat(fd, &st) != 0)
			return errno;
		return st.st_size == size ? 0 : jcut(fd, size);
	}
	int err = jwrite(fd, jnl.shown, MARKLEN, jnl.floor);
	if (err == 0)
		err = jflush(fd);
	return err != 0 ? err : jcut(fd, size);
}

// Leaves the journal in the file, for the next run: the edit stopped.
inline void journalleave(void) { jnl.fd = -1; }

// What journalfind found at the end of a file.
enum {
	JNONE,      // no journal: the last record is not one
	JFOUND,     // a journal of this format that fits the file
	JDAMAGED,   // one whose head fails its sum
	JFORMAT,    // one of another format
	JFOREIGN,   // one whose head does not fit this file
};

// A journal found in a file: its head's numbers, and the version of one
// of another format.
struct jfound {
	LONGLONG size0, floor, start, tail;
	char truebytes[MARKLEN];
	int version;
};

// Looks at the last record of the file open on fd for a journal's head.
inline int journalfind(int fd, struct jfound *j)
{
	char rec[JRECORD + 1];
	struct stat st;
	if (fstat(fd, &st) != 0 || st.st_size < 2 * JRECORD ||
	    jread(fd, rec, JRECORD, st.st_size - JRECORD) != 0)
		return JNONE;
	rec[JRECORD] = '\0';
	const size_t m = sizeof JMAGIC - 1;
	if (memcmp(rec, JMAGIC, m) != 0)
		return JNONE;
	if (sscanf(rec + m, "%d\n", &j->version) != 1 || j->version != JVERSION)
		return JFORMAT;
	if (!jsealed(rec))
		return JDAMAGED;
	long long s0, fl, sa, ta;
	char hex[2 * MARKLEN + 1];
	uint64_t first, before;
	if (sscanf(rec + m, "%*d\nsize %lld\nfloor %lld\nstart %lld\ntail %lld\nmark %20s\n"
	                    "first %" SCNx64 "\nbefore %" SCNx64 "\n",
	           &s0, &fl, &sa, &ta, hex, &first, &before) != 7 || strlen(hex) != 2 * MARKLEN)
		return JDAMAGED;
	j->size0 = s0;
	j->floor = fl;
	j->start = sa;
	j->tail = ta;
	for (int i = 0; i < MARKLEN; i++) {
		unsigned v;
		if (sscanf(hex + 2 * i, "%2x", &v) != 1)
			return JDAMAGED;
		j->truebytes[i] = static_cast<char>(v);
	}
	if (ta != st.st_size - JRECORD || s0 < 0 || fl < 0 || fl >= s0 || sa < s0 || ta < sa ||
	    jrecsum(fd, 0) != first || jrecsum(fd, fl - JRECORD) != before)
		return JFOREIGN;
	return JFOUND;
}

// Copies n bytes at src of the file to dst, through a fixed buffer; the
// two do not overlap.  0 or the reason.
inline int jcopy(int fd, LONGLONG src, LONGLONG dst, LONGLONG n)
{
	static char buf[JCHUNK];
	for (LONGLONG done = 0; done < n;) {
		const LONGLONG c = n - done < LONGLONG{JCHUNK} ? n - done : LONGLONG{JCHUNK};
		int err = jread(fd, buf, c, src + done);
		if (err == 0)
			err = jwrite(fd, buf, c, dst + done);
		if (err != 0)
			return err;
		done += c;
	}
	return 0;
}

// Puts the file back as it was before the edit that the journal j keeps:
// every entry undone, the true bytes under the mark, a flush, the cut to
// the size it had, a flush.  An entry that the run did
// not finish, the last, had none of its bytes overwritten, and is passed
// over.  Returns 0, the reason, or -1 for a damaged journal (a record
// that fails its sum, an entry that does not follow on from the ones
// before it, one whose bytes fail their sum that another follows), with
// nothing written.
inline int journalundo(int fd, const struct jfound *j)
{
	static char buf[JCHUNK];
	static LONGLONG recat[JMAXENTRIES], eat[JMAXENTRIES], elen[JMAXENTRIES], efrom[JMAXENTRIES];
	static int ekind[JMAXENTRIES];
	static long kept[JMAXENTRIES];
	char rec[JRECORD + 1];
	rec[JRECORD] = '\0';
	// The entries are read and checked whole before a byte is written back.
	long count = 0;
	LONGLONG at = j->start, upto = j->floor;
	while (at + JRECORD <= j->tail) {
		if (jread(fd, rec, JRECORD, at) != 0)
			break;
		if (memcmp(rec, JENTRY, sizeof JENTRY - 1) != 0 || !jsealed(rec)) {
			// Zeros where the next would be: the end of the entries.
			for (int i = 0; i < JRECORD; i++)
				if (rec[i] != 0)
					return -1;
			break;
		}
		long long off, len, from;
		long which;
		int kind;
		uint64_t sum;
		if (sscanf(rec + sizeof JENTRY - 1, "at %lld\nbytes %lld\nsum %" SCNx64
		           "\nkind %d\nfrom %lld\nfor %ld\n", &off, &len, &sum, &kind, &from, &which) != 6 ||
		    len <= 0 || off < j->floor || off + len > j->size0 || count >= JMAXENTRIES ||
		    (kind != JKEPT && off != upto) || kind < JBYTES || kind > JKEPT ||
		    (kind != JBYTES && (from < j->floor || from + len > off)) ||
		    (kind == JKEPT && (which < 0 || which >= count || ekind[which] != JMOVED ||
		                       eat[which] != off || elen[which] != len)))
			return -1;
		const LONGLONG data = kind == JMOVED ? 0 : len;
		if (at + JRECORD + data > j->tail)
			return -1;
		jsum s;
		for (LONGLONG done = 0; done < data;) {
			const LONGLONG c = data - done < LONGLONG{JCHUNK} ? data - done : LONGLONG{JCHUNK};
			int err = jread(fd, buf, c, at + JRECORD + done);
			if (err != 0)
				return err;
			jsumadd(&s, buf, static_cast<size_t>(c));
			done += c;
		}
		const LONGLONG next = jpage(at + JRECORD + data);
		if (jsumend(&s) != sum) {
			// Only the last entry may be cut short (none of the bytes that
			// it holds were overwritten yet): one that another follows is
			// damage.
			if (next + JRECORD <= j->tail && jread(fd, rec, JRECORD, next) == 0 &&
			    memcmp(rec, JENTRY, sizeof JENTRY - 1) == 0)
				return -1;
			break;
		}
		recat[count] = at;
		eat[count] = off;
		elen[count] = len;
		efrom[count] = from;
		ekind[count] = kind;
		kept[count] = -1;
		if (kind == JKEPT)
			kept[which] = count;
		else
			upto = off + len;
		count++;
		at = next;
	}
	// The bytes of each moved entry are held first, from where it points
	// (where nothing has overwritten them yet), and flushed, so that what
	// is written back next comes from the journal alone: a run stopped
	// while it writes them back leaves all that the next needs.
	jnl.fd = fd;
	jnl.next = at;
	jnl.tail = j->tail;
	jentries = count;
	bool held = false;
	for (long k = 0; k < count; k++) {
		if (ekind[k] != JMOVED || kept[k] >= 0)
			continue;
		const LONGLONG pos = jnl.next;
		int err = jappend(JKEPT, eat[k], elen[k], efrom[k], k, efrom[k], elen[k]);
		if (err != 0)
			return err;
		recat[jentries - 1] = pos;
		kept[k] = jentries - 1;
		held = true;
	}
	jnl.fd = -1;
	int err;
	if (held && (err = jflush(fd)) != 0)
		return err;
	for (long k = 0; k < count; k++) {
		int err = 0;
		if (ekind[k] == JBYTES)
			err = jcopy(fd, recat[k] + JRECORD, eat[k], elen[k]);
		else if (ekind[k] == JMOVED)
			err = jcopy(fd, recat[kept[k]] + JRECORD, eat[k], elen[k]);
		if (err != 0)
			return err;
	}
	err = jwrite(fd, j->truebytes, MARKLEN, j->floor);
	if (err == 0)
		err = jflush(fd);
	return err != 0 ? err : jcut(fd, j->size0);
}

#endif
