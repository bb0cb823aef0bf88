// The cache under the FITS driver (fitsdrv.h): a few large read windows
// of a file, mapped from the system's cache, and one write-back buffer,
// so that the library's requests of a record at a time move to and from
// the file in pieces of a megabyte or more, and the requests that are
// large already go straight to the file.  Its interface: cachetake for
// the sizes, cacheopen and cacheclose around a file, cacheread and
// cachewrite of a span, cacheflush of the pending bytes, cacheforget of
// the windows, and cachesize for the size that the file has.  A file is
// known by the driver's handle.
#ifndef FITSCACHE_H
#define FITSCACHE_H

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fitsio.h>
extern "C" {
#include <fitsio2.h>
}

#include "fitsjournal.h"
#include "sigbus.h"

static_assert(sizeof(off_t) == 8, "64-bit file offsets are needed, also on 32-bit machines");

// A file that the cache serves: its descriptor (-1 when none), the size
// that it has, whether it is open for writing (only such a file is shown
// in windows and has its writes held back), whether a window of it
// failed, so that it is read from the file only, and the reason why its
// pending bytes could not be written when that was for another file's
// write, kept for its next flush, else 0; and whether its size is the
// cache's to keep, not the system's (a journaled file: the journal past
// its end is not the file's, and a cut is made only at the commit).
struct drvcfile {
	int fd;
	LONGLONG size;
	bool rw;
	bool nomap;
	int lost;
	bool bounded;
};

// As many as the library itself can have open at once.
inline drvcfile drvcfiles[NMAXFILES];

// The windows and the write-back buffer.
//
// A table is moved by the library in two streams of records: the rows
// read where they stand, and the same rows written back further up the
// file, which the library first reads again, record by record, before
// it writes each.  Each stream needs a read window of its own, and the
// header and the heap may want one each: four windows.  A window is the
// file's own pages in the system's cache, mapped, so that the library's
// reads cost one copy (the system's read would copy every byte into a
// buffer first, and that copy was most of the time that an edit spent
// in the system).  A megabyte is where a window stops costing more per
// byte: the mapping and its undoing cost about what reading 64 KiB
// costs, against the 364 system calls of the records it serves.  The
// write-back buffer takes four megabytes, so that each pwrite moves as
// much as the four windows show, and the driver's memory stays under
// 10 MiB for any table.  A request of 64 KiB or more (the library's own
// for rows it moves in bulk) goes straight to the file: it is one
// system call already.
//
// The sizes are read when a file is opened with no other open
// (cachetake); the tests set them to run the edges (windows smaller
// than a record, and larger than the file).
inline long drvwinsize = 1L << 20;
inline int drvwincount = 4;
inline long drvbacksize = 4L << 20;
inline long drvdirect = 64L << 10;

enum { DRVMAXWIN = 16 };

// The least that a flush of the write-back buffer holds for the system
// to be asked to write it to the disk at once: a stream of records.
enum { DRVSTREAMED = 1 << 20 };

// A read window: the file it shows (-1 when it is free), where its bytes
// start in the file (a multiple of the window size), how many it shows
// (fewer than the size only where the file ended when it was made), and
// when it was last used; the bytes are the file's own pages, mapped
// from the system's cache, so that a read costs one copy, not two, and
// what is written to the file is seen there at once.
struct drvwin {
	int handle;
	LONGLONG base;
	long len;
	unsigned long used;
	char *mem;
	void *map;
	size_t maplen;
};
inline drvwin drvwins[DRVMAXWIN];
inline unsigned long drvclock;

// The memory of the write-back buffer, and the sizes it and the windows
// were taken for; null when it could not be had (then every request
// goes straight to the file).
inline char *drvmem;
inline long drvmemwin, drvmemback;
inline int drvmemcount;

// The write-back buffer: the bytes from backstart to backend of the
// file backh (-1: none pending), held in order, not yet written.
inline char *drvback;
inline int drvbackh = -1;
inline LONGLONG drvbackstart, drvbackend;

// Where the last few small reads began and ended, of which file, and
// how many reads each stream has had: a window is read in only for a
// read that goes on from DRVRUN of them in a row, the next piece of a
// stream, which starts at most DRVGAP bytes after the last ended (the
// library walks a table of wide rows in pieces of each row, reading the
// records around each piece as well).  Lone records and short runs
// (spanstrip reads one or two between each of the library's large moves
// of rows) are read as they are asked for: a window around them would
// be read in vain.
enum { DRVSTREAMS = 4, DRVRUN = 3, DRVGAP = 3 * 2880 };
inline LONGLONG drvstarts[DRVSTREAMS], drvends[DRVSTREAMS];
inline int drvendh[DRVSTREAMS] = {-1, -1, -1, -1};
inline int drvruns[DRVSTREAMS];
inline int drvnext;

// Whether a read from pos to end goes on from a stream long enough; it
// is kept as the stream's last, or in place of the oldest.
inline bool drvstream(int handle, LONGLONG pos, LONGLONG end)
{
	for (int i = 0; i < DRVSTREAMS; i++)
		if (drvendh[i] == handle && pos >= drvstarts[i] && pos <= drvends[i] + DRVGAP) {
			drvstarts[i] = pos;
			drvends[i] = end > drvends[i] ? end : drvends[i];
			return ++drvruns[i] > DRVRUN;
		}
	drvendh[drvnext] = handle;
	drvstarts[drvnext] = pos;
	drvends[drvnext] = end;
	drvruns[drvnext] = 1;
	drvnext = (drvnext + 1) % DRVSTREAMS;
	return false;
}

// What the cache has done, for the tests: system calls that read and
// write, and flushes of the write-back buffer.
inline long drvnreads, drvnwrites, drvnflushes;

// Gives the window's mapping back.
inline void drvunmap(drvwin *w)
{
	if (w->map)
		munmap(w->map, w->maplen);
	w->map = nullptr;
	w->handle = -1;
}

// No file is open yet.
inline void cacheinit(void)
{
	for (drvcfile &c : drvcfiles)
		c.fd = -1;
}

// Takes the memory for the sizes now set, when no file is open.
inline void cachetake(void)
{
	for (const drvcfile &c : drvcfiles)
		if (c.fd >= 0)
			return;
	int count = drvwincount < 0 ? 0 : drvwincount > DRVMAXWIN ? DRVMAXWIN : drvwincount;
	long win = drvwinsize > 0 ? drvwinsize : 0, back = drvbacksize > 0 ? drvbacksize : 0;
	if (drvmem && drvmemwin == win && drvmemcount == count && drvmemback == back)
		return;
	for (drvwin &w : drvwins)
		drvunmap(&w);
	free(drvmem);
	drvmem = static_cast<char *>(malloc(static_cast<size_t>(back) + 1));
	drvmemwin = drvmem ? win : 0;
	drvmemcount = drvmem && win > 0 ? count : 0;
	drvmemback = drvmem ? back : 0;
	drvback = drvmem;
	drvbackh = -1;
}

// Forgets the windows that show the file.
inline void cacheforget(int handle)
{
	for (int i = 0; i < drvmemcount; i++)
		if (drvwins[i].handle == handle)
			drvunmap(&drvwins[i]);
}

// Whether a file has been changed through the driver: bytes written to
// it (here), or a cut of it (the driver's truncate).
inline bool drvchanged;

// Writes n bytes at pos of the file, whole; 0 or the reason.  The
// size that the cache knows grows with what is written.
inline int drvput(drvcfile *d, const char *p, LONGLONG n, LONGLONG pos)
{
	const int fd = d->fd;
	LONGLONG put = 0;
	while (put < n) {
		ssize_t w = pwrite(fd, p + put, static_cast<size_t>(n - put), pos + put);
		drvnwrites++;
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return w < 0 ? errno : EIO;
		put += w;
		drvchanged = true;
		if (pos + put > d->size)
			d->size = pos + put;
	}
	return 0;
}

// The same, for a journaled file, a piece at a time as the journal has
// what each overwrites (fitsjournal.h); the mark stays on the disk under
// what the library writes there, which the journal keeps for it.
inline int drvpwrite(drvcfile *d, const char *p, LONGLONG n, LONGLONG pos)
{
	if (!journalon(d->fd))
		return drvput(d, p, n, pos);
	while (n > 0) {
		LONGLONG k, a, b;
		int err = journalnote(pos, n, &k);
		// The journal and the mark in place change the file too.
		drvchanged = drvchanged || jnl.begun;
		if (err != 0)
			return err;
		if (!journalmarked(pos, k, &a, &b)) {
			err = drvput(d, p, k, pos);
		} else {
			journalkeep(p + (a - pos), a, b);
			if ((err = drvput(d, p, a - pos, pos)) == 0 &&
			    (err = drvput(d, JMARK + (a - jnl.floor), b - a, a)) == 0)
				err = drvput(d, p + (b - pos), pos + k - b, b);
		}
		if (err != 0)
			return err;
		p += k;
		pos += k;
		n -= k;
	}
	return 0;
}

// Reads up to n bytes at pos, stopping only at the end of the file;
// the count, or -1 with errno set.
inline LONGLONG drvpread(int fd, char *p, LONGLONG n, LONGLONG pos)
{
	LONGLONG got = 0;
	while (got < n) {
		ssize_t r = pread(fd, p + got, static_cast<size_t>(n - got), pos + got);
		drvnreads++;
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0)
			return -1;
		if (r == 0)
			break;
		got += r;
	}
	return got;
}

// Writes the pending bytes to their file; 0, or the reason, with the
// file's windows forgotten: what it holds is then what the file holds.
inline int drvflushback(void)
{
	if (drvbackh < 0)
		return 0;
	const int h = drvbackh;
	drvbackh = -1;
	drvnflushes++;
	int err = drvpwrite(&drvcfiles[h], drvback, drvbackend - drvbackstart, drvbackstart);
#ifdef SYNC_FILE_RANGE_WRITE
	// The system is asked to start writing a stream's bytes to the disk
	// now, not to wait: beyond memory, the pages are clean by the time
	// they must be given back, and the disk writes while the library
	// works (16% less time for a table of 2.1 GB in 512 MiB; about 10%
	// more in the page cache, where the pages would otherwise be written
	// later).  Not for the lone records that the library writes around
	// its large moves of rows (spanstrip's): a page being written to the
	// disk must wait for that before it is written again, which made
	// spanstrip half as slow again in the page cache.  A failure it
	// reports is the write's.
	if (err == 0 && drvbackend - drvbackstart >= DRVSTREAMED &&
	    sync_file_range(drvcfiles[h].fd, drvbackstart, drvbackend - drvbackstart,
	                    SYNC_FILE_RANGE_WRITE) != 0 &&
	    (errno == EIO || errno == ENOSPC))
		err = errno;
#endif
	if (err != 0)
		cacheforget(h);
	return err;
}

// Copies the bytes pending for the file over those of [pos, pos + n) at
// dst, which holds len of them from the file: those after len, up to
// the pending ones, read as zeros (the file ends before them, and the
// system fills the gap so).  Returns the count that dst now holds.
inline long drvoverlay(int handle, LONGLONG pos, char *dst, long n, long len)
{
	if (drvbackh != handle || drvbackstart >= pos + n || drvbackend <= pos)
		return len;
	const LONGLONG a = drvbackstart > pos ? drvbackstart : pos;
	const LONGLONG b = drvbackend < pos + n ? drvbackend : pos + n;
	if (b - pos > len) {
		memset(dst + len, 0, static_cast<size_t>(b - pos - len));
		len = static_cast<long>(b - pos);
	}
	memcpy(dst + (a - pos), drvback + (a - drvbackstart), static_cast<size_t>(b - a));
	return len;
}

// The window of the file that starts at base, showing the file up to
// its end; made when none does, or when the file has grown past the one
// that does, in place of the one least recently used.  Null when the
// system will not map the file.
inline drvwin *drvwindow(int handle, LONGLONG base)
{
	const drvcfile *d = &drvcfiles[handle];
	const LONGLONG left = d->size - base;
	const long len = left < drvmemwin ? static_cast<long>(left) : drvmemwin;
	drvwin *w = &drvwins[0];
	for (int i = 0; i < drvmemcount; i++) {
		if (drvwins[i].handle == handle && drvwins[i].base == base) {
			w = &drvwins[i];
			if (w->len >= len) {
				w->used = ++drvclock;
				return w;
			}
			break;
		}
		if (drvwins[i].handle < 0 || (w->handle >= 0 && drvwins[i].used < w->used))
			w = &drvwins[i];
	}
	drvunmap(w);
	static const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
	const LONGLONG start = base - base % page;
	w->maplen = static_cast<size_t>(base + len - start);
	int flags = MAP_SHARED;
#ifdef MAP_POPULATE
	flags |= MAP_POPULATE;
#endif
	void *m = mmap(nullptr, w->maplen, PROT_READ, flags, d->fd, start);
	drvnreads++;
	if (m == MAP_FAILED)
		return nullptr;
	w->map = m;
	w->mem = static_cast<char *>(m) + (base - start);
	w->handle = handle;
	w->base = base;
	w->len = len;
	w->used = ++drvclock;
	return w;
}

// Copies the have bytes at at from the file's windows to p; -1 when a
// window could not be made, or a page of it faulted (sigbus.h): one that
// the system cannot give.
inline long drvfromwindows(int handle, LONGLONG at, char *p, long have)
{
	long got = 0;
	while (got < have) {
		const LONGLONG from = at + got;
		drvwin *w = drvwindow(handle, from - from % drvmemwin);
		if (!w)
			return -1;
		const long off = static_cast<long>(from - w->base);
		const long n = w->len - off < have - got ? w->len - off : have - got;
		if (n <= 0)
			break;
		if (!buscopy(p + got, w->mem + off, static_cast<size_t>(n)))
			return -1;
		got += n;
	}
	return got;
}

// Serves the file opened as handle on fd, of size bytes, open for
// writing when rw.
inline void cacheopen(int handle, int fd, LONGLONG size, bool rw)
{
	drvcfiles[handle] = {fd, size, rw, false, 0, journalon(fd)};
	if (rw)
		buscatch(true);
	cacheforget(handle);
}

// Forgets the file, which is being closed.
inline void cacheclose(int handle)
{
	cacheforget(handle);
	if (drvcfiles[handle].rw)
		buscatch(false);
	drvcfiles[handle].fd = -1;
}

// Takes size for the file's (the system's word, or a cut's); returns the
// size that it has with the pending bytes.
inline LONGLONG cachesize(int handle, LONGLONG size)
{
	drvcfiles[handle].size = size;
	if (drvbackh == handle && drvbackend > size)
		size = drvbackend;
	return size;
}

// Writes the file's pending bytes; 0, or the reason, which may be that
// of a flush of them made earlier for another file's write.
inline int cacheflush(int handle)
{
	int err = drvbackh == handle ? drvflushback() : 0;
	if (err == 0)
		err = drvcfiles[handle].lost;
	drvcfiles[handle].lost = 0;
	return err;
}

// Reads nbytes at at of the file into p, stopping only at its end: from
// the windows, or for a large request from the file, with the pending
// writes over them.  Returns the count, or -1 with errno set.
inline long cacheread(int handle, LONGLONG at, char *p, long nbytes)
{
	drvcfile *d = &drvcfiles[handle];
	long got = 0;
	bool straight = drvmemcount == 0 || !d->rw || d->nomap || nbytes >= drvdirect ||
	                nbytes > drvmemwin;
	if (!straight && !drvstream(handle, at, at + nbytes)) {
		// A read that no window holds whole, and that goes on from none.
		const LONGLONG a = at - at % drvmemwin, b = at + nbytes - 1;
		drvwin *wa = nullptr, *wb = nullptr;
		for (int i = 0; i < drvmemcount; i++)
			if (drvwins[i].handle == handle) {
				if (drvwins[i].base == a)
					wa = &drvwins[i];
				if (drvwins[i].base == b - b % drvmemwin)
					wb = &drvwins[i];
			}
		straight = !wa || !wb;
	}
	if (!straight) {
		// The bytes that the file holds, from the windows; a window that
		// the system will not make, or that faults, sends the read to
		// the file, and every read of the file after it.
		const LONGLONG left = d->size - at;
		const long have = left <= 0 ? 0 : left < nbytes ? static_cast<long>(left) : nbytes;
		got = drvfromwindows(handle, at, p, have);
		if (got < 0) {
			cacheforget(handle);
			d->nomap = true;
			got = 0;
			straight = true;
		}
	}
	if (straight) {
		// A journaled file ends where the cache says, before its journal.
		LONGLONG want = nbytes - got;
		if (d->bounded)
			want = d->size - at - got < want ? (d->size - at - got > 0 ? d->size - at - got : 0) : want;
		LONGLONG r = drvpread(d->fd, p + got, want, at + got);
		if (r < 0)
			return -1;
		got += static_cast<long>(r);
	}
	if (d->bounded)
		journalshow(at, p, got);
	return drvoverlay(handle, at, p, nbytes, got);
}

// Writes the n bytes at p at at of the file: into the write-back buffer,
// or for a large request straight to the file.  Returns 0, or the reason
// why they could not be written.
inline int cachewrite(int handle, LONGLONG at, const char *p, long n)
{
	drvcfile *d = &drvcfiles[handle];
	int err = 0;
	if (n > 0 && (!d->rw || n >= drvdirect || n > drvmemback)) {
		// Straight to the file, after the pending writes that it would
		// cover; a file open only for reading refuses it there.
		if (drvbackh == handle && drvbackstart < at + n && drvbackend > at)
			err = drvflushback();
		if (err == 0)
			err = drvpwrite(d, p, n, at);
	} else if (n > 0) {
		// Into the write-back buffer: a write that does not join or fall
		// within what is pending there, or would take it past its size,
		// first has that written.
		if (drvbackh >= 0 && (drvbackh != handle || at < drvbackstart || at > drvbackend ||
		                      at + n > drvbackstart + drvmemback)) {
			const int other = drvbackh;
			err = drvflushback();
			// Another file's failure is that file's to report.
			if (err != 0 && other != handle) {
				drvcfiles[other].lost = err;
				err = 0;
			}
		}
		if (err == 0) {
			if (drvbackh < 0) {
				drvbackh = handle;
				drvbackstart = drvbackend = at;
			}
			memcpy(drvback + (at - drvbackstart), p, static_cast<size_t>(n));
			if (at + n > drvbackend)
				drvbackend = at + n;
		}
	}
	return err;
}

#endif
