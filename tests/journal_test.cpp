// fieldstrip and spanstrip stopped at any instant of an edit (killed by a
// shim at each step of their writing, in turn): the file is left as it
// was, or as edited, or in a state that fitsverify refuses; and the next
// run of either tool puts it right first, saying so in one line, so that
// the same command run again gives the bytes of one run that was never
// stopped.  Then the journal's own faults: a run stopped while it undoes
// an edit, a journal damaged, of another format, or of another file, and
// a mark left with no journal.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <fstream>

#include <fitsio.h>

#include "fitsfix.h"
#include "fitsjournal.h"
#include "support.h"

namespace {

struct Edit {
	const char *what;
	const char *fixture;  // "main" or "big" (writefixture), or "heap" (writeheapfixture)
	std::vector<std::string> args;  // the tool, the HDU, its arguments
};
std::ostream &operator<<(std::ostream &o, const Edit &c) { return o << c.what; }

// Rows of the main fixture: a table of a few megabytes, so that the edit
// is journaled in several windows and written in many pieces.
const long long NROWS = 30000;

void makefixture(const Edit &c, const std::string &file)
{
	if (std::string(c.fixture) == "heap")
		ASSERT_EQ(writeheapfixture(file), 0);
	else
		ASSERT_EQ(writefixture(file, std::string(c.fixture) == "big" ? 4 * NROWS : NROWS, false), 0);
}

std::vector<std::string> command(const Edit &c, const std::string &file)
{
	std::vector<std::string> argv = {tool(c.args[0]), file + c.args[1]};
	argv.insert(argv.end(), c.args.begin() + 2, c.args.end());
	return argv;
}

// The command with the shim: killed after the given number of steps, or
// with the count of its steps written to count.
std::vector<std::string> shimmed(const std::vector<std::string> &argv, long after,
                                 const std::string &count = "")
{
	std::vector<std::string> a = {"/usr/bin/env", "LD_PRELOAD=" KILLSTEP,
	                              // The sanitizers' runtime must come first, but for the shim.
	                              "ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0"};
	if (after >= 0)
		a.push_back("KILLSTEP_AFTER=" + std::to_string(after));
	if (!count.empty())
		a.push_back("KILLSTEP_COUNT=" + count);
	a.insert(a.end(), argv.begin(), argv.end());
	return a;
}

long readcount(const std::string &file)
{
	std::ifstream in(file);
	long n = -1;
	in >> n;
	return n;
}

// Which of the steps [0, n) to stop at: every one, or where there are
// many, the first and last few and a spread between.  Under an emulator,
// where each run of a tool takes many times as long, fewer of each.
std::vector<long> stops(long n)
{
	const long ends = testsemulated() ? 4 : 12, spread = testsemulated() ? 8 : 36;
	std::vector<long> at;
	for (long k = 0; k < n; k++)
		if (n <= 2 * ends + spread || k < ends || k >= n - ends || k % (n / spread) == 0)
			at.push_back(k);
	return at;
}

// Whether two files' bytes are the same, but for when their sums were
// written.
bool same(const std::string &a, const std::string &b) { return untimed(a) == untimed(b); }

std::string rolledback(const std::string &prog, const std::string &name)
{
	return prog + ": " + name + ": rolled back an edit that a stopped run left unfinished; the "
	                            "file is as it was before that run\n";
}

// Whether the library opens the HDU that name selects.
bool libraryopens(const std::string &name)
{
	fitsfile *f;
	int st = 0;
	if (fits_open_file(&f, name.c_str(), READONLY, &st) != 0)
		return false;
	fits_close_file(f, &st);
	return true;
}

class Kills : public TmpDir, public ::testing::WithParamInterface<Edit> {
protected:
	std::string orig, edited;
	long steps = 0;

	// The file as made, the file as one run edits it, and the steps that
	// run takes.
	void SetUp() override
	{
		TmpDir::SetUp();
		const Edit &c = GetParam();
		const std::string fx = path("once.fits");
		makefixture(c, fx);
		orig = readbytes(fx);
		Result r = run(shimmed(command(c, fx), -1, path("count")));
		ASSERT_EQ(r.status, 0) << r.err;
		ASSERT_EQ(r.err, "");
		edited = readbytes(fx);
		ASSERT_NE(edited, orig);
		ASSERT_EQ(problems(fx), 0);
		steps = readcount(path("count"));
		ASSERT_GT(steps, 3);
	}

	// A copy of the file as made, killed after the given steps of the
	// edit; checks what it left.  Returns its name.
	std::string killedat(long k)
	{
		const Edit &c = GetParam();
		const std::string fx = path("k" + std::to_string(k) + ".fits");
		EXPECT_TRUE(writebytes(fx, orig));
		Result r = run(shimmed(command(c, fx), k));
		EXPECT_EQ(r.sig, SIGKILL) << "step " << k << ": " << r.err;
		const std::string now = readbytes(fx);
		if (now != orig && !same(now, edited)) {
			EXPECT_NE(problems(fx), 0) << "step " << k << ": fitsverify passes a half-edited file";
			const long long head = hdustart(path("once.fits"), 2);
			if (head > 0 && now.compare(static_cast<size_t>(head), 10, "!EDITING! ") == 0) {
				EXPECT_FALSE(libraryopens(fx + c.args[1]))
					<< "step " << k << ": the library opens the marked HDU";
			}
		}
		return fx;
	}
};

TEST_P(Kills, RerunGivesTheBytesOfOneRun)
{
	const Edit &c = GetParam();
	int rolled = 0;
	for (long k : stops(steps)) {
		const std::string fx = killedat(k);
		const std::string left = readbytes(fx);
		if (same(left, edited))
			continue;  // committed: a rerun would be a second edit
		Result r = run(command(c, fx));
		EXPECT_EQ(r.status, 0) << "step " << k << ": " << r.err;
		EXPECT_EQ(r.err, left == orig ? "" : rolledback(c.args[0], fx + c.args[1])) << "step " << k;
		EXPECT_TRUE(same(readbytes(fx), edited)) << "step " << k << ": the rerun's bytes differ";
		rolled += left != orig;
		unlink(fx.c_str());
	}
	EXPECT_GT(rolled, 0) << "no stop left an edit to roll back";
}

// A run that stops part way through the undoing of an edit: the next run
// undoes it again, then edits.
TEST_P(Kills, RecoveryStoppedThenRerun)
{
	const Edit &c = GetParam();
	const std::string half = killedat(steps / 2), halfbytes = readbytes(half);
	ASSERT_NE(halfbytes, orig);
	ASSERT_FALSE(same(halfbytes, edited));
	const std::string fx = path("again.fits");
	ASSERT_TRUE(writebytes(fx, halfbytes));
	Result r = run(shimmed(command(c, fx), -1, path("count2")));
	ASSERT_EQ(r.status, 0) << r.err;
	const long rerun = readcount(path("count2"));
	for (long k : stops(rerun)) {
		ASSERT_TRUE(writebytes(fx, halfbytes));
		r = run(shimmed(command(c, fx), k));
		EXPECT_EQ(r.sig, SIGKILL) << "step " << k << ": " << r.err;
		const std::string left = readbytes(fx);
		if (left != orig && !same(left, edited)) {
			EXPECT_NE(problems(fx), 0) << "step " << k << ": fitsverify passes a half-edited file";
		}
		if (same(left, edited))
			continue;
		r = run(command(c, fx));
		EXPECT_EQ(r.status, 0) << "step " << k << ": " << r.err;
		EXPECT_EQ(r.err, left == orig ? "" : rolledback(c.args[0], fx + c.args[1])) << "step " << k;
		EXPECT_TRUE(same(readbytes(fx), edited)) << "step " << k << ": the rerun's bytes differ";
	}
}

// The journal is in the file: under another name, in a copy, and through
// a hard link, the file is put right.  And by the other tool.
TEST_P(Kills, JournalTravelsWithTheFile)
{
	const Edit &c = GetParam();
	const std::string half = killedat(steps / 2);
	const std::string moved = path("moved.fits"), copy = path("copy.fits"), link = path("link.fits");
	ASSERT_EQ(rename(half.c_str(), moved.c_str()), 0);
	ASSERT_EQ(std::system(("cp '" + moved + "' '" + copy + "'").c_str()), 0);
	ASSERT_EQ(::link(moved.c_str(), link.c_str()), 0);
	Result r = run(command(c, copy));
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, rolledback(c.args[0], copy + c.args[1]));
	EXPECT_TRUE(same(readbytes(copy), edited)) << "the copy's bytes differ";
	// The other tool, asked to delete no rows, undoes the edit and stops.
	r = run({tool("spanstrip"), link + c.args[1], "1", "0"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, rolledback("spanstrip", link + c.args[1]));
	EXPECT_TRUE(readbytes(moved) == orig) << "the file is not as it was";
	EXPECT_EQ(problems(moved), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Kills, ::testing::Values(
	Edit{"fieldstrip_by_name", "main", {"fieldstrip", "[1]", "ENERGY"}},
	Edit{"fieldstrip_two_by_index", "main", {"fieldstrip", "[1]", "2", "3"}},
	Edit{"fieldstrip_ascii_table", "main", {"fieldstrip", "[3]", "B"}},
	Edit{"fieldstrip_heap_and_hdu_after", "heap", {"fieldstrip", "[1]", "VAR"}},
	Edit{"spanstrip_from_row_1", "main", {"spanstrip", "[1]", "1", "7"}},
	Edit{"spanstrip_middle", "main", {"spanstrip", "[1]", "12000", "3000"}},
	Edit{"spanstrip_ascii_table", "main", {"spanstrip", "[3]", "100", "20000"}},
	Edit{"spanstrip_heap", "heap", {"spanstrip", "[3]", "2", "2"}},
	// More rows than a window of the journal: the rows after them are
	// found where they moved, not copied.
	Edit{"spanstrip_many_rows", "big", {"spanstrip", "[1]", "1", "40000"}},
	// Most of the rows move further than the journal's least entry: they
	// are found closed up over the column, which alone is held.
	Edit{"fieldstrip_many_rows", "big", {"fieldstrip", "[1]", "ENERGY"}}),
	[](const auto &info) { return std::string(info.param.what); });

// The bytes that the journal holds, in a file that an edit left
// unfinished: the sum of its entries' counts.
long long journalheld(const std::string &bytes, long long size0)
{
	const std::string mark = "PKMBTOOLS UNDO ENTRY\n";
	long long held = 0;
	for (size_t at = bytes.find(mark, static_cast<size_t>(size0)); at != std::string::npos;
	     at = bytes.find(mark, at + 1)) {
		const size_t h = bytes.find("\nheld ", at);
		if (h != std::string::npos && h < at + 2880)
			held += std::atoll(bytes.c_str() + h + 6);
	}
	return held;
}

// What the journal of an edit stopped just before its commit holds: what
// the edit destroys (a column's bytes, the rows deleted), with the header
// and the rows that had not moved far enough yet, not every byte that
// the edit moves.
struct Holds {
	const char *what;
	std::vector<std::string> args;
	double most;  // of the bytes from the table's header to the end
};
std::ostream &operator<<(std::ostream &o, const Holds &c) { return o << c.what; }

class JournalHolds : public TmpDir, public ::testing::WithParamInterface<Holds> {};

TEST_P(JournalHolds, WhatTheEditDestroys)
{
	const Holds &c = GetParam();
	const std::string fx = path("t.fits");
	ASSERT_EQ(writefixture(fx, 4 * NROWS, false), 0);
	const std::string orig = readbytes(fx);
	const long long head = hdustart(fx, 2);
	ASSERT_GT(head, 0);
	const Edit e{c.what, "big", c.args};
	Result r = run(shimmed(command(e, fx), -1, path("count")));
	ASSERT_EQ(r.status, 0) << r.err;
	const long steps = readcount(path("count"));
	// The commit's four steps: the true bytes under the mark, a flush,
	// the cut, a flush.
	ASSERT_TRUE(writebytes(fx, orig));
	r = run(shimmed(command(e, fx), steps - 4));
	ASSERT_EQ(r.sig, SIGKILL) << r.err;
	const long long held = journalheld(readbytes(fx), static_cast<long long>(orig.size()));
	const long long bytes = static_cast<long long>(orig.size()) - head;
	EXPECT_GT(held, 0);
	EXPECT_LT(held, c.most * bytes) << held << " of " << bytes << " bytes journaled";
	r = run(command(e, fx));
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, rolledback(c.args[0], fx + c.args[1]));
}

INSTANTIATE_TEST_SUITE_P(Cases, JournalHolds, ::testing::Values(
	// 8 bytes of 50 in each row: the column, and the rows of the first
	// quarter, which move by less than the journal's least entry.
	Holds{"fieldstrip_column", {"fieldstrip", "[1]", "ENERGY"}, 0.35},
	// A third of the rows, from the first.
	Holds{"spanstrip_rows", {"spanstrip", "[1]", "1", "40000"}, 0.35}),
	[](const auto &info) { return std::string(info.param.what); });

// Rows deleted over more than a window: the journal holds what they were,
// and, for the rows after them, only where they now are.
TEST_F(TmpDir, RowsMovedFarAreFoundNotCopied)
{
	const std::string fx = path("t.fits");
	ASSERT_EQ(writefixture(fx, 4 * NROWS, false), 0);
	const long long size0 = filesize(fx);
	const std::vector<std::string> edit = {tool("spanstrip"), fx + "[1]", "1", "40000"};
	Result r = run(shimmed(edit, -1, path("count")));
	ASSERT_EQ(r.status, 0) << r.err;
	const long steps = readcount(path("count"));
	bool moved = false;
	for (long k = steps - 1; k > 0 && !moved; k--) {
		ASSERT_EQ(writefixture(fx, 4 * NROWS, false), 0);
		r = run(shimmed(edit, k));
		ASSERT_EQ(r.sig, SIGKILL) << r.err;
		const std::string b = readbytes(fx);
		moved = static_cast<long long>(b.size()) > size0 &&
		        b.find("PKMBTOOLS UNDO ENTRY\n", static_cast<size_t>(size0)) != std::string::npos &&
		        b.find("\nkind 1\n", static_cast<size_t>(size0)) != std::string::npos;
	}
	EXPECT_TRUE(moved) << "no stop left a journal that finds moved rows where they are";
}

// A journal that cannot be trusted, or a mark with none: refused with the
// reason, the file left as it is.
struct Fault {
	const char *what;
	const char *why;  // the refusal, after "prog: name: "
	void (*harm)(std::string &bytes, long long size0);
};
std::ostream &operator<<(std::ostream &o, const Fault &c) { return o << c.what; }

class JournalFaults : public TmpDir, public ::testing::WithParamInterface<Fault> {};

TEST_P(JournalFaults, RefusedAndLeftAsItIs)
{
	const Fault &c = GetParam();
	const std::string fx = path("t.fits");
	ASSERT_EQ(writefixture(fx, NROWS, false), 0);
	const long long size0 = filesize(fx);
	const std::vector<std::string> edit = {tool("fieldstrip"), fx + "[1]", "ENERGY"};
	Result r = run(shimmed(edit, -1, path("count")));
	ASSERT_EQ(r.status, 0) << r.err;
	ASSERT_EQ(writefixture(fx, NROWS, false), 0);
	r = run(shimmed(edit, readcount(path("count")) / 2));
	ASSERT_EQ(r.sig, SIGKILL) << r.err;
	std::string bytes = readbytes(fx);
	ASSERT_GT(static_cast<long long>(bytes.size()), size0) << "no journal";
	c.harm(bytes, size0);
	ASSERT_TRUE(writebytes(fx, bytes));
	for (const char *prog : {"fieldstrip", "spanstrip"}) {
		std::vector<std::string> argv = {tool(prog), fx + "[1]", "ENERGY"};
		if (std::string(prog) == "spanstrip")
			argv = {tool(prog), fx + "[1]", "1", "1"};
		r = run(argv);
		EXPECT_EQ(r.status, 1) << prog << ": " << r.err;
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, std::string(prog) + ": " + fx + "[1]: " + c.why + "\n");
		EXPECT_TRUE(readbytes(fx) == bytes) << prog << ": the file changed";
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, JournalFaults, ::testing::Values(
	Fault{"head_damaged",
	      "the file ends in the journal of an unfinished edit, but the journal is damaged and "
	      "cannot undo it; nothing was changed",
	      [](std::string &b, long long) { b[b.size() - 2880 + 40] ^= 1; }},
	Fault{"entry_damaged",
	      "the file ends in the journal of an unfinished edit, but the journal is damaged and "
	      "cannot undo it; nothing was changed",
	      // The first entry's record: a byte of the offset its bytes go to.
	      [](std::string &b, long long size0) {
		      const size_t at = static_cast<size_t>(size0 + 364 * 2880);
		      b[b.find("at ", at) + 3] ^= 1;
	      }},
	Fault{"another_format",
	      "the file ends in the journal of an unfinished edit, of another format (version 7) "
	      "than this one undoes; nothing was changed",
	      [](std::string &b, long long) {
		      b[b.size() - 2880 + sizeof "PKMBTOOLS ROLLBACK JOURNAL " - 1] = '7';
	      }},
	Fault{"another_file",
	      "the file ends in the journal of an unfinished edit that does not fit it (another "
	      "file's, or the file changed since); nothing was changed",
	      // The primary header, which no edit changes, is another's.
	      [](std::string &b, long long) { b[2000] = b[2000] == 'x' ? 'y' : 'x'; }},
	Fault{"journal_cut_off",
	      "an HDU of the file is marked as left part way through an edit, and the file has no "
	      "journal to undo it (it was cut short, or the journal was removed); nothing was changed",
	      [](std::string &b, long long size0) { b.resize(static_cast<size_t>(size0)); }}),
	[](const auto &info) { return std::string(info.param.what); });

// A journal of the format before this one (version 1: no entry gives
// the sum of the bytes that it restores, and moved bytes are held in the
// journal before the undoing writes any back), as a run of the tools
// before this format left one: undone too.  Made here as that format
// lays it out: the edit had moved four records of the table down by six
// records and written over where they were.
std::string v1record(const std::string &text)
{
	std::string rec(JRECORD, '\0');
	rec.replace(0, text.size(), text);
	char sum[18];
	snprintf(sum, sizeof sum, "%016llx\n", static_cast<unsigned long long>(jsumof(rec.data(), JSUMAT)));
	return rec.replace(JSUMAT, 17, sum);
}

std::string hex64(uint64_t v)
{
	char b[17];
	snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(v));
	return b;
}

class OldJournal : public TmpDir {};

TEST_F(OldJournal, UndoneAsItWasMade)
{
	// The sums are the format's: a record's sum of that format, pinned.
	std::string pattern(3000, '\0');
	for (int i = 0; i < 3000; i++)
		pattern[i] = static_cast<char>(i * 7 + 3);
	ASSERT_EQ(hex64(jsumof(pattern.data(), JSUMAT)), "e6f7b4697a814635");

	const std::string fx = path("t.fits");
	ASSERT_EQ(writefixture(fx, NROWS, false), 0);
	const std::string orig = readbytes(fx);
	const long long floor = hdustart(fx, 2), size0 = static_cast<long long>(orig.size());
	ASSERT_GT(floor, 0);
	const long long y = floor + 2 * JRECORD, x = floor + 8 * JRECORD, n = 4 * JRECORD;
	ASSERT_LT(x + n, size0);
	std::string b = orig;
	b.replace(static_cast<size_t>(y), static_cast<size_t>(n), orig, static_cast<size_t>(x), static_cast<size_t>(n));
	b.replace(static_cast<size_t>(x), static_cast<size_t>(n), static_cast<size_t>(n), 'U');
	b.replace(static_cast<size_t>(floor), 10, "!EDITING! ");
	const long long start = jpage(size0 + JROOM);
	const std::string held = orig.substr(static_cast<size_t>(floor), static_cast<size_t>(x - floor));
	b.resize(static_cast<size_t>(start), '\0');
	b += v1record(std::string(JENTRY) + "at " + std::to_string(floor) + "\nbytes " +
	              std::to_string(x - floor) + "\nsum " + hex64(jsumof(held.data(), held.size())) +
	              "\nkind 0\nfrom 0\nfor -1\n") + held;
	b.resize(static_cast<size_t>(jpage(static_cast<long long>(b.size()))), '\0');
	b += v1record(std::string(JENTRY) + "at " + std::to_string(x) + "\nbytes " + std::to_string(n) +
	              "\nsum " + hex64(jsumof("", 0)) + "\nkind 1\nfrom " + std::to_string(y) +
	              "\nfor -1\n");
	// Room for the undoing's own entry, and the head last.
	const long long tail = jpage(static_cast<long long>(b.size()) + n + 4 * JPAGE);
	b.resize(static_cast<size_t>(tail), '\0');
	std::string mark;
	for (int i = 0; i < 10; i++)
		mark += hex64(static_cast<unsigned char>(orig[static_cast<size_t>(floor + i)])).substr(14);
	b += v1record(std::string(JMAGIC) + "1\nsize " + std::to_string(size0) + "\nfloor " +
	              std::to_string(floor) + "\nstart " + std::to_string(start) + "\ntail " +
	              std::to_string(tail) + "\nmark " + mark + "\nfirst " + hex64(jsumof(b.data(), JRECORD)) +
	              "\nbefore " + hex64(jsumof(b.data() + floor - JRECORD, JRECORD)) + "\n");
	ASSERT_TRUE(writebytes(fx, b));
	Result r = run({tool("spanstrip"), fx + "[1]", "1", "0"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, rolledback("spanstrip", fx + "[1]"));
	EXPECT_TRUE(readbytes(fx) == orig) << "the file is not as it was";
	EXPECT_EQ(problems(fx), 0);
}

// An edit that stops on a write that fails (EIO, from the shim of
// drvfail_test.cpp) leaves its journal: the next run rolls it back, and
// makes the edit whole.
TEST_P(Kills, FailedWriteRolledBackByTheNextRun)
{
	const Edit &c = GetParam();
	const std::string fx = path("eio.fits");
	ASSERT_TRUE(writebytes(fx, orig));
	std::vector<std::string> argv = {"/usr/bin/env", "LD_PRELOAD=" FAILWRITE, "FAILWRITE_AFTER=3",
	                                 "ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0"};
	const std::vector<std::string> cmd = command(c, fx);
	argv.insert(argv.end(), cmd.begin(), cmd.end());
	Result r = run(argv);
	EXPECT_EQ(r.sig, 0) << r.err;
	EXPECT_NE(r.status, 0) << r.err;
	const std::string left = readbytes(fx);
	ASSERT_NE(left, orig) << r.err;
	EXPECT_NE(problems(fx), 0) << "fitsverify passes the file that the failed edit left";
	r = run(cmd);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, rolledback(c.args[0], fx + c.args[1]));
	EXPECT_TRUE(same(readbytes(fx), edited)) << "the rerun's bytes differ";
}

// A file system with room for the edit but not for its journal: the edit
// is made without it, as the tools made it before they kept one, and
// says so in one line; its bytes are those of the edit made where there
// is room, with nothing left past the end.  A smaller table, whose journal
// fits, is edited silently.  Made only as root (mount), else skipped.
class SmallFs : public TmpDir, public ::testing::WithParamInterface<Edit> {
protected:
	std::string mnt;
	void SetUp() override
	{
		TmpDir::SetUp();
		const std::string why = smallfs(path("fs"), "4m");
		if (!why.empty())
			GTEST_SKIP() << why;
		mnt = path("fs");
	}
	void TearDown() override
	{
		if (!mnt.empty()) {
			EXPECT_EQ(umount2(mnt.c_str(), MNT_DETACH), 0) << strerror(errno);
		}
		TmpDir::TearDown();
	}
};

TEST_P(SmallFs, NoRoomForTheJournalEditedWithoutIt)
{
	const Edit &c = GetParam();
	for (long long rows : {NROWS, NROWS / 3}) {
		const std::string fx = mnt + "/t.fits", ref = path("ref.fits");
		ASSERT_EQ(writefixture(fx, rows, false), 0);
		const std::string was = readbytes(fx);
		ASSERT_TRUE(writebytes(ref, was));
		Result r = run(command(c, ref));
		ASSERT_EQ(r.status, 0) << r.err;
		const std::string edited = readbytes(ref);
		ASSERT_FALSE(edited == was) << "nothing was edited";

		r = run(command(c, fx));
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, "");
		if (rows == NROWS) {
			long long mb;
			EXPECT_EQ(nojournalline(r.err, &mb),
			          c.args[0] + ": " + fx + c.args[1] + ": the file system has no room for the "
			          "journal that would let this edit be undone if it were stopped (N MB); the "
			          "edit goes on without it, and a run killed part way would leave it half "
			          "done\n");
			EXPECT_GE(mb, static_cast<long long>(was.size()) >> 21) << r.err;
		} else {
			EXPECT_EQ(r.err, "");
		}
		EXPECT_TRUE(same(readbytes(fx), edited)) << "the edit differs from one made with room";
		EXPECT_EQ(problems(fx), 0);
		ASSERT_EQ(unlink(fx.c_str()), 0);
	}
}

// There, a write that fails part way leaves the edit half done, as the
// tools left it before the journal: no journal, and no mark, so that the
// next run neither rolls it back nor refuses it as marked.
TEST_P(SmallFs, FailedWriteWithoutTheJournalLeftHalfDone)
{
	const Edit &c = GetParam();
	const std::string fx = mnt + "/t.fits", ref = path("ref.fits");
	ASSERT_EQ(writefixture(fx, NROWS, false), 0);
	const std::string was = readbytes(fx);
	ASSERT_TRUE(writebytes(ref, was));
	ASSERT_EQ(run(command(c, ref)).status, 0);
	std::vector<std::string> argv = {"/usr/bin/env", "LD_PRELOAD=" FAILWRITE, "FAILWRITE_AFTER=3",
	                                 "ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0"};
	const std::vector<std::string> cmd = command(c, fx);
	argv.insert(argv.end(), cmd.begin(), cmd.end());
	Result r = run(argv);
	EXPECT_EQ(r.sig, 0) << r.err;
	EXPECT_NE(r.status, 0) << r.err;
	EXPECT_NE(r.err.find("the edit goes on without it"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("the edit stopped part way"), std::string::npos) << r.err;
	const std::string left = readbytes(fx);
	EXPECT_FALSE(left == was) << "the failed edit changed nothing";
	EXPECT_EQ(left.find("PKMBTOOLS ROLLBACK JOURNAL"), std::string::npos) << "a journal was left";
	const long long head = hdustart(ref, 2);
	ASSERT_GT(head, 0);
	EXPECT_EQ(left.substr(static_cast<size_t>(head), 10), "XTENSION= ") << "the HDU was marked";
	r = run(cmd);
	EXPECT_EQ(r.err.find("rolled back"), std::string::npos) << r.err;
	EXPECT_EQ(r.err.find("marked"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, SmallFs, ::testing::Values(
	Edit{"fieldstrip", "main", {"fieldstrip", "[1]", "ENERGY"}},
	Edit{"spanstrip", "main", {"spanstrip", "[1]", "100", "5000"}}),
	[](const auto &info) { return std::string(info.param.what); });

// Bytes past the last HDU that are no journal are the file's, as before:
// the edit goes on, and keeps them.
TEST_F(TmpDir, TrailingBytesThatAreNoJournalKept)
{
	const std::string fx = path("t.fits");
	ASSERT_EQ(writefixture(fx, 200, false), 0);
	const std::string junk = "PKMBTOOLS ROLLBACK JOURNAL?" + std::string(2880 - 27, 'j');
	ASSERT_TRUE(writebytes(fx, readbytes(fx) + junk));
	Result r = run({tool("fieldstrip"), fx + "[1]", "ENERGY"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	const std::string now = readbytes(fx);
	EXPECT_EQ(now.substr(now.size() - junk.size()), junk);
}

}  // namespace
