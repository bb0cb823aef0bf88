// The I/O layer under the two FITS table editors: a driver for the
// library that moves its bytes with pread and pwrite on one descriptor
// per open file, keeping the file position itself.
//
// The library asks for one 2880-byte record at a time.  Its own disk
// driver goes through stdio, with a seek around every record; this one
// serves the small requests from a few large read windows and gathers
// the small writes in one write-back buffer, so that a table moves to
// and from the file in pieces of a megabyte or more, and the requests
// that are large already go straight to the file.  Every FITS operation
// is still the library's: the driver only seeks, reads and writes whole
// requests, and tells the size, truncates and flushes.
//
// fitsopen sends a plain name of a regular FITS file on disk through it,
// and everything else (standard input, URLs, compressed files, names
// with filters or an output file, files that are not regular) to the
// library's own drivers, as the name would go without it.
#ifndef FITSDRV_H
#define FITSDRV_H

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fitsio.h>
extern "C" {
#include <fitsio2.h>
}

static_assert(sizeof(off_t) == 8, "64-bit file offsets are needed, also on 32-bit machines");

// The prefix that selects the driver in a file name.
static const char DRVPREFIX[] = "pread://";

// The descriptor's own offset is set to the driver's position after
// every so many bytes moved, so that whoever looks at the descriptor
// (a progress viewer, through /proc) sees how far an edit has come.
enum { DRVSYNC = 1 << 20 };

// One open file: its descriptor (-1 when the slot is free), the position
// of the next transfer, and the bytes moved since the descriptor's
// offset was last set; the first byte that may be written; whether it
// is open for writing; the reason (an errno value) why writes could not
// be made, kept until it is told again by a truncation, by drvsync or by
// the close, else 0; the size that the file has; and whether a window of
// it failed, so that it is read from the file only.
struct drvfile {
	int fd;
	LONGLONG pos;
	LONGLONG moved;
	LONGLONG floor;
	bool rw;
	int failed;
	LONGLONG size;
	bool nomap;
};

// As many as the library itself can have open at once.
inline drvfile drvfiles[NMAXFILES];

// The reason for the last transfer that failed, not yet reported: an
// errno value, -1 for a read that found the end of the file, 0 for none.
inline int drverr;

// Whether a file has been changed through the driver: bytes written to
// it, or a cut of it.
inline bool drvchanged;

// The first byte that the next file opened for writing may have written
// (the header of the HDU to edit: the HDUs before it are the edit's to
// leave as they are), and whether the library has since tried to cut
// the file short before it.
inline LONGLONG drvfloor;
inline bool drvbelow;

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
// The sizes are read when a file is opened with no other open; the
// tests set them to run the edges (windows smaller than a record, and
// larger than the file).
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

// What the driver has done, for the tests: system calls that read and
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

// Takes the memory for the sizes now set, when no file is open.
inline void drvtake(void)
{
	for (const drvfile &d : drvfiles)
		if (d.fd >= 0)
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
inline void drvforget(int handle)
{
	for (int i = 0; i < drvmemcount; i++)
		if (drvwins[i].handle == handle)
			drvunmap(&drvwins[i]);
}

// Writes n bytes at pos of the file, whole; 0 or the reason.  The
// size that the driver knows grows with what is written.
inline int drvpwrite(drvfile *d, const char *p, LONGLONG n, LONGLONG pos)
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

// Reads up to n bytes at pos, stopping only at the end of the file;
// the count, or -1 with the reason in drverr.
inline LONGLONG drvpread(int fd, char *p, LONGLONG n, LONGLONG pos)
{
	LONGLONG got = 0;
	while (got < n) {
		ssize_t r = pread(fd, p + got, static_cast<size_t>(n - got), pos + got);
		drvnreads++;
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0) {
			drverr = errno;
			return -1;
		}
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
	int err = drvpwrite(&drvfiles[h], drvback, drvbackend - drvbackstart, drvbackstart);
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
	    sync_file_range(drvfiles[h].fd, drvbackstart, drvbackend - drvbackstart,
	                    SYNC_FILE_RANGE_WRITE) != 0 &&
	    (errno == EIO || errno == ENOSPC))
		err = errno;
#endif
	if (err != 0)
		drvforget(h);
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
	const drvfile *d = &drvfiles[handle];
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

// A page of a window that the system cannot give (a read error of the
// disk, a hole in a full tmpfs, a file cut short by another process)
// faults instead of failing a read: while bytes are copied from a
// window, the fault ends the copy, and the read is made again from the
// file, where it fails as a read does, or succeeds.  Any other fault
// goes to whoever handled it before.  The handler is there while a file
// is open for writing, the only kind that windows show.
inline sigjmp_buf drvjmp;
inline volatile sig_atomic_t drvinwin;
inline struct sigaction drvbusold;
inline int drvbusheld;

inline void drvonbus(int, siginfo_t *, void *)
{
	if (drvinwin) {
		drvinwin = 0;
		siglongjmp(drvjmp, 1);
	}
	sigaction(SIGBUS, &drvbusold, nullptr);
}

inline void drvcatchbus(bool on)
{
	if (on && drvbusheld++ == 0) {
		struct sigaction sa;
		memset(&sa, 0, sizeof sa);
		sa.sa_sigaction = drvonbus;
		sa.sa_flags = SA_SIGINFO | SA_NODEFER;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGBUS, &sa, &drvbusold);
	} else if (!on && --drvbusheld == 0) {
		sigaction(SIGBUS, &drvbusold, nullptr);
	}
}

// Copies the have bytes at at from the file's windows to p; -1 when a
// window could not be made or faulted.
inline long drvfromwindows(int handle, LONGLONG at, char *p, long have)
{
	volatile long got = 0;
	if (sigsetjmp(drvjmp, 0) != 0)
		return -1;
	while (got < have) {
		const LONGLONG from = at + got;
		drvwin *w = drvwindow(handle, from - from % drvmemwin);
		if (!w)
			return -1;
		const long off = static_cast<long>(from - w->base);
		const long n = w->len - off < have - got ? w->len - off : have - got;
		if (n <= 0)
			break;
		drvinwin = 1;
		memcpy(p + got, w->mem + off, static_cast<size_t>(n));
		drvinwin = 0;
		got += n;
	}
	return got;
}

inline int drv_init(void)
{
	for (drvfile &d : drvfiles)
		d.fd = -1;
	return 0;
}

inline int drv_shutdown(void) { return 0; }
inline int drv_setoptions(int) { return 0; }
inline int drv_getoptions(int *options)
{
	*options = 0;
	return 0;
}
inline int drv_getversion(int *version)
{
	*version = 10;
	return 0;
}
// Names reach the driver only through fitsopen: as they are.
inline int drv_checkfile(char *, char *, char *) { return 0; }

inline int drv_open(char *filename, int rwmode, int *handle)
{
	int slot = 0;
	while (slot < NMAXFILES && drvfiles[slot].fd >= 0)
		slot++;
	if (slot == NMAXFILES)
		return TOO_MANY_FILES;
	int fd;
	do
		fd = open(filename, (rwmode == READWRITE ? O_RDWR : O_RDONLY) | O_CLOEXEC);
	while (fd < 0 && errno == EINTR);
	if (fd < 0)
		return FILE_NOT_OPENED;
	drvtake();
	struct stat st;
	drvfiles[slot] = {fd, 0, 0, rwmode == READWRITE ? drvfloor : 0, rwmode == READWRITE, 0,
	                  fstat(fd, &st) == 0 ? st.st_size : 0, false};
	if (rwmode == READWRITE)
		drvcatchbus(true);
	drvforget(slot);
	*handle = slot;
	return 0;
}

// The tools never create a file through the driver.
inline int drv_create(char *, int *) { return FILE_NOT_CREATED; }
inline int drv_remove(char *) { return FILE_NOT_OPENED; }

// The pending writes are made first: a close that reports success has
// every byte in the file.
inline int drv_close(int handle)
{
	drvfile *d = &drvfiles[handle];
	int err = drvbackh == handle ? drvflushback() : 0;
	if (err == 0)
		err = d->failed;
	drvforget(handle);
	if (d->rw)
		drvcatchbus(false);
	int fd = d->fd;
	d->fd = -1;
	// The descriptor is gone even when close reports a failure; a retry
	// could close another one.
	if (close(fd) != 0 && errno != EINTR && err == 0)
		err = errno;
	if (err != 0) {
		drverr = err;
		return FILE_NOT_CLOSED;
	}
	return 0;
}

inline int drv_size(int handle, LONGLONG *size)
{
	struct stat st;
	if (fstat(drvfiles[handle].fd, &st) != 0) {
		drverr = errno;
		return READ_ERROR;
	}
	*size = drvfiles[handle].size = st.st_size;
	if (drvbackh == handle && drvbackend > *size)
		*size = drvbackend;
	return 0;
}

// Makes the pending writes.  The library pays no heed to what a flush
// returns; a failure is kept for drvsync, and for the close.
inline int drv_flush(int handle)
{
	if (drvbackh != handle)
		return 0;
	int err = drvflushback();
	if (err != 0) {
		drverr = err;
		drvfiles[handle].failed = err;
		return WRITE_ERROR;
	}
	return 0;
}

inline int drv_seek(int handle, LONGLONG offset)
{
	if (offset < 0)
		return SEEK_ERROR;
	drvfiles[handle].pos = offset;
	return 0;
}

// Counts bytes moved, and now and then sets the descriptor's offset.
inline void drv_moved(drvfile *d, long n)
{
	d->pos += n;
	d->moved += n;
	if (d->moved >= DRVSYNC) {
		d->moved = 0;
		if (lseek(d->fd, d->pos, SEEK_SET) < 0) {
			// Only a view of the progress is lost.
		}
	}
}

// The library's own driver reads as here: a request is read whole or it
// fails, but for a lone 0, newline or blank at the end of the file, which
// some editors add, and which is only the end of the file.  The bytes
// come from the windows, or for a large request from the file, with the
// pending writes over them.
inline int drv_read(int handle, void *buffer, long nbytes)
{
	drvfile *d = &drvfiles[handle];
	char *p = static_cast<char *>(buffer);
	long got = 0;
	bool straight = drvmemcount == 0 || !d->rw || d->nomap || nbytes >= drvdirect ||
	                nbytes > drvmemwin;
	if (!straight && !drvstream(handle, d->pos, d->pos + nbytes)) {
		// A read that no window holds whole, and that goes on from none.
		const LONGLONG a = d->pos - d->pos % drvmemwin, b = d->pos + nbytes - 1;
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
	const LONGLONG at = d->pos;
	if (!straight) {
		// The bytes that the file holds, from the windows; a window that
		// the system will not make, or that faults, sends the read to
		// the file, and every read of the file after it.
		const LONGLONG left = d->size - at;
		const long have = left <= 0 ? 0 : left < nbytes ? static_cast<long>(left) : nbytes;
		got = drvfromwindows(handle, at, p, have);
		if (got < 0) {
			drvforget(handle);
			d->nomap = true;
			got = 0;
			straight = true;
		}
	}
	if (straight) {
		LONGLONG r = drvpread(d->fd, p + got, nbytes - got, at + got);
		if (r < 0)
			return READ_ERROR;
		got += static_cast<long>(r);
	}
	got = drvoverlay(handle, at, p, nbytes, got);
	if (got != nbytes) {
		if (got == 1 && (p[0] == 0 || p[0] == 10 || p[0] == 32))
			return END_OF_FILE;
		drverr = -1;
		return READ_ERROR;
	}
	drv_moved(d, nbytes);
	return 0;
}

// Writes the n bytes at p at the file's position.  What falls before the
// floor is passed over and never reaches the file: on its way to the
// HDU to edit, the library closes out each HDU before it as if it had
// been edited, writing back its header cards, its variable-length
// columns' TFORMn and its data fill as it would have them (END moved up
// over blank cards before it, the fill of a header or of an image made
// blank or zero).  Those HDUs are the edit's to leave as they are; the
// library reads them again only from the file, as they stand there.
inline int drv_write(int handle, void *buffer, long nbytes)
{
	drvfile *d = &drvfiles[handle];
	const char *p = static_cast<const char *>(buffer);
	long skip = 0;
	if (d->pos < d->floor)
		skip = d->floor - d->pos < nbytes ? static_cast<long>(d->floor - d->pos) : nbytes;
	const LONGLONG at = d->pos + skip;
	const long n = nbytes - skip;
	int err = 0;
	if (n > 0 && (!d->rw || n >= drvdirect || n > drvmemback)) {
		// Straight to the file, after the pending writes that it would
		// cover; a file open only for reading refuses it there.
		if (drvbackh == handle && drvbackstart < at + n && drvbackend > at)
			err = drvflushback();
		if (err == 0)
			err = drvpwrite(d, p + skip, n, at);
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
				drvfiles[other].failed = err;
				err = 0;
			}
		}
		if (err == 0) {
			if (drvbackh < 0) {
				drvbackh = handle;
				drvbackstart = drvbackend = at;
			}
			memcpy(drvback + (at - drvbackstart), p + skip, static_cast<size_t>(n));
			if (at + n > drvbackend)
				drvbackend = at + n;
		}
	}
	// The library may lose the failure (a truncation that follows its
	// flush reports only itself): it is kept for the truncation, drvsync
	// and the close as well.
	if (err != 0) {
		drverr = err;
		d->failed = err;
		return WRITE_ERROR;
	}
	drv_moved(d, nbytes);
	return 0;
}

// After a truncation the library takes the position to be the new end.
inline int drv_truncate(int handle, LONGLONG size)
{
	drvfile *d = &drvfiles[handle];
	int r;
	// A cut before the floor would take the HDUs before the edited one.
	if (size < d->floor) {
		drvbelow = true;
		return WRITE_ERROR;
	}
	int err = drvbackh == handle ? drvflushback() : 0;
	drvforget(handle);
	if (err == 0)
		err = d->failed;
	if (err != 0) {
		drverr = err;
		d->failed = 0;
		return WRITE_ERROR;
	}
	do
		r = ftruncate(d->fd, size);
	while (r != 0 && errno == EINTR);
	if (r != 0) {
		drverr = errno;
		ffpmsg("ftruncate failed in the positional driver");
		return WRITE_ERROR;
	}
	drvchanged = true;
	d->pos = d->size = size;
	return 0;
}

// Whether the library knows the driver.
inline bool drvready;

// Makes the driver known to the library; the tools call it first thing.
// Should the library refuse it, every file goes to its own drivers.
inline void fitsdrvregister(void)
{
	int status = fits_init_cfitsio();
	if (status == 0)
		status = fits_register_driver(const_cast<char *>(DRVPREFIX), drv_init, drv_shutdown,
		                              drv_setoptions, drv_getoptions, drv_getversion,
		                              drv_checkfile, drv_open, drv_create, drv_truncate,
		                              drv_close, drv_remove, drv_size, drv_flush, drv_seek,
		                              drv_read, drv_write);
	drvready = status == 0;
}

// The name to open through the driver, when name is a plain one (an HDU
// may be given) of a regular file on disk that starts as a FITS file
// does, not compressed; else "".
inline std::string drvname(const char *name)
{
	const size_t len = strlen(name) + FLEN_FILENAME;
	std::string urltype(len, '\0'), infile(len, '\0'), outfile(len, '\0'), extspec(len, '\0'),
		rowfilter(len, '\0'), binspec(len, '\0'), colspec(len, '\0'), pixfilter(len, '\0'),
		compspec(len, '\0'), extname(len, '\0'), colname(len, '\0'), rowexpr(len, '\0');
	int status = 0, extnum = 0, extver = 0, exttype = 0;
	struct stat st;

	fits_write_errmark();
	ffifile2(const_cast<char *>(name), &urltype[0], &infile[0], &outfile[0], &extspec[0],
	         &rowfilter[0], &binspec[0], &colspec[0], &pixfilter[0], &compspec[0], &status);
	fits_parse_extspec(&extspec[0], &extnum, &extname[0], &extver, &exttype, &colname[0],
	                   &rowexpr[0], &status);
	fits_clear_errmark();
	if (status != 0 || strcmp(urltype.c_str(), "file://") != 0 || outfile[0] || rowfilter[0] ||
	    binspec[0] || colspec[0] || pixfilter[0] || compspec[0] || colname[0] || rowexpr[0])
		return "";
	if (stat(infile.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
		return "";
	// A compressed file is for the library, which reads it into memory.
	char head[8];
	int fd = open(infile.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return "";
	ssize_t n = pread(fd, head, sizeof head, 0);
	close(fd);
	if (n != static_cast<ssize_t>(sizeof head) || memcmp(head, "SIMPLE  ", sizeof head) != 0)
		return "";
	return DRVPREFIX + std::string(infile.c_str()) +
	       (extspec[0] ? "[" + std::string(extspec.c_str()) + "]" : "");
}

// Opens a FITS file as fits_open_file does, through the driver when
// drvname allows.  An open that fails there is made once more through
// the library's own drivers, so that a failure is the library's report,
// naming the file as it was given.
inline int fitsopen(fitsfile **fptr, const char *name, int mode, int *status)
{
	if (*status != 0)
		return *status;
	std::string dn = drvready ? drvname(name) : "";
	if (!dn.empty()) {
		fits_write_errmark();
		if (fits_open_file(fptr, dn.c_str(), mode, status) == 0) {
			fits_clear_errmark();
			// The library's messages name the file by the name it was
			// opened with: the name as given, not the driver's.
			FITSfile *ff = (*fptr)->Fptr;
			if (char *nm = static_cast<char *>(malloc(strlen(name) + 1))) {
				strcpy(nm, name);
				free(ff->filename);
				ff->filename = nm;
			}
			return 0;
		}
		fits_clear_errmark();
		// An open stopped for a cut before the floor is not made again
		// where nothing would stop that cut.
		if (drvbelow)
			return *status;
		*status = 0;
		drverr = 0;
	}
	return fits_open_file(fptr, name, mode, status);
}

// Makes the writes that the library and the driver hold for the file,
// and reports, as the library reports its own, one that failed: the
// edit's tools call it before the sums are made and before the close.
inline int drvsync(fitsfile *fptr, int *status)
{
	if (*status > 0 || fits_flush_buffer(fptr, 0, status) > 0)
		return *status;
	char ut[FLEN_FILENAME] = "";
	int st = 0;
	if (fits_url_type(fptr, ut, &st) != 0 || strcmp(ut, DRVPREFIX) != 0)
		return *status;
	drvfile *d = &drvfiles[fptr->Fptr->filehandle];
	if (d->failed != 0) {
		drverr = d->failed;
		d->failed = 0;
		ffpmsg("Error writing data buffer to file:");
		ffpmsg(fptr->Fptr->filename);
		*status = WRITE_ERROR;
	}
	return *status;
}

// After a report of the library's, says why the driver's last transfer
// failed, if one did: "prog: name: reason" on standard error.
inline void drvreason(const char *prog, const char *name)
{
	if (drverr == 0)
		return;
	fflush(stdout);
	fprintf(stderr, "%s: %s: %s\n", prog, name,
	        drverr < 0 ? "the file ended before all the bytes to read" : strerror(drverr));
	drverr = 0;
}

#endif
