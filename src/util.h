// Small checks that every tool of the suite makes the same way:
// report a failure with the file's name and the system's reason,
// read a whole record, write all or fail, read a count; and an output
// that a failed or interrupted run does not leave behind.
#ifndef UTIL_H
#define UTIL_H

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>

#include "durable.h"
#include "filelock.h"
#include "partfile.h"
#include "progress.h"
#include "sigbus.h"
#include "waiting.h"

// Prints "prog: name: reason" on standard error.  Standard output is
// flushed first so that a log of both streams keeps their order.
inline void report(const char *prog, const char *name, const char *reason)
{
	fflush(stdout);
	fprintf(stderr, "%s: %s: %s\n", prog, name, reason);
}

inline void fail(const char *prog, const char *name, int err)
{
	report(prog, name, strerror(err));
}

// Whether two opened files are one and the same, under whatever names.
inline bool samefile(const struct stat *a, const struct stat *b)
{
	return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

// Reports an output refused because it is the input inname.
inline void failsame(const char *prog, const char *name, const char *inname)
{
	fflush(stdout);
	fprintf(stderr, "%s: %s: the same file as %s, which writing it would destroy\n",
	        prog, name, inname);
}

// The signal that stopped the run, once trapstops() has set its handler;
// a tool checks it between buffers.  A read or a write that it interrupts
// ends early instead of being retried, so that a run blocked on a slow
// input stops too.
inline volatile sig_atomic_t stopsig;
inline bool stoptrapped;  // trapstops() has set the handler
inline sigset_t stopset;  // the signals it has set it for

// Waits until fd has bytes to read, or its end, with the trapped signals
// let in only while it waits, so that one that comes just before the wait
// is not missed.  Returns false when a trapped signal has come.
inline bool waitinput(int fd)
{
	sigset_t old;
	struct pollfd p = {fd, POLLIN, 0};
	sigprocmask(SIG_BLOCK, &stopset, &old);
	if (!stopsig)
		ppoll(&p, 1, nullptr, &old);  // on any failure, read on as before
	sigprocmask(SIG_SETMASK, &old, nullptr);
	return !stopsig;
}

// Reads up to n bytes, stopping early only at end of file, or when a
// trapped signal has come (the caller checks stopsig).
// Returns the count read, or -1 with errno set on a read error.
inline ssize_t readfull(int fd, void *buf, size_t n)
{
	size_t got = 0;
	while (got < n) {
		if (stoptrapped && !waitinput(fd))
			break;
		ssize_t r = read(fd, static_cast<char *>(buf) + got, n - got);
		if (r == 0)
			break;
		if (r < 0) {
			if (errno == EINTR && stopsig)
				break;
			if (errno == EINTR)
				continue;
			return -1;
		}
		got += static_cast<size_t>(r);
	}
	return static_cast<ssize_t>(got);
}

// Writes every byte the vectors describe, advancing them as it goes.
// Returns 0, or -1 with errno set (EINTR when a trapped signal stopped it).
inline int writevall(int fd, struct iovec *iov, int cnt)
{
	while (cnt > 0) {
		if (stopsig) {
			errno = EINTR;
			return -1;
		}
		ssize_t w = writev(fd, iov, cnt);
		if (w < 0) {
			if (errno == EINTR && !stopsig)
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

// An output being written.  Until the run has written it whole and said
// so, a failure or a signal must not leave it looking like a result:
// outputdrop() cuts it back to 0 bytes, and removes it if this run
// created it.  A new output goes under a temporary name (partfile.h)
// until outputdone() renames it over the result, so that a run killed
// part way leaves none under the result's name either.
struct output {
	int fd = -1;
	const char *prog, *name;
	dev_t dev;
	ino_t ino;
	bool regular;  // a file that can be cut back, not a device
	bool created;  // made by this run, under this name
	std::string part;    // the temporary written, "" when written in place
	std::string target;  // the path that it is renamed to
	int oldfd = -1;      // the result from before the run, if any, kept locked
	off_t written = 0, started = 0;  // bytes written; writeback started up to
};

// The output that a fault while reading (inputfault) must drop, if any.
inline struct output *pending;

// Opens an output for writing, created if absent, and empties it only
// once it is known not to be one of the nin inputs (through a hard or a
// symbolic link), and once this run holds its lock (filelock.h): a run
// that finds another writing it waits for that one to end, and then
// writes it afresh.  With replace, a regular file of one link, or none
// (through a symbolic link, the file it leads to), is not emptied: the
// bytes go to a temporary beside it (partfile.h), and the result is
// emptied only if the run fails.  A FIFO, a device, a file of several
// links, and a folder where the temporary cannot be made are written in
// place.  Returns 0; or -1 with the file left as it was, and *which set
// to the input that it is, or to -1 with errno set (EINTR when a trapped
// signal stopped the wait).
inline int outputopen(struct output *out, const char *prog, const char *name, int flags,
                      const struct stat *inputs, int nin, int *which, bool replace = false)
{
	struct stat st;
	int fd, err, rc = NOLOCK;
	bool created, absent, dangling;
	std::string target;
	*which = -1;
again:
	created = false;
	dangling = false;
	fd = -1;
	// No file under the name, nor a link: the temporary alone is made.
	absent = replace && lstat(name, &st) != 0 && errno == ENOENT;
	if (absent) {
		target = name;
		goto part;
	}
	// Counted as made here only when no file had the name: an existing
	// file, or a symbolic link even to nowhere, is opened through the name.
	if (!replace && (fd = open(name, flags | O_CREAT | O_EXCL, 0666)) >= 0)
		created = true;
	else if ((replace || errno == EEXIST) && (fd = openwait(prog, name, flags, 0, &stopsig)) < 0 &&
	         errno == ENOENT) {
		if (replace && lstat(name, &st) != 0 && errno == ENOENT)
			goto again;  // removed since: made afresh under a temporary
		// A symbolic link to nowhere: the file it names is made, and
		// written in place.
		fd = open(name, flags | O_CREAT, 0666);
		dangling = true;
	}
	if (fd < 0)
		return -1;
	if (fstat(fd, &st) != 0)
		goto bad;
	for (int i = 0; i < nin; i++)
		if (samefile(&st, &inputs[i])) {
			*which = i;
			close(fd);
			return -1;
		}
	if (S_ISREG(st.st_mode)) {
		rc = lockwait(fd, true, prog, name, &stopsig);
		if (rc == LOCKSTOP) {
			close(fd);
			errno = EINTR;
			return -1;
		}
		// The run before may have removed it: the name is opened again.
		if (rc == LOCKED && !stillnamed(fd, name)) {
			close(fd);
			goto again;
		}
		if (fstat(fd, &st) != 0)
			goto bad;
		// Written by another run since it was made here: it is that run's
		// output now, which a failure of this one only cuts back.
		if (lockwaited || st.st_size != 0)
			created = false;
	}
	if (replace && !dangling && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
	    !(target = parttarget(name)).empty())
		goto part;
inplace:
	if (S_ISREG(st.st_mode) && st.st_size != 0 && ftruncate(fd, 0) != 0)
		goto bad;
	out->fd = fd;
	out->prog = prog;
	out->name = name;
	out->dev = st.st_dev;
	out->ino = st.st_ino;
	out->regular = S_ISREG(st.st_mode);
	out->created = created;
	pending = out;
	return 0;
part:
	{
		const std::string part = partname(prog, target);
		const int pfd = partmake(prog, name, part.c_str(), flags, rc != NOLOCK || absent, &stopsig);
		if (pfd == PARTNONE && absent) {
			replace = false;  // in place, as before
			goto again;
		}
		if (pfd == PARTNONE)
			goto inplace;
		if (pfd < 0)
			goto bad;
		if (!absent)
			partlike(pfd, &st);
		if (fstat(pfd, &st) != 0) {
			err = errno;
			close(pfd);
			errno = err;
			goto bad;
		}
		out->fd = pfd;
		out->prog = prog;
		out->name = name;
		out->dev = st.st_dev;
		out->ino = st.st_ino;
		out->regular = true;
		out->created = absent;
		out->part = part;
		out->target = target;
		out->oldfd = fd;
		pending = out;
		return 0;
	}
bad:
	err = errno;
	if (fd >= 0)
		close(fd);
	errno = err;
	return -1;
}

// Counts n more bytes written to the output, and starts the writeback of
// the last few megabytes of them (durable.h), so that outputdone() has
// little left to wait for.  Returns 0, or -1 with errno set: a failure of
// the disk.
inline int outputwritten(struct output *out, size_t n)
{
	enum { WRITEBACK = 8 << 20 };
	out->written += static_cast<off_t>(n);
	if (out->written - out->started < WRITEBACK)
		return 0;
	int err = startwriteback(out->fd, out->started, out->written - out->started);
	out->started = out->written;
	if (err != 0) {
		errno = err;
		return -1;
	}
	return 0;
}

// Removes the output if this run created it and its name still leads to
// it, or else cuts it back to 0 bytes, and says which on standard error.
// The name goes first, at once: the blocks of a large output may take a
// while to be freed.  A device has nothing to cut back.  Only calls that
// are safe in a signal handler are made; inside one, a failure is
// reported without its reason.
inline void outputdrop(struct output *out, bool inhandler)
{
	struct stat st;
	const char *what, *reason = "";
	int err = 0;
	pending = nullptr;
	if (out->fd < 0 || !out->regular)
		return;
	if (!out->part.empty()) {
		// Not renamed yet: the temporary goes, and the result from before
		// the run is emptied, as it would have been in place.
		const char *part = out->part.c_str();
		if (lstat(part, &st) == 0 && st.st_dev == out->dev && st.st_ino == out->ino &&
		    unlink(part) != 0) {
			// Left for the next run to remove.
		}
		if (out->oldfd < 0) {
			what = "not written whole, so removed";
		} else if (ftruncate(out->oldfd, 0) != 0) {
			err = errno;
			what = "not written whole, and cannot be cut back to 0 bytes";
		} else {
			what = "not written whole, so cut back to 0 bytes";
		}
	} else if (out->created && lstat(out->name, &st) == 0 && st.st_dev == out->dev &&
	    st.st_ino == out->ino && unlink(out->name) == 0) {
		what = "not written whole, so removed";
	} else if (ftruncate(out->fd, 0) != 0) {
		err = errno;
		what = "not written whole, and cannot be cut back to 0 bytes";
	} else {
		what = "not written whole, so cut back to 0 bytes";
	}
	if (!inhandler) {
		fflush(stdout);
		if (err != 0)
			reason = strerror(err);
	}
	struct iovec v[] = {
		{const_cast<char *>(out->prog), strlen(out->prog)},
		{const_cast<char *>(": "), 2},
		{const_cast<char *>(out->name), strlen(out->name)},
		{const_cast<char *>(": "), 2},
		{const_cast<char *>(what), strlen(what)},
		{const_cast<char *>(": "), *reason ? 2u : 0u},
		{const_cast<char *>(reason), strlen(reason)},
		{const_cast<char *>("\n"), 1},
	};
	if (writev(2, v, sizeof v / sizeof v[0]) < 0) {
		// Nothing more can be said; the status still tells.
	}
}

// Closes the output: some file systems report a failed write only then.
// A second descriptor is kept open in its place, so that the output can
// still be dropped if the run fails after this.  Returns 0, or -1 with
// errno set.
inline int outputclose(struct output *out)
{
	int keep = dup(out->fd);
	if (keep < 0)
		return -1;
	int rc = close(out->fd);
	int err = errno;
	out->fd = keep;
	errno = err;
	return rc;
}

// Puts the output, written whole, on the disk under the result's name:
// its bytes flushed and the file closed (outputclose), then a temporary
// renamed over the result and the folder flushed, so that status 0 means
// that a power cut keeps the result.  After the rename, a failure drops
// the result itself.  Returns 0, or -1 with errno set.
inline int outputdone(struct output *out)
{
	// A temporary is flushed whole, its mode and owner with its bytes, as
	// a file that is new to the disk; one written in place, its bytes.
	int err = out->part.empty() ? syncdata(out->fd) : syncfile(out->fd);
	if (err == 0 && outputclose(out) != 0)
		err = errno;
	if (err == 0 && !out->part.empty()) {
		if (rename(out->part.c_str(), out->target.c_str()) != 0)
			return -1;
		// The result now: dropped, should the run fail, as one written
		// in place.
		out->part.clear();
		out->created = out->oldfd < 0;
		err = syncfolder(out->target.c_str());
	}
	if (err != 0) {
		errno = err;
		return -1;
	}
	return 0;
}

// The signals that stop a run writing an output.  Their handler only
// records the signal; the tool stops between buffers, drops the output,
// and then ends as the signal would (reraise).  Signals the caller
// ignores stay ignored.
inline const int stopsigs[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};
enum { NSTOPSIGS = sizeof stopsigs / sizeof stopsigs[0] };

inline void onstop(int sig)
{
	stopsig = sig;
}

inline void trapstops(struct sigaction old[NSTOPSIGS])
{
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = onstop;  // no SA_RESTART: a blocked read is interrupted
	sigemptyset(&sa.sa_mask);
	sigemptyset(&stopset);
	for (int i = 0; i < NSTOPSIGS; i++) {
		sigaction(stopsigs[i], nullptr, &old[i]);
		if (old[i].sa_handler != SIG_IGN) {
			sigaction(stopsigs[i], &sa, nullptr);
			sigaddset(&stopset, stopsigs[i]);
		}
	}
	stoptrapped = true;
}

// Gives the stopping signals back their dispositions and raises the one
// that came.  Returns only if that did not end the process.
inline void reraise(const struct sigaction old[NSTOPSIGS])
{
	fflush(stdout);
	for (int i = 0; i < NSTOPSIGS; i++)
		sigaction(stopsigs[i], &old[i], nullptr);
	raise(stopsig);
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
// (The kernel, asked to write from such a mapping, fails with EFAULT.)
// The guard (sigbus.h) sends every such fault to inputfault.
inline const char shrank[] = "the file shrank or failed while it was read";
inline char busmsg[512];

inline void inputfault(void)
{
	progressclear();
	if (write(2, busmsg, strlen(busmsg)) < 0) {
		// Nothing more can be said; the status still tells.
	}
	if (pending)
		outputdrop(pending, true);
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
		snprintf(busmsg, sizeof busmsg, "%s: %s: %s\n", prog, name, shrank);
		busfault = inputfault;
		buscatch(true);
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
