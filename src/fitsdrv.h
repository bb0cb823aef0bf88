// The I/O layer under the two FITS table editors: a driver for the
// library that moves its bytes with pread and pwrite on one descriptor
// per open file, keeping the file position itself.
//
// The library asks for one 2880-byte record at a time.  Its own disk
// driver goes through stdio, with a seek around every record; this one
// serves the small requests from a few large read windows and gathers
// the small writes in one write-back buffer (fitscache.h), so that a
// table moves to and from the file in pieces of a megabyte or more, and
// the requests that are large already go straight to the file.  Every
// FITS operation is still the library's: the driver only seeks, reads
// and writes whole requests, and tells the size, truncates and flushes.
//
// fitsopen sends a plain name of a regular FITS file on disk through it,
// and everything else (standard input, URLs, compressed files, names
// with filters or an output file, files that are not regular) to the
// library's own drivers, as the name would go without it.
#ifndef FITSDRV_H
#define FITSDRV_H

#include <fcntl.h>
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

#include "fitscache.h"
#include "fitsname.h"
#include "progress.h"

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
// is open for writing; and the reason (an errno value) why writes could
// not be made, kept until it is told again by a truncation, by drvsync
// or by the close, else 0.  What the cache knows of it is the cache's,
// under the same handle.
struct drvfile {
	int fd;
	LONGLONG pos;
	LONGLONG moved;
	LONGLONG floor;
	bool rw;
	int failed;
};

// As many as the library itself can have open at once.
inline drvfile drvfiles[NMAXFILES];

// The reason for the last transfer that failed, not yet reported: an
// errno value, -1 for a read that found the end of the file, 0 for none.
inline int drverr;

// The first byte that the next file opened for writing may have written
// (the header of the HDU to edit: the HDUs before it are the edit's to
// leave as they are), and whether the library has since tried to cut
// the file short before it.
inline LONGLONG drvfloor;
inline bool drvbelow;

// Whether the next file opened for writing is journaled (fitsjournal.h),
// so that an edit stopped at any instant is undone by the next run; and
// whether the edit stopped, so that its close leaves the journal for that
// run, not commit what is only part of an edit.
inline bool drvjournal;
inline bool drvabandon;

inline int drv_init(void)
{
	for (drvfile &d : drvfiles)
		d.fd = -1;
	cacheinit();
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
	cachetake();
	struct stat st;
	const LONGLONG size = fstat(fd, &st) == 0 ? st.st_size : 0;
	drvfiles[slot] = {fd, 0, 0, rwmode == READWRITE ? drvfloor : 0, rwmode == READWRITE, 0};
	if (rwmode == READWRITE && drvjournal && !journalon(jnl.fd))
		journalopen(fd, size, drvfloor);
	cacheopen(slot, fd, size, rwmode == READWRITE);
	*handle = slot;
	return 0;
}

// The tools never create a file through the driver.
inline int drv_create(char *, int *) { return FILE_NOT_CREATED; }
inline int drv_remove(char *) { return FILE_NOT_OPENED; }

// The pending writes are made first: a close that reports success has
// every byte in the file.  A journaled edit is committed there, on the
// disk, unless it stopped: then its journal is left for the next run.
// One made without a journal is flushed there to the disk.
inline int drv_close(int handle)
{
	drvfile *d = &drvfiles[handle];
	int err = cacheflush(handle);
	if (err == 0)
		err = d->failed;
	if (journalon(d->fd)) {
		if (err == 0 && !drvabandon)
			err = journalcommit(drvcfiles[handle].size);
		else
			journalleave();
	} else if (d->rw && err == 0) {
		// An edit made without a journal is on the disk too before the
		// close reports success.
		err = syncdata(d->fd);
	}
	cacheclose(handle);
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
	if (drvcfiles[handle].bounded) {
		*size = cachesize(handle, drvcfiles[handle].size);
		return 0;
	}
	if (fstat(drvfiles[handle].fd, &st) != 0) {
		drverr = errno;
		return READ_ERROR;
	}
	*size = cachesize(handle, st.st_size);
	return 0;
}

// Makes the pending writes.  The library pays no heed to what a flush
// returns; a failure is kept for drvsync, and for the close.
inline int drv_flush(int handle)
{
	int err = cacheflush(handle);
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
		// The line on a terminal (progress.h), over the file as the
		// library sees it.
		if (d->rw)
			progressfile(drvcfiles[d - drvfiles].size, d->pos, d->floor);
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
	long got = cacheread(handle, d->pos, p, nbytes);
	if (got < 0) {
		drverr = errno;
		return READ_ERROR;
	}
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
	int err = cachewrite(handle, at, p + skip, n);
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
	int err = cacheflush(handle);
	cacheforget(handle);
	if (err == 0)
		err = d->failed;
	if (err != 0) {
		drverr = err;
		d->failed = 0;
		return WRITE_ERROR;
	}
	// A journaled file is cut at the commit; until then the bytes past
	// the cut are the edit's to give back if it stops.
	do
		r = drvcfiles[handle].bounded ? 0 : ftruncate(d->fd, size);
	while (r != 0 && errno == EINTR);
	if (r != 0) {
		drverr = errno;
		ffpmsg("ftruncate failed in the positional driver");
		return WRITE_ERROR;
	}
	drvchanged = true;
	cachesize(handle, size);
	d->pos = size;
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

// The name to open through the driver, when n is a plain name (an HDU may
// be given) of a regular file on disk that starts as a FITS file does,
// not compressed; else "".
inline std::string drvname(const struct fitsname *n)
{
	struct stat st;
	if (n->status != 0 || n->urltype != "file://" || !n->outfile.empty() || namefiltered(n) ||
	    !n->rowexpr.empty())
		return "";
	if (stat(n->infile.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
		return "";
	// A compressed file is for the library, which reads it into memory.
	char head[8];
	int fd = open(n->infile.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return "";
	ssize_t got = pread(fd, head, sizeof head, 0);
	close(fd);
	if (got != static_cast<ssize_t>(sizeof head) || memcmp(head, "SIMPLE  ", sizeof head) != 0)
		return "";
	return DRVPREFIX + n->infile + (n->extspec.empty() ? "" : "[" + n->extspec + "]");
}

// Opens a FITS file as fits_open_file does, through the driver when
// drvname allows of n, the name as parsed (parsename).  An open that
// fails there is made once more through the library's own drivers, so
// that a failure is the library's report, naming the file as it was
// given.
inline int fitsopen(fitsfile **fptr, const char *name, const struct fitsname *n, int mode,
                    int *status)
{
	if (*status != 0)
		return *status;
	std::string dn = drvready ? drvname(n) : "";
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
