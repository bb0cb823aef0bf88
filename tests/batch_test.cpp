// Runs as batch engines make them: several at once on one file, each
// waiting for the lock of the run before it, with the result of the runs
// made one after another; a run that the engine stops; and a disk that
// other jobs share.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <thread>

#include <fitsio.h>

#include "fitsfix.h"
#include "support.h"

namespace {

const size_t BLOCK = 49792;
const std::string WAITING = "waiting for another run that is writing it";

// Takes, as another run would, the lock that the tools take on a file
// they write; the descriptor, or -1 when the file is held (or absent).
// A system without open-file-description locks has the tools take flock.
int takelock(const std::string &path)
{
	// Not inherited by the runs that the test starts, which would hold it too.
	int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return -1;
	struct flock fl;
	memset(&fl, 0, sizeof fl);
	fl.l_type = F_WRLCK;
	fl.l_whence = SEEK_SET;
	int rc = fcntl(fd, F_OFD_SETLK, &fl);
	if (rc != 0 && errno == EINVAL)
		rc = flock(fd, LOCK_EX | LOCK_NB);
	if (rc != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

bool lockfree(const std::string &path)
{
	int fd = takelock(path);
	if (fd < 0)
		return false;
	close(fd);
	return true;
}

std::string waitline(const std::string &prog, const std::string &name)
{
	return prog + ": " + name + ": " + WAITING + "\n";
}

// Waits until the run says that it is waiting for the lock; false when it
// ends first, or a minute passes.
bool saidwait(const Child &c)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (std::chrono::steady_clock::now() < deadline) {
		bool ended = !running(c);
		if (readfile(c.errnm).find(WAITING) != std::string::npos)
			return true;
		if (ended)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return false;
}

// Waits until the run holds the lock on path: the test can no longer take
// it.  False when the run ends first, or a minute passes.
bool holdslock(const std::string &path, const Child &c)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (running(c) && std::chrono::steady_clock::now() < deadline) {
		int fd = takelock(path);
		if (fd < 0)
			return running(c);
		close(fd);
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	return false;
}

// Starts every command while the test holds the lock on file, so that
// all of them are held at it at once; checks that none touched the file
// meanwhile, and lets them go together.
std::vector<Result> heldruns(const std::string &file, const std::vector<std::vector<std::string>> &cmds)
{
	std::string before = readbytes(file);
	int fd = takelock(file);
	EXPECT_GE(fd, 0) << "the test cannot lock " << file;
	std::vector<Child> cs;
	for (const auto &c : cmds)
		cs.push_back(start(c));
	for (size_t i = 0; i < cs.size(); i++)
		EXPECT_TRUE(saidwait(cs[i])) << "run " << i << " never said that it waits";
	EXPECT_TRUE(readbytes(file) == before) << "changed while the test held the lock";
	close(fd);
	std::vector<Result> rs;
	for (auto &c : cs)
		rs.push_back(finish(c));
	return rs;
}

// ---- FITS: runs at once on one file ----

// A run of a FITS tool: the tool, the HDU selected, its other arguments.
struct Edit {
	std::string tool, hdu;
	std::vector<std::string> args;
};

std::vector<std::string> command(const Edit &e, const std::string &file)
{
	std::vector<std::string> v = {tool(e.tool), file + "[" + e.hdu + "]"};
	v.insert(v.end(), e.args.begin(), e.args.end());
	return v;
}

// What a table of the main fixture must hold after the edits: its
// columns, and the fixture's rows, numbered from 1, that are left.
struct Table {
	int hdu;  // from 1
	std::vector<std::string> cols;
	std::vector<long long> rows;
};

std::vector<long long> rows(long long from, long long to)
{
	std::vector<long long> v;
	for (long long r = from; r <= to; r++)
		v.push_back(r);
	return v;
}

std::vector<long long> operator+(std::vector<long long> a, const std::vector<long long> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// Checks the table's columns and every value of its rows against the
// fixture.
void checktable(const std::string &path, const Table &t)
{
	fitsfile *f;
	int st = 0, ncols = 0;
	LONGLONG nrows = 0;
	fits_open_file(&f, path.c_str(), READONLY, &st);
	fits_movabs_hdu(f, t.hdu, nullptr, &st);
	fits_get_num_cols(f, &ncols, &st);
	fits_get_num_rowsll(f, &nrows, &st);
	if (fitsstatus(st, "opening the table"))
		return;
	EXPECT_EQ(ncols, static_cast<int>(t.cols.size())) << "HDU " << t.hdu;
	EXPECT_EQ(nrows, static_cast<LONGLONG>(t.rows.size())) << "HDU " << t.hdu;
	for (int c = 1; c <= ncols && c <= static_cast<int>(t.cols.size()) &&
	                nrows == static_cast<LONGLONG>(t.rows.size()); c++) {
		const std::string &name = t.cols[c - 1];
		char key[FLEN_KEYWORD], val[FLEN_VALUE] = "";
		int type = 0;
		long repeat = 0, width = 0;
		fits_make_keyn("TTYPE", c, key, &st);
		fits_read_key(f, TSTRING, key, val, nullptr, &st);
		fits_get_coltype(f, c, &type, &repeat, &width, &st);
		EXPECT_EQ(name, val) << "HDU " << t.hdu << " column " << c;
		size_t bad = 0;
		if (type == TSTRING) {
			std::vector<std::string> buf(t.rows.size(), std::string(width + 1, '\0'));
			std::vector<char *> p;
			for (auto &s : buf)
				p.push_back(&s[0]);
			fits_read_col(f, TSTRING, c, 1, 1, t.rows.size(), nullptr, p.data(), nullptr, &st);
			for (size_t i = 0; i < t.rows.size() && st == 0; i++)
				bad += cell(name, t.rows[i]) != p[i];
		} else {
			std::vector<double> v(t.rows.size() * repeat);
			double nulval = 0;
			fits_read_col(f, TDOUBLE, c, 1, 1, v.size(), &nulval, v.data(), nullptr, &st);
			const char *fmt = name == "IMG" ? "%.9g" : name == "ENERGY" || name == "B" ? "%.17g" : "%.0f";
			for (size_t i = 0; i < t.rows.size() && st == 0; i++)
				for (long k = 0; k < repeat; k++) {
					char got[64];
					snprintf(got, sizeof got, fmt, v[i * repeat + k]);
					bad += cell(name, t.rows[i], static_cast<int>(k)) != got;
				}
		}
		EXPECT_EQ(bad, 0u) << "values wrong in HDU " << t.hdu << " column " << name;
	}
	fits_close_file(f, &st);
	fitsstatus(st, "reading the table");
}

void verified(const std::string &path)
{
	Result r = run({"/usr/bin/fitsverify", "-q", path});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(r.out.rfind("verification OK", 0), 0u) << r.out;
}

// The bytes that the edits, made one after another in each order, give;
// each run of them must succeed and say nothing.
std::vector<std::string> sequential(const std::string &fixture, const std::string &ref,
                                    std::vector<Edit> edits)
{
	std::vector<std::string> results;
	std::vector<size_t> order;
	for (size_t i = 0; i < edits.size(); i++)
		order.push_back(i);
	do {
		EXPECT_TRUE(writebytes(ref, readbytes(fixture)));
		for (size_t i : order) {
			Result r = run(command(edits[i], ref));
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_EQ(r.err, "");
		}
		results.push_back(readbytes(ref));
	} while (std::next_permutation(order.begin(), order.end()));
	return results;
}

struct FitsCase {
	const char *what;
	std::vector<Edit> edits;
	std::vector<Table> after;
};
std::ostream &operator<<(std::ostream &o, const FitsCase &c) { return o << c.what; }

const long long NROWS = 20000;
const std::vector<std::string> EVENTS = {"ID", "ENERGY", "LABEL", "IMG", "FLUX", "FLAG"};
const std::vector<std::string> LIST = {"A", "B", "C"};

std::vector<std::string> without(std::vector<std::string> v, const std::string &gone)
{
	v.erase(std::find(v.begin(), v.end(), gone));
	return v;
}

class FitsAtOnce : public TmpDir, public ::testing::WithParamInterface<FitsCase> {};

// Every run is held at the lock that the test takes first, and says so;
// let go together, they make the file that the runs one after another
// make, whole and true to its data.
TEST_P(FitsAtOnce, SameAsOneAfterAnother)
{
	const FitsCase &c = GetParam();
	std::string fx = path("fixture.fits"), w = path("w.fits");
	fitsstatus(writefixture(fx, NROWS, false), "making the fixture");
	std::vector<std::string> seq = sequential(fx, path("ref.fits"), c.edits);
	ASSERT_TRUE(writebytes(w, readbytes(fx)));

	std::vector<std::vector<std::string>> cmds;
	for (const auto &e : c.edits)
		cmds.push_back(command(e, w));
	std::vector<Result> rs = heldruns(w, cmds);
	for (size_t i = 0; i < rs.size(); i++) {
		EXPECT_EQ(rs[i].status, 0) << rs[i].err;
		EXPECT_EQ(rs[i].err, waitline(c.edits[i].tool, w + "[" + c.edits[i].hdu + "]"));
	}
	std::string got = readbytes(w);
	EXPECT_TRUE(std::find(seq.begin(), seq.end(), got) != seq.end())
		<< "not the bytes of the runs made one after another";
	verified(w);
	for (const auto &t : c.after)
		checktable(w, t);
	EXPECT_TRUE(lockfree(w));
}

INSTANTIATE_TEST_SUITE_P(Cases, FitsAtOnce, ::testing::Values(
	FitsCase{"columns_of_different_hdus",
	         {{"fieldstrip", "1", {"ENERGY"}}, {"fieldstrip", "3", {"B"}}},
	         {{2, without(EVENTS, "ENERGY"), rows(1, NROWS)}, {4, without(LIST, "B"), rows(1, NROWS)}}},
	FitsCase{"rows_of_different_hdus",
	         {{"spanstrip", "1", {"1", "10"}}, {"spanstrip", "LIST", {"5", "100"}}},
	         {{2, EVENTS, rows(11, NROWS)}, {4, LIST, rows(1, 4) + rows(105, NROWS)}}},
	FitsCase{"rows_and_a_column_of_one_table",
	         {{"spanstrip", "1", {"1", "10"}}, {"fieldstrip", "1", {"FLUX"}}},
	         {{2, without(EVENTS, "FLUX"), rows(11, NROWS)}}},
	FitsCase{"three_runs",
	         {{"fieldstrip", "EVENTS", {"IMG"}}, {"spanstrip", "1", {"100", "50"}},
	          {"fieldstrip", "3", {"C"}}},
	         {{2, without(EVENTS, "IMG"), rows(1, 99) + rows(150, NROWS)},
	          {4, without(LIST, "C"), rows(1, NROWS)}}}),
	[](const auto &info) { return std::string(info.param.what); });

class Unheld : public TmpDir {};

// Runs on different tables of one file of 200,000-row tables, started
// together with nothing holding them back: each waits for the other as it
// must, every time.
TEST_F(Unheld, RunsOnDifferentTablesOfOneFile)
{
	const long long n = 200000;
	std::string fx = path("fixture.fits"), w = path("w.fits");
	fitsstatus(writefixture(fx, n, false), "making the fixture");
	std::vector<Edit> edits = {{"fieldstrip", "1", {"ENERGY"}}, {"fieldstrip", "3", {"B"}},
	                           {"spanstrip", "1", {"3", "7"}}};
	std::vector<std::string> seq = sequential(fx, path("ref.fits"), edits);
	for (int round = 0; round < 3; round++) {
		ASSERT_TRUE(writebytes(w, readbytes(fx)));
		std::vector<Child> cs;
		for (const auto &e : edits)
			cs.push_back(start(command(e, w)));
		for (size_t i = 0; i < cs.size(); i++) {
			Result r = finish(cs[i]);
			EXPECT_EQ(r.status, 0) << r.err;
			std::string name = w + "[" + edits[i].hdu + "]";
			EXPECT_TRUE(r.err == "" || r.err == waitline(edits[i].tool, name)) << r.err;
		}
		EXPECT_TRUE(std::find(seq.begin(), seq.end(), readbytes(w)) != seq.end())
			<< "round " << round << ": not the bytes of the runs made one after another";
	}
	verified(w);
	checktable(w, {2, without(EVENTS, "ENERGY"), rows(1, 2) + rows(10, n)});
	checktable(w, {4, without(LIST, "B"), rows(1, n)});
}

// ---- the raw tools: runs at once on one tape or one output ----

class AtOnce : public TmpDir {};

std::string swapped(const std::string &s)
{
	std::string t = s;
	t.resize((s.size() + 3) / 4 * 4, '\0');
	for (size_t i = 0; i < t.size(); i += 4) {
		std::swap(t[i], t[i + 3]);
		std::swap(t[i + 1], t[i + 2]);
	}
	return t;
}

TEST_F(AtOnce, BlockpadAppendsOfOneTapeFollowEachOther)
{
	std::string tape = path("tape.pkmb"), b1 = path("b1"), b2 = path("b2");
	std::string orig = pattern(2 * BLOCK + 100, 1), one = pattern(BLOCK, 2), two = pattern(BLOCK, 3);
	writefile(tape, orig);
	writefile(b1, one);
	writefile(b2, two);
	// The third run's block file is the tape itself.
	std::vector<std::vector<std::string>> cmds = {{tool("blockpad"), b1, tape, "3"},
	                                              {tool("blockpad"), b2, tape, "5"},
	                                              {tool("blockpad"), tape, tape, "2"}};
	std::vector<Result> rs = heldruns(tape, cmds);
	for (const auto &r : rs) {
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, waitline("blockpad", tape));
		EXPECT_NE(r.out.find("Done.\n"), std::string::npos) << r.out;
	}
	std::string app[3];
	app[0] = one + one + one;
	app[1] = two + two + two + two + two;
	app[2] = orig.substr(0, BLOCK) + orig.substr(0, BLOCK);
	std::string got = readfile(tape);
	int order[] = {0, 1, 2};
	bool same = false;
	do
		same = same || got == orig + app[order[0]] + app[order[1]] + app[order[2]];
	while (std::next_permutation(order, order + 3));
	EXPECT_EQ(got.size(), orig.size() + 10 * BLOCK);
	EXPECT_TRUE(same) << "not the tape of the runs made one after another";
	EXPECT_TRUE(lockfree(tape));
}

TEST_F(AtOnce, ByteflipRunsOnOneOutputFollowEachOther)
{
	std::string in = path("in"), out = path("in_swapped");
	std::string data = pattern(3 * 131072 + 7, 4);
	writefile(in, data);
	writefile(out, pattern(1000, 5));  // a run before, to be replaced
	std::vector<Result> rs = heldruns(out, {{tool("byteflip"), in}, {tool("byteflip"), in}});
	for (const auto &r : rs) {
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, waitline("byteflip", out));
		EXPECT_NE(r.out.find("Converted 98306 points."), std::string::npos) << r.out;
	}
	EXPECT_TRUE(readfile(out) == swapped(data));
	EXPECT_TRUE(lockfree(out));
}

TEST_F(AtOnce, BlockjoinRunsOnOneOutputFollowEachOther)
{
	std::string hdr = pattern(648, 6), dat = pattern(7 * 49160, 7), out = path("o.pkmb");
	writefile(path("o.hdr"), hdr);
	writefile(path("o.dat"), dat);
	writefile(out, pattern(5000, 8));
	std::vector<Result> rs = heldruns(out, {{tool("blockjoin"), path("o")}, {tool("blockjoin"), path("o")},
	                                        {tool("blockjoin"), path("o")}});
	std::string want;
	for (int i = 0; i < 7; i++)
		want += hdr.substr(4, 640) + dat.substr(i * 49160 + 4, 49152);
	for (const auto &r : rs) {
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.err, waitline("blockjoin", out));
		EXPECT_NE(r.out.find("Done.  Wrote 7 blocks.\n"), std::string::npos) << r.out;
	}
	EXPECT_TRUE(readfile(out) == want);
	EXPECT_TRUE(lockfree(out));
}

// ---- a run stopped while it waits leaves the file as it was ----

struct StopCase {
	const char *what;
	std::vector<std::string> args;  // "@" stands for the test's directory
	const char *locked;             // the file the test holds, in the directory
	const char *name;               // as the waiting line names it, "@" as in args
	int sig;
};

// s with its "@", if any, for the directory dir.
std::string indir(const std::string &s, const std::string &dir)
{
	const size_t at = s.find('@');
	return at == std::string::npos ? s : s.substr(0, at) + dir + s.substr(at + 1);
}
std::ostream &operator<<(std::ostream &o, const StopCase &c) { return o << c.what; }

class StoppedWaiting : public TmpDir, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StoppedWaiting, LeavesTheFileAsItWas)
{
	const StopCase &c = GetParam();
	fitsstatus(writefixture(path("w.fits"), 1000, false), "making the fixture");
	writefile(path("in"), pattern(4000, 1));
	writefile(path("in_swapped"), pattern(300, 2));
	writefile(path("o.hdr"), pattern(648, 3));
	writefile(path("o.dat"), pattern(2 * 49160, 4));
	writefile(path("o.pkmb"), pattern(700, 5));
	writefile(path("tape"), pattern(BLOCK + 9, 6));
	std::vector<std::string> argv;
	for (const auto &a : c.args)
		argv.push_back(indir(a, dir));
	argv[0] = tool(argv[0]);
	std::string file = path(c.locked), before = readbytes(file);

	int fd = takelock(file);
	ASSERT_GE(fd, 0);
	Child ch = start(argv);
	bool waited = saidwait(ch);
	kill(ch.pid, c.sig);
	Result r = finish(ch);
	close(fd);
	EXPECT_TRUE(waited);
	EXPECT_EQ(r.sig, c.sig) << "status " << r.status << ": " << r.err;
	EXPECT_EQ(r.err, waitline(argv[0].substr(argv[0].rfind('/') + 1), indir(c.name, dir)));
	EXPECT_TRUE(readbytes(file) == before) << "changed by a run that never had the lock";
	EXPECT_TRUE(lockfree(file));
}

INSTANTIATE_TEST_SUITE_P(Cases, StoppedWaiting, ::testing::Values(
	StopCase{"fieldstrip_SIGTERM", {"fieldstrip", "@/w.fits[1]", "ID"}, "w.fits", "@/w.fits[1]", SIGTERM},
	StopCase{"spanstrip_SIGINT", {"spanstrip", "@/w.fits[3]", "1", "5"}, "w.fits", "@/w.fits[3]", SIGINT},
	// The file that a file:// name, or one with the table's name, gives.
	StopCase{"fieldstrip_file_url_SIGTERM", {"fieldstrip", "file://@/w.fits[EVENTS]", "ID"}, "w.fits",
	         "file://@/w.fits[EVENTS]", SIGTERM},
	StopCase{"spanstrip_file_url_SIGINT", {"spanstrip", "file://@/w.fits+3", "1", "5"}, "w.fits",
	         "file://@/w.fits+3", SIGINT},
	StopCase{"blockpad_SIGTERM", {"blockpad", "@/tape", "@/tape", "4"}, "tape", "@/tape", SIGTERM},
	StopCase{"byteflip_SIGTERM", {"byteflip", "@/in"}, "in_swapped", "@/in_swapped", SIGTERM},
	StopCase{"byteflip_SIGINT", {"byteflip", "@/in"}, "in_swapped", "@/in_swapped", SIGINT},
	StopCase{"blockjoin_SIGTERM", {"blockjoin", "@/o"}, "o.pkmb", "@/o.pkmb", SIGTERM}),
	[](const auto &info) { return std::string(info.param.what); });

// ---- the lock goes with the run, however it ends ----

struct EndCase {
	const char *what;
	std::vector<std::string> args;  // "@" stands for the test's directory
	const char *file;               // what the run locks, in the directory
	int status;                     // the exit status; -1 for a signal
};
std::ostream &operator<<(std::ostream &o, const EndCase &c) { return o << c.what; }

class RunEnds : public TmpDir, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RunEnds, LockIsGone)
{
	const EndCase &c = GetParam();
	const bool fits = std::string(c.file) == "w.fits";
	fitsstatus(writefixture(path("w.fits"), fits && c.status < 0 ? 1000000 : 100, false),
	           "making the fixture");
	writefile(path("in"), pattern(4000, 1));
	writefile(path("tape"), pattern(BLOCK, 6));
	writefile(path("o.hdr"), pattern(648, 3));
	writefile(path("o.pkmb"), pattern(700, 5));
	// Stopped, blockjoin is held reading a FIFO that the test keeps open.
	const bool fifo = !fits && c.status < 0;
	if (fifo)
		ASSERT_EQ(mkfifo(path("o.dat").c_str(), 0600), 0);
	else
		writefile(path("o.dat"), pattern(2 * 49160, 4));
	std::vector<std::string> argv;
	for (const auto &a : c.args)
		argv.push_back(a[0] == '@' ? dir + a.substr(1) : a);
	argv[0] = tool(argv[0]);
	std::string file = path(c.file);

	Result r;
	if (c.status >= 0) {
		r = run(argv);
		EXPECT_EQ(r.status, c.status) << r.err;
	} else {
		Child ch = start(argv);
		int wfd = -1;
		while (fifo && running(ch) &&
		       (wfd = open(path("o.dat").c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO)
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		bool held = holdslock(file, ch);
		kill(ch.pid, SIGTERM);
		r = finish(ch);
		if (wfd >= 0)
			close(wfd);
		EXPECT_TRUE(held) << "never saw the run hold the lock";
		EXPECT_EQ(r.sig, SIGTERM) << "status " << r.status << ": " << r.err;
	}
	EXPECT_EQ(r.err.find(WAITING), std::string::npos) << r.err;
	EXPECT_TRUE(lockfree(file));
}

INSTANTIATE_TEST_SUITE_P(Cases, RunEnds, ::testing::Values(
	EndCase{"fieldstrip_done", {"fieldstrip", "@/w.fits[1]", "FLAG"}, "w.fits", 0},
	EndCase{"fieldstrip_refused", {"fieldstrip", "@/w.fits[1]", "NOSUCH"}, "w.fits", 1},
	EndCase{"fieldstrip_library_error", {"fieldstrip", "@/w.fits[9]", "ID"}, "w.fits", 1},
	EndCase{"fieldstrip_signal", {"fieldstrip", "@/w.fits[1]", "ENERGY"}, "w.fits", -1},
	EndCase{"spanstrip_done", {"spanstrip", "@/w.fits[1]", "1", "3"}, "w.fits", 0},
	EndCase{"spanstrip_refused", {"spanstrip", "@/w.fits[1][col ID]", "1", "3"}, "w.fits", 1},
	EndCase{"spanstrip_library_error", {"spanstrip", "@/w.fits[1]", "1000", "3"}, "w.fits", 51},
	EndCase{"blockpad_done", {"blockpad", "@/tape", "@/tape", "2"}, "tape", 0},
	EndCase{"byteflip_done", {"byteflip", "@/in"}, "in_swapped", 0},
	EndCase{"blockjoin_done", {"blockjoin", "@/o"}, "o.pkmb", 0},
	EndCase{"blockjoin_signal", {"blockjoin", "@/o"}, "o.pkmb", -1}),
	[](const auto &info) { return std::string(info.param.what); });

// ---- batch engines ----

class BatchEngine : public TmpDir {};

// A count that the file system cannot hold is refused before a byte is
// written, and does not fill a disk that other jobs share.  (A file size
// limit keeps a run that would write anyway from doing so.)
TEST_F(BatchEngine, BlockpadRefusesWhatTheDiskCannotHold)
{
	struct statvfs vfs;
	ASSERT_EQ(statvfs(dir.c_str(), &vfs), 0);
	const unsigned long long need = 2147483647ULL * BLOCK;
	if (vfs.f_frsize == 0 || vfs.f_blocks == 0)
		GTEST_SKIP() << "the file system does not say how much space is free";
	if (static_cast<unsigned long long>(vfs.f_bavail) >= need / vfs.f_frsize)
		GTEST_SKIP() << "the file system has room for 2147483647 blocks";
	std::string tape = path("tape"), orig = pattern(BLOCK + 5, 1);
	writefile(tape, orig);
	Opts o;
	o.fsizelimit = 64 << 20;
	Result r = run({tool("blockpad"), tape, tape, "2147483647"}, o);
	EXPECT_EQ(r.status, 1) << "signal " << r.sig;
	EXPECT_TRUE(std::regex_match(r.err, std::regex(
		"blockpad: " + tape + ": 2147483647 blocks need " + std::to_string(need) +
		" bytes, but its file system has only [0-9]+ free; nothing was appended\n")))
		<< r.err;
	EXPECT_EQ(r.out, "\nReading block from '" + tape + "' and appending it 2147483647 times to '" +
	                 tape + "'...\n\n");
	EXPECT_TRUE(readfile(tape) == orig);
	EXPECT_TRUE(lockfree(tape));
}

// Stopped before its data file opens (a FIFO with no writer yet), with
// its standard output going to a file, blockjoin has still put out the
// line that it had printed.
TEST_F(BatchEngine, BlockjoinStoppedKeepsWhatItPrinted)
{
	writefile(path("o.hdr"), pattern(648, 1));
	ASSERT_EQ(mkfifo(path("o.dat").c_str(), 0600), 0);
	Child ch = start({tool("blockjoin"), path("o")});
	const std::string line = "Successfully read the header file '" + path("o") + "'.\n" +
	                         "  Now merging '.hdr' and '.dat' files...\n";
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (readfile(ch.outnm) != line && running(ch) && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	kill(ch.pid, SIGTERM);
	Result r = finish(ch);
	EXPECT_EQ(r.sig, SIGTERM) << "status " << r.status << ": " << r.err;
	EXPECT_EQ(r.out, line);
	EXPECT_FALSE(exists(path("o.pkmb")));
}

}  // namespace
