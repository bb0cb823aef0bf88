// Whether this run may write a file now: a lock that every tool of the
// suite takes on the file it writes, held until the run has closed it, so
// that two runs naming one file make the edits one after another, and
// never from a layout that the other is rewriting.
//
// The lock is an open-file-description lock (F_OFD_SETLKW) on the whole
// file, for writing.  Like flock's, it belongs to the open file, not to
// the process: it goes only when the descriptor that took it, and every
// copy of it, is closed, or the process ends.  A classic fcntl record lock
// would not do: the process loses it when any of its descriptors of the
// file is closed, and the FITS library opens and closes descriptors of
// its own.  The fcntl family is chosen over flock because it is the one
// that network file systems hand to their lock managers (NFS, Lustre
// mounted with locks), so that runs on different nodes exclude each
// other; flock there is either turned into the same lock or kept on the
// node.  A system that does not know OFD locks (a kernel before 3.15, or
// an emulator that does not pass them through) gives EINVAL, and flock is
// taken instead.  Where neither can be had (ENOLCK, EOPNOTSUPP...), the
// run says so in one line and goes on without a lock, as it did before
// tools locked; and where the mount keeps the lock on one machine (NFS
// with nolock, most FUSE file systems), it says that in one line too
// (lockreach.h), and goes on.
#ifndef FILELOCK_H
#define FILELOCK_H

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lockreach.h"
#include "waiting.h"

enum {
	LOCKED = 0,   // the file is this run's to write
	NOLOCK = 1,   // the system cannot lock it; said so, and the run goes on
	LOCKSTOP = 2, // a signal that the caller traps came while it waited
};

// Whether the last lockwait() waited for another run.
inline bool lockwaited;

// One try at the lock: 0, or -1 with errno set (EAGAIN or EACCES while
// another holds it, EINTR when a signal came while waiting for it).
inline int locktry(int fd, bool exclusive, bool wait, bool *useflock)
{
	if (!*useflock) {
		struct flock fl;
		memset(&fl, 0, sizeof fl);
		fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
		fl.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file, as it grows too
		if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0)
			return 0;
		if (errno != EINVAL)
			return -1;
		*useflock = true;
	}
	int rc = flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB));
	if (rc != 0 && errno == EWOULDBLOCK)
		errno = EAGAIN;
	return rc;
}

// Takes the lock on the open file fd (opened for writing, for an
// exclusive lock), waiting for a run that holds it.  A run that has
// waited a second says once on standard error that it is waiting.  A
// signal whose handler sets *stop (when stop is not null) ends the wait
// with LOCKSTOP and the file untouched; any other stopping signal ends
// the process, as it would have without the wait.  name is the file as
// the user named it.
inline int lockwait(int fd, bool exclusive, const char *prog, const char *name,
                    const volatile sig_atomic_t *stop)
{
	bool useflock = false;
	lockwaited = false;
#ifdef LOCK_BENCH_NONE
	// Only in make bench's second build of the tools, to measure what the
	// lock costs: no lock is taken.
	return LOCKED;
#endif
	if (locktry(fd, exclusive, false, &useflock) == 0) {
		saylockreach(prog, name, fd, useflock);
		return LOCKED;
	}
	if (errno == EAGAIN || errno == EACCES) {
		// Held by another run: waited for, saying so after a second
		// (waiting.h).
		lockwaited = true;
		struct waittick t;
		bool said = false;
		int rc;
		tickstart(&t);
		while ((rc = locktry(fd, exclusive, true, &useflock)) != 0 && errno == EINTR &&
		       !(stop && *stop))
			saywaiting(&said, prog, name, "waiting for another run that is writing it");
		tickstop(&t);
		if (rc == 0) {
			saylockreach(prog, name, fd, useflock);
			return LOCKED;
		}
		if (stop && *stop)
			return LOCKSTOP;
	}
	fflush(stdout);
	fprintf(stderr, "%s: %s: cannot be locked against other runs (%s); going on without a lock\n",
	        prog, name, strerror(errno));
	return NOLOCK;
}

// Whether path still leads to the open file fd: a run that waited may
// find that the one before it removed the file (an output it did not
// finish), and must then open the name afresh.
inline bool stillnamed(int fd, const char *path)
{
	struct stat a, b;
	return fstat(fd, &a) == 0 && stat(path, &b) == 0 && a.st_dev == b.st_dev &&
	       a.st_ino == b.st_ino;
}

// Locks the file at path, which is about to be edited in place, through a
// descriptor of its own: opened for writing when it can be, or else for
// reading, with a shared lock that still waits for a run writing it (the
// edit will then be refused as the system refuses the file).  The lock is
// held until the process ends.  A file that cannot be opened, or that is
// not a regular file, is left for the tool to report.  Returns LOCKED,
// NOLOCK or LOCKSTOP.
inline int lockpath(const char *prog, const char *name, const char *path)
{
#ifdef LOCK_BENCH_NONE
	return NOLOCK;  // make bench's build without the lock (see lockwait)
#endif
	for (;;) {
		struct stat st;
		if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
			return NOLOCK;
		bool excl = true;
		int fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
		if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
			excl = false;
			fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
		}
		if (fd < 0)
			return NOLOCK;
		int rc = lockwait(fd, excl, prog, name, nullptr);
		if (rc != LOCKED || stillnamed(fd, path))
			return rc;  // fd stays open, and the lock with it, to the end
		close(fd);
	}
}

#endif
