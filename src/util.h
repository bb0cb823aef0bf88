// Small checks that every tool of the suite makes the same way:
// report a failure with the file's name and the system's reason,
// read a whole record, write all or fail, read a count.
#ifndef UTIL_H
#define UTIL_H

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

// Prints "prog: name: reason" on standard error.  Standard output is
// flushed first so that a log of both streams keeps their order.
inline void fail(const char *prog, const char *name, int err)
{
	fflush(stdout);
	fprintf(stderr, "%s: %s: %s\n", prog, name, strerror(err));
}

// Whether two opened files are one and the same, under whatever names.
inline bool samefile(const struct stat *a, const struct stat *b)
{
	return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

// Opens an output for writing, created if absent, and empties it only
// once it is known not to be one of the nin inputs (through a hard or a
// symbolic link).  Returns the descriptor; or -1 with the file left as it
// was, and *which set to the input that it is, or to -1 with errno set.
inline int openoutput(const char *name, int flags, const struct stat *inputs, int nin, int *which)
{
	struct stat st;
	int fd, err;
	*which = -1;
	if ((fd = open(name, flags | O_CREAT, 0666)) < 0)
		return -1;
	if (fstat(fd, &st) != 0)
		goto bad;
	for (int i = 0; i < nin; i++)
		if (samefile(&st, &inputs[i])) {
			*which = i;
			close(fd);
			return -1;
		}
	if (S_ISREG(st.st_mode) && st.st_size != 0 && ftruncate(fd, 0) != 0)
		goto bad;
	return fd;
bad:
	err = errno;
	close(fd);
	errno = err;
	return -1;
}

// Reports an output refused because it is the input inname.
inline void failsame(const char *prog, const char *name, const char *inname)
{
	fflush(stdout);
	fprintf(stderr, "%s: %s: the same file as %s, which writing it would destroy\n",
	        prog, name, inname);
}

// Reads up to n bytes, stopping early only at end of file.
// Returns the count read, or -1 with errno set on a read error.
inline ssize_t readfull(int fd, void *buf, size_t n)
{
	size_t got = 0;
	while (got < n) {
		ssize_t r = read(fd, static_cast<char *>(buf) + got, n - got);
		if (r == 0)
			break;
		if (r < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		got += static_cast<size_t>(r);
	}
	return static_cast<ssize_t>(got);
}

// Writes every byte the vectors describe, advancing them as it goes.
// Returns 0, or -1 with errno set.
inline int writevall(int fd, struct iovec *iov, int cnt)
{
	while (cnt > 0) {
		ssize_t w = writev(fd, iov, cnt);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		size_t n = static_cast<size_t>(w);
		while (cnt > 0 && n >= iov->iov_len) {
			n -= iov->iov_len;
			iov++;
			cnt--;
		}
		if (cnt > 0) {
			if (w == 0) {
				errno = EIO;
				return -1;
			}
			iov->iov_base = static_cast<char *>(iov->iov_base) + n;
			iov->iov_len -= n;
		}
	}
	return 0;
}

inline int writeall(int fd, const void *buf, size_t n)
{
	struct iovec iov = {const_cast<void *>(buf), n};
	return writevall(fd, &iov, 1);
}

// Makes sure that all that was printed reached standard output.
// Returns the exit status to end with: 0, or 1 after a report.
inline int flushout(const char *prog)
{
	if (fflush(stdout) == 0 && !ferror(stdout))
		return 0;
	int err = errno ? errno : EIO;
	fprintf(stderr, "%s: standard output: %s\n", prog, strerror(err));
	return 1;
}

// Reads a count as C's atoi does (leading white space, a sign, digits up
// to the first non-digit, 0 when there is no number), but refuses a
// number outside [lo, hi] instead of wrapping it.
inline bool readcount(const char *s, long long lo, long long hi, long long *v)
{
	errno = 0;
	long long n = strtoll(s, nullptr, 10);
	if (errno == ERANGE || n < lo || n > hi)
		return false;
	*v = n;
	return true;
}

// Sequential input.  A regular file is mapped a window at a time, so its
// bytes go from the page cache to the output without a copy through a
// buffer of ours; anything else (a pipe, a device, a file that cannot be
// mapped) is read into the caller's buffer.
struct input {
	int fd;
	off_t size;  // a mapped file's length when opened; -1 when reading
	off_t pos;
	void *map;
	size_t maplen;
};

enum { MAPWINDOW = 4 << 20 };

// What SIGBUS reports: a mapped input that shrinks or fails under us.
inline char busmsg[512];

inline void onbus(int)
{
	if (write(2, busmsg, strlen(busmsg)) < 0) {
		// Nothing more can be said; the status still tells.
	}
	_exit(1);
}

inline void inputopen(struct input *in, int fd, const char *prog, const char *name)
{
	struct stat st;
	in->fd = fd;
	in->pos = 0;
	in->map = nullptr;
	in->maplen = 0;
	in->size = -1;
	if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
		in->size = st.st_size;
		snprintf(busmsg, sizeof busmsg, "%s: %s: %s\n", prog, name,
		         "the file shrank or failed while it was read");
		struct sigaction sa;
		memset(&sa, 0, sizeof sa);
		sa.sa_handler = onbus;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGBUS, &sa, nullptr);
	}
}

inline void inputunmap(struct input *in)
{
	if (in->map)
		munmap(in->map, in->maplen);
	in->map = nullptr;
}

// Makes the next bytes of the input available at *p, and counts them as
// taken: a whole number of units of them, but for the last bytes of the
// file.  Reading, that is what fits in buf (bufsz, a multiple of unit);
// mapped, up to a window.  The bytes stay valid until the next call.
// Returns the count, 0 at end of file, or -1 with errno set.
inline ssize_t inputnext(struct input *in, unsigned char *buf, size_t bufsz, size_t unit,
                         const unsigned char **p)
{
	inputunmap(in);
	if (in->size < 0) {
		*p = buf;
		return readfull(in->fd, buf, bufsz);
	}
	if (in->pos >= in->size)
		return 0;
	size_t n = MAPWINDOW / unit * unit;
	if (static_cast<off_t>(n) > in->size - in->pos)
		n = static_cast<size_t>(in->size - in->pos);
	off_t start = in->pos & ~static_cast<off_t>(sysconf(_SC_PAGESIZE) - 1);
	size_t skew = static_cast<size_t>(in->pos - start);
	void *m = mmap(nullptr, n + skew, PROT_READ, MAP_SHARED | MAP_POPULATE, in->fd, start);
	if (m == MAP_FAILED) {
		// Not mappable after all: read on from here.
		if (lseek(in->fd, in->pos, SEEK_SET) < 0)
			return -1;
		in->size = -1;
		return inputnext(in, buf, bufsz, unit, p);
	}
	in->map = m;
	in->maplen = n + skew;
	in->pos += static_cast<off_t>(n);
	*p = static_cast<const unsigned char *>(m) + skew;
	return static_cast<ssize_t>(n);
}

#endif
