// A long run shows its progress where standard error is a terminal: each
// tool, run in a tmux pane, shows its one line while the run goes on, and
// leaves on the screen exactly what it prints without it.  With standard
// error in a file, not a byte of the line is written.
//
// A run is made long without a large file: a FIFO that the test feeds or
// drains slowly, or, for the FITS tools (whose file must be a regular
// one), a run held stopped (SIGSTOP) for two seconds after the edit's
// first step, and then let go on a moment at a time until the line shows.  The test polls the pane for the line and then lets the run
// end at its own speed; it never counts on how fast a run goes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

#include <fitsio.h>

#include "support.h"

namespace {

using Clock = std::chrono::steady_clock;

const size_t BLOCK = 49792, HDRREC = 648, DATREC = 49160;
const long long FITSROWS = 65536;  // of 2004 bytes: a table of 125 MiB

// How the test makes the run last: it writes the tool's input FIFO, or
// reads its output FIFO, a little at a time; or it holds the run stopped
// but for moments of a few milliseconds.
enum Drive { FEED, DRAIN, THROTTLE };

struct ProgCase {
	const char *what;
	const char *prog;
	Drive drive;
	bool known;    // the whole is known, and the line tells the time left
	int width;     // of the pane
	bool errfile;  // standard error to a file, not to the terminal
	bool stop;     // stopped by SIGINT once the line shows
};
std::ostream &operator<<(std::ostream &o, const ProgCase &c) { return o << c.what; }

std::string quoted(const std::string &s)
{
	std::string q = "'";
	for (char ch : s)
		q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
	return q + "'";
}

std::string escaped(const std::string &s)
{
	static const std::string special = R"(\^$.|?*+()[]{})";
	std::string e;
	for (char ch : s) {
		if (special.find(ch) != std::string::npos)
			e += '\\';
		e += ch;
	}
	return e;
}

bool havetmux()
{
	return std::system("command -v tmux >/dev/null 2>&1") == 0;
}

// The lines of a screen, without the blanks at their ends and the empty
// lines at its end.
std::vector<std::string> lines(const std::string &s)
{
	std::vector<std::string> v;
	std::istringstream in(s);
	std::string l;
	while (std::getline(in, l))
		v.push_back(l.substr(0, l.find_last_not_of(' ') + 1));
	while (!v.empty() && v.back().empty())
		v.pop_back();
	return v;
}

// A tmux server of the test's own, with one pane that runs a tool; the
// pane stays once the tool has ended, so that its screen can be read.
struct Pane {
	std::string dir, sock;
	pid_t pid = -1;

	bool tmux(const std::string &args, std::string *out = nullptr) const
	{
		std::string cmd = "env -u TMUX tmux -S " + quoted(sock) + " -f /dev/null " + args;
		FILE *p = popen(cmd.c_str(), "r");
		if (!p)
			return false;
		char buf[4096];
		size_t n;
		std::string got;
		while ((n = fread(buf, 1, sizeof buf, p)) > 0)
			got.append(buf, n);
		if (out)
			*out = got;
		return pclose(p) == 0;
	}

	// Starts argv in a pane of width columns, standard error to errnm
	// when given, stopped before it starts when stopped; waits until the
	// pid is known.
	bool start(const std::string &d, const std::vector<std::string> &argv, int width,
	           const std::string &errnm, bool stopped)
	{
		dir = d;
		sock = dir + "/tmux.sock";
		std::string script = "echo $$ >" + quoted(dir + "/pid") + (stopped ? "\nkill -STOP $$" : "") +
		                     "\nexec";
		for (const auto &a : argv)
			script += " " + quoted(a);
		if (!errnm.empty())
			script += " 2>" + quoted(errnm);
		writefile(dir + "/run.sh", script + "\n");
		const std::string cmd = "sh " + quoted(dir + "/run.sh") + "; echo $? >" +
		                        quoted(dir + "/status") + "; exec sleep 600";
		if (!tmux("new-session -d -x " + std::to_string(width) + " -y 40 " + quoted(cmd)))
			return false;
		auto deadline = Clock::now() + std::chrono::seconds(60);
		while (Clock::now() < deadline) {
			std::string p = readfile(dir + "/pid");
			if (!p.empty() && p.back() == '\n') {
				pid = atoi(p.c_str());
				return true;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return false;
	}

	std::string screen() const
	{
		std::string s;
		tmux("capture-pane -p -J", &s);  // a line that wrapped, as one
		return s;
	}

	// The tool's exit status once it has ended, else -1.
	int status() const
	{
		std::string s = readfile(dir + "/status");
		return !s.empty() && s.back() == '\n' ? atoi(s.c_str()) : -1;
	}

	int wait() const
	{
		auto deadline = Clock::now() + std::chrono::seconds(120);
		int st;
		while ((st = status()) < 0 && Clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		return st;
	}

	~Pane()
	{
		if (pid > 0 && status() < 0) {
			kill(pid, SIGKILL);
			kill(pid, SIGCONT);
		}
		if (!sock.empty())
			tmux("kill-server");
	}
};

// Whether process pid holds file open for writing at an offset past its
// start: the FITS driver sets the offset as it goes, at the same step at
// which it tells the progress line how far the edit has come.
bool editing(pid_t pid, const std::string &file)
{
	const std::string proc = "/proc/" + std::to_string(pid);
	for (int fd = 3; fd < 64; fd++) {
		char target[4096];
		ssize_t n = readlink((proc + "/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
		if (n <= 0 || std::string(target, static_cast<size_t>(n)) != file)
			continue;
		long long pos = 0;
		unsigned flags = 0;
		std::string info = readfile(proc + "/fdinfo/" + std::to_string(fd));
		if (sscanf(info.c_str(), "pos: %lld flags: %o", &pos, &flags) == 2 &&
		    (flags & O_ACCMODE) == O_RDWR && pos > 0)
			return true;
	}
	return false;
}

// A table of FITSROWS rows, ID (1J) and DATA (2000B), in HDU 1.
int writebig(const std::string &path)
{
	fitsfile *f;
	int status = 0;
	char *names[] = {const_cast<char *>("ID"), const_cast<char *>("DATA")};
	char *forms[] = {const_cast<char *>("1J"), const_cast<char *>("2000B")};
	fits_create_file(&f, ("!" + path).c_str(), &status);
	fits_create_tbl(f, BINARY_TBL, FITSROWS, 2, names, forms, nullptr, "BIG", &status);
	const long long chunk = 1024;
	std::vector<int> ids(chunk);
	std::string data = pattern(chunk * 2000, 7);
	for (long long r = 0; r < FITSROWS && status == 0; r += chunk) {
		for (long long i = 0; i < chunk; i++)
			ids[i] = static_cast<int>(r + i + 1);
		fits_write_col(f, TINT, 1, r + 1, 1, chunk, ids.data(), &status);
		fits_write_col(f, TBYTE, 2, r + 1, 1, chunk * 2000, &data[0], &status);
	}
	fits_close_file(f, &status);
	return status;
}

long long keyof(const std::string &path, const char *key)
{
	fitsfile *f;
	int status = 0;
	long long v = -1;
	fits_open_file(&f, (path + "[1]").c_str(), READONLY, &status);
	fits_read_key(f, TLONGLONG, key, &v, nullptr, &status);
	fits_close_file(f, &status);
	return status == 0 ? v : -1;
}

class Progress : public TmpDir, public ::testing::WithParamInterface<ProgCase> {};

TEST_P(Progress, ShowsItsLineAndLeavesTheScreenAsItPrints)
{
	const ProgCase &c = GetParam();
	if (!havetmux())
		GTEST_SKIP() << "tmux is not installed: no terminal to run the tools in";
	const std::string prog = c.prog;
	std::vector<std::string> argv;
	// What the tool prints until it ends, then what it prints at its end,
	// or when a signal stops it; the line's "doing name".
	std::string fifo, screen, done, stopped, doing, name;
	size_t drained = 0, expectdrained = 0;
	long long fed = 0;
	if (prog == "blockjoin") {
		const std::string base = path("o");
		writefile(base + ".hdr", pattern(HDRREC, 1));
		argv = {tool("blockjoin"), base};
		doing = "writing";
		name = base + ".pkmb";
		if (c.drive == FEED) {
			fifo = base + ".dat";
		} else {
			writefile(base + ".dat", pattern(400 * DATREC, 2));
			fifo = base + ".pkmb";
			expectdrained = 400 * BLOCK;
		}
		screen = "Successfully read the header file '" + base + "'.\n"
		         "  Now merging '.hdr' and '.dat' files...\n";
		stopped = dropline("blockjoin", base + ".pkmb", true);
	} else if (prog == "blockpad") {
		writefile(path("blk"), pattern(BLOCK, 3));
		argv = {tool("blockpad"), path("blk"), path("tape"), "2000"};
		fifo = path("tape");
		expectdrained = 2000 * BLOCK;
		doing = "appending to";
		name = path("tape");
		screen = "\nReading block from '" + path("blk") + "' and appending it 2000 times to '" +
		         path("tape") + "'...\n\n";
		done = "Done.\n\n";
		stopped = "blockpad: " + path("tape") + ": not appended to whole, and not a file that can "
		          "be cut back\n";
	} else if (prog == "byteflip") {
		writefile(path("in.dat"), pattern(8 << 20, 4));
		argv = {tool("byteflip"), path("in.dat")};
		fifo = path("in.dat_swapped");
		expectdrained = 8 << 20;
		doing = "writing";
		name = path("in.dat_swapped");
		screen = "\n\nSwap a Big-Endian Data file to Little Endian\n"
		         "          or vise-versa.  (32 bit data only)\n\n"
		         "Reading data from \"" + path("in.dat") + "\".\n"
		         "Writing data to \"" + path("in.dat_swapped") + "\".\n\n";
		done = "Converted " + std::to_string((8 << 20) / 4) + " points.\n\n";
	} else {
		ASSERT_EQ(fitsstatus(writebig(path("big.fits")), "writing the table"), 0);
		name = path("big.fits") + "[1]";
		if (prog == "spanstrip") {
			argv = {tool("spanstrip"), name, "1", "10"};
			doing = "deleting rows of";
		} else {
			argv = {tool("fieldstrip"), name, "ID"};
			doing = "deleting columns of";
		}
		// Both print nothing when all went well; stopped, they finish
		// the edit first.
		stopped = prog + ": " + name + ": the edit was completed before stopping for the signal "
		          "(Interrupt)\n";
	}
	if (!fifo.empty()) {
		ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);
	}

	// The line: what the run does where the pane is wide enough, the
	// bytes done, of the whole and the time left where it is known, the
	// rate.
	const std::string num = R"([0-9]+(\.[0-9])? (B|KiB|MiB|GiB|TiB))";
	const std::string head = escaped(prog) + ": " +
	                         (c.width > 100 ? escaped(doing + " " + name) + ": " : "");
	const std::regex line(c.known ? head + num + " of " + num + R"( \([0-9]+%\), )" + num +
	                                    R"(/s, [0-9]+:[0-9]{2} left)"
	                              : head + num + ", " + num + "/s");
	const std::regex anyline(escaped(prog) + ": .*[0-9] (B|KiB|MiB|GiB|TiB)/s.*");

	const std::string errnm = c.errfile ? path("stderr") : "";
	Pane pane;
	ASSERT_TRUE(pane.start(dir, argv, c.width, errnm, c.drive == THROTTLE))
	    << "tmux could not start the tool";

	// Drives the run until the line shows (or, with standard error in a
	// file, past the two seconds after which it would show); then lets it
	// end.
	const auto deadline = Clock::now() + std::chrono::seconds(120);
	auto t0 = Clock::now();  // of the run's first step, for a run held stopped
	std::string during;  // the screen with the line on it
	bool seen = false, sawany = false, stepped = c.drive != THROTTLE;
	int moments = 0;  // that a run held stopped has gone on since two seconds passed
	int fd = -1;
	std::vector<char> buf(1 << 20);
	const std::string record = pattern(DATREC, 5);
	if (c.drive == FEED) {
		// Without blocking, until the tool has opened its end.
		while ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO &&
		       Clock::now() < deadline)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		ASSERT_GE(fd, 0) << strerror(errno);
		fcntl(fd, F_SETFL, 0);
	} else if (c.drive == DRAIN) {
		fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
		ASSERT_GE(fd, 0) << strerror(errno);
	}
	struct sigaction ign, oldpipe;
	memset(&ign, 0, sizeof ign);
	ign.sa_handler = SIG_IGN;
	sigaction(SIGPIPE, &ign, &oldpipe);  // a write to a tool that has ended fails, and says so
	// Bytes taken from the FIFO at a time: enough that the tool, which
	// says how far it has come once a buffer, does so several times a
	// second, and few enough that the run outlasts two seconds.
	const size_t chunk = prog == "blockpad" ? 128 << 10 : prog == "blockjoin" ? 64 << 10 : 16 << 10;
	while (Clock::now() < deadline && pane.status() < 0) {
		if (c.drive == FEED) {
			if (write(fd, record.data(), record.size()) != (ssize_t)record.size())
				break;  // the run has ended, or failed
			fed++;
		} else if (c.drive == DRAIN) {
			ssize_t n = read(fd, buf.data(), chunk);
			if (n > 0)
				drained += static_cast<size_t>(n);
		} else if (!stepped || Clock::now() - t0 > std::chrono::milliseconds(2200)) {
			// Run for a moment, up to the edit's first step; then held
			// stopped until two seconds have passed since, and run again
			// for moments until the line shows.
			kill(pane.pid, SIGCONT);
			std::this_thread::sleep_for(std::chrono::milliseconds(2));
			kill(pane.pid, SIGSTOP);
			if (stepped)
				moments++;
			else if ((stepped = editing(pane.pid, path("big.fits"))))
				t0 = Clock::now();
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
		std::string s = pane.screen();
		for (const auto &l : lines(s))
			sawany = sawany || std::regex_match(l, anyline);
		// With standard error in a file, the run has gone on past the
		// two seconds after which the line would show: for a few moments,
		// or a second.
		const bool past = c.drive == THROTTLE ? moments >= 3 : Clock::now() - t0 > std::chrono::seconds(3);
		if (c.errfile ? past : sawany) {
			during = s;
			seen = true;
			break;
		}
	}
	if (c.stop && seen)
		kill(pane.pid, SIGINT);
	if (c.drive == THROTTLE)
		kill(pane.pid, SIGCONT);
	if (c.drive == FEED) {
		for (int i = 0; i < 3; i++)
			if (write(fd, record.data(), record.size()) == (ssize_t)record.size())
				fed++;
		close(fd);
	} else if (c.drive == DRAIN) {
		fcntl(fd, F_SETFL, 0);
		ssize_t n;
		while ((n = read(fd, buf.data(), buf.size())) > 0)
			drained += static_cast<size_t>(n);
		close(fd);
	}
	sigaction(SIGPIPE, &oldpipe, nullptr);
	const int status = pane.wait();
	const std::string after = pane.screen();
	EXPECT_TRUE(seen) << "the run ended, or two minutes passed, before it had gone on long enough "
	                     "for the line; the screen:\n"
	                  << after;
	EXPECT_EQ(status, c.stop ? 128 + SIGINT : 0) << after;

	if (prog == "blockjoin")
		done = "Done.  Wrote " + std::to_string(c.drive == FEED ? fed : 400) + " blocks.\n";
	if (!seen)
		return;  // failed: the screen cannot be told
	screen += c.stop ? stopped : done;
	if (c.errfile) {
		// Not a byte of the line, neither in the file nor on the screen.
		EXPECT_FALSE(sawany) << during;
		EXPECT_EQ(readfile(errnm), "");
	} else {
		// The line is the last on the screen, where the cursor is; above
		// it, what the tool had printed so far.
		std::vector<std::string> d = lines(during), a = lines(screen);
		ASSERT_FALSE(d.empty());
		EXPECT_TRUE(std::regex_match(d.back(), line)) << "the line: " << d.back();
		d.pop_back();
		ASSERT_LE(d.size(), a.size()) << during;
		for (size_t i = 0; i < d.size(); i++)
			EXPECT_EQ(d[i], a[i]) << "line " << i + 1 << " of the screen during the run";
	}
	// After it, the screen holds what the tool prints, and nothing more.
	EXPECT_EQ(lines(after), lines(screen)) << "the screen after the run:\n" << after;

	if (c.stop && prog == "blockjoin") {
		EXPECT_FALSE(exists(path("o.pkmb")));
	} else if (expectdrained != 0 && !c.stop) {
		EXPECT_EQ(drained, expectdrained);
	}
	if (prog == "spanstrip") {
		EXPECT_EQ(keyof(path("big.fits"), "NAXIS2"), FITSROWS - 10);
	}
	if (prog == "fieldstrip") {
		EXPECT_EQ(keyof(path("big.fits"), "TFIELDS"), 1);
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, Progress, ::testing::Values(
	ProgCase{"blockjoin_data_fifo", "blockjoin", FEED, false, 200, false, false},
	ProgCase{"blockjoin_output_fifo", "blockjoin", DRAIN, true, 200, false, false},
	ProgCase{"blockpad", "blockpad", DRAIN, true, 200, false, false},
	ProgCase{"blockpad_narrow_pane", "blockpad", DRAIN, true, 64, false, false},
	ProgCase{"byteflip", "byteflip", DRAIN, true, 200, false, false},
	ProgCase{"spanstrip", "spanstrip", THROTTLE, true, 200, false, false},
	ProgCase{"fieldstrip", "fieldstrip", THROTTLE, true, 200, false, false},
	ProgCase{"blockjoin_stopped", "blockjoin", FEED, false, 200, false, true},
	ProgCase{"blockpad_stopped", "blockpad", DRAIN, true, 200, false, true},
	ProgCase{"spanstrip_stopped", "spanstrip", THROTTLE, true, 200, false, true},
	ProgCase{"blockjoin_stderr_in_a_file", "blockjoin", FEED, false, 200, true, false},
	ProgCase{"blockpad_stderr_in_a_file", "blockpad", DRAIN, true, 200, true, false},
	ProgCase{"byteflip_stderr_in_a_file", "byteflip", DRAIN, true, 200, true, false},
	ProgCase{"spanstrip_stderr_in_a_file", "spanstrip", THROTTLE, true, 200, true, false},
	ProgCase{"fieldstrip_stderr_in_a_file", "fieldstrip", THROTTLE, true, 200, true, false}),
	[](const auto &info) { return std::string(info.param.what); });

}  // namespace
