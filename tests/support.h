// Running the tools as a user would, and making and reading their files.
#ifndef SUPPORT_H
#define SUPPORT_H

#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

struct Result {
	int status = -1;  // exit status, or -1 when ended by a signal
	int sig = 0;      // the signal that ended it, or 0
	std::string out, err;
};

struct Opts {
	long long fsizelimit = -1;  // RLIMIT_FSIZE in bytes, -1 for none
	bool ignorexfsz = false;    // start with SIGXFSZ ignored
	bool unprivileged = false;  // run as nobody when the tests run as root
	bool stdoutfull = false;    // standard output on /dev/full
	std::string stdoutfile;     // or appended to this file instead
	std::string cwd;            // working directory, if not the tests' own
	int ignoresig = 0;          // a signal to start with ignored, if not 0
};

// The path of a built tool.
std::string tool(const std::string &name);

// A copy of a built tool in dir, which every user may run: one who is
// not the tests' own may not reach the tree it was built in.
std::string reachable(const std::string &name, const std::string &dir);

// Runs argv[0] with the arguments, standard input from /dev/null.
Result run(const std::vector<std::string> &argv, const Opts &o = {});

// The same, in two halves, for a test that acts while the tool runs.
struct Child {
	pid_t pid = -1;
	std::string outnm, errnm;
};
Child start(const std::vector<std::string> &argv, const Opts &o = {});
Result finish(Child &c);
// Whether the child has not ended yet (it is left to finish to reap).
bool running(const Child &c);
// Waits until the file at path holds more than size bytes; returns false
// if the child ends first, or a minute passes.
bool waitgrowth(const std::string &path, long long size, const Child &c);

void writefile(const std::string &path, const std::string &bytes);
std::string readfile(const std::string &path);
// n bytes from offset off, or fewer at the end of the file.
std::string readat(const std::string &path, long long off, size_t n);
bool exists(const std::string &path);
long long filesize(const std::string &path);
// n bytes of a repeatable pattern that differs with the seed.
std::string pattern(size_t n, unsigned seed);
// Runs the tool with each set of arguments: each must print exactly the
// usage text, nothing on standard error, and end with status 0.
void expectusage(const std::string &name, const std::vector<std::vector<std::string>> &argsets,
                 const std::string &text);
// What byteflip and blockjoin say of an output that a run did not finish:
// removed when the run created it, else cut back to 0 bytes.
std::string dropline(const std::string &prog, const std::string &out, bool created);
// Checks what a run stopped midway left: death by sig, or, for sig 0 (an
// input that shrank under it), status 1 and that report on input first;
// the drop line; no closing message (closing); and the output gone, or
// left empty when it was there before the run (oldout).
void expectstopped(const Result &r, const std::string &prog, const std::string &input,
                   const std::string &out, bool oldout, int sig, const std::string &closing);
// The command line that runs argv with the shim (a module built for the
// tests) loaded by LD_PRELOAD, and the settings ("NAME=value") in its
// environment.
std::vector<std::string> preloaded(const std::string &shim, const std::vector<std::string> &env,
                                   const std::vector<std::string> &argv);
// Whether the file has the extended attribute, and its value in *value.
bool getattr(const std::string &path, const char *name, std::string *value = nullptr);
// Whether the tests' folder keeps user extended attributes.
bool attrshere(const std::string &dir);

// Whether tests can see a refusal by permission bits: true when they do
// not run as root, or can run a tool as nobody.
bool canrefuse();

// Makes dir and mounts a tmpfs of the given size (as "64k") on it, for a
// test of a small or full file system; "" when it is mounted, else why it
// cannot be (not root, or the system's reason), for the test to skip.
std::string smallfs(const std::string &dir, const char *size);

// The count of fitsverify's problems with the file, or -1 when it cannot
// tell.
int problems(const std::string &file);

// The line that says an edit goes on without its journal, with the
// journal's size in megabytes taken out (as "N"); *mb is that size, or
// -1 where the line has none.
std::string nojournalline(const std::string &err, long long *mb);

// Whether the process runs under an emulator (qemu-user, through
// binfmt_misc), whose /proc entries show the emulator's own signal mask,
// not the tool's.
bool emulated(pid_t pid);

// Whether these tests run under an emulator, as a child of theirs shows:
// the emulator hides itself only from the process that it runs.
bool testsemulated();

// A test failure that names a library status other than 0, with its
// text and what was being done; gives the status back.
int fitsstatus(int status, const char *what);

// Each test runs in a fresh temporary directory of its own.
class TmpDir : public ::testing::Test {
protected:
	std::string dir;
	void SetUp() override;
	void TearDown() override;
	std::string path(const std::string &name) const { return dir + "/" + name; }
};

#endif
