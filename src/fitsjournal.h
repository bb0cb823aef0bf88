// The rollback journal of an edit in place: the original bytes that the
// edit overwrites, kept in the file itself, past its end, until the edit
// is whole and on the disk.  Its interface: journalopen for the file to
// edit (with the shape of the edit that the tool expects, fitsshape.h),
// journalnote before each write to it, journalcommit at its end,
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
//      flushed before the first write that overwrites them; where the
//      edit only moves them down (rows after rows deleted, rows closed up
//      over a column deleted), the entry notes where they stand now,
//      checked byte for byte, holds what the edit cut out, and is flushed
//      with their new place before the first write over their old one;
//   3. at the end the true bytes go back under the mark, the file is
//      flushed, cut to its edited size (the cut drops the journal: the
//      one step that commits), and flushed again.
// A run stopped anywhere before the cut leaves a journal that gives back
// every byte that the edit overwrote: the next run rebuilds the moved
// bytes from their new place, from the last to the first, writes the
// other entries back, the true bytes under the mark, flushes, cuts the
// file to size0, and flushes.  Each entry knows the sum of the bytes that
// it restores, so that a run stopped during that is undone again by the
// one after it.
//
// The entries are taken a window ahead of the writes (jwindowfor), so that
// an edit is flushed about once per window, and the bytes are read from
// the file where they still stand (in the system's cache, as the library
// has just read them, or is about to).  Moved bytes can be taken only as
// far as their new place is written, so that a write past that waits,
// in pieces, for their entries (journalnote says how much may go).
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
	JVERSION = 2,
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
	bool begun, headed;
	char truebytes[MARKLEN], shown[MARKLEN];
	long flushes;
	LONGLONG bytes;
};
inline journal jnl = {-1, 0, 0, 0, 0, 0, 0, false, false, {}, {}, 0, 0};

// A 64-bit sum of bytes, fast enough to run over every byte journaled:
// four lanes of a multiply and a shift over little-endian words, the
// same on every machine, taken 32 bytes at a time, and the last few a
// byte at a time; fed in pieces of any size.
struct jsum {
	uint64_t lane[4] = {0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL, 0xa4093822299f31d0ULL,
	                    0x082efa98ec4e6c89ULL};
	uint64_t count = 0;
	char pend[32];
	size_t npend = 0;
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

inline void jsumblock(jsum *s, const char *p)
{
	for (int k = 0; k < 4; k++)
		s->lane[k] = jmix(s->lane[k], jword(p + 8 * k));
}

inline void jsumadd(jsum *s, const char *p, size_t n)
{
	size_t i = 0;
	s->count += n;
	if (s->npend > 0) {
		i = 32 - s->npend < n ? 32 - s->npend : n;
		memcpy(s->pend + s->npend, p, i);
		s->npend += i;
		if (s->npend < 32)
			return;
		jsumblock(s, s->pend);
		s->npend = 0;
	}
	for (; i + 32 <= n; i += 32)
		jsumblock(s, p + i);
	memcpy(s->pend, p + i, n - i);
	s->npend = n - i;
}

inline uint64_t jsumend(const jsum *s)
{
	uint64_t lane0 = s->lane[0];
	for (size_t i = 0; i < s->npend; i++)
		lane0 = jmix(lane0, static_cast<unsigned char>(s->pend[i]));
	uint64_t h = s->count;
	h = jmix(h, lane0);
	for (int k = 1; k < 4; k++)
		h = jmix(h, s->lane[k]);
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
	if (n <= 0)
		return 0;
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

// Each of the journal's records starts a page of 4096 bytes (JPAGE), and
// so lies in one page of the system's cache: a run killed while it writes
// one leaves all of it or none (the system copies a write a page at a
// time, and stops only between pages).
enum { JPAGE = 4096 };

inline LONGLONG jpage(LONGLONG at) { return (at + JPAGE - 1) / JPAGE * JPAGE; }

inline LONGLONG journalstart(LONGLONG size0) { return jpage(size0 + JROOM); }

// The least that an entry of moved bytes covers (but the last of a part
// of the file): a sixty-fourth of a window, from 64 KiB to a megabyte,
// so that the flushes between them stay few.
inline LONGLONG jminmove(LONGLONG bytes)
{
	const LONGLONG m = bytes / 256;
	return m < (64LL << 10) ? 64LL << 10 : m > (1LL << 20) ? 1LL << 20 : m;
}

// What the tool expects its edit to do with the bytes from floor on, part
// by part (fitsshape.h makes it): where the edit only moves bytes down,
// the journal holds none of them once they stand in their new place, only
// what the edit cuts out.  Each part [at, to) is one of
//   SEGBYTES  bytes that the edit rewrites: journaled;
//   SEGSHIFT  bytes that go shift bytes lower (the rows after rows
//             deleted, and what follows them);
//   SEGROWS   rows of width bytes from at, of which the edit cuts out the
//             colw bytes at col (a column deleted), closing them up.
// A part is trusted only where its bytes are found in their new place,
// compared byte for byte; elsewhere they are journaled as they are.
enum { SEGBYTES = 0, SEGSHIFT = 1, SEGROWS = 2, JMAXSEGS = 8 };
struct jseg {
	int kind;
	LONGLONG at, to, shift, width, col, colw;
};
inline jseg jsegs[JMAXSEGS];
inline int jnsegs;

// How far behind its writes the library may still write a record that it
// held in its buffers: moved bytes are looked for in their new place only
// this far below the write that comes.
enum { JLAG = 64 * JRECORD };

// The largest write that the journal expects before it at once: the
// cache's write-back buffer (fitscache.h), or a row.
inline LONGLONG jlargest = 4LL << 20;

// Where in a part of rows the moved rows' new place is far enough below
// their old one that an entry of them covers the least that one may.
inline LONGLONG jrowsfrom(const jseg *g, LONGLONG least)
{
	const LONGLONG nw = g->width - g->colw;
	const LONGLONG rows = (least * nw / g->width + JLAG) / g->colw + 2;
	const LONGLONG at = g->at + rows * g->width;
	return at < g->to ? at : g->to;
}

// The part of the shape that holds the byte at, or null; *to is where the
// part ends, or where the next begins.
inline const jseg *jsegat(LONGLONG at, LONGLONG size0, LONGLONG *to)
{
	*to = size0;
	for (int i = 0; i < jnsegs; i++) {
		if (at >= jsegs[i].at && at < jsegs[i].to) {
			*to = jsegs[i].to < size0 ? jsegs[i].to : size0;
			return &jsegs[i];
		}
		if (jsegs[i].at > at && jsegs[i].at < *to)
			*to = jsegs[i].at;
	}
	return nullptr;
}

// The bytes that the journal of an edit from floor on may hold, and the
// entries it may make: with no shape, every byte from floor to size0
// once; with one, the parts that it journals, and at the start of a part
// of rows those that have not moved far enough yet.
inline void jbound(LONGLONG size0, LONGLONG floor, LONGLONG *held, LONGLONG *entries)
{
	const LONGLONG bytes = size0 > floor ? size0 - floor : 0;
	const LONGLONG window = jwindowfor(bytes), least = jminmove(bytes);
	*held = bytes;
	*entries = bytes / window + 4;
	if (jnsegs == 0)
		return;
	LONGLONG h = 0, to;
	for (LONGLONG at = floor; at < size0; at = to) {
		const jseg *g = jsegat(at, size0, &to);
		if (g && g->kind == SEGROWS) {
			const LONGLONG big = jlargest > g->width ? jlargest : g->width;
			const LONGLONG first = jrowsfrom(g, least) + big + 2 * g->width;
			h += (first < to ? first : to) - at;
			h += (to - at) / g->width * g->colw;
		} else if (!g || g->kind == SEGBYTES || g->shift < least + JLAG) {
			h += to - at;
		}
	}
	h += 2 * jlargest;
	*held = h < bytes ? h : bytes;
	*entries += 2 * (bytes / least) + 4 * JMAXSEGS;
}

// Where a journal of a file of size0 bytes, edited from floor on, puts
// its entries and its head, and the bytes past size0 that it may take.
inline LONGLONG journaltail(LONGLONG size0, LONGLONG floor)
{
	LONGLONG held, entries;
	jbound(size0, floor, &held, &entries);
	// Each entry takes at most two pages more than its bytes.
	return jpage(journalstart(size0) + held + (entries + 2) * 2 * JPAGE);
}

inline LONGLONG journalroom(LONGLONG size0, LONGLONG floor)
{
	return journaltail(size0, floor) + JRECORD - size0;
}

// The entries: each is a record that says what it restores, and for one
// that holds bytes, those bytes after it.  Four kinds:
//   JBYTES  the original bytes of [at, at + bytes), held;
//   JMOVED  the original bytes of [at, at + bytes) are those that the file
//           holds at [from, from + bytes), where the edit has moved them
//           (rows deleted before them): none held;
//   JROWS   the original rows of [at, at + bytes), each of width bytes,
//           are the rows that the file holds from from on, each without
//           the colw bytes at col, which are held (a column deleted);
//   JKEPT   before the bytes at from of a JMOVED or JROWS entry (which)
//           were overwritten, they were held here, for that entry.
// The bytes of a moved entry (JMOVED, JROWS) stay where it points: a
// write there first makes a JKEPT entry of them.  Each entry says how many
// bytes it holds, their sum, and the sum of the original bytes that it
// restores, so that the undoing can tell those already put back.
enum { JBYTES = 0, JMOVED = 1, JKEPT = 2, JROWS = 3 };

// The moved entries whose bytes are still where they point: of which
// entry, the original bytes, and the part [lo, hi) of their new place
// that no write has overwritten yet.
struct jref {
	long index;
	LONGLONG at, bytes, lo, hi;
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
// on, of the shape that jsegs gives (none: every byte journaled).
// Nothing is written until the first write of the edit.
inline void journalopen(int fd, LONGLONG size0, LONGLONG floor)
{
	jnrefs = 0;
	jentries = 0;
	jnl = {fd, size0, floor, journalstart(size0), journaltail(size0, floor), floor, journalstart(size0),
	       false, false, {}, {}, 0, 0};
}

// Whether fd is the file that the journal keeps.
inline bool journalon(int fd) { return jnl.fd >= 0 && jnl.fd == fd; }

// An entry under way: where its bytes go in the journal, how many it has
// written there, and their sum.
struct jnew {
	LONGLONG data, held;
	jsum sum;
};

inline void jhead(char *rec);

// Makes the journal of an edit end past need, where an entry would not
// fit in the room that it was given (the library wrote again more of
// what it had moved than the edit's shape foresaw): the room is taken
// from the file system first, and the head, moved to the new end, is
// flushed there before any entry goes past the old.  0 or the reason:
// EFBIG for the undoing's journal, which does not grow.
inline int jgrow(LONGLONG need)
{
	if (jnl.size0 <= 0)
		return EFBIG;
	const LONGLONG least = (jnl.size0 - jnl.floor) / 8 > JCHUNK ? (jnl.size0 - jnl.floor) / 8 : LONGLONG{JCHUNK};
	const LONGLONG tail = jpage(need - jnl.tail > least ? need : jnl.tail + least);
	int r;
	do
		r = fallocate(jnl.fd, FALLOC_FL_KEEP_SIZE, jnl.tail, tail + JRECORD - jnl.tail);
	while (r != 0 && errno == EINTR);
	if (r != 0 && errno != EOPNOTSUPP)
		return errno;
	jnl.tail = tail;
	if (!jnl.headed)
		return 0;
	char rec[JRECORD];
	jhead(rec);
	r = jwrite(jnl.fd, rec, JRECORD, jnl.tail);
	return r != 0 ? r : jflush(jnl.fd);
}

// Begins an entry that holds at most most bytes; EFBIG where the journal
// can hold no more.
inline int jbegin(jnew *e, LONGLONG most)
{
	e->data = jnl.next + JRECORD;
	e->held = 0;
	e->sum = jsum();
	if (jentries >= JMAXENTRIES)
		return EFBIG;
	// The next record's zeros go past this entry's bytes.
	const LONGLONG need = jpage(e->data + most) + JRECORD;
	return need > jnl.tail ? jgrow(need) : 0;
}

// Adds n bytes to the entry under way.
inline int jput(jnew *e, const char *p, LONGLONG n)
{
	jsumadd(&e->sum, p, static_cast<size_t>(n));
	const int err = jwrite(jnl.fd, p, n, e->data + e->held);
	e->held += n;
	return err;
}

// Ends the entry under way with its record: zeros first where the next
// record goes (past the entries, the undoing may find what an entry that
// a run did not finish left there), then the record.  Not flushed.
inline int jend(jnew *e, int kind, LONGLONG at, LONGLONG bytes, LONGLONG from, long which,
                uint64_t orig, const jseg *g)
{
	char rec[JRECORD];
	int err;
	const LONGLONG next = jpage(e->data + e->held);
	memset(rec, 0, sizeof rec);
	if (next + JRECORD <= jnl.tail && (err = jwrite(jnl.fd, rec, JRECORD, next)) != 0)
		return err;
	snprintf(rec, JSUMAT,
	         "%sat %lld\nbytes %lld\nsum %016" PRIx64 "\nkind %d\nfrom %lld\nfor %ld\nheld %lld\n"
	         "orig %016" PRIx64 "\nwidth %lld\ncol %lld\ncolw %lld\n",
	         JENTRY, static_cast<long long>(at), static_cast<long long>(bytes), jsumend(&e->sum),
	         kind, static_cast<long long>(from), which, static_cast<long long>(e->held), orig,
	         static_cast<long long>(g ? g->width : 0), static_cast<long long>(g ? g->col : 0),
	         static_cast<long long>(g ? g->colw : 0));
	jseal(rec);
	if ((err = jwrite(jnl.fd, rec, JRECORD, jnl.next)) != 0)
		return err;
	jnl.next = next;
	jentries++;
	return 0;
}

// Appends an entry of kind that holds the n bytes of the file at src.
inline int jappend(int kind, LONGLONG at, LONGLONG bytes, LONGLONG from, long which,
                   LONGLONG src, LONGLONG n)
{
	static char buf[JCHUNK];
	jnew e;
	int err = jbegin(&e, n);
	for (LONGLONG done = 0; done < n && err == 0;) {
		const LONGLONG c = n - done < LONGLONG{JCHUNK} ? n - done : LONGLONG{JCHUNK};
		if ((err = jread(jnl.fd, buf, c, src + done)) == 0)
			err = jput(&e, buf, c);
		done += c;
	}
	if (err != 0)
		return err;
	const uint64_t orig = kind == JBYTES ? jsumend(&e.sum) : 0;
	return jend(&e, kind, at, bytes, from, which, orig, nullptr);
}

// How many of the n bytes at at the file holds at from too: all, or
// those before the record of from in which they first differ (the
// library writes some records of a move only later, from its buffers);
// *orig is the sum of that many at at.
inline LONGLONG jsamelen(LONGLONG at, LONGLONG from, LONGLONG n, uint64_t *orig)
{
	static char x[JCHUNK], y[JCHUNK];
	jsum s;
	LONGLONG done = 0;
	while (done < n) {
		const LONGLONG c = n - done < LONGLONG{JCHUNK} ? n - done : LONGLONG{JCHUNK};
		if (jread(jnl.fd, x, c, at + done) != 0 || jread(jnl.fd, y, c, from + done) != 0)
			break;
		if (memcmp(x, y, static_cast<size_t>(c)) != 0) {
			LONGLONG i = 0;
			while (x[i] == y[i])
				i++;
			const LONGLONG same = (from + done + i) / JRECORD * JRECORD - from - done;
			if (same > 0) {
				jsumadd(&s, x, static_cast<size_t>(same));
				done += same;
			}
			break;
		}
		jsumadd(&s, x, static_cast<size_t>(c));
		done += c;
	}
	*orig = jsumend(&s);
	return done;
}

// Appends a JMOVED entry of the first *took of the n bytes at at, those
// that the file holds at from as well (none: nothing appended).
inline int jmovedentry(LONGLONG at, LONGLONG n, LONGLONG from, LONGLONG *took)
{
	uint64_t orig;
	jnew e;
	int err;
	*took = 0;
	if (jnrefs >= JMAXENTRIES)
		return 0;
	const LONGLONG m = jsamelen(at, from, n, &orig);
	const long index = jentries;
	if (m <= 0)
		return 0;
	if ((err = jbegin(&e, 0)) != 0 || (err = jend(&e, JMOVED, at, m, from, -1, orig, nullptr)) != 0)
		return err;
	jrefs[jnrefs++] = {index, at, m, from, from + m};
	*took = m;
	return 0;
}

// Appends a JROWS entry of the first *took of the rows [r0, r1) of the
// part g, holding their column's bytes, those whose other bytes the file
// holds in their new place (none: nothing appended, though bytes may have
// been written past the last entry).
inline int jrowsentry(const jseg *g, LONGLONG r0, LONGLONG r1, LONGLONG *took)
{
	static char x[JCHUNK], y[JCHUNK], col[JCHUNK];
	const LONGLONG w = g->width, nw = w - g->colw, at = g->at + r0 * w, from = g->at + r0 * nw;
	const LONGLONG per = JCHUNK / w;
	jsum s;
	jnew e;
	int err;
	*took = 0;
	if (jnrefs >= JMAXENTRIES)
		return 0;
	if ((err = jbegin(&e, (r1 - r0) * g->colw)) != 0)
		return err;
	LONGLONG r = r0;
	for (bool same = true; r < r1 && same;) {
		const LONGLONG n = r1 - r < per ? r1 - r : per;
		if (jread(jnl.fd, x, n * w, g->at + r * w) != 0 || jread(jnl.fd, y, n * nw, g->at + r * nw) != 0)
			break;
		LONGLONG i = 0;
		for (; i < n; i++) {
			const char *o = x + i * w, *m = y + i * nw;
			if (memcmp(o, m, static_cast<size_t>(g->col)) != 0 ||
			    memcmp(o + g->col + g->colw, m + g->col, static_cast<size_t>(nw - g->col)) != 0)
				break;
			memcpy(col + i * g->colw, o + g->col, static_cast<size_t>(g->colw));
		}
		same = i == n;
		jsumadd(&s, x, static_cast<size_t>(i * w));
		if ((err = jput(&e, col, i * g->colw)) != 0)
			return err;
		r += i;
	}
	if (r == r0)
		return 0;
	const long index = jentries;
	if ((err = jend(&e, JROWS, at, (r - r0) * w, from, -1, jsumend(&s), g)) != 0)
		return err;
	jrefs[jnrefs++] = {index, at, (r - r0) * w, from, from + (r - r0) * nw};
	*took = r - r0;
	return 0;
}

// Before a write of [pos, pos + n): the bytes there that a moved entry
// points to are held first, in a JKEPT entry of those bytes alone (the
// library writes a record again here and there, behind its moves).  Sets
// *made when one was.
inline int jkeep(LONGLONG pos, LONGLONG n, bool *made)
{
	for (int i = 0; i < jnrefs;) {
		const jref r = jrefs[i];
		const LONGLONG a = pos > r.lo ? pos : r.lo;
		LONGLONG b = pos + n < r.hi ? pos + n : r.hi;
		if (a >= b) {
			i++;
			continue;
		}
		// A run of them, where the library writes each again, is held a
		// piece at a time, not a record.
		const LONGLONG piece = jminmove(jnl.size0 - jnl.floor);
		b = r.hi < a + piece ? r.hi : b > a + piece ? b : a + piece;
		if (a > r.lo && b < r.hi && jnrefs >= JMAXENTRIES)
			return EFBIG;
		int err = jappend(JKEPT, r.at, r.bytes, a, r.index, a, b - a);
		if (err != 0)
			return err;
		*made = true;
		if (a > r.lo && b < r.hi) {
			jrefs[i].hi = a;
			jrefs[jnrefs++] = {r.index, r.at, r.bytes, b, r.hi};
		} else if (a > r.lo) {
			jrefs[i].hi = a;
		} else if (b < r.hi) {
			jrefs[i].lo = b;
		} else {
			jrefs[i] = jrefs[--jnrefs];
			continue;
		}
		i++;
	}
	return 0;
}

// Takes the entries of the original bytes from jnl.kept on, before a
// write of [pos, end): up to end at least, or, where the shape moves them,
// as far as their new place below pos allows (a write beyond that waits
// for the next entries: *upto is where this one may go), and a window
// ahead where that costs no more.  Not flushed.
inline int jtake(LONGLONG pos, LONGLONG end, LONGLONG *upto)
{
	const LONGLONG bytes = jnl.size0 - jnl.floor;
	const LONGLONG window = jwindowfor(bytes), least = jminmove(bytes);
	int err, misses = 0;
	while (jnl.kept < end && jnl.kept < jnl.size0) {
		const LONGLONG at = jnl.kept;
		LONGLONG to, u;
		const jseg *g = jsegat(at, jnl.size0, &to);
		if (g && g->kind == SEGROWS && (at - g->at) % g->width == 0) {
			const LONGLONG w = g->width, r0 = (at - g->at) / w;
			LONGLONG r1 = pos - JLAG > g->at ? (pos - JLAG - g->at) / (w - g->colw) : 0;
			const LONGLONG last = (to - g->at) / w, most = r0 + (window / w > 0 ? window / w : 1);
			r1 = r1 < last ? r1 : last;
			r1 = r1 < most ? r1 : most;
			// Where the write starts at these rows, rows are taken as far
			// as they can be, past those that have not moved far enough.
			const LONGLONG from = jrowsfrom(g, least);
			const bool enough = r1 > r0 && ((r1 - r0) * w >= least || g->at + r1 * w >= end ||
			                                r1 == last || (at >= from && at <= pos));
			LONGLONG took = 0;
			if (enough && (err = jrowsentry(g, r0, r1, &took)) != 0)
				return err;
			if (took > 0) {
				jnl.kept = g->at + (r0 + took) * w;
				continue;
			}
			if (enough && misses++ < 4) {
				// A row whose new place the library has yet to write (it
				// holds the record): the rows over two records are held.
				u = at + (2 * JRECORD / (w - g->colw) + 2) * w;
			} else if (at < from) {
				// Rows that have not moved far enough yet are held, a
				// window at a time, up to those that will have.
				u = at + window < from ? at + window : from;
			} else if (at > pos) {
				break;  // the write goes on once its rows have moved
			} else {
				u = end;
			}
			u = g->at + (u - g->at + w - 1) / w * w;
		} else if (g && g->kind == SEGSHIFT && g->shift >= least + JLAG && at - g->shift >= jnl.floor) {
			u = pos - JLAG + g->shift < to ? pos - JLAG + g->shift : to;
			u = u < at + window ? u : at + window;
			const bool enough = u > at && (u - at >= least || u >= end || u == to);
			LONGLONG took = 0;
			if (enough && (err = jmovedentry(at, u - at, at - g->shift, &took)) != 0)
				return err;
			if (took > 0) {
				jnl.kept = at + took;
				continue;
			}
			if (!enough && at > pos)
				break;
			// The bytes of a record that the library has yet to write in
			// their new place are held.
			u = enough && misses++ < 4 ? at + JRECORD : end;
		} else {
			u = at + window > end ? at + window : end;
		}
		u = u < to ? u : to;
		if ((err = jappend(JBYTES, at, u - at, 0, -1, at, u - at)) != 0)
			return err;
		jnl.kept = u;
	}
	*upto = jnl.kept < end ? jnl.kept : end;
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
// original bytes there that are not yet (jtake), and flushes them; the
// first time, writes the head with them, then the mark.  *allowed is how
// many of the n bytes may be written now: all, or, where moved bytes must
// stand in their new place before those that they came from are
// overwritten, the first of them (the rest are noted again).  Returns 0,
// or the reason why the write must not be made (EFBIG for a write past
// the room left before the entries, or one that the journal has no room
// for).
inline int journalnote(LONGLONG pos, LONGLONG n, LONGLONG *allowed)
{
	*allowed = n;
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
	LONGLONG upto = end;
	if (!jnl.begun) {
		char rec[JRECORD];
		if ((err = jread(jnl.fd, jnl.truebytes, MARKLEN, jnl.floor)) != 0)
			return err;
		memcpy(jnl.shown, jnl.truebytes, MARKLEN);
		jhead(rec);
		if ((err = jwrite(jnl.fd, rec, JRECORD, jnl.tail)) != 0 ||
		    (jnl.headed = true, err = jtake(pos, end, &upto)) != 0 ||
		    (err = jflush(jnl.fd)) != 0)
			return jgiveup(err);
		// The mark, after the journal that undoes it is on the disk.
		ssize_t w;
		do
			w = pwrite(jnl.fd, JMARK, MARKLEN, jnl.floor);
		while (w < 0 && errno == EINTR);
		if (w != MARKLEN)
			return jgiveup(w < 0 ? errno : EIO);
		jnl.begun = true;
	} else if ((err = jtake(pos, end, &upto)) != 0 || (err = jkeep(pos, n, &made)) != 0 ||
	           (err = jflush(jnl.fd)) != 0) {
		return err;
	}
	if (upto < end)
		*allowed = upto - pos;
	return 0;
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
	// The journals of the format before this one, which moved no rows of
	// a column deleted, are undone too.
	if (sscanf(rec + m, "%d\n", &j->version) != 1 || j->version < 1 || j->version > JVERSION)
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

// The sum of n bytes of the file at at; 0 or the reason.
inline int jsumat(int fd, LONGLONG at, LONGLONG n, uint64_t *sum)
{
	static char buf[JCHUNK];
	jsum s;
	for (LONGLONG done = 0; done < n;) {
		const LONGLONG c = n - done < LONGLONG{JCHUNK} ? n - done : LONGLONG{JCHUNK};
		const int err = jread(fd, buf, c, at + done);
		if (err != 0)
			return err;
		jsumadd(&s, buf, static_cast<size_t>(c));
		done += c;
	}
	*sum = jsumend(&s);
	return 0;
}

// An entry as the undoing reads it: where its record is, what it
// restores, where its bytes are now (a moved one's), and the first of the
// JKEPT entries that hold some of them (for a JKEPT entry, the next).
struct jentryof {
	LONGLONG rec, at, len, from, held, width, col, colw;
	uint64_t orig;
	int kind;
	long which, kept;
	bool moot;  // its original bytes are in place, and it need not be undone
};

// Reads c bytes at from of the moved entry k's new place into p: from the
// file, but for those that a JKEPT entry holds.  0 or the reason.
inline int jsource(int fd, const jentryof *e, long k, LONGLONG from, char *p, LONGLONG c)
{
	int err = jread(fd, p, c, from);
	for (long q = e[k].kept; q >= 0 && err == 0; q = e[q].kept) {
		const LONGLONG a = from > e[q].from ? from : e[q].from;
		const LONGLONG b = from + c < e[q].from + e[q].held ? from + c : e[q].from + e[q].held;
		if (a < b)
			err = jread(fd, p + (a - from), b - a, e[q].rec + JRECORD + (a - e[q].from));
	}
	return err;
}

// The original bytes of the moved entry k, rebuilt from where they are
// now: their sum, and where dst >= 0, written there.  0 or the reason.
inline int jrebuild(int fd, const jentryof *e, long k, LONGLONG dst, uint64_t *sum)
{
	static char x[JCHUNK], y[JCHUNK], col[JCHUNK];
	const jentryof *m = &e[k];
	jsum s;
	int err;
	if (m->kind == JMOVED) {
		for (LONGLONG done = 0; done < m->len;) {
			const LONGLONG c = m->len - done < LONGLONG{JCHUNK} ? m->len - done : LONGLONG{JCHUNK};
			if ((err = jsource(fd, e, k, m->from + done, x, c)) != 0 ||
			    (dst >= 0 && (err = jwrite(fd, x, c, dst + done)) != 0))
				return err;
			jsumadd(&s, x, static_cast<size_t>(c));
			done += c;
		}
		*sum = jsumend(&s);
		return 0;
	}
	const LONGLONG w = m->width, nw = w - m->colw, rows = m->len / w, per = JCHUNK / w;
	for (LONGLONG r = 0; r < rows;) {
		const LONGLONG n = rows - r < per ? rows - r : per;
		if ((err = jsource(fd, e, k, m->from + r * nw, y, n * nw)) != 0 ||
		    (err = jread(fd, col, n * m->colw, m->rec + JRECORD + r * m->colw)) != 0)
			return err;
		for (LONGLONG i = 0; i < n; i++) {
			char *o = x + i * w;
			const char *q = y + i * nw;
			memcpy(o, q, static_cast<size_t>(m->col));
			memcpy(o + m->col, col + i * m->colw, static_cast<size_t>(m->colw));
			memcpy(o + m->col + m->colw, q + m->col, static_cast<size_t>(nw - m->col));
		}
		if (dst >= 0 && (err = jwrite(fd, x, n * w, dst + r * w)) != 0)
			return err;
		jsumadd(&s, x, static_cast<size_t>(n * w));
		r += n;
	}
	*sum = jsumend(&s);
	return 0;
}

// Reads the journal's entries, checked whole, into e (*count of them);
// 0, the reason, or -1 for a damaged journal: a record that fails its
// sum, an entry that does not follow on from the ones before it, one
// whose bytes fail their sum that another follows.  The last entry, where
// a run did not finish it, had none of its bytes overwritten, and is
// passed over.  *next is where an entry after them would go.
inline int jreadentries(int fd, const struct jfound *j, jentryof *e, long *count, LONGLONG *next)
{
	char rec[JRECORD + 1];
	rec[JRECORD] = '\0';
	long n = 0;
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
		long long off, len, from, held = 0, width = 0, col = 0, colw = 0;
		long which;
		int kind;
		uint64_t sum, orig = 0;
		const int fields = sscanf(rec + sizeof JENTRY - 1,
		                          "at %lld\nbytes %lld\nsum %" SCNx64 "\nkind %d\nfrom %lld\nfor %ld\n"
		                          "held %lld\norig %" SCNx64 "\nwidth %lld\ncol %lld\ncolw %lld\n",
		                          &off, &len, &sum, &kind, &from, &which, &held, &orig, &width, &col,
		                          &colw);
		// A journal of the format before this one may hold entries of this
		// one's that an undoing of it stopped part way added.
		if ((fields != 11 && (j->version > 1 || fields != 6)) || len <= 0 || off < j->floor ||
		    off + len > j->size0 || n >= JMAXENTRIES || kind < JBYTES || kind > JROWS ||
		    (j->version == 1 && kind == JROWS) || (kind != JKEPT && off != upto))
			return -1;
		if (fields == 6)
			held = kind == JMOVED ? 0 : len;
		// A JKEPT entry holds the bytes of the entry that it is for.
		const bool rows = kind == JROWS || (kind == JKEPT && which >= 0 && which < n &&
		                                    e[which].kind == JROWS);
		if (kind == JKEPT && rows) {
			width = e[which].width;
			col = e[which].col;
			colw = e[which].colw;
		}
		const LONGLONG nw = width - colw, fromlen = rows ? len / (width > 0 ? width : 1) * nw : len;
		if (rows && (width <= 0 || width > JCHUNK / 2 || col < 0 || colw <= 0 || col + colw > width ||
		             len % width != 0))
			return -1;
		// A JKEPT entry holds a part of the new place of the one it is for.
		if ((kind != JBYTES && (from < j->floor || from + (kind == JKEPT ? held : fromlen) > off)) ||
		    (kind == JBYTES && held != len) || (kind == JMOVED && held != 0) ||
		    (kind == JROWS && held != len / width * colw) ||
		    (kind == JKEPT && (which < 0 || which >= n || (e[which].kind != JMOVED && !rows) ||
		                       e[which].at != off || e[which].len != len || held <= 0 ||
		                       from < e[which].from || from + held > e[which].from + fromlen)))
			return -1;
		if (at + JRECORD + held > j->tail)
			return -1;
		uint64_t heldsum;
		int err = jsumat(fd, at + JRECORD, held, &heldsum);
		if (err != 0)
			return err;
		const LONGLONG after = jpage(at + JRECORD + held);
		bool moot = false;
		if (heldsum != sum) {
			// An entry whose bytes did not all reach the disk had none of
			// the bytes that it restores overwritten: the journal is
			// flushed before any of them are.  The last, a run may not
			// have finished; one that others follow (made between the
			// same flushes) must find its original bytes in place.
			uint64_t here;
			const bool followed = after + JRECORD <= j->tail && jread(fd, rec, JRECORD, after) == 0 &&
			                      memcmp(rec, JENTRY, sizeof JENTRY - 1) == 0;
			if (!followed)
				break;
			if (fields != 11 || kind == JKEPT || jsumat(fd, off, len, &here) != 0 || here != orig)
				return -1;
			moot = true;
		}
		e[n] = {at, off, len, from, held, width, col, colw, orig, kind, which, -1, moot};
		if (kind == JKEPT) {
			e[n].kept = e[which].kept;
			e[which].kept = n;
		} else {
			upto = off + len;
		}
		n++;
		at = after;
	}
	*count = n;
	*next = at;
	return 0;
}

// Puts the file back as it was before the edit that the journal j keeps:
// every entry undone, the true bytes under the mark, a flush, the cut to
// the size it had, a flush.  Returns 0, the reason, or -1 for a damaged
// journal, with nothing written.
//
// The moved entries' bytes are rebuilt from where they stand now (and
// from the JKEPT entries that hold some of them): each is checked first
// (it rebuilds to the original's sum, or the original is back in place
// already, from an undoing that was stopped), then they are written back
// from the last to the first, each flushed before the next: a moved
// entry's new place lies below it and above the entries before it, so
// that each write overwrites only what entries after it needed, and
// those are on the disk by then.  Then the entries of bytes held in the
// journal are written back, and the edit's mark.  Stopped anywhere, the
// undoing is undone again by the next run.  A journal of the format
// before this one, whose entries give no sum of the original bytes,
// holds its moved bytes in the journal first, as it did.
inline int journalundo(int fd, const struct jfound *j)
{
	static jentryof e[JMAXENTRIES];
	static bool again[JMAXENTRIES];
	long count;
	LONGLONG next;
	int err = jreadentries(fd, j, e, &count, &next);
	if (err != 0)
		return err;
	for (long k = 0; k < count; k++) {
		uint64_t sum;
		again[k] = false;
		if ((e[k].kind != JMOVED && e[k].kind != JROWS) || e[k].moot)
			continue;
		if (j->version == 1) {
			again[k] = true;
			continue;
		}
		if ((err = jrebuild(fd, e, k, -1, &sum)) != 0)
			return err;
		if ((again[k] = sum == e[k].orig))
			continue;
		if ((err = jsumat(fd, e[k].at, e[k].len, &sum)) != 0)
			return err;
		if (sum != e[k].orig)
			return -1;
	}
	if (j->version == 1) {
		// The moved bytes are held in the journal first, and flushed.
		jnl.fd = fd;
		jnl.next = next;
		jnl.tail = j->tail;
		jentries = count;
		bool held = false;
		for (long k = 0; k < count && err == 0; k++) {
			if (e[k].kind != JMOVED || e[k].kept >= 0)
				continue;
			const LONGLONG pos = jnl.next;
			if ((err = jappend(JKEPT, e[k].at, e[k].len, e[k].from, k, e[k].from, e[k].len)) == 0) {
				e[jentries - 1] = {pos, e[k].at, e[k].len, e[k].from, e[k].len, 0, 0, 0, 0, JKEPT,
				                   k, -1, false};
				e[k].kept = jentries - 1;
				held = true;
			}
		}
		jnl.fd = -1;
		if (err != 0 || (held && (err = jflush(fd)) != 0))
			return err;
	}
	for (long k = count - 1; k >= 0; k--) {
		uint64_t sum;
		if (again[k] && ((err = jrebuild(fd, e, k, e[k].at, &sum)) != 0 || (err = jflush(fd)) != 0))
			return err;
	}
	for (long k = 0; k < count; k++)
		if (e[k].kind == JBYTES && !e[k].moot && (err = jcopy(fd, e[k].rec + JRECORD, e[k].at, e[k].len)) != 0)
			return err;
	err = jwrite(fd, j->truebytes, MARKLEN, j->floor);
	if (err == 0)
		err = jflush(fd);
	return err != 0 ? err : jcut(fd, j->size0);
}

#endif
