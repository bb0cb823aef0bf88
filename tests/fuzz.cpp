// fitsfuzz - a bounded mutation campaign on fieldstrip and spanstrip
//
//   fitsfuzz [--seconds N] [--seed S] [--out DIR] [--timeout N]
//
// Starts from the FITS files that the tests make, mutates them (header
// values, TFORMs, bytes, length), runs a tool on each with random
// arguments, and flags:
//   hang         a run still going after the time limit (hang-library
//                when the library's own open of the file takes half as
//                long, as the tools open it twice)
//   growth       a file that grew past its cap (killed at the cap)
//   san-own      a sanitizer report from the tools' own code
//   san-library  a sanitizer report, or a crash, inside the library
//   refusal      a refusal of the tool's own that changed the file
//   worse        an exit 0 after which fitsverify finds more problems
// Each flagged case is kept in DIR/KIND-N/ (the input, the command and
// what the tool said).  Ends with a table of counts; the status is 1 when
// a flag points at the tools' own code (all but the two -library ones),
// 0 otherwise.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fitsio.h>

#include "fitsfix.h"

namespace {

struct Run {
	bool hung = false;
	int status = -1;  // exit status, or -1
	int sig = 0;      // the signal that ended it
	std::string out, err;
};

// Runs argv with standard output and error to files in work, under a
// file-size limit (when cap > 0) and a time limit in seconds.
Run run(const std::vector<std::string> &argv, const std::string &work, long long cap, int seconds)
{
	Run r;
	std::string outnm = work + "/stdout", errnm = work + "/stderr";
	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0) {
		perror("fitsfuzz: fork");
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
		if (cap > 0) {
			struct rlimit rl = {static_cast<rlim_t>(cap), static_cast<rlim_t>(cap)};
			setrlimit(RLIMIT_FSIZE, &rl);
		}
		setpgid(0, 0);
		execvp(args[0], args.data());
		_exit(127);
	}
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	int ws = 0;
	for (;;) {
		pid_t w = waitpid(pid, &ws, WNOHANG);
		if (w == pid)
			break;
		if (w < 0 && errno != EINTR) {
			perror("fitsfuzz: waitpid");
			exit(2);
		}
		if (std::chrono::steady_clock::now() > deadline) {
			r.hung = true;
			kill(-pid, SIGKILL);
			kill(pid, SIGKILL);
			waitpid(pid, &ws, 0);
			break;
		}
		std::this_thread::sleep_for(std::chrono::microseconds(300));
	}
	if (WIFEXITED(ws))
		r.status = WEXITSTATUS(ws);
	else if (WIFSIGNALED(ws))
		r.sig = WTERMSIG(ws);
	r.out = readbytes(outnm);
	r.err = readbytes(errnm);
	return r;
}

// The count of problems that fitsverify finds, or -1 when it could not
// tell (it crashed, hung, or said something else).
int problems(const std::string &file, const std::string &work)
{
	Run r = run({"fitsverify", "-q", file}, work, 0, 30);
	if (r.hung || r.sig != 0)
		return -1;
	if (r.out.rfind("verification OK", 0) == 0)
		return 0;
	size_t p = r.out.find(", ");
	int w = 0, e = 0;
	if (r.out.rfind("verification FAILED", 0) == 0 && p != std::string::npos &&
	    sscanf(r.out.c_str() + p, ", %d warnings and %d errors", &w, &e) == 2)
		return w + e;
	return -1;
}

// Whose code a sanitizer report blames: the first frame of the stack that
// is not the sanitizer's own.  Returns "", "own" or "library".
std::string blame(const std::string &err)
{
	size_t p = err.find("ERROR: AddressSanitizer");
	if (p == std::string::npos)
		p = err.find("ERROR: LeakSanitizer");
	if (p == std::string::npos) {
		// UBSan reports only from instrumented code: ours.
		return err.find("runtime error:") != std::string::npos ? "own" : "";
	}
	for (size_t q = p; (q = err.find("\n    #", q)) != std::string::npos; q++) {
		size_t end = err.find('\n', q + 1);
		std::string frame = err.substr(q + 1, end == std::string::npos ? std::string::npos : end - q - 1);
		if (frame.find("libasan") != std::string::npos ||
		    frame.find("libubsan") != std::string::npos ||
		    frame.find("sanitizer_common") != std::string::npos ||
		    frame.find("asan_") != std::string::npos)
			continue;
		if (frame.find("/src/") != std::string::npos)
			return "own";
		return "library";
	}
	return "library";
}

// Whether the tool refused the run itself, before it opened the file for
// writing.
bool refused(const std::string &tool, const std::string &err)
{
	std::string head = tool + ": ";
	bool ours = err.rfind(head, 0) == 0 || err.find("\n" + head) != std::string::npos;
	return ours && (err.find("; nothing was changed\n") != std::string::npos ||
	                err.find(": row number out of range: ") != std::string::npos);
}

// Whether the library alone, opening the file to read it, takes half the
// limit or more: the tools open it twice (to read, then to write), so a
// hang is then the library's.
bool slowopen(const std::string &self, const std::string &name, const std::string &work, int seconds)
{
	return run({self, "--open", name}, work, 0, (seconds + 1) / 2).hung;
}

struct Rng {
	std::mt19937_64 g;
	long long upto(long long n) { return static_cast<long long>(g() % static_cast<unsigned long long>(n)); }
	template <class T> const T &pick(const std::vector<T> &v) { return v[upto(v.size())]; }
};

const std::vector<std::string> NUMKEYS = {"NAXIS", "NAXIS1", "NAXIS2", "PCOUNT", "GCOUNT", "TFIELDS",
                                          "THEAP", "BITPIX", "ZNAXIS1", "ZNAXIS2", "ZTILE1", "ZBITPIX",
                                          "TBCOL1", "TBCOL2", "TBCOL3"};
const std::vector<std::string> NUMS = {"0", "1", "-1", "2", "3", "8", "16", "-32", "2880", "4294967297",
                                       "2147483647", "2147483648", "-2147483648", "9223372036854775807",
                                       "4611686018427387904", "100000000", "999", "7"};
const std::vector<std::string> FORMS = {"'1J'", "'QJ'", "'PJ(3)'", "'1PB(0)'", "'100A'", "'0E'", "'2147483647J'",
                                        "'QD(99999999)'", "'1X'", "'I8'", "'F12.4'", "'A0'", "'E99.9'", "'9999B'"};

std::string mutate(std::string b, Rng &rng)
{
	int n = rng.upto(4) == 0 ? 2 + static_cast<int>(rng.upto(2)) : 1;
	for (int m = 0; m < n && !b.empty(); m++) {
		switch (rng.upto(6)) {
		case 0:
		case 1: {  // a numeric header value, in the header of some HDU
			std::vector<long long> heads;
			for (long long h = 0; h + 2880 <= static_cast<long long>(b.size()); h += 2880)
				if (b.compare(h, 8, "SIMPLE  ") == 0 || b.compare(h, 8, "XTENSION") == 0)
					heads.push_back(h);
			if (!heads.empty())
				setvalue(b, rng.pick(heads), rng.pick(NUMKEYS), rng.pick(NUMS));
			break;
		}
		case 2: {  // a TFORM
			size_t p = b.find("TFORM" + std::to_string(1 + rng.upto(6)));
			if (p != std::string::npos && p % 80 == 0) {
				std::string v = rng.pick(FORMS);
				v.resize(20, ' ');
				b.replace(p + 10, 20, v);
			}
			break;
		}
		case 3:  // bytes
			for (int k = 0; k < 1 + rng.upto(8); k++)
				b[rng.upto(b.size())] = static_cast<char>(rng.upto(256));
			break;
		case 4:  // cut short
			b.resize(static_cast<size_t>(rng.upto(b.size())));
			break;
		case 5:  // longer
			b.append(static_cast<size_t>(rng.upto(3 * 2880)), static_cast<char>(rng.upto(256)));
			break;
		}
	}
	return b;
}

std::vector<std::string> command(const std::string &tooldir, const std::string &file, Rng &rng)
{
	static const std::vector<std::string> hdus = {"[1]", "[1]", "[2]", "[3]", "[EVENTS]", "[VT]", ""};
	static const std::vector<std::string> cols = {"1", "1", "2", "2", "3", "6", "0", "9", "ID", "V", "FLUX",
	                                              "flag", "NOPE", "*", "COMPRESSED_DATA", "X", "B"};
	static const std::vector<std::string> rows = {"1", "1", "2", "5", "0", "-1", "19", "20", "21", "7",
	                                              "4294967297", "9223372036854775807", "abc", "3x"};
	std::string name = file + rng.pick(hdus);
	if (rng.upto(2) == 0) {
		std::vector<std::string> argv = {tooldir + "/fieldstrip", name};
		for (int k = 0; k < 1 + rng.upto(2); k++)
			argv.push_back(rng.pick(cols));
		return argv;
	}
	return {tooldir + "/spanstrip", name, rng.pick(rows), rng.pick(rows)};
}

void keep(const std::string &outdir, const std::string &kind, int n, const std::string &input,
          const std::vector<std::string> &argv, const Run &r)
{
	std::string d = outdir + "/" + kind + "-" + std::to_string(n);
	mkdir(d.c_str(), 0755);
	writebytes(d + "/input.fits", input);
	std::string cmd;
	for (size_t i = 0; i < argv.size(); i++)
		cmd += (i ? " '" : "'") + (i == 1 ? "input.fits" + argv[i].substr(argv[i].find(".fits") + 5)
		                                  : argv[i].substr(argv[i].rfind('/') + 1)) + "'";
	writebytes(d + "/command", cmd + "\n");
	writebytes(d + "/stderr", r.err);
}

}  // namespace

int main(int argc, char **argv)
{
	long seconds = 60, timeout = 10;
	if (argc == 3 && strcmp(argv[1], "--open") == 0) {
		// Only the library's own open, for slowopen.
		fitsfile *f;
		int st = 0;
		if (fits_open_file(&f, argv[2], READONLY, &st) == 0)
			fits_close_file(f, &st);
		return st != 0;
	}
	unsigned long long seed = static_cast<unsigned long long>(time(nullptr));
	std::string outdir = "fuzz-out";
	for (int i = 1; i + 1 < argc; i += 2) {
		std::string a = argv[i];
		if (a == "--seconds")
			seconds = atol(argv[i + 1]);
		else if (a == "--seed")
			seed = strtoull(argv[i + 1], nullptr, 10);
		else if (a == "--out")
			outdir = argv[i + 1];
		else if (a == "--timeout")
			timeout = atol(argv[i + 1]);
		else {
			fprintf(stderr, "usage: fitsfuzz [--seconds N] [--seed S] [--out DIR] [--timeout N]\n");
			return 2;
		}
	}
	if (argc % 2 == 0) {
		fprintf(stderr, "usage: fitsfuzz [--seconds N] [--seed S] [--out DIR] [--timeout N]\n");
		return 2;
	}
	std::string work = outdir + "/work";
	if (system(("rm -rf '" + outdir + "' && mkdir -p '" + work + "'").c_str()) != 0) {
		fprintf(stderr, "fitsfuzz: cannot make %s\n", work.c_str());
		return 2;
	}
	// The sanitizers report and end the run with a status of their own.
	// An allocation too large gives a null pointer, as it would without
	// them, for the library to report.
	setenv("ASAN_OPTIONS", "detect_leaks=1:exitcode=86:abort_on_error=0:allocator_may_return_null=1", 1);
	setenv("UBSAN_OPTIONS", "print_stacktrace=1:exitcode=86", 1);

	// The seeds: the files that the tests make.
	std::vector<std::string> seeds;
	std::string s = work + "/seed.fits";
	int st = writefixture(s, 20, false);
	seeds.push_back(readbytes(s));
	st |= writefixture(s, 20, true);
	seeds.push_back(readbytes(s));
	st |= writevarfixture(s);
	seeds.push_back(readbytes(s));
	st |= writecompressed(s);
	seeds.push_back(readbytes(s));
	if (st != 0) {
		fprintf(stderr, "fitsfuzz: cannot make the seed files (status %d)\n", st);
		return 2;
	}

	Rng rng{std::mt19937_64(seed)};
	printf("fitsfuzz: seed %llu, %ld s, time limit %ld s a run\n", seed, seconds, timeout);
	fflush(stdout);
	std::map<std::string, int> count;
	const std::vector<std::string> kinds = {"hang", "hang-library", "growth", "san-own", "san-library",
	                                        "refusal", "worse"};
	const std::string tooldir = TOOLDIR, file = work + "/case.fits";
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	int runs = 0;
	while (std::chrono::steady_clock::now() < end) {
		std::string input = mutate(rng.pick(seeds), rng);
		if (!writebytes(file, input)) {
			fprintf(stderr, "fitsfuzz: cannot write %s\n", file.c_str());
			return 2;
		}
		std::vector<std::string> cmd = command(tooldir, file, rng);
		const std::string tool = cmd[0].substr(cmd[0].rfind('/') + 1);
		int before = problems(file, work);
		const long long cap = 4 * static_cast<long long>(input.size()) + (1 << 20);
		Run r = run(cmd, work, cap, static_cast<int>(timeout));
		runs++;
		struct stat sb;
		long long size = stat(file.c_str(), &sb) == 0 ? sb.st_size : -1;
		std::string who = blame(r.err), kind;
		if (r.hung)
			kind = slowopen(argv[0], cmd[1], work, static_cast<int>(timeout)) ? "hang-library" : "hang";
		else if (r.sig == SIGXFSZ || size > cap)
			kind = "growth";
		else if (who == "own")
			kind = "san-own";
		else if (who == "library" || r.sig != 0)
			kind = "san-library";
		else if (r.status == 1 && refused(tool, r.err) && readbytes(file) != input)
			kind = "refusal";
		else if (r.status == 0 && before >= 0 && problems(file, work) > before)
			kind = "worse";
		if (!kind.empty()) {
			keep(outdir, kind, ++count[kind], input, cmd, r);
		} else {
			count[r.status == 0 ? "exit 0" : refused(tool, r.err) ? "refused (ours)" : "library error"]++;
		}
	}
	unlink(file.c_str());

	printf("\n%-16s %8s  %s\n", "outcome", "runs", "flagged cases");
	for (const char *k : {"exit 0", "refused (ours)", "library error"})
		printf("%-16s %8d\n", k, count[k]);
	int ours = 0;
	for (const auto &k : kinds) {
		printf("%-16s %8d  %s\n", k.c_str(), count[k],
		       count[k] ? (outdir + "/" + k + "-*").c_str() : "");
		if (k.find("library") == std::string::npos)
			ours += count[k];
	}
	printf("%-16s %8d\n", "all", runs);
	return ours ? 1 : 0;
}
