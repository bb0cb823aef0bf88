// blockjoin: a split pair in, a raw multibeam file out.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support.h"

namespace {

const size_t HDRREC = 648, DATREC = 49160, HDRSZ = 640, DATSZ = 49152, BLOCK = 49792;

// The blocks a split pair stands for: the header record's 640 bytes from
// offset 4, then each data record's 49152 bytes from offset 4; bytes the
// files do not have are zero.
std::string blocks(const std::string &hdr, const std::string &dat)
{
	std::string h = hdr.size() > 4 ? hdr.substr(4, HDRSZ) : "";
	h.resize(HDRSZ, '\0');
	std::string out;
	for (size_t off = 0; off < dat.size(); off += DATREC) {
		std::string d = dat.size() > off + 4 ? dat.substr(off + 4, DATSZ) : "";
		d.resize(DATSZ, '\0');
		out += h + d;
	}
	return out;
}

std::string okmsg(const std::string &base, int n)
{
	return "Successfully read the header file '" + base + "'.\n"
	       "  Now merging '.hdr' and '.dat' files...\n"
	       "Done.  Wrote " + std::to_string(n) + " blocks.\n";
}

std::string problemmsg(const std::string &base, int n)
{
	return "  Problem reading the header file '" + base + "'\n"
	       "Done.  Wrote " + std::to_string(n) + " blocks.\n";
}

class Blockjoin : public TmpDir {};

TEST_F(Blockjoin, UsageWhenNotOneArgument)
{
	expectusage("blockjoin", {{}, {path("a"), path("b")}}, "usage:  blockjoin basefilename\n");
	EXPECT_FALSE(exists(path("a.pkmb")));
}

struct JoinCase {
	const char *what;
	size_t hdrlen, datlen;
	bool hdrok;
	int nblocks;
};
std::ostream &operator<<(std::ostream &o, const JoinCase &c) { return o << c.what; }

class JoinSizes : public TmpDir, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(JoinSizes, WritesOneBlockPerRecord)
{
	const JoinCase &c = GetParam();
	std::string hdr = pattern(c.hdrlen, 1), dat = pattern(c.datlen, 2);
	writefile(path("obs1.hdr"), hdr);
	writefile(path("obs1.dat"), dat);
	writefile(path("obs1.pkmb"), pattern(3 * BLOCK + 17, 3));  // replaced
	std::string base = path("obs1");

	Result r = run({tool("blockjoin"), base});
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, c.hdrok ? okmsg(base, c.nblocks) : problemmsg(base, c.nblocks));
	EXPECT_EQ(r.err, "");
	std::string out = readfile(path("obs1.pkmb"));
	EXPECT_EQ(out.size(), c.nblocks * BLOCK);
	EXPECT_TRUE(out == blocks(hdr, dat)) << "block contents differ";
}

INSTANTIATE_TEST_SUITE_P(Cases, JoinSizes, ::testing::Values(
	JoinCase{"three_records", HDRREC, 3 * DATREC, true, 3},
	JoinCase{"one_record", HDRREC, DATREC, true, 1},
	JoinCase{"empty_data", HDRREC, 0, true, 0},
	JoinCase{"long_header", HDRREC + 100, 2 * DATREC, true, 2},
	JoinCase{"header_lacks_trailing_word", HDRREC - 4, 2 * DATREC, false, 2},
	JoinCase{"header_lacks_one_byte", HDRREC - 1, DATREC, false, 1},
	JoinCase{"short_header_zero_filled", 100, DATREC, false, 1},
	JoinCase{"empty_header", 0, DATREC, false, 1},
	JoinCase{"last_record_lacks_trailing_word", HDRREC, 4 * DATREC - 4, true, 4},
	JoinCase{"short_last_record_zero_filled", HDRREC, 2 * DATREC + 1000, true, 3},
	JoinCase{"last_record_only_leading_word", HDRREC, DATREC + 3, true, 2}),
	[](const auto &info) { return std::string(info.param.what); });

TEST_F(Blockjoin, DataSpanningManyWindowsAndRead)
{
	// 700 records, over 34 MB: the data file is taken in several windows,
	// none of which starts on a page boundary.  Then the same data from a
	// pipe, which is read record by record.
	std::string hdr = pattern(HDRREC, 6), dat = pattern(700 * DATREC - 100, 7);
	writefile(path("w.hdr"), hdr);
	writefile(path("w.dat"), dat);
	Result r = run({tool("blockjoin"), path("w")});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, okmsg(path("w"), 700));
	EXPECT_TRUE(readfile(path("w.pkmb")) == blocks(hdr, dat));

	writefile(path("p.hdr"), hdr);
	ASSERT_EQ(mkfifo(path("p.dat").c_str(), 0600), 0);
	Child writer = start({"/bin/sh", "-c", "cat \"$0\" > \"$1\"", path("w.dat"), path("p.dat")});
	r = run({tool("blockjoin"), path("p")});
	EXPECT_EQ(finish(writer).status, 0);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, okmsg(path("p"), 700));
	EXPECT_TRUE(readfile(path("p.pkmb")) == blocks(hdr, dat));
}

TEST_F(Blockjoin, NoFramingWordReachesTheOutput)
{
	// Framing words of 0xFF and payloads of 0x00: any 0xFF out is a leak.
	std::string hdr(HDRREC, '\0'), dat(2 * DATREC, '\0');
	for (size_t i : {0, 1, 2, 3, 644, 645, 646, 647})
		hdr[i] = '\xff';
	for (size_t rec = 0; rec < 2; rec++)
		for (size_t i = 0; i < 4; i++)
			dat[rec * DATREC + i] = dat[rec * DATREC + 4 + DATSZ + i] = '\xff';
	writefile(path("f.hdr"), hdr);
	writefile(path("f.dat"), dat);
	ASSERT_EQ(run({tool("blockjoin"), path("f")}).status, 0);
	EXPECT_EQ(readfile(path("f.pkmb")), std::string(2 * BLOCK, '\0'));
}

TEST_F(Blockjoin, BaseNameWithDirectoryAndLongName)
{
	std::string sub = "data";
	ASSERT_EQ(mkdir(path(sub).c_str(), 0755), 0);
	for (std::string name : {std::string("data/obs1"), "data/" + std::string(200, 'n')}) {
		std::string hdr = pattern(HDRREC, 4), dat = pattern(2 * DATREC, 5);
		writefile(path(name + ".hdr"), hdr);
		writefile(path(name + ".dat"), dat);
		Result r = run({tool("blockjoin"), path(name)});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, okmsg(path(name), 2));
		EXPECT_TRUE(readfile(path(name + ".pkmb")) == blocks(hdr, dat));
	}
}

TEST_F(Blockjoin, RelativeBaseNameIsNamedAsGiven)
{
	writefile(path("obs1.hdr"), pattern(HDRREC, 1));
	writefile(path("obs1.dat"), pattern(DATREC, 2));
	Opts o;
	o.cwd = dir;
	Result r = run({tool("blockjoin"), "obs1"}, o);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.out, okmsg("obs1", 1));
	EXPECT_EQ(filesize(path("obs1.pkmb")), (long long)BLOCK);
}

struct JoinFailure {
	const char *what;
	const char *blame;   // suffix of the file named on standard error
	const char *reason;  // the system's reason
	bool outmade;        // whether the output may exist afterwards
	bool removed;        // whether the run made the output and then removed it
};
std::ostream &operator<<(std::ostream &o, const JoinFailure &c) { return o << c.what; }

class JoinFailures : public TmpDir, public ::testing::WithParamInterface<JoinFailure> {};

TEST_P(JoinFailures, ReportedWithNameAndReason)
{
	const JoinFailure &c = GetParam();
	std::string w = c.what, b = path("obs");
	if (w != "no_header")
		writefile(b + ".hdr", pattern(HDRREC, 1));
	if (w == "data_is_directory") {
		ASSERT_EQ(mkdir((b + ".dat").c_str(), 0755), 0);
	} else if (w != "no_data") {
		writefile(b + ".dat", pattern(5 * DATREC, 2));
	}
	if (w == "output_is_directory") {
		ASSERT_EQ(mkdir((b + ".pkmb").c_str(), 0755), 0);
	}
	if (w == "output_full") {
		ASSERT_EQ(symlink("/dev/full", (b + ".pkmb").c_str()), 0);
	}
	Opts o;
	if (w == "file_size_limit") {
		o.fsizelimit = 2 * BLOCK + 100;
		o.ignorexfsz = true;
	}

	Result r = run({tool("blockjoin"), b}, o);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "blockjoin: " + b + c.blame + ": " + c.reason + "\n" +
	                 (c.removed ? dropline("blockjoin", b + ".pkmb", true) : ""));
	EXPECT_EQ(r.out.find("Done."), std::string::npos) << r.out;
	if (!c.outmade) {
		EXPECT_FALSE(exists(b + ".pkmb"));
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, JoinFailures, ::testing::Values(
	JoinFailure{"no_header", ".hdr", "No such file or directory", false, false},
	JoinFailure{"no_data", ".dat", "No such file or directory", false, false},
	JoinFailure{"data_is_directory", ".dat", "Is a directory", false, true},
	JoinFailure{"output_is_directory", ".pkmb", "Is a directory", true, false},
	JoinFailure{"output_full", ".pkmb", "No space left on device", true, false},
	JoinFailure{"file_size_limit", ".pkmb", "File too large", false, true}),
	[](const auto &info) { return std::string(info.param.what); });

struct JoinLink {
	const char *what;
	const char *target;  // the file that o.pkmb links to
	bool hard;
	bool refused;
};
std::ostream &operator<<(std::ostream &o, const JoinLink &c) { return o << c.what; }

class JoinLinks : public TmpDir, public ::testing::WithParamInterface<JoinLink> {};

// An output that is one of the inputs under another name is refused
// before it is emptied; a link to any other file is written through.
TEST_P(JoinLinks, OutputThatIsAnInputIsRefused)
{
	const JoinLink &c = GetParam();
	std::string b = path("o"), hdr = pattern(HDRREC, 1), dat = pattern(2 * DATREC, 2),
		    other = pattern(1000, 3), target = path(c.target);
	writefile(b + ".hdr", hdr);
	writefile(b + ".dat", dat);
	writefile(path("other"), other);
	if (c.hard)
		ASSERT_EQ(link(target.c_str(), (b + ".pkmb").c_str()), 0);
	else
		ASSERT_EQ(symlink(target.c_str(), (b + ".pkmb").c_str()), 0);

	Result r = run({tool("blockjoin"), b});
	if (c.refused) {
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "blockjoin: " + b + ".pkmb: the same file as " + target +
		                 ", which writing it would destroy\n");
		EXPECT_EQ(r.out.find("Done."), std::string::npos) << r.out;
		EXPECT_TRUE(readfile(path("other")) == other);
	} else {
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, okmsg(b, 2));
		EXPECT_TRUE(readfile(path("other")) == blocks(hdr, dat));
	}
	EXPECT_TRUE(readfile(b + ".hdr") == hdr);
	EXPECT_TRUE(readfile(b + ".dat") == dat);
}

INSTANTIATE_TEST_SUITE_P(Cases, JoinLinks, ::testing::Values(
	JoinLink{"hard_link_to_data", "o.dat", true, true},
	JoinLink{"symbolic_link_to_data", "o.dat", false, true},
	JoinLink{"hard_link_to_header", "o.hdr", true, true},
	JoinLink{"symbolic_link_to_header", "o.hdr", false, true},
	JoinLink{"symbolic_link_elsewhere", "other", false, false}),
	[](const auto &info) { return std::string(info.param.what); });

TEST_F(Blockjoin, StandardOutputThatFailsIsAnError)
{
	writefile(path("o.hdr"), pattern(HDRREC, 1));
	writefile(path("o.dat"), pattern(DATREC, 2));
	Opts o;
	o.stdoutfull = true;
	Result r = run({tool("blockjoin"), path("o")}, o);
	EXPECT_EQ(r.status, 1);
	// Status 1 and no output: a script that sees a failure finds no file
	// that it might take for a result.
	EXPECT_EQ(r.err, "blockjoin: standard output: No space left on device\n" +
	                 dropline("blockjoin", path("o.pkmb"), true));
	EXPECT_FALSE(exists(path("o.pkmb")));
}

TEST_F(Blockjoin, DataFileOver2GiB)
{
	// A sparse data file: every record reads as zeros.
	const long long nrec = 43700;  // 2148292000 bytes
	writefile(path("big.hdr"), pattern(HDRREC, 1));
	writefile(path("big.dat"), "");
	ASSERT_EQ(truncate(path("big.dat").c_str(), nrec * (long long)DATREC), 0);

	Result r = run({tool("blockjoin"), path("big")});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, okmsg(path("big"), (int)nrec));
	EXPECT_EQ(filesize(path("big.pkmb")), nrec * (long long)BLOCK);
	// The last block: the header payload, then zeros.
	EXPECT_TRUE(readat(path("big.pkmb"), (nrec - 1) * (long long)BLOCK, BLOCK) ==
	            blocks(pattern(HDRREC, 1), std::string(DATREC, '\0')));
}

struct LimitCase {
	const char *what;
	bool ignorexfsz;  // SIGXFSZ ignored by the caller, or left to act
	bool oldout;      // whether the output exists before the run
};
std::ostream &operator<<(std::ostream &o, const LimitCase &c) { return o << c.what; }

class JoinLimits : public TmpDir, public ::testing::WithParamInterface<LimitCase> {};

// A write past the file size limit: the output is not left half written,
// and the tool ends with status 1, or by SIGXFSZ where the caller left it
// to act.
TEST_P(JoinLimits, FullOutputIsNotLeftBehind)
{
	const LimitCase &c = GetParam();
	std::string b = path("obs"), out = b + ".pkmb", hdr = pattern(HDRREC, 1),
		    dat = pattern(5 * DATREC, 2);
	writefile(b + ".hdr", hdr);
	writefile(b + ".dat", dat);
	if (c.oldout)
		writefile(out, pattern(3 * BLOCK, 3));
	Opts o;
	o.fsizelimit = 2 * BLOCK + 100;
	o.ignorexfsz = c.ignorexfsz;
	Result r = run({tool("blockjoin"), b}, o);
	if (c.ignorexfsz) {
		EXPECT_EQ(r.status, 1);
	} else {
		EXPECT_EQ(r.sig, SIGXFSZ) << "status " << r.status;
	}
	EXPECT_EQ(r.err, "blockjoin: " + out + ": File too large\n" +
	                 dropline("blockjoin", out, !c.oldout));
	EXPECT_EQ(r.out, "Successfully read the header file '" + b + "'.\n"
	                 "  Now merging '.hdr' and '.dat' files...\n");
	if (c.oldout)
		EXPECT_EQ(filesize(out), 0);
	else
		EXPECT_FALSE(exists(out));
	EXPECT_TRUE(readfile(b + ".hdr") == hdr);
	EXPECT_TRUE(readfile(b + ".dat") == dat);
}

INSTANTIATE_TEST_SUITE_P(Cases, JoinLimits, ::testing::Values(
	LimitCase{"sigxfsz_ignored_new_output", true, false},
	LimitCase{"sigxfsz_ignored_old_output", true, true},
	LimitCase{"sigxfsz_default_new_output", false, false},
	LimitCase{"sigxfsz_default_old_output", false, true}),
	[](const auto &info) { return std::string(info.param.what); });

struct StopCase {
	const char *what;
	int sig;       // the signal sent once the output grows; 0: the data file shrinks
	bool ignored;  // the caller ignores sig, so SIGTERM has to stop the run
	bool oldout;   // whether the output exists before the run
	bool fifo;     // the data come through a FIFO that stays open and quiet
};
std::ostream &operator<<(std::ostream &o, const StopCase &c) { return o << c.what; }

class JoinStops : public TmpDir, public ::testing::WithParamInterface<StopCase> {};

// A run stopped midway, by a signal or by a data file that shrinks
// under it, leaves no output that looks like a result.
TEST_P(JoinStops, StoppedRunLeavesNoOutput)
{
	const StopCase &c = GetParam();
	// The output grows under a temporary name, renamed over it once whole.
	std::string b = path("big"), out = b + ".pkmb", part = path(".big.pkmb.blockjoin-part");
	writefile(b + ".hdr", pattern(HDRREC, 1));
	Child writer;
	if (c.fifo) {
		// One record and a half, then silence: the tool waits in a read.
		writefile(path("head"), pattern(DATREC + DATREC / 2, 2));
		ASSERT_EQ(mkfifo((b + ".dat").c_str(), 0600), 0);
		Opts wo;
		wo.stdoutfile = b + ".dat";
		writer = start({"/bin/sh", "-c", "cat \"$0\"; exec sleep 1000", path("head")}, wo);
	} else {
		// A sparse data file of 64 GiB: still being joined when the test acts.
		writefile(b + ".dat", "");
		ASSERT_EQ(truncate((b + ".dat").c_str(), (64LL << 30) / DATREC * DATREC), 0);
	}
	const long long oldlen = 100;
	if (c.oldout)
		writefile(out, pattern(oldlen, 3));
	Opts o;
	if (c.ignored)
		o.ignoresig = c.sig;

	Child ch = start({tool("blockjoin"), b}, o);
	bool grew = waitgrowth(part, c.fifo ? BLOCK - 1 : 0, ch);
	if (!grew) {
		kill(ch.pid, SIGKILL);
		finish(ch);
		if (c.fifo) {
			kill(writer.pid, SIGKILL);
			finish(writer);
		}
		FAIL() << "the output never grew";
	}
	int endsig = c.sig;
	if (c.sig == 0) {
		ASSERT_EQ(truncate((b + ".dat").c_str(), 4096), 0);
	} else {
		kill(ch.pid, c.sig);
	}
	if (c.ignored) {
		// Still joining well after the signal came.
		bool ran = waitgrowth(part, filesize(part) + (16 << 20), ch);
		kill(ch.pid, SIGTERM);
		endsig = SIGTERM;
		EXPECT_TRUE(ran) << "the ignored signal stopped the run";
	}
	Result r = finish(ch);
	if (c.fifo) {
		kill(writer.pid, SIGKILL);
		finish(writer);
	}

	expectstopped(r, "blockjoin", b + ".dat", out, c.oldout, endsig, "Done.");
	EXPECT_FALSE(exists(part));
}

INSTANTIATE_TEST_SUITE_P(Cases, JoinStops, ::testing::Values(
	StopCase{"sigterm_new_output", SIGTERM, false, false, false},
	StopCase{"sigterm_old_output", SIGTERM, false, true, false},
	StopCase{"sigint_new_output", SIGINT, false, false, false},
	StopCase{"sighup_old_output", SIGHUP, false, true, false},
	StopCase{"sighup_ignored", SIGHUP, true, false, false},
	StopCase{"sigterm_waiting_on_a_fifo", SIGTERM, false, false, true},
	StopCase{"data_shrinks_new_output", 0, false, false, false},
	StopCase{"data_shrinks_old_output", 0, false, true, false}),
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

class JoinKills : public TmpDir, public ::testing::WithParamInterface<KillCase> {};

// A run killed part way leaves under the output's name what was there
// before it, or nothing; once renamed, the whole file.  The next run
// removes the temporary that it left, and writes the file whole.
TEST_P(JoinKills, KilledRunLeavesNoPartialOutput)
{
	const KillCase &c = GetParam();
	const std::string b = path("obs"), out = b + ".pkmb", part = path(".obs.pkmb.blockjoin-part");
	// 80 records: three writes of up to 32 blocks.
	const std::string hdr = pattern(HDRREC, 1), dat = pattern(80 * DATREC, 2), old = pattern(500, 3);
	writefile(b + ".hdr", hdr);
	writefile(b + ".dat", dat);
	if (c.oldout)
		writefile(out, old);
	std::vector<std::string> env;
	if (c.after)
		env.push_back(std::string("KILLWRITE_AFTER=") + c.after);
	if (c.at)
		env.push_back(std::string("KILLWRITE_AT=") + c.at);
	Result r = run(preloaded(KILLWRITE, env, {tool("blockjoin"), b}));
	ASSERT_EQ(r.sig, SIGKILL) << "status " << r.status << ": " << r.err;
	if (c.at && std::string(c.at) == "rename") {
		EXPECT_TRUE(readfile(out) == blocks(hdr, dat));
		EXPECT_FALSE(exists(part));
	} else {
		if (c.oldout)
			EXPECT_TRUE(readfile(out) == old) << "the old output changed";
		else
			EXPECT_FALSE(exists(out));
		EXPECT_TRUE(exists(part));
	}

	r = run({tool("blockjoin"), b});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, okmsg(b, 80));
	EXPECT_TRUE(readfile(out) == blocks(hdr, dat));
	EXPECT_FALSE(exists(part));
}

INSTANTIATE_TEST_SUITE_P(Cases, JoinKills, ::testing::Values(
	KillCase{"first_write_new_output", "0", nullptr, false},
	KillCase{"later_write_old_output", "2", nullptr, true},
	KillCase{"on_the_disk_not_renamed", nullptr, "fsync", false},
	KillCase{"renamed_not_flushed", nullptr, "rename", true}),
	[](const auto &info) { return std::string(info.param.what); });

}  // namespace
