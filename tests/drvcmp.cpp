// The positional driver against the library's own disk driver: the same
// edit, made with the same calls through each, and by the tools, which
// open files through the positional driver, leaves the same bytes; with
// the driver's windows and write-back buffer at their own sizes, smaller
// than a record, and larger than the file.  Then the driver alone: reads
// over writes still pending, and pending writes that cannot be made.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <vector>

#include <fitsio.h>

#include "cachesizes.h"
#include "fitsdrv.h"
#include "fitsfix.h"
#include "support.h"

namespace {

const long long NROWS = 3000;

// A table of rows wider than the library's buffers, which it reads and
// writes with requests of their own: 40 rows of ID (1J), POWER (3000E)
// and T (1D).
int writewide(const std::string &path)
{
	fitsfile *f;
	int st = 0;
	std::string name = "!" + path;
	fits_create_file(&f, name.c_str(), &st);
	fits_create_img(f, 8, 0, nullptr, &st);
	const char *tt[] = {"ID", "POWER", "T"}, *tf[] = {"1J", "3000E", "1D"};
	fits_create_tbl(f, BINARY_TBL, 40, 3, const_cast<char **>(tt), const_cast<char **>(tf),
	                nullptr, "WIDE", &st);
	std::vector<float> power(3000);
	for (int r = 1; r <= 40; r++) {
		double t = r * 0.5;
		for (int k = 0; k < 3000; k++)
			power[k] = static_cast<float>(r * 10000 + k);
		fits_write_col(f, TINT, 1, r, 1, 1, &r, &st);
		fits_write_col(f, TFLOAT, 2, r, 1, 3000, power.data(), &st);
		fits_write_col(f, TDOUBLE, 3, r, 1, 1, &t, &st);
	}
	fits_close_file(f, &st);
	return st;
}

int makefixture(const std::string &kind, const std::string &path)
{
	if (kind == "events")
		return writefixture(path, NROWS, false);
	if (kind == "events_checksums")
		return writefixture(path, NROWS, true);
	if (kind == "heap")
		return writevarfixture(path);
	if (kind == "wide")
		return writewide(path);
	return BAD_FILEPTR;
}

struct Edit {
	const char *what;
	const char *fixture;  // for makefixture
	const char *tool;
	const char *hdu;      // appended to the file's name
	std::vector<std::string> args;
	int ncols;            // the edited table's after the edit
	long long nrows;
};
std::ostream &operator<<(std::ostream &o, const Edit &e) { return o << e.what; }

// The calls that the tool makes, in its order, on the file opened as
// name; through the positional driver or the library's own.
int edit(const Edit &e, const std::string &name, bool positional, std::string *urltype)
{
	fitsfile *f;
	int st = 0, colnum, type;
	LONGLONG repeat, width;
	struct fitsname n;
	if (positional && parsename(name.c_str(), &n) != 0)
		return n.status;
	if (positional)
		fitsopen(&f, name.c_str(), &n, READWRITE, &st);
	else
		fits_open_file(&f, name.c_str(), READWRITE, &st);
	if (st != 0)
		return st;
	char ut[FLEN_FILENAME] = "";
	fits_url_type(f, ut, &st);
	*urltype = ut;
	char card[FLEN_CARD];
	fits_write_errmark();
	int cst = 0;
	bool sums = fits_read_card(f, const_cast<char *>("CHECKSUM"), card, &cst) == 0;
	fits_clear_errmark();
	if (std::string(e.tool) == "fieldstrip") {
		bool varcol = false;
		for (const std::string &a : e.args) {
			fits_get_colnum(f, CASEINSEN, const_cast<char *>(a.c_str()), &colnum, &st);
			if (fits_get_coltypell(f, colnum, &type, &repeat, &width, &st) == 0 && type < 0)
				varcol = true;
			fits_delete_col(f, colnum, &st);
		}
		int ncols = 0;
		bool left = false;
		fits_get_num_cols(f, &ncols, &st);
		for (int c = 1; c <= ncols && st == 0; c++)
			if (fits_get_coltypell(f, c, &type, &repeat, &width, &st) == 0 && type < 0)
				left = true;
		if (varcol && !left)
			fits_compress_heap(f, &st);
	} else {
		fits_delete_rows(f, std::stoll(e.args[0]), std::stoll(e.args[1]), &st);
	}
	if (positional)
		drvsync(f, &st);
	if (sums)
		fits_write_chksum(f, &st);
	if (positional)
		drvsync(f, &st);
	fits_close_file(f, &st);
	return st;
}

// The bytes of a file with the times that the library writes into the
// comments of CHECKSUM and DATASUM blanked, and CHECKSUM, which sums
// them, with them.
std::string untimed(std::string b)
{
	for (size_t p = 0; p + 80 <= b.size(); p += 80) {
		if (b.compare(p, 10, "CHECKSUM= ") == 0)
			b.replace(p + 10, 70, 70, ' ');
		else if (b.compare(p, 10, "DATASUM = ") == 0)
			b.replace(p + 30, 50, 50, ' ');
	}
	return b;
}

void shape(const std::string &name, int *ncols, long long *nrows)
{
	fitsfile *f;
	int st = 0;
	LONGLONG n = -1;
	*ncols = -1;
	fits_open_file(&f, name.c_str(), READONLY, &st);
	fits_get_num_cols(f, ncols, &st);
	fits_get_num_rowsll(f, &n, &st);
	fits_close_file(f, &st);
	EXPECT_EQ(st, 0) << "reading back " << name;
	*nrows = n;
}

// Every HDU's CHECKSUM and DATASUM hold where it has them.
void sumshold(const std::string &path)
{
	fitsfile *f;
	int st = 0, nhdu = 0;
	fits_open_file(&f, path.c_str(), READONLY, &st);
	fits_get_num_hdus(f, &nhdu, &st);
	for (int h = 1; h <= nhdu && st == 0; h++) {
		int dataok = 0, hduok = 0;
		fits_movabs_hdu(f, h, nullptr, &st);
		fits_verify_chksum(f, &dataok, &hduok, &st);
		EXPECT_NE(dataok, -1) << path << " DATASUM of HDU " << h;
		EXPECT_NE(hduok, -1) << path << " CHECKSUM of HDU " << h;
	}
	fits_close_file(f, &st);
	EXPECT_EQ(st, 0) << "verifying the checksums of " << path;
}

class SameBytes : public TmpDir,
                  public ::testing::WithParamInterface<std::tuple<Edit, Sizes>> {
protected:
	void SetUp() override
	{
		TmpDir::SetUp();
		fitsdrvregister();
		ASSERT_TRUE(drvready);
		setsizes(std::get<1>(GetParam()));
	}
	void TearDown() override
	{
		setsizes(TOOLSIZES);
		TmpDir::TearDown();
	}
};

TEST_P(SameBytes, AsTheLibrarysOwnDriverMakes)
{
	const Edit &e = std::get<0>(GetParam());
	const std::string lib = path("lib.fits"), drv = path("drv.fits"), byt = path("tool.fits");
	ASSERT_EQ(makefixture(e.fixture, lib), 0);
	const std::string orig = readbytes(lib);
	ASSERT_TRUE(writebytes(drv, orig));
	ASSERT_TRUE(writebytes(byt, orig));

	std::string ut;
	ASSERT_EQ(edit(e, lib + e.hdu, false, &ut), 0) << "through the library's driver";
	EXPECT_EQ(ut, "file://");
	const long reads = drvnreads, writes = drvnwrites;
	ASSERT_EQ(edit(e, drv + e.hdu, true, &ut), 0) << "through the positional driver";
	EXPECT_EQ(ut, DRVPREFIX);
	EXPECT_GT(drvnreads, reads);
	EXPECT_GT(drvnwrites, writes);

	std::vector<std::string> argv = {tool(e.tool), byt + e.hdu};
	argv.insert(argv.end(), e.args.begin(), e.args.end());
	Result r = run(argv);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");

	const std::string want = readbytes(lib);
	ASSERT_FALSE(want == orig) << "the edit changed nothing";
	EXPECT_TRUE(untimed(readbytes(drv)) == untimed(want)) << "the positional driver's bytes differ";
	EXPECT_TRUE(untimed(readbytes(byt)) == untimed(want)) << "the tool's bytes differ";

	int ncols;
	long long nrows;
	shape(byt + e.hdu, &ncols, &nrows);
	EXPECT_EQ(ncols, e.ncols);
	EXPECT_EQ(nrows, e.nrows);
	for (const std::string &p : {lib, drv, byt})
		sumshold(p);
	Result v = run({"/usr/bin/fitsverify", "-q", byt});
	EXPECT_EQ(v.status, 0) << v.out << v.err;
	EXPECT_EQ(v.out.rfind("verification OK", 0), 0u) << v.out;
}

const Edit EDITS[] = {
	Edit{"column_by_name", "events", "fieldstrip", "[1]", {"ENERGY"}, 5, NROWS},
	Edit{"column_by_index", "events", "fieldstrip", "[1]", {"2"}, 5, NROWS},
	Edit{"first_column", "events", "fieldstrip", "[EVENTS]", {"1"}, 5, NROWS},
	Edit{"several_columns", "events", "fieldstrip", "[1]", {"ID", "img", "FLAG"}, 3, NROWS},
	Edit{"every_column", "events", "fieldstrip", "[1]", {"1", "1", "1", "1", "1", "1"}, 0, NROWS},
	Edit{"rows_at_the_start", "events", "spanstrip", "[1]", {"1", "7"}, 6, NROWS - 7},
	Edit{"rows_in_the_middle", "events", "spanstrip", "[1]", {"1200", "700"}, 6, NROWS - 700},
	Edit{"rows_at_the_end", "events", "spanstrip", "[1]", {"2990", "11"}, 6, NROWS - 11},
	Edit{"the_whole_table", "events", "spanstrip", "[1]", {"1", "3000"}, 6, 0},
	Edit{"small_table_before_another", "events", "spanstrip", "[2]", {"2", "2"}, 1, 3},
	Edit{"ascii_table_column", "events", "fieldstrip", "[3]", {"B"}, 2, NROWS},
	Edit{"ascii_table_rows", "events", "spanstrip", "[LIST]", {"100", "50"}, 3, NROWS - 50},
	Edit{"column_with_checksums", "events_checksums", "fieldstrip", "[1]", {"LABEL"}, 5, NROWS},
	Edit{"rows_with_checksums", "events_checksums", "spanstrip", "[3]", {"2", "5"}, 3, NROWS - 5},
	Edit{"heap_kept", "heap", "fieldstrip", "[1]", {"ID"}, 2, 5},
	Edit{"heap_given_back", "heap", "fieldstrip", "[1]", {"V"}, 2, 5},
	Edit{"rows_of_a_table_with_a_heap", "heap", "spanstrip", "[1]", {"2", "2"}, 3, 3},
	Edit{"wide_rows_column", "wide", "fieldstrip", "[1]", {"ID"}, 2, 40},
	Edit{"wide_rows_middle_column", "wide", "fieldstrip", "[1]", {"POWER"}, 2, 40},
	Edit{"wide_rows", "wide", "spanstrip", "[1]", {"3", "30"}, 3, 10},
};

INSTANTIATE_TEST_SUITE_P(Edits, SameBytes,
	::testing::Combine(::testing::ValuesIn(EDITS), ::testing::ValuesIn(SIZES)),
	[](const auto &info) {
		return std::string(std::get<0>(info.param).what) + "_windows_" +
		       std::get<1>(info.param).what;
	});

// The driver's own calls on a file of 100000 bytes: writes, each followed
// by a read, which must give the bytes as they stand after the writes,
// those still pending too; at the close the file holds them all.
struct Step {
	long long pos;
	long len;
	long long readpos;
	long readlen;
};
struct Pending {
	const char *what;
	std::vector<Step> steps;
};
std::ostream &operator<<(std::ostream &o, const Pending &c) { return o << c.what; }

const long long FILELEN = 100000;

class PendingWrites : public TmpDir,
                      public ::testing::WithParamInterface<std::tuple<Pending, Sizes>> {
protected:
	void SetUp() override
	{
		TmpDir::SetUp();
		drv_init();
		setsizes(std::get<1>(GetParam()));
	}
	void TearDown() override
	{
		setsizes(TOOLSIZES);
		TmpDir::TearDown();
	}
};

TEST_P(PendingWrites, AreReadAsWritten)
{
	const Pending &c = std::get<0>(GetParam());
	const std::string file = path("f");
	std::string model = pattern(FILELEN, 1);
	writefile(file, model);
	int h = -1;
	ASSERT_EQ(drv_open(const_cast<char *>(file.c_str()), READWRITE, &h), 0);
	bool pending = false;
	unsigned seed = 2;
	for (const Step &s : c.steps) {
		std::string bytes = pattern(static_cast<size_t>(s.len), seed++);
		ASSERT_EQ(drv_seek(h, s.pos), 0);
		ASSERT_EQ(drv_write(h, &bytes[0], s.len), 0);
		if (static_cast<long long>(model.size()) < s.pos + s.len)
			model.resize(static_cast<size_t>(s.pos + s.len), '\0');
		model.replace(static_cast<size_t>(s.pos), bytes.size(), bytes);
		LONGLONG size = -1;
		ASSERT_EQ(drv_size(h, &size), 0);
		EXPECT_EQ(size, static_cast<LONGLONG>(model.size()));
		// The read must give what the file does not hold yet, where
		// the write-back buffer holds it.
		const std::string want = model.substr(static_cast<size_t>(s.readpos),
		                                      static_cast<size_t>(s.readlen));
		if (readat(file, s.readpos, want.size()) != want)
			pending = true;
		std::string got(static_cast<size_t>(s.readlen), '?');
		ASSERT_EQ(drv_seek(h, s.readpos), 0);
		ASSERT_EQ(drv_read(h, &got[0], s.readlen), 0) << "at " << s.readpos;
		EXPECT_TRUE(got == want) << "the read at " << s.readpos << " of " << s.readlen;
	}
	EXPECT_EQ(drv_close(h), 0);
	EXPECT_TRUE(readfile(file) == model) << "the file after the close";
	// With the write-back buffer, some read ran over writes pending.
	if (std::get<1>(GetParam()).back >= 2880) {
		EXPECT_TRUE(pending) << "no read came while writes were pending";
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, PendingWrites, ::testing::Combine(::testing::Values(
	Pending{"read_across_the_pending_bytes", {{1000, 2880, 0, 5000}}},
	Pending{"read_within_them", {{1000, 2880, 2000, 100}}},
	Pending{"read_after_a_window_was_read", {{6000, 100, 6000, 2880}, {6050, 2880, 5000, 4000}}},
	Pending{"writes_that_join", {{0, 2880, 0, 10}, {2880, 2880, 2000, 2880}, {5760, 2880, 0, 9000}}},
	Pending{"writes_over_each_other", {{3000, 2880, 0, 10}, {3100, 100, 3000, 2880}}},
	Pending{"past_the_end", {{99000, 2880, 98000, 3880}, {101880, 2880, 99500, 5000}}},
	Pending{"past_the_end_with_a_gap", {{102000, 2880, 99000, 5000}}},
	Pending{"before_pending_ones", {{5000, 2880, 0, 10}, {1000, 2880, 0, 9000}}},
	Pending{"large_write_over_pending_ones", {{2000, 2880, 1000, 5000}, {0, 80000, 1000, 5000}}},
	Pending{"large_read_over_pending_ones", {{2000, 2880, 0, 10}, {4000, 2880, 0, 90000}}}),
	::testing::ValuesIn(SIZES)),
	[](const auto &info) {
		return std::string(std::get<0>(info.param).what) + "_windows_" +
		       std::get<1>(info.param).what;
	});

// Pending writes that the system refuses (/dev/full: no space left) are
// reported at the flush and at the close, with the reason.
TEST(FailedFlushAlone, ReportedAtTheFlushAndTheClose)
{
	drv_init();
	for (int flushfirst = 0; flushfirst < 2; flushfirst++) {
		int h = -1;
		ASSERT_EQ(drv_open(const_cast<char *>("/dev/full"), READWRITE, &h), 0);
		char rec[2880];
		memset(rec, 'x', sizeof rec);
		ASSERT_EQ(drv_write(h, rec, sizeof rec), 0) << "the write was not held back";
		drverr = 0;
		if (flushfirst) {
			EXPECT_EQ(drv_flush(h), WRITE_ERROR);
			EXPECT_EQ(drverr, ENOSPC);
			drverr = 0;
		}
		EXPECT_EQ(drv_close(h), FILE_NOT_CLOSED);
		EXPECT_EQ(drverr, ENOSPC);
		drverr = 0;
	}
}

// Through the library, with a file-size limit in the middle of a table
// whose first column is written anew, in place: every write is held back
// until drvsync, which reports the one that fails as the library's write
// error.
class FailedFlush : public TmpDir {};

TEST_F(FailedFlush, IsTheLibrarysWriteError)
{
	fitsdrvregister();
	ASSERT_TRUE(drvready);
	const std::string fx = path("t.fits");
	ASSERT_EQ(writefixture(fx, NROWS, false), 0);
	const long long head = hdustart(fx, 2), next = hdustart(fx, 3);
	ASSERT_GT(next, head + 2 * 2880);
	ASSERT_LT(next - head, TOOLSIZES.back) << "the table would not stay pending whole";
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		signal(SIGXFSZ, SIG_IGN);
		struct rlimit rl = {static_cast<rlim_t>((head + next) / 2),
		                    static_cast<rlim_t>((head + next) / 2)};
		setrlimit(RLIMIT_FSIZE, &rl);
		fitsfile *f;
		int st = 0;
		std::vector<int> ids(NROWS);
		for (long long r = 0; r < NROWS; r++)
			ids[r] = static_cast<int>(NROWS - r);
		struct fitsname n;
		const std::string name = fx + "[1]";
		if (parsename(name.c_str(), &n) != 0)
			_exit(9);
		fitsopen(&f, name.c_str(), &n, READWRITE, &st);
		fits_write_col(f, TINT, 1, 1, 1, NROWS, ids.data(), &st);
		if (st != 0)
			_exit(10);  // the write failed before the flush
		drvsync(f, &st);
		if (st != WRITE_ERROR)
			_exit(11);
		if (drverr != EFBIG)
			_exit(12);
		char msg[FLEN_ERRMSG] = "";
		fits_read_errmsg(msg);
		if (strstr(msg, "Error writing data buffer to file") == nullptr)
			_exit(13);
		st = 0;
		fits_close_file(f, &st);
		_exit(0);
	}
	int ws = 0;
	ASSERT_EQ(waitpid(pid, &ws, 0), pid);
	ASSERT_TRUE(WIFEXITED(ws)) << "ended by signal " << WTERMSIG(ws);
	EXPECT_EQ(WEXITSTATUS(ws), 0) << "10: failed before the flush; 11: no write error; "
	                                 "12: another reason; 13: not the library's message";
}

}  // namespace

namespace {

// The descriptor's offset follows the driver's position, a megabyte at a
// time, while the reads come from the windows and the writes wait in the
// write-back buffer: a progress viewer that looks at it (pv -d) sees how
// far an edit has come.
class Progress : public TmpDir, public ::testing::WithParamInterface<bool> {};

TEST_P(Progress, ShowsOnTheDescriptor)
{
	const bool writing = GetParam();
	const std::string file = path("f");
	const long long len = 3LL << 20;
	writefile(file, pattern(static_cast<size_t>(len), 3));
	drv_init();
	int h = -1;
	ASSERT_EQ(drv_open(const_cast<char *>(file.c_str()), READWRITE, &h), 0);
	const int fd = drvfiles[h].fd;
	char rec[2880];
	memset(rec, 'w', sizeof rec);
	long long seen = 0;
	for (long long at = 0; at + 2880 <= len; at += 2880) {
		ASSERT_EQ(drv_seek(h, at), 0);
		ASSERT_EQ(writing ? drv_write(h, rec, 2880) : drv_read(h, rec, 2880), 0);
		const long long off = lseek(fd, 0, SEEK_CUR);
		EXPECT_LE(off, at + 2880);
		EXPECT_GE(off, seen) << "the offset went back";
		seen = off;
	}
	EXPECT_GE(seen, 2LL << 20) << "the offset did not follow the edit";
	EXPECT_EQ(drv_close(h), 0);
}

INSTANTIATE_TEST_SUITE_P(Moves, Progress, ::testing::Values(false, true),
	[](const auto &info) { return std::string(info.param ? "writes" : "reads"); });

}  // namespace
