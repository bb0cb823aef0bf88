// The I/O layer under the two FITS table editors: a driver for the
// library that moves its bytes with pread and pwrite on one descriptor
// per open file, keeping the file position itself.
//
// The library's own disk driver goes through stdio, with a seek around
// every 2880-byte record it reads or writes; this one makes a single
// system call for each of the library's requests.  Every FITS operation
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
// offset was last set; and the first byte that may be written.
struct drvfile {
	int fd;
	LONGLONG pos;
	LONGLONG moved;
	LONGLONG floor;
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
	drvfiles[slot] = {fd, 0, 0, rwmode == READWRITE ? drvfloor : 0};
	*handle = slot;
	return 0;
}

// The tools never create a file through the driver.
inline int drv_create(char *, int *) { return FILE_NOT_CREATED; }
inline int drv_remove(char *) { return FILE_NOT_OPENED; }

inline int drv_close(int handle)
{
	int fd = drvfiles[handle].fd;
	drvfiles[handle].fd = -1;
	// The descriptor is gone even when close reports a failure; a retry
	// could close another one.
	if (close(fd) != 0 && errno != EINTR) {
		drverr = errno;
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
	*size = st.st_size;
	return 0;
}

// Nothing is held back: every write has reached the system already.
inline int drv_flush(int) { return 0; }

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
// some editors add, and which is only the end of the file.
inline int drv_read(int handle, void *buffer, long nbytes)
{
	drvfile *d = &drvfiles[handle];
	char *p = static_cast<char *>(buffer);
	long got = 0;
	while (got < nbytes) {
		ssize_t r = pread(d->fd, p + got, static_cast<size_t>(nbytes - got), d->pos + got);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0) {
			drverr = errno;
			return READ_ERROR;
		}
		if (r == 0)
			break;
		got += r;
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
	long put = 0;
	if (d->pos < d->floor)
		put = d->floor - d->pos < nbytes ? static_cast<long>(d->floor - d->pos) : nbytes;
	while (put < nbytes) {
		ssize_t w = pwrite(d->fd, p + put, static_cast<size_t>(nbytes - put), d->pos + put);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0) {
			drverr = w < 0 ? errno : EIO;
			return WRITE_ERROR;
		}
		put += w;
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
	do
		r = ftruncate(d->fd, size);
	while (r != 0 && errno == EINTR);
	if (r != 0) {
		drverr = errno;
		ffpmsg("ftruncate failed in the positional driver");
		return WRITE_ERROR;
	}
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
