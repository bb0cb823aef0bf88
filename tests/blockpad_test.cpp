// blockpad: copies of a file's first block appended to a tape file.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "support.h"

namespace {

// Runs the blockpad tool as a child process on files made in a temporary directory, then compares
// its exit status or signal, its standard output and error, and the bytes left on disk. Expected
// tapes are built here as the old contents followed by copies of the source's first 49792 bytes.
// The checks run from argument handling and count parsing, through unreadable or unwritable files,
// to appends stopped midway by a size limit, a failing standard output or a signal. In the failing
// cases with a regular tape file, the tape must end up with the length it had before the run.
const size_t BLOCK = 49792;

const char USAGE[] =
	"\nusage:  blockpad blockfile tapefile number\n\n"
	"    'blockfile' is the file where we will steal the 1st block to tape\n"
	"    'tapefile' is the file where we will append the block\n"
	"    'number' is the number of times we will tape the block\n\n"
	"  This routine appends substitute blocks onto the end of a\n"
	"  raw Parkes Multibeam data file.  This is useful for\n"
	"  replacing a small number of blocks that are unusable\n"
	"  for one reason or another.\n\n";

// Compared byte for byte with standard output, so the paths must be the very strings given on the
// command line. A negative count is printed with its sign.
std::string progress(const std::string &blk, int n, const std::string &tape)
{
	return "\nReading block from '" + blk + "' and appending it " + std::to_string(n) +
	       " times to '" + tape + "'...\n\n";
}

// Zero or a negative n gives an empty string, so a tape expected to gain nothing compares equal to
// its old contents.
std::string repeat(const std::string &s, int n)
{
	std::string out;
	for (int i = 0; i < n; i++)
		out += s;
	return out;
}

class Blockpad : public TmpDir {};

TEST_F(Blockpad, UsageWhenNotThreeArguments)
{
	writefile(path("a"), pattern(BLOCK, 1));
	// Tries none, one, two and four arguments. The two-argument case names a tape that does not
	// exist, so the check on "b" shows that the argument count is tested before the tape is
	// opened.
	expectusage("blockpad", {{}, {path("a")}, {path("a"), path("b")}, {path("a"), path("b"), "1", "x"}},
	            USAGE);
	EXPECT_FALSE(exists(path("b")));
}

struct CountCase {
	const char *what;
	const char *arg;
	int shown;   // the count in the progress message
	// Must not be negative: it is multiplied by the unsigned BLOCK, where -4 would wrap to a huge
	// size. So "-4" is listed as shown -4, copies 0.
	int copies;  // the copies appended
};
// GoogleTest prints a parameter through this operator in failure messages; without it the struct
// would appear as raw bytes.
std::ostream &operator<<(std::ostream &o, const CountCase &c) { return o << c.what; }

class PadCounts : public TmpDir, public ::testing::WithParamInterface<CountCase> {};

TEST_P(PadCounts, AppendsTheCountAsRead)
{
	const CountCase &c = GetParam();
	// The source holds more than one block, so copying the whole file or a later block is noticed.
	// The tape length is no multiple of BLOCK, so copies must start right at its end: with "3" it
	// grows from 12345 to 12345 + 149376 = 161721 bytes.
	std::string src = pattern(3 * BLOCK + 500, 1), orig = pattern(12345, 2);
	writefile(path("src.pkmb"), src);
	writefile(path("tape.pkmb"), orig);

	Result r = run({tool("blockpad"), path("src.pkmb"), path("tape.pkmb"), c.arg});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, progress(path("src.pkmb"), c.shown, path("tape.pkmb")) + "Done.\n\n");
	EXPECT_EQ(r.err, "");
	std::string tape = readfile(path("tape.pkmb"));
	EXPECT_EQ(tape.size(), orig.size() + c.copies * BLOCK);
	EXPECT_TRUE(tape == orig + repeat(src.substr(0, BLOCK), c.copies));
	EXPECT_TRUE(readfile(path("src.pkmb")) == src);
}

INSTANTIATE_TEST_SUITE_P(Cases, PadCounts, ::testing::Values(
	CountCase{"three", "3", 3, 3},
	CountCase{"one", "1", 1, 1},
	CountCase{"more_than_one_write", "150", 150, 150},
	CountCase{"trailing_letters", "3abc", 3, 3},
	CountCase{"leading_space_and_plus", "  +2", 2, 2},
	CountCase{"zero", "0", 0, 0},
	CountCase{"negative", "-4", -4, 0},
	CountCase{"no_digits", "abc", 0, 0},
	CountCase{"empty", "", 0, 0}),
	[](const auto &info) { return std::string(info.param.what); });

// A count of zero is a success, not a refusal: the tape is still opened and created, and stays
// empty.
TEST_F(Blockpad, ZeroCountStillCreatesTheTapeFile)
{
	writefile(path("src"), pattern(BLOCK, 1));
	Result r = run({tool("blockpad"), path("src"), path("new"), "0"});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(filesize(path("new")), 0);
}

TEST_F(Blockpad, SameFileGetsItsOwnFirstBlock)
{
	// The 77 odd bytes at the end make the old length differ from a block boundary. The result is
	// 99661 + 99584 = 199245 bytes, and both copies must come from offset 0 although the file
	// being read is also the one that grows.
	std::string orig = pattern(2 * BLOCK + 77, 3);
	writefile(path("f"), orig);
	Result r = run({tool("blockpad"), path("f"), path("f"), "2"});
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(readfile(path("f")) == orig + repeat(orig.substr(0, BLOCK), 2));
}

TEST_F(Blockpad, ShortBlockFileIsZeroFilled)
{
	std::string src = pattern(1000, 4);
	writefile(path("src"), src);
	ASSERT_EQ(run({tool("blockpad"), path("src"), path("tape"), "2"}).status, 0);
	// Each copy is padded by itself: 1000 bytes and 48792 zeros, so the second copy starts at
	// offset 49792, not at 1000.
	std::string blk = src + std::string(BLOCK - src.size(), '\0');
	EXPECT_TRUE(readfile(path("tape")) == blk + blk);
}

TEST_F(Blockpad, CountOutOfRangeIsRefused)
{
	writefile(path("src"), pattern(BLOCK, 1));
	// The first two lie one step outside the 32-bit int range on either side; the third does not
	// fit in 64 bits either, so it must not slip through as a wrapped or clamped number.
	for (const char *arg : {"2147483648", "-2147483649", "99999999999999999999999"}) {
		Result r = run({tool("blockpad"), path("src"), path("tape"), arg});
		EXPECT_EQ(r.status, 1) << arg;
		EXPECT_EQ(r.err, std::string("blockpad: count out of range: ") + arg + "\n");
		// Empty output means the refusal comes before the progress message, unlike an unreadable
		// block file, where that message is already out.
		EXPECT_EQ(r.out, "");
		EXPECT_FALSE(exists(path("tape")));
	}
}

TEST_F(Blockpad, BlockFileThatCannotBeReadLeavesTapeUntouched)
{
	ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
	// A directory can be opened for reading on Linux and fails only at the read, so the two cases
	// cover an open that fails and a read that fails.
	struct { std::string blk, reason; } cases[] = {
		{path("missing"), "No such file or directory"},
		{path("dir"), "Is a directory"},
	};
	for (const auto &c : cases) {
		Result r = run({tool("blockpad"), c.blk, path("tape"), "3"});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, progress(c.blk, 3, path("tape")));
		EXPECT_EQ(r.err, "blockpad: " + c.blk + ": " + c.reason + "\n");
		// The block must be read before the tape is opened for creation, or a failed run would
		// leave an empty tape behind.
		EXPECT_FALSE(exists(path("tape")));
	}
}

TEST_F(Blockpad, TapeFileThatCannotBeOpened)
{
	writefile(path("src"), pattern(BLOCK, 1));
	ASSERT_EQ(mkdir(path("tape").c_str(), 0755), 0);
	Result r = run({tool("blockpad"), path("src"), path("tape"), "1"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "blockpad: " + path("tape") + ": Is a directory\n");
	EXPECT_EQ(r.out.find("Done."), std::string::npos);
}

TEST_F(Blockpad, TapeOnFullDeviceFails)
{
	writefile(path("src"), pattern(BLOCK, 1));
	// Every write to /dev/full fails with ENOSPC, and a character device has no length to restore.
	// That is why a second line says the tape cannot be cut back.
	ASSERT_EQ(symlink("/dev/full", path("tape").c_str()), 0);
	Result r = run({tool("blockpad"), path("src"), path("tape"), "5"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "blockpad: " + path("tape") + ": No space left on device\n" +
	                 "blockpad: " + path("tape") +
	                 ": not appended to whole, and not a file that can be cut back\n");
	EXPECT_EQ(r.out.find("Done."), std::string::npos);
}

// Status 1 means that nothing was appended, even when it is only the
// progress message or the closing message that cannot be written.
TEST_F(Blockpad, StandardOutputThatFailsLeavesTheTapeAsItWas)
{
	writefile(path("src"), pattern(BLOCK, 1));
	std::string orig = pattern(3000, 2);
	std::string shown = progress(path("src"), 2, path("tape"));
	const std::string cut = "not appended to whole, so cut back to its " +
	                        std::to_string(orig.size()) + " bytes from before the run";
	// The two cases fail on either side of the append: the progress message before any copy is
	// written, the closing message after both are, so only the second has something to cut back.
	struct { const char *what, *reason; std::string said; Opts o; } cases[] = {
		{"progress", "No space left on device", "nothing was appended", {}},
		{"closing", "File too large", cut, {}},
	};
	cases[0].o.stdoutfull = true;
	// Standard output is a file that has room left for the progress
	// message and not for the closing one, under a size limit that the
	// tape's two copies stay within.
	const long long limit = 4 * BLOCK;
	cases[1].o.stdoutfile = path("log");
	// The limit applies to each file separately. It is 199168 bytes; the tape reaches only 3000 +
	// 99584 = 102584, while the log is prefilled so that the progress message ends exactly at the
	// limit and the next byte fails.
	cases[1].o.fsizelimit = limit;
	cases[1].o.ignorexfsz = true;
	for (auto &c : cases) {
		writefile(path("tape"), orig);
		writefile(path("log"), std::string(limit - shown.size(), '.'));
		Result r = run({tool("blockpad"), path("src"), path("tape"), "2"}, c.o);
		EXPECT_EQ(r.status, 1) << c.what;
		EXPECT_EQ(r.err, std::string("blockpad: standard output: ") + c.reason + "\n" +
		                 "blockpad: " + path("tape") + ": " + c.said + "\n") << c.what;
		EXPECT_TRUE(readfile(path("tape")) == orig) << c.what << ": the tape changed";
	}
	// The log is rewritten in each round, so this sees the last one; the closing case has to stay
	// last.
	EXPECT_EQ(readfile(path("log")), std::string(limit - shown.size(), '.') + shown);
}

// A count that the tape's file system has no room for is refused before a
// byte is written, in words that fit the count.  The file system is a
// small one of its own, full: made only as root (mount), else skipped.
TEST_F(Blockpad, CountWithoutRoomIsRefusedInWordsThatFit)
{
	const std::string mnt = path("fs"), why = smallfs(mnt, "64k");
	if (!why.empty())
		GTEST_SKIP() << why;
	writefile(path("src"), pattern(BLOCK, 1));
	const std::string tape = mnt + "/tape", orig = pattern(100, 2);
	writefile(tape, orig);
	int fd = open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
	// From the mount onwards the checks are EXPECT, not ASSERT, because an ASSERT returns at once
	// and would skip the unmount at the end.
	EXPECT_GE(fd, 0);
	std::string fill(4096, 'f');
	// Writes until the file system refuses more; a partial write still counts as progress and the
	// loop goes on. The fd test keeps a failed open out of the loop.
	while (fd >= 0 && write(fd, fill.data(), fill.size()) > 0)
		;
	close(fd);
	struct { const char *count, *words; } cases[] = {
		{"1", "1 block needs 49792 bytes"},
		{"2", "2 blocks need 99584 bytes"},
	};
	for (const auto &c : cases) {
		Result r = run({tool("blockpad"), path("src"), tape, c.count});
		EXPECT_EQ(r.status, 1) << c.count;
		// The free byte count depends on the file system, so it is matched by pattern. The match
		// covers the whole of standard error, so no further line may follow.
		EXPECT_TRUE(std::regex_match(r.err, std::regex("blockpad: " + tape + ": " + c.words +
		            ", but its file system has only [0-9]+ free; nothing was appended\n")))
			<< r.err;
		EXPECT_TRUE(readfile(tape) == orig) << c.count;
	}
	EXPECT_EQ(umount2(mnt.c_str(), MNT_DETACH), 0) << strerror(errno);
}

struct LimitCase {
	const char *what;
	long long origlen;  // the tape file's length before the run
	bool ignorexfsz;
};
std::ostream &operator<<(std::ostream &o, const LimitCase &c) { return o << c.what; }

class PadLimits : public TmpDir, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(PadLimits, FailedAppendCutsTheTapeBack)
{
	const LimitCase &c = GetParam();
	writefile(path("src"), pattern(BLOCK, 1));
	std::string head = pattern(1000, 2);
	writefile(path("tape"), head);
	ASSERT_EQ(truncate(path("tape").c_str(), c.origlen), 0);  // sparse beyond the head
	Opts o;
	// For a 5000-byte tape the limit is 105584: two copies end at 104584 and the third would need
	// 154376, so the failure comes after data has already been appended.
	o.fsizelimit = c.origlen + 2 * BLOCK + 1000;  // room for two copies and a bit
	o.ignorexfsz = c.ignorexfsz;

	Result r = run({tool("blockpad"), path("src"), path("tape"), "100"}, o);
	if (c.ignorexfsz) {
		EXPECT_EQ(r.status, 1);
	} else {
		EXPECT_EQ(r.sig, SIGXFSZ);
	}
	// The same two lines are expected when SIGXFSZ ends the run, so the cut back has to happen
	// before the process dies of the signal.
	EXPECT_EQ(r.err, "blockpad: " + path("tape") + ": File too large\n" +
	                 "blockpad: " + path("tape") + ": not appended to whole, so cut back to its " +
	                 std::to_string(c.origlen) + " bytes from before the run\n");
	EXPECT_EQ(r.out.find("Done."), std::string::npos);
	EXPECT_EQ(filesize(path("tape")), c.origlen);
	// Only the head is compared, as the tape may be 3 GiB of mostly sparse zeros; the length check
	// covers the rest.
	EXPECT_TRUE(readat(path("tape"), 0, head.size()) == head);
}

// The 3 GiB length does not fit in a signed 32-bit offset, so cutting back must use 64-bit
// lengths. The LL suffix is needed because 3 << 30 overflows int.
INSTANTIATE_TEST_SUITE_P(Cases, PadLimits, ::testing::Values(
	LimitCase{"sigxfsz_ignored", 5000, true},
	LimitCase{"sigxfsz_default", 5000, false},
	LimitCase{"tape_over_2GiB", 3LL << 30, true}),
	[](const auto &info) { return std::string(info.param.what); });

TEST_F(Blockpad, TapeOver2GiBGrowsByTheCopies)
{
	std::string src = pattern(BLOCK, 6);
	writefile(path("src"), src);
	writefile(path("tape"), "");
	// The file is sparse and takes hardly any disk space; the extra 13 bytes keep its end off any
	// block or page boundary.
	const long long len = (3LL << 30) + 13;
	ASSERT_EQ(truncate(path("tape").c_str(), len), 0);
	Result r = run({tool("blockpad"), path("src"), path("tape"), "2"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(filesize(path("tape")), len + 2 * (long long)BLOCK);
	EXPECT_TRUE(readat(path("tape"), len, 2 * BLOCK) == src + src);
}

class PadSignals : public TmpDir, public ::testing::WithParamInterface<int> {};

TEST_P(PadSignals, InterruptedAppendCutsTheTapeBack)
{
	const int sig = GetParam();
	writefile(path("src"), pattern(BLOCK, 1));
	std::string orig = pattern(7777, 2);
	writefile(path("tape"), orig);

	// Enough copies (about 10 GB) that the run is still going when the
	// signal comes; it is sent once the tape file has started to grow.
	Child c = start({tool("blockpad"), path("src"), path("tape"), "200000"});
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	// Growth past 7777 bytes proves that copies are being written, so the signal lands during the
	// append rather than before it. The deadline keeps a tool that never writes from hanging the
	// test.
	while (filesize(path("tape")) <= (long long)orig.size() &&
	       std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	ASSERT_GT(filesize(path("tape")), (long long)orig.size()) << "append never started";
	kill(c.pid, sig);
	Result r = finish(c);

	// The process must end by the signal itself, not by an exit status, so that a calling shell
	// sees the interruption.
	EXPECT_EQ(r.sig, sig) << "status " << r.status << ": " << r.err;
	// Only the cut-back line is expected: a signal is no write error, so no reason line comes
	// first as it does at the size limit.
	EXPECT_EQ(r.err, "blockpad: " + path("tape") + ": not appended to whole, so cut back to its " +
	                 std::to_string(orig.size()) + " bytes from before the run\n");
	EXPECT_EQ(r.out.find("Done."), std::string::npos);
	EXPECT_EQ(filesize(path("tape")), (long long)orig.size());
	EXPECT_TRUE(readfile(path("tape")) == orig);
}

INSTANTIATE_TEST_SUITE_P(Cases, PadSignals, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
	[](const auto &info) {
		// SIGHUP is the fallback, so another signal in the list needs its own branch here:
		// GoogleTest rejects duplicate parameter names.
		return std::string(info.param == SIGINT ? "SIGINT" : info.param == SIGTERM ? "SIGTERM" : "SIGHUP");
	});

}  // namespace

namespace {

const char LENGTHATTR[] = "user.blockpad.length";

std::string cutline(const std::string &tape, size_t len)
{
	return "blockpad: " + tape + ": cut back to its " + std::to_string(len) +
	       " bytes from before an append that was cut short\n";
}

struct KillCase {
	const char *what;
	const char *after;  // KILLWRITE_AFTER: writes made before the kill, or null
	const char *at;     // KILLWRITE_AT: the call after which it is killed, or null
	bool noattr;        // a file system without extended attributes
	bool same;          // the block file is the tape itself
	bool torn;          // killed as the record file was written, before the append
};
std::ostream &operator<<(std::ostream &o, const KillCase &c) { return o << c.what; }

class PadKills : public TmpDir, public ::testing::WithParamInterface<KillCase> {};

// A run killed part way, with no chance to cut the tape back, leaves the
// length it had recorded; the next run cuts the tape back to it, says so
// in one line, and appends its own: one run's blocks, not two.
TEST_P(PadKills, NextRunCutsAKilledAppendBack)
{
	const KillCase &c = GetParam();
	if (!c.noattr && !attrshere(dir))
		GTEST_SKIP() << "the tests' folder keeps no user extended attributes";
	const std::string tape = path("tape"), blk = c.same ? tape : path("src");
	const std::string orig = c.same ? pattern(BLOCK + 300, 2) : pattern(7777, 2);
	writefile(tape, orig);
	if (!c.same)
		writefile(blk, pattern(BLOCK, 1));
	const std::string block = readfile(blk).substr(0, BLOCK);
	const std::string record = path(".tape.blockpad-length"), want = std::to_string(orig.size()) + "\n";
	std::vector<std::string> env;
	if (c.after)
		env.push_back(std::string("KILLWRITE_AFTER=") + c.after);
	if (c.at)
		env.push_back(std::string("KILLWRITE_AT=") + c.at);
	const std::vector<std::string> args = {tool("blockpad"), blk, tape, "100"};
	std::vector<std::string> argv = preloaded(KILLWRITE, env, args);
	if (c.noattr)
		argv = preloaded(std::string(KILLWRITE) + ":" + NOXATTR, env, args);

	Result r = run(argv);
	ASSERT_EQ(r.sig, SIGKILL) << "status " << r.status << ": " << r.err;
	std::string kept, said = cutline(tape, orig.size());
	if (c.torn) {
		// Half a record, and the tape as it was: nothing to cut back.
		EXPECT_TRUE(readfile(tape) == orig);
		EXPECT_NE(readfile(record), want);
		said = "blockpad: " + tape + ": the record of an append cut short holds no length; "
		       "nothing was cut back\n";
	} else if (c.noattr) {
		EXPECT_GT(filesize(tape), (long long)orig.size()) << "nothing was appended before the kill";
		EXPECT_EQ(readfile(record), want);
		EXPECT_FALSE(getattr(tape, LENGTHATTR));
	} else {
		EXPECT_GT(filesize(tape), (long long)orig.size()) << "nothing was appended before the kill";
		EXPECT_TRUE(getattr(tape, LENGTHATTR, &kept));
		EXPECT_EQ(kept, want);
		EXPECT_FALSE(exists(record));
	}

	r = run(c.noattr ? preloaded(NOXATTR, {}, args) : args);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, said);
	EXPECT_EQ(r.out, progress(blk, 100, tape) + "Done.\n\n");
	EXPECT_EQ(filesize(tape), (long long)(orig.size() + 100 * BLOCK));
	EXPECT_TRUE(readfile(tape) == orig + repeat(block, 100)) << "not one run's tape";
	EXPECT_FALSE(getattr(tape, LENGTHATTR));
	EXPECT_FALSE(exists(record));
}

INSTANTIATE_TEST_SUITE_P(Cases, PadKills, ::testing::Values(
	KillCase{"in_the_first_write", "0", nullptr, false, false, false},
	KillCase{"in_the_second_write", "1", nullptr, false, false, false},
	KillCase{"once_on_the_disk", nullptr, "fdatasync", false, false, false},
	KillCase{"block_file_is_the_tape", "1", nullptr, false, true, false},
	// The record file is written first, then the tape.
	KillCase{"no_attributes_record_half_written", "0", nullptr, true, false, true},
	KillCase{"no_attributes_in_the_first_write", "1", nullptr, true, false, false},
	KillCase{"no_attributes_once_on_the_disk", nullptr, "fdatasync", true, false, false}),
	[](const auto &info) { return std::string(info.param.what); });

TEST_F(Blockpad, WholeRunLeavesNoRecord)
{
	writefile(path("src"), pattern(BLOCK, 1));
	writefile(path("tape"), "");
	for (bool noattr : {false, true}) {
		const std::vector<std::string> args = {tool("blockpad"), path("src"), path("tape"), "3"};
		Result r = run(noattr ? preloaded(NOXATTR, {}, args) : args);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, "");
		EXPECT_FALSE(getattr(path("tape"), LENGTHATTR));
		EXPECT_FALSE(exists(path(".tape.blockpad-length")));
	}
	EXPECT_EQ(filesize(path("tape")), (long long)(6 * BLOCK));
}

struct RecordCase {
	const char *what;
	const char *value;  // what the record holds
	const char *said;   // after "blockpad: TAPE: "
};
std::ostream &operator<<(std::ostream &o, const RecordCase &c) { return o << c.what; }

class PadRecords : public TmpDir, public ::testing::WithParamInterface<RecordCase> {};

// A record that cannot be of an append to this tape as it is now cuts
// nothing: the run says so, drops it, and appends.
TEST_P(PadRecords, RecordThatCannotBeFollowedCutsNothing)
{
	const RecordCase &c = GetParam();
	if (!attrshere(dir))
		GTEST_SKIP() << "the tests' folder keeps no user extended attributes";
	std::string orig = pattern(5000, 2), src = pattern(BLOCK, 1);
	writefile(path("src"), src);
	writefile(path("tape"), orig);
	ASSERT_EQ(setxattr(path("tape").c_str(), LENGTHATTR, c.value, strlen(c.value), 0), 0);
	Result r = run({tool("blockpad"), path("src"), path("tape"), "2"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "blockpad: " + path("tape") + ": " + c.said + "\n");
	EXPECT_TRUE(readfile(path("tape")) == orig + src + src);
	EXPECT_FALSE(getattr(path("tape"), LENGTHATTR));
}

INSTANTIATE_TEST_SUITE_P(Cases, PadRecords, ::testing::Values(
	RecordCase{"longer_than_the_tape", "9000\n", "the record of an append cut short gives 9000 "
	           "bytes, more than the tape's 5000; nothing was cut back"},
	RecordCase{"no_length", "x12", "the record of an append cut short holds no length; "
	           "nothing was cut back"}),
	[](const auto &info) { return std::string(info.param.what); });

// A copy of a tape taken while an append ran takes the record along
// (cp -a): the copy holds the same part of the same append, and its own
// next run cuts that back.
TEST_F(Blockpad, CopyTakesTheRecordAlong)
{
	if (!attrshere(dir))
		GTEST_SKIP() << "the tests' folder keeps no user extended attributes";
	std::string orig = pattern(4000, 2), src = pattern(BLOCK, 1);
	writefile(path("src"), src);
	writefile(path("tape"), orig);
	Result r = run(preloaded(KILLWRITE, {"KILLWRITE_AFTER=1"},
	                         {tool("blockpad"), path("src"), path("tape"), "100"}));
	ASSERT_EQ(r.sig, SIGKILL) << r.err;
	ASSERT_EQ(run({"/bin/cp", "-a", path("tape"), path("copy")}).status, 0);
	r = run({tool("blockpad"), path("src"), path("copy"), "1"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, cutline(path("copy"), orig.size()));
	EXPECT_TRUE(readfile(path("copy")) == orig + src);
}

}  // namespace

namespace {

// On a tmpfs, which keeps user attributes only since Linux 6.6, the
// record is kept wherever the file system takes it, and a kill is cut
// back all the same; made only as root (mount), else skipped.
TEST_F(Blockpad, KilledAppendOnATmpfsIsCutBack)
{
	const std::string mnt = path("fs"), why = smallfs(mnt, "8m");
	if (!why.empty())
		GTEST_SKIP() << why;
	const std::string tape = mnt + "/tape", orig = pattern(3000, 2), src = pattern(BLOCK, 1);
	writefile(tape, orig);
	writefile(path("src"), src);
	Result r = run(preloaded(KILLWRITE, {"KILLWRITE_AFTER=1"},
	                         {tool("blockpad"), path("src"), tape, "100"}));
	EXPECT_EQ(r.sig, SIGKILL) << r.err;
	EXPECT_TRUE(getattr(tape, LENGTHATTR) || exists(mnt + "/.tape.blockpad-length"));
	r = run({tool("blockpad"), path("src"), tape, "2"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, cutline(tape, orig.size()));
	EXPECT_TRUE(readfile(tape) == orig + src + src);
	EXPECT_FALSE(getattr(tape, LENGTHATTR));
	EXPECT_FALSE(exists(mnt + "/.tape.blockpad-length"));
	EXPECT_EQ(umount2(mnt.c_str(), MNT_DETACH), 0) << strerror(errno);
}

// Without attributes, in a folder that the user may not write in, the
// length cannot be recorded: the run says so, and appends as before.
TEST_F(Blockpad, LengthThatCannotBeRecordedIsSaid)
{
	if (!canrefuse())
		GTEST_SKIP() << "running as root and cannot run a tool as nobody";
	ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
	std::string exe = reachable("blockpad", dir);
	ASSERT_EQ(mkdir(path("ro").c_str(), 0755), 0);
	std::string src = pattern(BLOCK, 1), tape = path("ro/tape");
	writefile(path("src"), src);
	writefile(tape, "abc");
	ASSERT_EQ(chmod(path("src").c_str(), 0644), 0);
	ASSERT_EQ(chmod(tape.c_str(), 0666), 0);
	Opts o;
	o.unprivileged = true;
	const std::string shim = path("noxattr.so");
	writefile(shim, readfile(NOXATTR));
	ASSERT_EQ(chmod(shim.c_str(), 0755), 0);
	// Not even the folder's owner may make the record there, for a run
	// that is not root's (a package's build) as for nobody's.
	ASSERT_EQ(chmod(path("ro").c_str(), 0555), 0);
	Result r = run(preloaded(shim, {}, {exe, path("src"), tape, "1"}), o);
	ASSERT_EQ(chmod(path("ro").c_str(), 0755), 0);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "blockpad: " + tape + ": its length cannot be recorded before the append "
	                 "(Permission denied), so a run killed part way would leave its blocks\n");
	EXPECT_TRUE(readfile(tape) == "abc" + src);
}

}  // namespace

namespace {

// A run that waits for the lock of one that is then killed (a batch
// system's SIGKILL) cuts the killed run's append back before its own.
TEST_F(Blockpad, RunWaitingOnAKilledOneCutsItsAppendBack)
{
	if (!attrshere(dir))
		GTEST_SKIP() << "the tests' folder keeps no user extended attributes";
	const std::string tape = path("tape"), orig = pattern(6000, 2), src = pattern(BLOCK, 1);
	writefile(tape, orig);
	writefile(path("src"), src);
	// Enough copies (about 10 GB) that the first is still appending when
	// it is stopped, and then killed while the second waits for it.
	Child first = start({tool("blockpad"), path("src"), tape, "200000"});
	ASSERT_TRUE(waitgrowth(tape, (long long)orig.size(), first)) << "append never started";
	kill(first.pid, SIGSTOP);
	Child second = start({tool("blockpad"), path("src"), tape, "2"});
	// Killed once the second says that it waits (after a second of it).
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (readfile(second.errnm).find("waiting") == std::string::npos && running(second) &&
	       std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_TRUE(running(second)) << "did not wait for the first";
	kill(first.pid, SIGKILL);
	Result r1 = finish(first), r2 = finish(second);
	EXPECT_EQ(r1.sig, SIGKILL);
	EXPECT_EQ(r2.status, 0) << r2.err;
	EXPECT_EQ(r2.err, "blockpad: " + tape + ": waiting for another run that is writing it\n" +
	                  cutline(tape, orig.size()));
	EXPECT_TRUE(readfile(tape) == orig + src + src);
	EXPECT_FALSE(getattr(tape, LENGTHATTR));
}

}  // namespace
