#include "support.h"

#include <fitsio.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

enum { NOBODY = 65534 };

std::string tool(const std::string &name)
{
	return std::string(TOOLDIR) + "/" + name;
}

Child start(const std::vector<std::string> &argv, const Opts &o)
{
	char tmpl[] = "/tmp/tooltest-io-XXXXXX";
	int dfd = mkstemp(tmpl);
	if (dfd < 0)
		abort();
	close(dfd);
	Child c;
	c.outnm = std::string(tmpl);
	c.errnm = c.outnm + ".err";
	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);

	fflush(nullptr);
	c.pid = fork();
	if (c.pid < 0)
		abort();
	if (c.pid == 0) {
		int in = open("/dev/null", O_RDONLY);
		// Neither choice creates a file, so stdoutfile must exist already. With it or /dev/full in
		// use, the file at outnm stays empty, and so does the out of the Result.
		int out = !o.stdoutfile.empty() ? open(o.stdoutfile.c_str(), O_WRONLY | O_APPEND)
		          : open(o.stdoutfull ? "/dev/full" : c.outnm.c_str(), O_WRONLY | O_TRUNC);
		int err = open(c.errnm.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (in < 0 || out < 0 || err < 0)
			_exit(126);
		dup2(in, 0);
		dup2(out, 1);
		dup2(err, 2);
		// This comes after the opens, so a relative stdoutfile is found from the tests' own
		// directory, but a relative argv[0] from cwd.
		if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0)
			_exit(126);
		if (o.fsizelimit >= 0) {
			struct rlimit rl = {static_cast<rlim_t>(o.fsizelimit),
			                    static_cast<rlim_t>(o.fsizelimit)};
			setrlimit(RLIMIT_FSIZE, &rl);
		}
		// An ignored signal stays ignored across exec, so the default is set outright in case the
		// tests' own process ignores it.
		signal(SIGXFSZ, o.ignorexfsz ? SIG_IGN : SIG_DFL);
		if (o.ignoresig != 0)
			signal(o.ignoresig, SIG_IGN);
		// Groups go first and the user last, since setuid gives up the right to change the others.
		// The output files are open by now, so the new user needs no access to them.
		if (o.unprivileged && geteuid() == 0) {
			if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0)
				_exit(125);
		}
		execv(args[0], args.data());
		_exit(127);
	}
	return c;
}

Result finish(Child &c)
{
	Result r;
	int ws;
	while (waitpid(c.pid, &ws, 0) < 0 && errno == EINTR)
		;
	if (WIFEXITED(ws))
		r.status = WEXITSTATUS(ws);
	else if (WIFSIGNALED(ws))
		r.sig = WTERMSIG(ws);
	r.out = readfile(c.outnm);
	r.err = readfile(c.errnm);
	unlink(c.outnm.c_str());
	unlink(c.errnm.c_str());
	return r;
}

bool running(const Child &c)
{
	// With WNOHANG, waitid also returns 0 while the child still runs, leaving si_pid at 0; an
	// ended child puts its pid there. WNOWAIT leaves it to be reaped.
	siginfo_t si;
	si.si_pid = 0;
	return waitid(P_PID, static_cast<id_t>(c.pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
	       si.si_pid == 0;
}

bool waitgrowth(const std::string &path, long long size, const Child &c)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (filesize(path) <= size) {
		// The size is read again because the child may have grown the file between the loop's test
		// and its end. A missing file counts as -1, so size 0 waits for a first byte.
		if (!running(c) || std::chrono::steady_clock::now() > deadline)
			return filesize(path) > size;
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	return true;
}

std::string dropline(const std::string &prog, const std::string &out, bool created)
{
	return prog + ": " + out + ": not written whole, so " +
	       (created ? "removed" : "cut back to 0 bytes") + "\n";
}

void expectstopped(const Result &r, const std::string &prog, const std::string &input,
                   const std::string &out, bool oldout, int sig, const std::string &closing)
{
	if (sig == 0) {
		EXPECT_EQ(r.status, 1) << "signal " << r.sig;
		EXPECT_EQ(r.err, prog + ": " + input + ": the file shrank or failed while it was read\n" +
		                 dropline(prog, out, !oldout));
	} else {
		EXPECT_EQ(r.sig, sig) << "status " << r.status << ": " << r.err;
		EXPECT_EQ(r.err, dropline(prog, out, !oldout));
	}
	EXPECT_EQ(r.out.find(closing), std::string::npos) << r.out;
	if (oldout)
		EXPECT_EQ(filesize(out), 0);
	else
		EXPECT_FALSE(exists(out));
}

Result run(const std::vector<std::string> &argv, const Opts &o)
{
	Child c = start(argv, o);
	return finish(c);
}

void writefile(const std::string &path, const std::string &bytes)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	// Closed before the test so that a failed flush of the last bytes is seen too.
	f.close();
	if (!f)
		ADD_FAILURE() << "cannot write " << path;
}

std::string readfile(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::ostringstream s;
	s << f.rdbuf();
	return s.str();
}

std::string readat(const std::string &path, long long off, size_t n)
{
	std::string s(n, '\0');
	int fd = open(path.c_str(), O_RDONLY);
	ssize_t got = fd < 0 ? -1 : pread(fd, &s[0], n, off);
	if (fd >= 0)
		close(fd);
	s.resize(got < 0 ? 0 : static_cast<size_t>(got));
	return s;
}

bool exists(const std::string &path)
{
	// lstat counts a dangling link as there, where filesize would follow it and give -1.
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

long long filesize(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::string pattern(size_t n, unsigned seed)
{
	std::string s(n, '\0');
	unsigned x = seed * 2654435761u + 12345u;
	for (size_t i = 0; i < n; i++) {
		// Unsigned arithmetic wraps, so a seed gives the same bytes every time; the byte comes
		// from bits 16 to 23 because the lowest bits of such a generator repeat soon.
		x = x * 1103515245u + 12345u;
		s[i] = static_cast<char>(x >> 16);
	}
	return s;
}

void expectusage(const std::string &name, const std::vector<std::vector<std::string>> &argsets,
                 const std::string &text)
{
	for (auto args : argsets) {
		args.insert(args.begin(), tool(name));
		Result r = run(args);
		EXPECT_EQ(r.status, 0) << args.size() - 1 << " arguments";
		EXPECT_EQ(r.out, text);
		EXPECT_EQ(r.err, "");
	}
}

bool canrefuse()
{
	if (geteuid() != 0)
		return true;
	Opts o;
	o.unprivileged = true;
	return run({"/bin/true"}, o).status == 0;
}

void TmpDir::SetUp()
{
	char tmpl[] = "/tmp/tooltest-XXXXXX";
	ASSERT_NE(mkdtemp(tmpl), nullptr);
	dir = tmpl;
}

void TmpDir::TearDown()
{
	if (!dir.empty()) {
		// A file system still mounted under dir would make rm fail, so a test that used smallfs
		// has to unmount it first.
		int rc = std::system(("rm -rf '" + dir + "'").c_str());
		EXPECT_EQ(rc, 0) << "cannot remove " << dir;
	}
}

int fitsstatus(int status, const char *what)
{
	if (status != 0) {
		char text[FLEN_STATUS];
		fits_get_errstatus(status, text);
		ADD_FAILURE() << what << ": FITS status " << status << " " << text;
	}
	return status;
}

int problems(const std::string &file)
{
	Result r = run({"/usr/bin/fitsverify", "-q", file});
	if (r.out.rfind("verification OK", 0) == 0)
		return 0;
	int w = 0, e = 0;
	// A summary holding ", 2 warnings and 1 errors" gives 3.
	size_t p = r.out.find(", ");
	if (p != std::string::npos && sscanf(r.out.c_str() + p, ", %d warnings and %d errors", &w, &e) == 2)
		return w + e;
	return -1;
}

std::vector<std::string> preloaded(const std::string &shim, const std::vector<std::string> &env,
                                   const std::vector<std::string> &argv)
{
	// The sanitizers' runtime would otherwise refuse to come after it.
	std::vector<std::string> a = {"/usr/bin/env", "LD_PRELOAD=" + shim,
	                              "ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0"};
	a.insert(a.end(), env.begin(), env.end());
	a.insert(a.end(), argv.begin(), argv.end());
	return a;
}

bool getattr(const std::string &path, const char *name, std::string *value)
{
	char buf[256];
	ssize_t n = getxattr(path.c_str(), name, buf, sizeof buf);
	if (n < 0)
		return false;
	if (value)
		value->assign(buf, static_cast<size_t>(n));
	return true;
}

bool attrshere(const std::string &dir)
{
	const std::string probe = dir + "/attr-probe";
	writefile(probe, "");
	bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
	unlink(probe.c_str());
	return ok;
}

std::string reachable(const std::string &name, const std::string &dir)
{
	std::string exe = dir + "/" + name;
	writefile(exe, readfile(tool(name)));
	EXPECT_EQ(chmod(exe.c_str(), 0755), 0) << exe;
	return exe;
}

std::string smallfs(const std::string &dir, const char *size)
{
	if (geteuid() != 0)
		return "mounting a small filesystem needs root";
	if (mkdir(dir.c_str(), 0755) != 0)
		return "cannot make " + dir + ": " + strerror(errno);
	if (mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) != 0)
		return std::string("cannot mount a tmpfs: ") + strerror(errno);
	return "";
}

std::string nojournalline(const std::string &err, long long *mb)
{
	*mb = -1;
	const size_t to = err.find(" MB)");
	const size_t from = to == std::string::npos ? to : err.rfind(" (", to);
	if (from == std::string::npos || to < from + 3)
		return err;
	const std::string n = err.substr(from + 2, to - from - 2);
	if (n.find_first_not_of("0123456789") != std::string::npos)
		return err;
	*mb = std::stoll(n);
	return err.substr(0, from + 2) + "N" + err.substr(to);
}

bool emulated(pid_t pid)
{
	char exe[PATH_MAX];
	ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
	if (n <= 0)
		return false;
	std::string e(exe, static_cast<size_t>(n));
	return e.substr(e.rfind('/') + 1).rfind("qemu-", 0) == 0;
}

bool testsemulated()
{
	static int known = -1;
	if (known < 0) {
		const pid_t pid = fork();
		if (pid == 0) {
			pause();
			_exit(0);
		}
		known = pid > 0 && emulated(pid);
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
	}
	return known == 1;
}
