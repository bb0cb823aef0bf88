// The fault of a mapped file's page.  A page that the system cannot give
// (a read error of the disk, a hole in a full tmpfs, a file cut short by
// another process) raises SIGBUS where it is touched, instead of failing
// a read.  One handler serves the suite: while bytes are copied by
// buscopy, the fault ends the copy, which says so, and the caller reads
// them from the file instead; any other fault goes to busfault, when a
// tool has set one (the raw tools: a report, the output dropped, the
// end), else to whoever handled it before.  The handler is there while
// some holder has called buscatch(true) more often than buscatch(false).
#ifndef SIGBUS_H
#define SIGBUS_H

#include <setjmp.h>
#include <signal.h>

#include <cstring>

inline sigjmp_buf busjmp;
inline volatile sig_atomic_t busin;
inline void (*busfault)(void);
inline struct sigaction busold;
inline int busheld;

inline void onbus(int, siginfo_t *, void *)
{
	if (busin) {
		busin = 0;
		siglongjmp(busjmp, 1);
	}
	if (busfault)
		busfault();
	sigaction(SIGBUS, &busold, nullptr);
}

inline void buscatch(bool on)
{
	if (on && busheld++ == 0) {
		struct sigaction sa;
		memset(&sa, 0, sizeof sa);
		sa.sa_sigaction = onbus;
		sa.sa_flags = SA_SIGINFO | SA_NODEFER;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGBUS, &sa, &busold);
	} else if (!on && --busheld == 0) {
		sigaction(SIGBUS, &busold, nullptr);
	}
}

// Copies n bytes from a mapping to dst; false when a page of it faulted.
inline bool buscopy(void *dst, const void *src, size_t n)
{
	if (sigsetjmp(busjmp, 0) != 0)
		return false;
	busin = 1;
	memcpy(dst, src, n);
	busin = 0;
	return true;
}

#endif
