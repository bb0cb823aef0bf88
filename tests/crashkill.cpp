// crashkill - the fixtures and the timing of make check-crash
//
//   crashkill heap FILE NROWS     primary HDU; HEAP, a binary table of
//                                 NROWS rows (ID 1J, VAR 1PJ, X 1E, NAME
//                                 8A) whose arrays fill a heap; an image
//                                 after it, and a small table LAST
//   crashkill ascii FILE NROWS    primary HDU; LIST, an ASCII table of
//                                 NROWS rows (A I9, B F12.4, C A16, D
//                                 E15.7); a small binary table LAST after it
//   crashkill run [-w BYTES] [-t US] OUT ERR CMD ARGS...
//                                 runs CMD in a process group of its own,
//                                 standard output and error to OUT and ERR,
//                                 and sends the group SIGKILL once it has
//                                 written BYTES (its wchar in /proc/PID/io)
//                                 or US microseconds after the start,
//                                 whichever comes first
//   crashkill guest [-s US | -e US] [-l LIMIT] LOG CMD ARGS...
//                                 runs CMD (a User-mode Linux kernel) in a
//                                 session of its own, its standard output
//                                 copied to LOG, and sends its process
//                                 group SIGKILL US microseconds after the
//                                 line "crash: start" (-s) or after the
//                                 line "crash: exit N" (-e); without either,
//                                 waits for it to end; after LIMIT seconds
//                                 (120) it is killed in any case
//
// run prints one line: "exit S" (or "signal N", or "killed" when it was
// killed as asked), then "us T wchar W", the time from the start to its
// end and the bytes that it had written.  guest prints "start yes|no",
// "status N|none" (the status that the guest printed), "cut yes|no" and
// "us T", the time from the start line to the end or the cut.  Both end
// with status 0 unless they could not run the command (2).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fitsio.h>

static const char prog[] = "crashkill";

// The group of the command that runs: a signal that ends this program
// ends it too, so that no run or guest outlives the check that stopped.
static volatile pid_t child;

static void onsignal(int sig)
{
	if (child > 0)
		kill(-child, SIGKILL);
	signal(sig, SIG_DFL);
	raise(sig);
}

static void trapsignals()
{
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = onsignal;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	sigaction(SIGHUP, &sa, nullptr);
}

static long long now_us()
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

static void nap(long us)
{
	struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
	nanosleep(&ts, nullptr);
}

// The heap table: row r's array holds r % 37 + 1 values, so that the heap
// is several times the rows.
static int writeheap(const std::string &path, long long nrows)
{
	fitsfile *f;
	int st = 0;
	const std::string name = "!" + path;
	fits_create_file(&f, name.c_str(), &st);
	fits_create_img(f, 8, 0, nullptr, &st);
	const char *tt[] = {"ID", "VAR", "X", "NAME"};
	const char *tf[] = {"1J", "1PJ(37)", "1E", "8A"};
	// The rows made at once: a row added after them would move the heap.
	fits_create_tbl(f, BINARY_TBL, nrows, 4, const_cast<char **>(tt), const_cast<char **>(tf),
	                nullptr, "HEAP", &st);
	std::vector<int> v(37);
	for (long long r = 1; r <= nrows && st == 0; r++) {
		int id = static_cast<int>(r);
		float x = static_cast<float>(r) * 0.5f;
		char nm[16];
		snprintf(nm, sizeof nm, "r%lld", r % 10000000);
		char *np = nm;
		const long n = static_cast<long>(r % 37) + 1;
		for (long k = 0; k < n; k++)
			v[k] = static_cast<int>(r * 100 + k);
		fits_write_col(f, TINT, 1, r, 1, 1, &id, &st);
		fits_write_col(f, TINT, 2, r, 1, n, v.data(), &st);
		fits_write_col(f, TFLOAT, 3, r, 1, 1, &x, &st);
		fits_write_col(f, TSTRING, 4, r, 1, 1, &np, &st);
	}
	long naxes[] = {64, 32};
	fits_create_img(f, 16, 2, naxes, &st);
	fits_write_key_str(f, "EXTNAME", "IMAGE", nullptr, &st);
	std::vector<short> px(64 * 32);
	for (size_t i = 0; i < px.size(); i++)
		px[i] = static_cast<short>(i);
	fits_write_img(f, TSHORT, 1, px.size(), px.data(), &st);
	const char *lt[] = {"N"};
	const char *lf[] = {"1J"};
	fits_create_tbl(f, BINARY_TBL, 0, 1, const_cast<char **>(lt), const_cast<char **>(lf), nullptr,
	                "LAST", &st);
	int last[] = {7, 8, 9};
	fits_write_col(f, TINT, 1, 1, 1, 3, last, &st);
	fits_close_file(f, &st);
	return st;
}

static int writeascii(const std::string &path, long long nrows)
{
	fitsfile *f;
	int st = 0;
	const std::string name = "!" + path;
	fits_create_file(&f, name.c_str(), &st);
	fits_create_img(f, 8, 0, nullptr, &st);
	const char *tt[] = {"A", "B", "C", "D"};
	const char *tf[] = {"I9", "F12.4", "A16", "E15.7"};
	fits_create_tbl(f, ASCII_TBL, 0, 4, const_cast<char **>(tt), const_cast<char **>(tf), nullptr,
	                "LIST", &st);
	const long long chunk = 4096;
	std::vector<int> a(chunk);
	std::vector<double> b(chunk), d(chunk);
	std::vector<std::string> c(chunk);
	std::vector<char *> cp(chunk);
	for (long long first = 1; first <= nrows && st == 0; first += chunk) {
		const long long n = nrows - first + 1 < chunk ? nrows - first + 1 : chunk;
		for (long long i = 0; i < n; i++) {
			const long long r = first + i;
			a[i] = static_cast<int>(r);
			b[i] = r * 0.25;
			d[i] = r * 1.5e-3;
			c[i] = "row" + std::to_string(r);
			cp[i] = &c[i][0];
		}
		fits_write_col(f, TINT, 1, first, 1, n, a.data(), &st);
		fits_write_col(f, TDOUBLE, 2, first, 1, n, b.data(), &st);
		fits_write_col(f, TSTRING, 3, first, 1, n, cp.data(), &st);
		fits_write_col(f, TDOUBLE, 4, first, 1, n, d.data(), &st);
	}
	const char *lt[] = {"N"};
	const char *lf[] = {"1J"};
	fits_create_tbl(f, BINARY_TBL, 0, 1, const_cast<char **>(lt), const_cast<char **>(lf), nullptr,
	                "LAST", &st);
	int last[] = {7, 8, 9};
	fits_write_col(f, TINT, 1, 1, 1, 3, last, &st);
	fits_close_file(f, &st);
	return st;
}

// The bytes that process pid has written (wchar), or -1 once it is gone.
static long long wchar(int fd)
{
	char buf[512];
	ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
	if (n <= 0)
		return -1;
	buf[n] = 0;
	const char *p = strstr(buf, "wchar:");
	return p ? atoll(p + 6) : -1;
}

static pid_t start(char **argv, const char *out, const char *err, bool session)
{
	fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0) {
		fprintf(stderr, "%s: fork: %s\n", prog, strerror(errno));
		exit(2);
	}
	if (pid == 0) {
		if (session)
			setsid();
		else
			setpgid(0, 0);
		int in = open("/dev/null", O_RDONLY);
		if (in < 0 || dup2(in, 0) < 0)
			_exit(126);
		if (out) {
			int o = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
			if (o < 0 || dup2(o, 1) < 0)
				_exit(126);
		}
		if (err) {
			int e = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
			if (e < 0 || dup2(e, 2) < 0)
				_exit(126);
		}
		execvp(argv[0], argv);
		fprintf(stderr, "%s: %s: %s\n", prog, argv[0], strerror(errno));
		_exit(127);
	}
	if (!session)
		setpgid(pid, pid);
	child = pid;
	return pid;
}

static void say(int ws)
{
	if (WIFEXITED(ws))
		printf("exit %d", WEXITSTATUS(ws));
	else
		printf("signal %d", WTERMSIG(ws));
}

static int run(int argc, char **argv)
{
	long long bytes = -1, us = -1;
	int i = 2;
	for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
		if (strcmp(argv[i], "-w") == 0)
			bytes = atoll(argv[i + 1]);
		else if (strcmp(argv[i], "-t") == 0)
			us = atoll(argv[i + 1]);
		else
			break;
	}
	if (argc - i < 3) {
		fprintf(stderr, "usage: crashkill run [-w BYTES] [-t US] OUT ERR CMD ARGS...\n");
		return 2;
	}
	const long long t0 = now_us();
	pid_t pid = start(argv + i + 2, argv[i], argv[i + 1], false);
	const std::string io = "/proc/" + std::to_string(pid) + "/io";
	int iofd = open(io.c_str(), O_RDONLY);
	long long w = 0;
	bool killed = false;
	int ws = 0;
	for (;;) {
		// Ended: its counts are read once more before it is reaped, so
		// that the last writes are in them.
		siginfo_t si;
		si.si_pid = 0;
		if (waitid(P_PID, pid, &si, WEXITED | WNOHANG | WNOWAIT) != 0 && errno != EINTR) {
			fprintf(stderr, "%s: waitid: %s\n", prog, strerror(errno));
			return 2;
		}
		long long cur = iofd >= 0 ? wchar(iofd) : -1;
		if (si.si_pid == pid) {
			if (cur >= 0)
				w = cur;
			waitpid(pid, &ws, 0);
			break;
		}
		if (cur >= 0)
			w = cur;
		if (!killed && ((bytes >= 0 && w >= bytes) || (us >= 0 && now_us() - t0 >= us))) {
			kill(-pid, SIGKILL);
			killed = true;
		}
		// Finer steps near a time that is asked for, so that the first
		// milliseconds can be hit.
		nap(us >= 0 && us < 5000 ? 20 : 50);
	}
	const long long t = now_us() - t0;
	if (killed && WIFSIGNALED(ws) && WTERMSIG(ws) == SIGKILL)
		printf("killed");
	else
		say(ws);
	printf(" us %lld wchar %lld\n", t, w);
	return 0;
}

// Reads what is there of the guest's output, copies it to the log, and
// looks for the start and exit lines.
struct console {
	std::string line;
	bool started = false;
	int status = -1;
	long long tstart = 0, texit = 0;
};

static void take(console &c, const char *buf, ssize_t n, FILE *log)
{
	fwrite(buf, 1, n, log);
	for (ssize_t k = 0; k < n; k++) {
		if (buf[k] != '\n' && buf[k] != '\r') {
			c.line += buf[k];
			continue;
		}
		if (c.line.compare(0, 12, "crash: start") == 0 && !c.started) {
			c.started = true;
			c.tstart = now_us();
		} else if (c.line.compare(0, 12, "crash: exit ") == 0 && c.status < 0) {
			c.status = atoi(c.line.c_str() + 12);
			c.texit = now_us();
		}
		c.line.clear();
	}
}

static int guest(int argc, char **argv)
{
	long long after_start = -1, after_exit = -1, limit = 120;
	int i = 2;
	for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
		if (strcmp(argv[i], "-s") == 0)
			after_start = atoll(argv[i + 1]);
		else if (strcmp(argv[i], "-e") == 0)
			after_exit = atoll(argv[i + 1]);
		else if (strcmp(argv[i], "-l") == 0)
			limit = atoll(argv[i + 1]);
		else
			break;
	}
	if (argc - i < 2) {
		fprintf(stderr, "usage: crashkill guest [-s US | -e US] [-l LIMIT] LOG CMD ARGS...\n");
		return 2;
	}
	FILE *log = fopen(argv[i], "w");
	if (!log) {
		fprintf(stderr, "%s: %s: %s\n", prog, argv[i], strerror(errno));
		return 2;
	}
	int pfd[2];
	if (pipe(pfd) != 0) {
		fprintf(stderr, "%s: pipe: %s\n", prog, strerror(errno));
		return 2;
	}
	fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0) {
		fprintf(stderr, "%s: fork: %s\n", prog, strerror(errno));
		return 2;
	}
	if (pid == 0) {
		setsid();
		close(pfd[0]);
		int in = open("/dev/null", O_RDONLY);
		if (in < 0 || dup2(in, 0) < 0 || dup2(pfd[1], 1) < 0 || dup2(pfd[1], 2) < 0)
			_exit(126);
		execvp(argv[i + 1], argv + i + 1);
		fprintf(stderr, "%s: %s: %s\n", prog, argv[i + 1], strerror(errno));
		_exit(127);
	}
	child = pid;
	close(pfd[1]);
	fcntl(pfd[0], F_SETFL, O_NONBLOCK);
	const long long t0 = now_us();
	console c;
	bool cut = false, open_ = true;
	int ws = 0;
	long long tend = 0;
	for (;;) {
		char buf[4096];
		ssize_t n = -1;
		while (open_ && (n = read(pfd[0], buf, sizeof buf)) != 0) {
			if (n < 0)
				break;
			take(c, buf, n, log);
		}
		if (open_ && n == 0)
			open_ = false;
		const long long t = now_us();
		bool due = (after_start >= 0 && c.started && t - c.tstart >= after_start) ||
		           (after_exit >= 0 && c.status >= 0 && t - c.texit >= after_exit) ||
		           t - t0 >= limit * 1000000;
		if (due && !cut) {
			// The guest is several processes: the whole group goes.
			kill(-pid, SIGKILL);
			cut = true;
			tend = t;
		}
		pid_t r = waitpid(pid, &ws, WNOHANG);
		if (r == pid)
			break;
		nap(100);
	}
	if (!cut)
		tend = now_us();
	// What the kernel's other processes still hold of the pipe, and their
	// end: none may outlive the run.
	kill(-pid, SIGKILL);
	char buf[4096];
	ssize_t n;
	fcntl(pfd[0], F_SETFL, 0);
	while ((n = read(pfd[0], buf, sizeof buf)) > 0)
		take(c, buf, n, log);
	fclose(log);
	printf("start %s status ", c.started ? "yes" : "no");
	if (c.status >= 0)
		printf("%d", c.status);
	else
		printf("none");
	printf(" cut %s us %lld\n", cut ? "yes" : "no", c.started ? tend - c.tstart : 0);
	return 0;
}

int main(int argc, char **argv)
{
	if (argc == 4 && (strcmp(argv[1], "heap") == 0 || strcmp(argv[1], "ascii") == 0)) {
		int st = argv[1][0] == 'h' ? writeheap(argv[2], atoll(argv[3])) : writeascii(argv[2], atoll(argv[3]));
		if (st) {
			fits_report_error(stderr, st);
			fprintf(stderr, "%s %s %s: failed (%d)\n", prog, argv[1], argv[2], st);
			return 1;
		}
		return 0;
	}
	trapsignals();
	if (argc > 1 && strcmp(argv[1], "run") == 0)
		return run(argc, argv);
	if (argc > 1 && strcmp(argv[1], "guest") == 0)
		return guest(argc, argv);
	fprintf(stderr, "usage: crashkill heap|ascii FILE NROWS | crashkill run ... | crashkill guest ...\n");
	return 2;
}
