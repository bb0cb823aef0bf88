// Signals around the two FITS table editors: a fault of the library while
// it only reads ends the run as a refusal; the stopping signals are held
// while it rewrites a table.
#ifndef FITSFAULT_H
#define FITSFAULT_H

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// The library's faults while it only reads (a division by a zero tile
// size, a pointer from a hostile header) end the run as a refusal: the
// file is open only for reading, so ending is safe.
inline char faultmsg[512];

static const int faultsigs[] = {SIGFPE, SIGSEGV, SIGBUS};

inline struct sigaction faultold[sizeof faultsigs / sizeof faultsigs[0]];

inline bool faultheld;

inline void onfault(int)
{
	if (write(2, faultmsg, strlen(faultmsg)) < 0) {
		// Nothing more can be said; the status still tells.
	}
	_exit(1);
}

inline void catchfaults(const char *prog, const char *name)
{
	struct sigaction sa;
	fflush(stdout);
	snprintf(faultmsg, sizeof faultmsg, "%s: %s: %s\n", prog, name,
	         "the library failed reading its header; nothing was changed");
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = onfault;
	sigemptyset(&sa.sa_mask);
	for (size_t i = 0; i < sizeof faultsigs / sizeof faultsigs[0]; i++)
		sigaction(faultsigs[i], &sa, faultheld ? nullptr : &faultold[i]);
	faultheld = true;
}

// Gives the faults back to whoever handled them before (the default, or
// a sanitizer's report).
inline void releasefaults()
{
	for (size_t i = 0; faultheld && i < sizeof faultsigs / sizeof faultsigs[0]; i++)
		sigaction(faultsigs[i], &faultold[i], nullptr);
	faultheld = false;
}

// The library moves a table's bytes in place with no journal, so a
// process stopped halfway leaves scrambled data behind.  These signals
// are held from the moment the file is open for writing until it is
// closed; one that came meanwhile is delivered when they are released.
static const int heldsigs[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

inline void holdsignals(sigset_t *old)
{
	sigset_t set;
	sigemptyset(&set);
	for (int sig : heldsigs)
		sigaddset(&set, sig);
	sigprocmask(SIG_BLOCK, &set, old);
}

// Releases the signals; one that came during the edit now stops the
// tool, which first says that the edit was completed, so that nobody
// runs it again on a file that was already edited.
inline void releasesignals(const sigset_t *old, const char *prog, const char *name)
{
	sigset_t pend;
	struct sigaction sa;
	sigpending(&pend);
	for (int sig : heldsigs)
		if (sigismember(&pend, sig) && !sigismember(old, sig) &&
		    sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL) {
			fflush(stdout);
			fprintf(stderr, "%s: %s: the edit was completed before stopping for the signal (%s)\n",
			        prog, name, strsignal(sig));
			break;
		}
	sigprocmask(SIG_SETMASK, old, nullptr);
}

#endif
