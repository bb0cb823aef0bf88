// byteflip: a copy with the bytes of every 32-bit word reversed.
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support.h"

namespace {

const char BANNER[] =
	"\n\nSwap a Big-Endian Data file to Little Endian\n"
	"          or vise-versa.  (32 bit data only)\n";

std::string okmsg(const std::string &in, long long points)
{
	return std::string(BANNER) + "\nReading data from \"" + in + "\".\n" +
	       "Writing data to \"" + in + "_swapped\".\n\n" +
	       "Converted " + std::to_string(points) + " points.\n\n";
}

// Each word reversed; a short last word completed with zeros first.
std::string swapped(std::string s)
{
	s.resize((s.size() + 3) / 4 * 4, '\0');
	for (size_t i = 0; i < s.size(); i += 4) {
		std::swap(s[i], s[i + 3]);
		std::swap(s[i + 1], s[i + 2]);
	}
	return s;
}

class Byteflip : public TmpDir {};

TEST_F(Byteflip, PromptWithoutArgument)
{
	Result r = run({tool("byteflip")});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, std::string(BANNER) +
	                 "\n\nPlease enter a filename for the input data file after \"ingest\".\n");
	EXPECT_EQ(r.err, "");
}

TEST_F(Byteflip, ReversesEveryWord)
{
	writefile(path("in"), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
	Result r = run({tool("byteflip"), path("in"), "ignored", "too"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, okmsg(path("in"), 2));
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(readfile(path("in_swapped")), std::string("\x04\x03\x02\x01\x08\x07\x06\x05", 8));
	EXPECT_EQ(readfile(path("in")), std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
}

struct FlipCase {
	const char *what;
	size_t len;
	long long points;
};
std::ostream &operator<<(std::ostream &o, const FlipCase &c) { return o << c.what; }

class FlipSizes : public TmpDir, public ::testing::WithParamInterface<FlipCase> {};

TEST_P(FlipSizes, WritesTheSwappedCopy)
{
	const FlipCase &c = GetParam();
	std::string in = pattern(c.len, 7);
	writefile(path("data.bin"), in);
	writefile(path("data.bin_swapped"), pattern(c.len + 999, 8));  // replaced
	Result r = run({tool("byteflip"), path("data.bin")});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, okmsg(path("data.bin"), c.points));
	std::string out = readfile(path("data.bin_swapped"));
	EXPECT_EQ(out.size(), (size_t)c.points * 4);
	EXPECT_TRUE(out == swapped(in)) << "swapped bytes differ";
}

INSTANTIATE_TEST_SUITE_P(Cases, FlipSizes, ::testing::Values(
	FlipCase{"empty", 0, 0},
	FlipCase{"one_word", 4, 1},
	FlipCase{"one_byte", 1, 1},
	FlipCase{"three_bytes", 3, 1},
	FlipCase{"many_buffers_ending_in_partial_word", (3u << 20) + 4098, ((3u << 20) + 4100) / 4},
	FlipCase{"exactly_two_buffers", 2u << 20, (2u << 20) / 4},
	FlipCase{"several_windows", (40u << 20) + 2, ((40u << 20) + 4) / 4}),
	[](const auto &info) { return std::string(info.param.what); });

TEST_F(Byteflip, PartialLastWordIsZeroFilled)
{
	writefile(path("in"), std::string("\x01\x02\x03\x04\x05\x06", 6));
	Result r = run({tool("byteflip"), path("in")});
	EXPECT_EQ(r.out, okmsg(path("in"), 2));
	EXPECT_EQ(readfile(path("in_swapped")), std::string("\x04\x03\x02\x01\x00\x00\x06\x05", 8));
}

TEST_F(Byteflip, InputThatIsNotARegularFile)
{
	// A device is read, not mapped.
	ASSERT_EQ(symlink("/dev/null", path("null").c_str()), 0);
	Result r = run({tool("byteflip"), path("null")});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, okmsg(path("null"), 0));
	EXPECT_EQ(filesize(path("null_swapped")), 0);
}

TEST_F(Byteflip, RoundTripGivesTheInputBack)
{
	std::string in = pattern(1 << 20 | 12, 9);
	writefile(path("a"), in);
	ASSERT_EQ(run({tool("byteflip"), path("a")}).status, 0);
	ASSERT_EQ(run({tool("byteflip"), path("a_swapped")}).status, 0);
	EXPECT_TRUE(readfile(path("a_swapped_swapped")) == in);
}

TEST_F(Byteflip, NamesWithDirectoryAndBeyondFortyCharacters)
{
	ASSERT_EQ(mkdir(path("data").c_str(), 0755), 0);
	for (std::string name : {std::string("data/run1.dat"), "data/" + std::string(120, 'x')}) {
		writefile(path(name), "abcd");
		Result r = run({tool("byteflip"), path(name)});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, okmsg(path(name), 1));
		EXPECT_EQ(readfile(path(name + "_swapped")), "dcba");
	}
	Opts o;
	o.cwd = path("data");
	Result r = run({tool("byteflip"), "run1.dat"}, o);
	EXPECT_EQ(r.out, okmsg("run1.dat", 1));
}

TEST_F(Byteflip, InputThatCannotBeOpened)
{
	ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
	struct { std::string in, reason; } cases[] = {
		{path("missing"), "No such file or directory"},
		{path("dir"), "Is a directory"},
	};
	for (const auto &c : cases) {
		Result r = run({tool("byteflip"), c.in});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, std::string(BANNER) + "\nReading data from \"" + c.in + "\".\n" +
		                 "\nCan't open \"" + c.in + "\", exiting.\n");
		EXPECT_EQ(r.err, "byteflip: " + c.in + ": " + c.reason + "\n");
		EXPECT_FALSE(exists(c.in + "_swapped"));
	}
}

TEST_F(Byteflip, InputWithoutWritePermissionIsRefused)
{
	if (!canrefuse())
		GTEST_SKIP() << "running as root and cannot run a tool as nobody";
	// nobody must reach the tool and the directory; the input stays
	// readable by all, writable by none.
	ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
	std::string exe = reachable("byteflip", dir);
	writefile(path("ro"), "abcd");
	ASSERT_EQ(chmod(path("ro").c_str(), 0444), 0);
	Opts o;
	o.unprivileged = true;
	Result r = run({exe, path("ro")}, o);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, std::string(BANNER) + "\nReading data from \"" + path("ro") + "\".\n" +
	                 "\nCan't open \"" + path("ro") + "\", exiting.\n");
	EXPECT_EQ(r.err, "byteflip: " + path("ro") +
	                 ": Permission denied: the input must be writable, though it is only read\n");
	EXPECT_FALSE(exists(path("ro_swapped")));

	// One that may not be read either is refused for that alone.
	ASSERT_EQ(chmod(path("ro").c_str(), 0), 0);
	r = run({exe, path("ro")}, o);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "byteflip: " + path("ro") + ": Permission denied\n");
	EXPECT_FALSE(exists(path("ro_swapped")));
}

// An input on a file system mounted read-only: made only as root (mount),
// else skipped.
TEST_F(Byteflip, InputOnReadOnlyFileSystemIsRefused)
{
	const std::string mnt = path("fs"), why = smallfs(mnt, "64k");
	if (!why.empty())
		GTEST_SKIP() << why;
	writefile(mnt + "/in", "abcd");
	if (mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
		int err = errno;
		umount2(mnt.c_str(), MNT_DETACH);
		GTEST_SKIP() << "cannot mount a tmpfs read-only: " << strerror(err);
	}
	Result r = run({tool("byteflip"), mnt + "/in"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, std::string(BANNER) + "\nReading data from \"" + mnt + "/in\".\n" +
	                 "\nCan't open \"" + mnt + "/in\", exiting.\n");
	EXPECT_EQ(r.err, "byteflip: " + mnt + "/in: Read-only file system: the input must be "
	                 "writable, though it is only read\n");
	EXPECT_EQ(umount2(mnt.c_str(), MNT_DETACH), 0) << strerror(errno);
}

TEST_F(Byteflip, OutputThatCannotBeOpened)
{
	writefile(path("in"), "abcd");
	ASSERT_EQ(mkdir(path("in_swapped").c_str(), 0755), 0);
	Result r = run({tool("byteflip"), path("in")});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, std::string(BANNER) + "\nReading data from \"" + path("in") + "\".\n" +
	                 "Writing data to \"" + path("in") + "_swapped\".\n\n" +
	                 "\nCan't open " + path("in") + "_swapped, exiting.\n");
	EXPECT_EQ(r.err, "byteflip: " + path("in") + "_swapped: Is a directory\n");
}

struct LinkCase {
	const char *what;
	bool hard;  // a hard link, or else a symbolic one
};
std::ostream &operator<<(std::ostream &o, const LinkCase &c) { return o << c.what; }

class FlipLinks : public TmpDir, public ::testing::WithParamInterface<LinkCase> {};

// An output name that is the input under another name is refused before
// anything is emptied: the input keeps its bytes.
TEST_P(FlipLinks, OutputThatIsTheInputIsRefused)
{
	const LinkCase &c = GetParam();
	std::string in = path("a"), data = pattern(4096, 3);
	writefile(in, data);
	if (c.hard)
		ASSERT_EQ(link(in.c_str(), path("a_swapped").c_str()), 0);
	else
		ASSERT_EQ(symlink("a", path("a_swapped").c_str()), 0);
	Result r = run({tool("byteflip"), in});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, std::string(BANNER) + "\nReading data from \"" + in + "\".\n" +
	                 "Writing data to \"" + in + "_swapped\".\n\n" +
	                 "\nCan't open " + in + "_swapped, exiting.\n");
	EXPECT_EQ(r.err, "byteflip: " + in + "_swapped: the same file as " + in +
	                 ", which writing it would destroy\n");
	EXPECT_TRUE(readfile(in) == data);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlipLinks, ::testing::Values(
	LinkCase{"hard_link", true}, LinkCase{"symbolic_link", false}),
	[](const auto &info) { return std::string(info.param.what); });

TEST_F(Byteflip, OutputLinkedToAnotherFileIsWrittenThrough)
{
	writefile(path("in"), "abcd");
	writefile(path("elsewhere"), pattern(9999, 4));
	ASSERT_EQ(symlink("elsewhere", path("in_swapped").c_str()), 0);
	Result r = run({tool("byteflip"), path("in")});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(readfile(path("elsewhere")), "dcba");
	EXPECT_EQ(readfile(path("in")), "abcd");
}

TEST_F(Byteflip, FailedWritesAreErrors)
{
	// A device has nothing to cut back; a file the run created goes.
	writefile(path("in"), pattern(3 << 20, 1));
	writefile(path("lim"), pattern(3 << 20, 1));
	ASSERT_EQ(symlink("/dev/full", path("in_swapped").c_str()), 0);
	Opts lim;
	lim.fsizelimit = 1 << 20 | 100;
	lim.ignorexfsz = true;
	struct { std::string in, reason, after; Opts o; } cases[] = {
		{path("in"), "No space left on device", "", {}},
		{path("lim"), "File too large", dropline("byteflip", path("lim_swapped"), true), lim},
	};
	for (const auto &c : cases) {
		Result r = run({tool("byteflip"), c.in}, c.o);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "byteflip: " + c.in + "_swapped: " + c.reason + "\n" + c.after);
		EXPECT_EQ(r.out.find("Converted"), std::string::npos) << r.out;
	}
	EXPECT_FALSE(exists(path("lim_swapped")));
}

TEST_F(Byteflip, StandardOutputThatFailsIsAnError)
{
	writefile(path("in"), "abcd");
	Opts o;
	o.stdoutfull = true;
	Result r = run({tool("byteflip"), path("in")}, o);
	EXPECT_EQ(r.status, 1);
	// Status 1 and no output: a script that sees a failure finds no file
	// that it might take for a result.
	EXPECT_EQ(r.err, "byteflip: standard output: No space left on device\n" +
	                 dropline("byteflip", path("in_swapped"), true));
	EXPECT_FALSE(exists(path("in_swapped")));
}

std::string cantopen(const std::string &in)
{
	return std::string(BANNER) + "\nReading data from \"" + in + "\".\n" +
	       "\nCan't open \"" + in + "\", exiting.\n";
}

struct EndlessCase {
	const char *what;
	const char *reason;  // after "byteflip: NAME: "
	bool oldout;         // whether NAME_swapped exists before the run
};
std::ostream &operator<<(std::ostream &o, const EndlessCase &c) { return o << c.what; }

class FlipEndless : public TmpDir, public ::testing::WithParamInterface<EndlessCase> {};

// An input with no end of its own is refused at once, and no output is
// made or touched.  (Opened for update, a FIFO would have the tool as a
// writer of its own, and never end.)
TEST_P(FlipEndless, InputWithoutAnEndIsRefused)
{
	const EndlessCase &c = GetParam();
	std::string w = c.what, in = path("in"), old = pattern(300, 5);
	if (c.oldout)
		writefile(in + "_swapped", old);
	std::vector<std::string> argv = {tool("byteflip"), in};
	int sock = -1;
	if (w.rfind("fifo", 0) == 0) {
		ASSERT_EQ(mkfifo(in.c_str(), 0600), 0);
	} else if (w == "pipe") {
		// The tool's own standard input, a pipe, under a name.
		ASSERT_EQ(symlink("/proc/self/fd/0", in.c_str()), 0);
		argv = {"/bin/sh", "-c", "printf abcd | exec \"$0\" \"$1\"", tool("byteflip"), in};
	} else {
		struct sockaddr_un sa = {};
		sa.sun_family = AF_UNIX;
		ASSERT_LT(in.size(), sizeof sa.sun_path);
		memcpy(sa.sun_path, in.c_str(), in.size() + 1);
		sock = socket(AF_UNIX, SOCK_STREAM, 0);
		ASSERT_GE(sock, 0);
		ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
		ASSERT_EQ(listen(sock, 1), 0);
	}
	Result r = run(argv);
	if (sock >= 0)
		close(sock);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, cantopen(in));
	EXPECT_EQ(r.err, "byteflip: " + in + ": " + c.reason + "\n");
	if (c.oldout)
		EXPECT_TRUE(readfile(in + "_swapped") == old) << "the old output changed";
	else
		EXPECT_FALSE(exists(in + "_swapped"));
}

const char ENDLESS[] = "a FIFO, pipe or socket, which has no end to read to";

INSTANTIATE_TEST_SUITE_P(Cases, FlipEndless, ::testing::Values(
	EndlessCase{"fifo", ENDLESS, false},
	EndlessCase{"fifo_with_old_output", ENDLESS, true},
	EndlessCase{"pipe", ENDLESS, false},
	EndlessCase{"socket", "No such device or address", false}),
	[](const auto &info) { return std::string(info.param.what); });

struct LimitCase {
	const char *what;
	bool ignorexfsz;  // SIGXFSZ ignored by the caller, or left to act
	bool oldout;      // whether the output exists before the run
};
std::ostream &operator<<(std::ostream &o, const LimitCase &c) { return o << c.what; }

class FlipLimits : public TmpDir, public ::testing::WithParamInterface<LimitCase> {};

// A write past the file size limit: the output is not left half written,
// and the tool ends with status 1, or by SIGXFSZ where the caller left it
// to act.
TEST_P(FlipLimits, FullOutputIsNotLeftBehind)
{
	const LimitCase &c = GetParam();
	std::string in = path("in"), out = in + "_swapped", data = pattern(3 << 20, 1);
	writefile(in, data);
	if (c.oldout)
		writefile(out, pattern(5000, 2));
	Opts o;
	o.fsizelimit = 1 << 20 | 100;
	o.ignorexfsz = c.ignorexfsz;
	Result r = run({tool("byteflip"), in}, o);
	if (c.ignorexfsz) {
		EXPECT_EQ(r.status, 1);
	} else {
		EXPECT_EQ(r.sig, SIGXFSZ) << "status " << r.status;
	}
	EXPECT_EQ(r.err, "byteflip: " + out + ": File too large\n" + dropline("byteflip", out, !c.oldout));
	EXPECT_EQ(r.out.find("Converted"), std::string::npos) << r.out;
	if (c.oldout)
		EXPECT_EQ(filesize(out), 0);
	else
		EXPECT_FALSE(exists(out));
	EXPECT_TRUE(readfile(in) == data);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlipLimits, ::testing::Values(
	LimitCase{"sigxfsz_ignored_new_output", true, false},
	LimitCase{"sigxfsz_ignored_old_output", true, true},
	LimitCase{"sigxfsz_default_new_output", false, false},
	LimitCase{"sigxfsz_default_old_output", false, true}),
	[](const auto &info) { return std::string(info.param.what); });

struct StopCase {
	const char *what;
	int sig;       // the signal sent once the output grows; 0: the input shrinks
	bool ignored;  // the caller ignores sig, so SIGTERM has to stop the run
	bool oldout;   // whether the output exists before the run
};
std::ostream &operator<<(std::ostream &o, const StopCase &c) { return o << c.what; }

class FlipStops : public TmpDir, public ::testing::WithParamInterface<StopCase> {};

// A run stopped midway, by a signal or by an input that shrinks under
// it, leaves no output that looks like a result.
TEST_P(FlipStops, StoppedRunLeavesNoOutput)
{
	const StopCase &c = GetParam();
	std::string in = path("big"), out = in + "_swapped", part = path(".big_swapped.byteflip-part");
	// A sparse input of 64 GiB: still being copied when the test acts.
	// The copy grows under a temporary name, renamed over the output once
	// whole.
	writefile(in, "");
	ASSERT_EQ(truncate(in.c_str(), 64LL << 30), 0);
	const long long oldlen = 100;
	if (c.oldout)
		writefile(out, pattern(oldlen, 3));
	Opts o;
	if (c.ignored)
		o.ignoresig = c.sig;

	Child ch = start({tool("byteflip"), in}, o);
	bool grew = waitgrowth(part, 0, ch);
	if (!grew) {
		kill(ch.pid, SIGKILL);
		finish(ch);
		FAIL() << "the output never grew";
	}
	int endsig = c.sig;
	if (c.sig == 0) {
		ASSERT_EQ(truncate(in.c_str(), 4096), 0);
	} else {
		kill(ch.pid, c.sig);
	}
	if (c.ignored) {
		// Still copying well after the signal came.
		bool ran = waitgrowth(part, filesize(part) + (16 << 20), ch);
		kill(ch.pid, SIGTERM);
		endsig = SIGTERM;
		EXPECT_TRUE(ran) << "the ignored signal stopped the run";
	}
	Result r = finish(ch);

	expectstopped(r, "byteflip", in, out, c.oldout, endsig, "Converted");
	EXPECT_FALSE(exists(part));
}

INSTANTIATE_TEST_SUITE_P(Cases, FlipStops, ::testing::Values(
	StopCase{"sigterm_new_output", SIGTERM, false, false},
	StopCase{"sigterm_old_output", SIGTERM, false, true},
	StopCase{"sigint_new_output", SIGINT, false, false},
	StopCase{"sighup_old_output", SIGHUP, false, true},
	StopCase{"sighup_ignored", SIGHUP, true, false},
	StopCase{"input_shrinks_new_output", 0, false, false},
	StopCase{"input_shrinks_old_output", 0, false, true}),
	[](const auto &info) { return std::string(info.param.what); });

}  // namespace

namespace {

struct KillCase {
	const char *what;
	const char *after;  // KILLWRITE_AFTER: writes made before the kill, or null
	const char *at;     // KILLWRITE_AT: the call after which it is killed, or null
	bool oldout;        // whether the output exists before the run
};
std::ostream &operator<<(std::ostream &o, const KillCase &c) { return o << c.what; }

class FlipKills : public TmpDir, public ::testing::WithParamInterface<KillCase> {};

// A run killed part way leaves under the output's name what was there
// before it, or nothing; once renamed, the whole copy.  The next run
// removes the temporary that it left, and writes the copy whole.
TEST_P(FlipKills, KilledRunLeavesNoPartialOutput)
{
	const KillCase &c = GetParam();
	const std::string in = path("in"), out = in + "_swapped", part = path(".in_swapped.byteflip-part");
	const std::string data = pattern((1 << 20) + 6, 4), old = pattern(300, 5);
	writefile(in, data);
	if (c.oldout)
		writefile(out, old);
	std::vector<std::string> env;
	if (c.after)
		env.push_back(std::string("KILLWRITE_AFTER=") + c.after);
	if (c.at)
		env.push_back(std::string("KILLWRITE_AT=") + c.at);
	Result r = run(preloaded(KILLWRITE, env, {tool("byteflip"), in}));
	ASSERT_EQ(r.sig, SIGKILL) << "status " << r.status << ": " << r.err;
	const bool renamed = c.at && std::string(c.at) == "rename";
	if (renamed) {
		EXPECT_TRUE(readfile(out) == swapped(data));
		EXPECT_FALSE(exists(part));
	} else {
		if (c.oldout)
			EXPECT_TRUE(readfile(out) == old) << "the old output changed";
		else
			EXPECT_FALSE(exists(out));
		EXPECT_TRUE(exists(part));
	}

	r = run({tool("byteflip"), in});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(readfile(out) == swapped(data));
	EXPECT_FALSE(exists(part));
}

INSTANTIATE_TEST_SUITE_P(Cases, FlipKills, ::testing::Values(
	KillCase{"first_write_new_output", "0", nullptr, false},
	KillCase{"later_write_old_output", "3", nullptr, true},
	KillCase{"on_the_disk_not_renamed", nullptr, "fsync", true},
	KillCase{"renamed_not_flushed", nullptr, "rename", false}),
	[](const auto &info) { return std::string(info.param.what); });

// The copy that replaces an output keeps its mode, and its owner where
// the run may give it.
TEST_F(Byteflip, ReplacedOutputKeepsModeAndOwner)
{
	writefile(path("in"), "abcd");
	writefile(path("in_swapped"), "old");
	ASSERT_EQ(chmod(path("in_swapped").c_str(), 0640), 0);
	const bool root = geteuid() == 0;
	if (root) {
		ASSERT_EQ(chown(path("in_swapped").c_str(), 65534, 65534), 0);
	}
	struct stat before, after;
	ASSERT_EQ(stat(path("in_swapped").c_str(), &before), 0);
	Result r = run({tool("byteflip"), path("in")});
	EXPECT_EQ(r.status, 0) << r.err;
	ASSERT_EQ(stat(path("in_swapped").c_str(), &after), 0);
	EXPECT_NE(after.st_ino, before.st_ino) << "written in place";
	EXPECT_EQ(after.st_mode & 07777, 0640u);
	EXPECT_EQ(after.st_uid, before.st_uid);
	EXPECT_EQ(after.st_gid, before.st_gid);
	EXPECT_EQ(readfile(path("in_swapped")), "dcba");
}

// A symbolic link stays, and the file it leads to is replaced, through a
// temporary beside that file; a hard link is written in place, so that
// every name of it still shows the one file.
TEST_F(Byteflip, LinkedOutputsKeepTheirLinks)
{
	writefile(path("in"), "abcd");
	ASSERT_EQ(mkdir(path("far").c_str(), 0755), 0);
	writefile(path("far/target"), pattern(9999, 4));
	ASSERT_EQ(symlink("far/target", path("in_swapped").c_str()), 0);
	Result r = run(preloaded(KILLWRITE, {"KILLWRITE_AT=fsync"}, {tool("byteflip"), path("in")}));
	ASSERT_EQ(r.sig, SIGKILL) << r.err;
	EXPECT_TRUE(exists(path("far/.target.byteflip-part")));
	EXPECT_EQ(filesize(path("far/target")), 9999);
	r = run({tool("byteflip"), path("in")});
	EXPECT_EQ(r.status, 0) << r.err;
	struct stat st;
	ASSERT_EQ(lstat(path("in_swapped").c_str(), &st), 0);
	EXPECT_TRUE(S_ISLNK(st.st_mode));
	EXPECT_EQ(readfile(path("far/target")), "dcba");
	EXPECT_FALSE(exists(path("far/.target.byteflip-part")));

	writefile(path("h"), "wxyz");
	writefile(path("h_swapped"), "old");
	ASSERT_EQ(link(path("h_swapped").c_str(), path("other").c_str()), 0);
	r = run({tool("byteflip"), path("h")});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(readfile(path("other")), "zyxw");
	ASSERT_EQ(stat(path("other").c_str(), &st), 0);
	EXPECT_EQ(st.st_nlink, 2u);
}

// Outputs that cannot be renamed over are written in place, as before:
// a FIFO, and a name beside which something else than this tool's
// temporary is in the way.
TEST_F(Byteflip, OutputsThatCannotBeRenamedOverAreWrittenInPlace)
{
	const std::string data = pattern(200000, 6);
	writefile(path("in"), data);
	ASSERT_EQ(mkfifo(path("in_swapped").c_str(), 0600), 0);
	Child reader = start({"/bin/sh", "-c", "exec cat \"$0\" >\"$1\"", path("in_swapped"), path("got")});
	Result r = run({tool("byteflip"), path("in")});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(finish(reader).status, 0);
	EXPECT_TRUE(readfile(path("got")) == swapped(data));
	EXPECT_FALSE(exists(path(".in_swapped.byteflip-part")));

	writefile(path("b"), "abcd");
	writefile(path("b_swapped"), "old");
	ASSERT_EQ(symlink("elsewhere", path(".b_swapped.byteflip-part").c_str()), 0);
	struct stat before, after;
	ASSERT_EQ(stat(path("b_swapped").c_str(), &before), 0);
	r = run({tool("byteflip"), path("b")});
	EXPECT_EQ(r.status, 0) << r.err;
	ASSERT_EQ(stat(path("b_swapped").c_str(), &after), 0);
	EXPECT_EQ(after.st_ino, before.st_ino);
	EXPECT_EQ(readfile(path("b_swapped")), "dcba");
	EXPECT_FALSE(exists(path("elsewhere")));
}

// In a folder that the user may not write in, an output that the user
// may write is written in place.
TEST_F(Byteflip, OutputInAFolderThatCannotBeWrittenIsWrittenInPlace)
{
	if (!canrefuse())
		GTEST_SKIP() << "running as root and cannot run a tool as nobody";
	ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
	std::string exe = reachable("byteflip", dir);
	ASSERT_EQ(mkdir(path("ro").c_str(), 0755), 0);
	writefile(path("ro/in"), "abcd");
	writefile(path("ro/in_swapped"), "old");
	ASSERT_EQ(chmod(path("ro/in").c_str(), 0666), 0);
	ASSERT_EQ(chmod(path("ro/in_swapped").c_str(), 0666), 0);
	Opts o;
	o.unprivileged = true;
	Result r = run({exe, path("ro/in")}, o);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(readfile(path("ro/in_swapped")), "dcba");
}

}  // namespace
