// Runs a program as the fuzzer and the real-files check run the tools:
// its standard input from /dev/null, its standard output and error to
// files, in a process group of its own, under a time limit and, when
// asked, a file-size limit and an address-space limit.
#ifndef RUNLIMIT_H
#define RUNLIMIT_H

#include <string>
#include <vector>

struct Run {
	bool hung = false;
	int status = -1;    // exit status, or -1
	int sig = 0;        // the signal that ended it
	long long rss = 0;  // peak resident size, in bytes
	std::string out, err;
};

// Runs argv with standard output and error to the files stdout and stderr
// in work, for at most seconds (then the group is killed, and hung set),
// under a file-size limit of fsize bytes and an address-space limit of as
// bytes (each when above 0).  prog names the caller in its messages; a
// fork or a wait that fails ends the caller with status 2.
Run runlimited(const char *prog, const std::vector<std::string> &argv, const std::string &work,
               int seconds, long long fsize = 0, long long as = 0);

#endif
