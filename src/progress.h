// A long run shows how far it has come: where standard error is a
// terminal, and once the run has gone on for two seconds, one line there
// that it rewrites in place a few times a second, with what the run does,
// the bytes done of the whole, the rate and the time left:
//
//   byteflip: writing big.dat_swapped: 1.2 GiB of 4.0 GiB (30%), 412.5 MiB/s, 0:07 left
//
// The line is cleared before the tool says anything more and at the end,
// so that what stays on the screen is what the tool prints.  Where
// standard error is not a terminal (a pipeline, a log, a batch system,
// the tests) the room writes nothing at all.
//
// The tool says what it does (progressstart), its copy loop or the FITS
// driver says at every buffer how far it has come (progressstep,
// progressfile), and the tool clears the line (progressclear) before its
// next message.  Once cleared, the line shows again only after the next
// progressstart, so that no message can follow a line drawn meanwhile.
//
// The line is drawn from those calls, after a look at the clock, and not
// from a timer as the waiting lines of waiting.h are: a timer's signal
// would interrupt the copy's reads and writes and the library's, which do
// not all try again; it would take SIGALRM from the lock's wait, which
// sets a timer of its own; and a handler could not form the line with
// snprintf.  A call costs a read of the clock, which the system answers
// without a system call, and the calls come a buffer (or, in the driver,
// a megabyte) apart.
#ifndef PROGRESS_H
#define PROGRESS_H

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

enum {
	PROGMAX = 160,  // the longest line drawn, in characters
};

// In nanoseconds: the run's time before the line first shows, and the
// least time between two draws.
const long long PROGAFTER = 2000000000LL, PROGEVERY = 250000000LL;

// What the run does: "prog: doing name".
inline const char *progprog, *progdoing, *progname;
inline bool proglooked, progtty;  // whether standard error is a terminal, once looked at
inline bool progon;               // steps may draw the line
inline long long progt0 = -1;     // the clock at the run's first step, -1 before it
inline long long progdone0;       // the bytes done then
inline long long proglast;        // the clock at the last draw
inline long long progfar;         // the most bytes done in this pass
inline long long progspan = -1;   // the bytes of a file's pass (progressfile), -1 when not yet known
inline int progpass, progpasses = 1;
inline int progshown;             // the characters of the line on the screen, 0 when none

inline long long progclock(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// From here the run does what "prog: doing name" says, the k-th (from 0)
// of n passes over the same whole, and its steps may show the line.  The
// rate and the two seconds are reckoned from the run's first step.  errno
// is kept.
inline void progressstart(const char *prog, const char *doing, const char *name, int k = 0,
                          int n = 1)
{
	if (!proglooked) {
		int err = errno;
		proglooked = true;
		progtty = isatty(2) == 1;
		errno = err;
	}
	progprog = prog;
	progdoing = doing;
	progname = name;
	progpass = k;
	progpasses = n > 0 ? n : 1;
	progfar = 0;
	progspan = -1;
	progon = progtty;
}

// Clears the line, if it is shown; it shows again only after the next
// progressstart.  Only write(2) is called, so that a signal handler may
// clear the line before its message; errno is kept.
inline void progressclear(void)
{
	char blank[PROGMAX + 2];
	int n = progshown, err = errno;
	progon = false;
	if (n <= 0)
		return;
	progshown = 0;
	blank[0] = '\r';
	for (int i = 1; i <= n; i++)
		blank[i] = ' ';
	blank[n + 1] = '\r';
	if (write(2, blank, static_cast<size_t>(n) + 2) < 0) {
		// A line that cannot be cleared could not have been drawn either.
	}
	errno = err;
}

// n bytes as "512 B", "12.3 MiB" and so on.
inline void progbytes(char *s, size_t size, double n)
{
	static const char units[][4] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
	int u = 0;
	while (n >= 1024 && u < 6) {
		n /= 1024;
		u++;
	}
	snprintf(s, size, u == 0 ? "%.0f %s" : "%.1f %s", n, units[u]);
}

// The characters of a string in UTF-8: its bytes but those that go on a
// character.
inline int progchars(const char *s)
{
	int n = 0;
	for (; *s; s++)
		n += (static_cast<unsigned char>(*s) & 0xc0) != 0x80;
	return n;
}

// Draws the line for done bytes of all (-1 when the whole is not known),
// now: the whole line where the terminal is wide enough, else without
// what the run does, else cut at its width.
inline void progdraw(long long done, long long all, long long now)
{
	char d[16], a[16], r[16], left[32] = "", nums[128], line[PROGMAX + 64];
	const double secs = static_cast<double>(now - progt0) / 1e9;
	const double rate = done > progdone0 ? static_cast<double>(done - progdone0) / secs : 0;
	progbytes(d, sizeof d, static_cast<double>(done));
	progbytes(r, sizeof r, rate);
	if (all > 0) {
		progbytes(a, sizeof a, static_cast<double>(all));
		if (rate > 0) {
			const long long s = static_cast<long long>(static_cast<double>(all - done) / rate + 0.5);
			if (s >= 3600)
				snprintf(left, sizeof left, ", %lld:%02lld:%02lld left", s / 3600, s / 60 % 60, s % 60);
			else
				snprintf(left, sizeof left, ", %lld:%02lld left", s / 60, s % 60);
		}
		snprintf(nums, sizeof nums, "%s of %s (%d%%), %s/s%s", d, a,
		         static_cast<int>(static_cast<double>(done) * 100 / static_cast<double>(all)), r, left);
	} else {
		snprintf(nums, sizeof nums, "%s, %s/s", d, r);
	}
	struct winsize ws;
	int width = ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
	// The last column stays empty: a line that fills it may wrap.
	width = width - 1 < PROGMAX ? width - 1 : PROGMAX;
	if (width <= 0)
		return;
	line[0] = '\r';
	char *p = line + 1;
	const size_t room = sizeof line - 1;
	int n = snprintf(p, room, "%s: %s %s: %s", progprog, progdoing, progname, nums);
	if (n < 0 || static_cast<size_t>(n) >= room || progchars(p) > width) {
		n = snprintf(p, room, "%s: %s", progprog, nums);
		if (n < 0)
			return;
		if (n > width)
			n = width;  // the tool's name and the numbers are plain ASCII
		p[n] = '\0';
	}
	// A name's control characters would move the cursor off the line.
	for (char *q = p; *q; q++)
		if (static_cast<unsigned char>(*q) < 0x20 || *q == 0x7f)
			*q = '?';
	int chars = progchars(p);
	// Blanks over what is left of a longer line before, as many as the
	// line holds (one memset: a loop of single bytes that GCC 14
	// vectorises on arm64 is taken to write past the line's end).
	int len = n, blanks = progshown - chars;
	if (blanks > PROGMAX + 62 - len)
		blanks = PROGMAX + 62 - len;
	if (blanks > 0) {
		memset(p + len, ' ', static_cast<size_t>(blanks));
		len += blanks;
		chars += blanks;
	}
	if (write(2, line, static_cast<size_t>(len) + 1) < 0) {
		// Only a view of the progress is lost.
	}
	progshown = chars;
}

// A step of the run: done bytes of this pass, of a whole of whole bytes
// (-1 when it is not known, as for a FIFO).  A pass's bytes done never go
// back.  Draws the line when the run has gone on for two seconds, a
// quarter of a second after the last draw, while the run is in the
// terminal's foreground (a run sent to the background writes nothing on
// it).  errno is kept.
inline void progressstep(long long done, long long whole)
{
	if (!progon)
		return;
	const long long now = progclock();
	if (whole > 0 && done > whole)
		done = whole;
	if (done > progfar)
		progfar = done;
	long long d = progfar, all = -1;
	if (whole > 0) {
		d += progpass * whole;
		all = progpasses * whole;
	}
	if (progt0 < 0) {
		progt0 = now;
		progdone0 = d;
		proglast = now - PROGEVERY;
		return;
	}
	if (now - progt0 < PROGAFTER || now - proglast < PROGEVERY)
		return;
	proglast = now;
	int err = errno;
	if (tcgetpgrp(2) == getpgrp())
		progdraw(d, all, now);
	errno = err;
}

// A step of an edit in place of a file of size bytes, from offset floor
// to its end: the bytes done are how far into that span the edit has
// come, and the whole is the span as the file was at the pass's first
// step.  The size is the file's as the edit sees it, without what the
// driver keeps past its end for itself.
inline void progressfile(long long size, long long pos, long long floor)
{
	if (!progon)
		return;
	if (progspan < 0)
		progspan = size > floor ? size - floor : 0;
	progressstep(pos - floor, progspan > 0 ? progspan : -1);
}

#endif
