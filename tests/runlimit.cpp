/*
 * Forks a child that arranges its own files, limits and group, then becomes the program. The
 * parent polls until the child can be reaped or its time is up. Only then are the two output files
 * read back, and a later run in the same work overwrites them.
 */
#include "runlimit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "fitsfix.h"

// Sets a limit of the child, when above 0.
static void limit(int what, long long n)
{
	if (n > 0) {
		struct rlimit rl = {static_cast<rlim_t>(n), static_cast<rlim_t>(n)};
		setrlimit(what, &rl);
	}
}

Run runlimited(const char *prog, const std::vector<std::string> &argv, const std::string &work,
               int seconds, long long fsize, long long as)
{
	Run r;
	const std::string outnm = work + "/stdout", errnm = work + "/stderr";
	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0) {
		fprintf(stderr, "%s: fork: %s\n", prog, strerror(errno));
		exit(2);
	}
	if (pid == 0) {
		int in = open("/dev/null", O_RDONLY);
		int out = open(outnm.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		int err = open(errnm.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (in < 0 || out < 0 || err < 0)
			_exit(126);
		dup2(in, 0);
		dup2(out, 1);
		dup2(err, 2);
		// The limits and the group survive the exec; the group is what lets one kill reach the
		// program's own children as well.
		limit(RLIMIT_FSIZE, fsize);
		limit(RLIMIT_AS, as);
		setpgid(0, 0);
		execvp(args[0], args.data());
		_exit(127);
	}
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	int ws = 0;
	struct rusage ru;
	memset(&ru, 0, sizeof ru);
	for (;;) {
		pid_t w = wait4(pid, &ws, WNOHANG, &ru);
		if (w == pid)
			break;
		if (w < 0 && errno != EINTR) {
			fprintf(stderr, "%s: waitpid: %s\n", prog, strerror(errno));
			exit(2);
		}
		if (std::chrono::steady_clock::now() > deadline) {
			r.hung = true;
			// The second kill covers a child that has not reached setpgid yet, when no group has
			// its id; the wait then blocks to reap it.
			kill(-pid, SIGKILL);
			kill(pid, SIGKILL);
			wait4(pid, &ws, 0, &ru);
			break;
		}
		std::this_thread::sleep_for(std::chrono::microseconds(300));
	}
	if (WIFEXITED(ws))
		r.status = WEXITSTATUS(ws);
	else if (WIFSIGNALED(ws))
		r.sig = WTERMSIG(ws);
	// Linux gives the peak in units of 1024 bytes: 2048 becomes 2097152.
	r.rss = static_cast<long long>(ru.ru_maxrss) * 1024;
	r.out = readbytes(outnm);
	r.err = readbytes(errnm);
	return r;
}
