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

#endif
