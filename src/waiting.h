// A run that waits says what it waits for.  A blocking call is
// interrupted by a timer after a second, so that the caller can say so
// once on standard error, and then every quarter of a second, so that a
// trapped signal that came just before the call began is not missed.
// The lock (filelock.h) waits this way for another run; an open of a FIFO
// waits this way for a program at its other end.
#ifndef WAITING_H
#define WAITING_H

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// The ticks of the timer since tickstart().
inline volatile sig_atomic_t waitticks;

inline void onwaittick(int)
{
	waitticks = waitticks + 1;
}

// What tickstart() found, for tickstop() to put back.
struct waittick {
	struct sigaction oldsa;
	struct itimerval oldtick;
	sigset_t oldmask;
};

inline void tickstart(struct waittick *t)
{
	struct sigaction sa;
	struct itimerval tick = {{0, 250000}, {1, 0}};
	sigset_t alrm;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = onwaittick;  // no SA_RESTART: the wait is interrupted
	sigemptyset(&sa.sa_mask);
	sigaction(SIGALRM, &sa, &t->oldsa);
	sigemptyset(&alrm);
	sigaddset(&alrm, SIGALRM);
	sigprocmask(SIG_UNBLOCK, &alrm, &t->oldmask);
	waitticks = 0;
	setitimer(ITIMER_REAL, &tick, &t->oldtick);
}

// Stops the timer and gives back what it replaced.  errno is kept.
inline void tickstop(struct waittick *t)
{
	struct itimerval off = {{0, 0}, {0, 0}};
	int err = errno;
	setitimer(ITIMER_REAL, &off, nullptr);
	sigaction(SIGALRM, &t->oldsa, nullptr);
	sigprocmask(SIG_SETMASK, &t->oldmask, nullptr);
	setitimer(ITIMER_REAL, &t->oldtick, nullptr);
	errno = err;
}

// Says once that the run waits: "prog: name: what".
inline void saywaiting(bool *said, const char *prog, const char *name, const char *what)
{
	if (*said || waitticks == 0)
		return;
	*said = true;
	fflush(stdout);
	fprintf(stderr, "%s: %s: %s\n", prog, name, what);
}

// Opens name as open(2) does.  Opened for reading or for writing alone, a
// FIFO makes the open wait until a program opens its other end: after a
// second of that, the run says what it waits for, and waits on.  A signal
// whose handler sets *stop (when stop is not null) ends the wait with -1
// and EINTR; any other stopping signal ends the process, as it would have
// without the timer.
inline int openwait(const char *prog, const char *name, int flags, mode_t mode,
                    const volatile sig_atomic_t *stop)
{
	struct stat st;
	int acc = flags & O_ACCMODE;
	if (acc == O_RDWR || (flags & O_NONBLOCK) || stat(name, &st) != 0 || !S_ISFIFO(st.st_mode))
		return open(name, flags, mode);
	const char *what = acc == O_RDONLY ? "waiting for a program to open it for writing (a FIFO)"
	                                   : "waiting for a program to open it for reading (a FIFO)";
	struct waittick t;
	bool said = false;
	int fd;
	tickstart(&t);
	while ((fd = open(name, flags, mode)) < 0 && errno == EINTR && !(stop && *stop))
		saywaiting(&said, prog, name, what);
	tickstop(&t);
	return fd;
}

#endif
