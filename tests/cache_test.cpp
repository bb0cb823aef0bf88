// The FITS driver's cache alone: its read windows and its write-back
// buffer, at their edges (windows smaller than a record, a record and a
// bit, larger than the file; spans across windows and past the end),
// pending writes read back and flushed, flushes that fail, windows
// forgotten; and the SIGBUS guard that its windows share with the raw
// tools' mapped input.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <vector>

#include "cachesizes.h"
#include "fitscache.h"
#include "sigbus.h"
#include "support.h"

namespace {

const int H = 0, H2 = 1;  // the handles of the files under test
const long REC = 2880;

// A file under test, opened for the cache as the driver opens it.
class Cache : public TmpDir {
protected:
	std::vector<int> fds;
	void SetUp() override
	{
		TmpDir::SetUp();
		cacheinit();
	}
	void TearDown() override
	{
		for (int h = 0; h < static_cast<int>(fds.size()); h++)
			if (fds[h] >= 0) {
				cacheflush(h);
				cacheclose(h);
				close(fds[h]);
			}
		setsizes(TOOLSIZES);
		TmpDir::TearDown();
	}
	// Opens the file at handle h, made with bytes unless they are null.
	void open(int h, const std::string &file, const std::string *bytes, bool rw = true)
	{
		if (bytes)
			writefile(file, *bytes);
		cachetake();
		int fd = ::open(file.c_str(), rw ? O_RDWR : O_RDONLY);
		ASSERT_GE(fd, 0) << file << ": " << strerror(errno);
		if (static_cast<int>(fds.size()) <= h)
			fds.resize(h + 1, -1);
		fds[h] = fd;
		cacheopen(h, fd, bytes ? static_cast<LONGLONG>(bytes->size()) : 0, rw);
	}
	void shut(int h)
	{
		cacheclose(h);
		close(fds[h]);
		fds[h] = -1;
	}
	// What a read of n bytes at pos gives.
	static std::string readback(int h, long long pos, long n)
	{
		std::string got(static_cast<size_t>(n), '?');
		long r = cacheread(h, pos, &got[0], n);
		if (r < 0)
			return "(failed: " + std::string(strerror(errno)) + ")";
		got.resize(static_cast<size_t>(r));
		return got;
	}
	// Whether some window of the file is there.
	static bool windowed(int h)
	{
		for (int i = 0; i < drvmemcount; i++)
			if (drvwins[i].handle == h)
				return true;
		return false;
	}
};

// Reads that go on from each other, as the library's of a table, and
// reads across the windows' edges and the file's end, against the file's
// bytes.  The file is 100000 bytes: a window of each size ends inside it
// but for the largest, which holds it whole.
struct Span {
	long long pos;
	long len;
};
struct Reads {
	const char *what;
	std::vector<Span> spans;
	bool stream;  // each read goes on from the one before
};
std::ostream &operator<<(std::ostream &o, const Reads &c) { return o << c.what; }

const long long FILELEN = 100000;

class SpanReads : public Cache,
                  public ::testing::WithParamInterface<std::tuple<Reads, Sizes>> {};

TEST_P(SpanReads, GiveTheFilesBytes)
{
	const Reads &c = std::get<0>(GetParam());
	setsizes(std::get<1>(GetParam()));
	const std::string file = path("f"), model = pattern(FILELEN, 1);
	open(H, file, &model);
	// A stream of records first, so that the spans find windows.
	for (long long at = 0; at + REC <= 10 * REC; at += REC)
		ASSERT_TRUE(readback(H, at, REC) == model.substr(at, REC)) << "the record at " << at;
	const long reads = drvnreads;
	for (const Span &s : c.spans) {
		const std::string want = s.pos >= FILELEN ? "" : model.substr(s.pos, s.len);
		EXPECT_TRUE(readback(H, s.pos, s.len) == want) << "the read at " << s.pos << " of " << s.len;
	}
	// Windows of a record or more serve the records of a stream: fewer
	// calls than reads.
	const Sizes &z = std::get<1>(GetParam());
	if (c.stream && z.win >= 2 * REC) {
		EXPECT_TRUE(windowed(H));
		EXPECT_LT(drvnreads - reads, static_cast<long>(c.spans.size())) << "the windows served no read";
	}
}

std::vector<Span> stream(long long from, long long to, long len)
{
	std::vector<Span> s;
	for (long long at = from; at < to; at += len)
		s.push_back({at, len});
	return s;
}

INSTANTIATE_TEST_SUITE_P(Cases, SpanReads, ::testing::Combine(::testing::Values(
	Reads{"records_in_a_row", stream(10 * REC, 30 * REC, REC), true},
	Reads{"records_across_window_edges", stream(1000, 90000, REC), true},
	Reads{"pieces_of_wide_rows", stream(100, 60000, 700), true},
	Reads{"a_span_of_several_windows", {{10 * REC, 100}, {10 * REC + 100, 100}, {10 * REC + 200, 100},
	                                    {29000, 12500}}, false},
	Reads{"to_the_end_of_the_file", stream(FILELEN - 20 * REC, FILELEN, REC), true},
	Reads{"past_the_end_of_the_file", {{FILELEN - 3 * REC, REC}, {FILELEN - 2 * REC, REC},
	                                   {FILELEN - REC, REC}, {FILELEN - 100, REC}, {FILELEN, REC},
	                                   {FILELEN + 5000, REC}}, false},
	Reads{"backwards", {{50000, REC}, {40000, REC}, {30000, REC}, {20000, REC}, {45000, REC}}, false},
	Reads{"one_large_read", {{500, 80000}}, false}),
	::testing::ValuesIn(SIZES)),
	[](const auto &info) {
		return std::string(std::get<0>(info.param).what) + "_windows_" +
		       std::get<1>(info.param).what;
	});

class Sized : public Cache, public ::testing::WithParamInterface<Sizes> {
protected:
	void SetUp() override
	{
		Cache::SetUp();
		setsizes(GetParam());
	}
};

// Writes held back are read as written, over the file's bytes and past
// its end (with a gap before them, which a read over them gives as
// zeros), and reach the file at the flush; the file's size counts them
// meanwhile.
TEST_P(Sized, PendingWritesAreReadThenFlushed)
{
	const std::string file = path("f");
	std::string model = pattern(FILELEN, 1);
	open(H, file, &model);
	for (long long at = 0; at < 8 * REC; at += REC)
		readback(H, at, REC);
	struct {
		long long pos;
		long len;
	} writes[] = {{REC, REC}, {2 * REC, REC}, {2 * REC + 10, 100}, {FILELEN - 100, REC},
	              {FILELEN + 3000, REC}};
	unsigned seed = 2;
	bool pending = false;
	for (const auto &w : writes) {
		const std::string bytes = pattern(static_cast<size_t>(w.len), seed++);
		ASSERT_EQ(cachewrite(H, w.pos, bytes.data(), w.len), 0) << "the write at " << w.pos;
		if (static_cast<long long>(model.size()) < w.pos + w.len)
			model.resize(static_cast<size_t>(w.pos + w.len), '\0');
		model.replace(static_cast<size_t>(w.pos), bytes.size(), bytes);
		EXPECT_EQ(cachesize(H, filesize(file)), static_cast<LONGLONG>(model.size()));
		if (readfile(file) != model)
			pending = true;
		for (long long at = 0; at < static_cast<long long>(model.size()); at += REC)
			EXPECT_TRUE(readback(H, at, REC) == model.substr(at, REC))
				<< "the read at " << at << " after the write at " << w.pos;
	}
	EXPECT_TRUE(pending) << "no write was held back";
	EXPECT_EQ(cacheflush(H), 0);
	EXPECT_TRUE(readfile(file) == model) << "the file after the flush";
	EXPECT_EQ(cacheflush(H), 0) << "a second flush, with nothing pending";
}

// What reaches the file is seen at once in the windows that show it:
// a large write goes straight to the file, past its end too, where a
// window made before it showed less.
TEST_P(Sized, WindowsShowWhatWasWritten)
{
	const std::string file = path("f");
	std::string model = pattern(FILELEN, 1);
	open(H, file, &model);
	for (long long at = 0; at < FILELEN; at += REC)
		readback(H, at, REC);
	// Too large for the write-back buffer, or large enough to go
	// straight to the file anyway; over the file's end.
	const long big = GetParam().direct <= GetParam().back ? GetParam().direct : GetParam().back + 1;
	const std::string bytes = pattern(static_cast<size_t>(big), 7);
	const long long at = FILELEN - 1000;
	ASSERT_EQ(cachewrite(H, at, bytes.data(), big), 0);
	EXPECT_EQ(filesize(file), at + big) << "the write did not go straight to the file";
	model.resize(static_cast<size_t>(at + big));
	model.replace(static_cast<size_t>(at), bytes.size(), bytes);
	for (long long p = 0; p < static_cast<long long>(model.size()); p += REC)
		EXPECT_TRUE(readback(H, p, REC) == model.substr(p, REC)) << "the read at " << p;
}

// A forgotten file has no window left, and the other file keeps its
// own; its next reads make them again.
TEST_P(Sized, ForgetsTheFilesWindowsOnly)
{
	const std::string a = path("a"), b = path("b"), ma = pattern(FILELEN, 1), mb = pattern(FILELEN, 2);
	open(H, a, &ma);
	open(H2, b, &mb);
	// Pieces of the first window of each, the smallest one included.
	const long piece = 100;
	for (long long at = 0; at < 6 * piece; at += piece) {
		readback(H, at, piece);
		readback(H2, at, piece);
	}
	ASSERT_TRUE(windowed(H));
	ASSERT_TRUE(windowed(H2));
	cacheforget(H);
	EXPECT_FALSE(windowed(H));
	EXPECT_TRUE(windowed(H2));
	for (long long at = 0; at < 6 * piece; at += piece)
		EXPECT_TRUE(readback(H, at, piece) == ma.substr(at, piece)) << "the read at " << at;
	EXPECT_TRUE(windowed(H));
	shut(H);
	EXPECT_FALSE(windowed(H)) << "windows of a closed file";
	EXPECT_TRUE(windowed(H2));
}

INSTANTIATE_TEST_SUITE_P(Windows, Sized, ::testing::ValuesIn(SIZES),
	[](const auto &info) { return std::string(info.param.what); });

// The sizes are taken when no file is open, not while one is.
TEST_F(Cache, SizesAreTakenWithNoFileOpen)
{
	const std::string m = pattern(FILELEN, 1);
	setsizes({"", 4000, 2, 7000, 64 << 10});
	open(H, path("a"), &m);
	EXPECT_EQ(drvmemwin, 4000);
	EXPECT_EQ(drvmemcount, 2);
	EXPECT_EQ(drvmemback, 7000);
	setsizes(TOOLSIZES);
	open(H2, path("b"), &m);
	EXPECT_EQ(drvmemwin, 4000) << "taken while a file was open";
	shut(H);
	shut(H2);
	cachetake();
	EXPECT_EQ(drvmemwin, TOOLSIZES.win);
	EXPECT_EQ(drvmemcount, TOOLSIZES.count);
	EXPECT_EQ(drvmemback, TOOLSIZES.back);
}

// A file open only for reading has no window and no write held back:
// its reads and writes go to the file, which refuses the writes.
TEST_F(Cache, ReadOnlyGoesToTheFile)
{
	const std::string file = path("f"), m = pattern(FILELEN, 1);
	open(H, file, &m, false);
	const long reads = drvnreads;
	for (long long at = 0; at < 10 * REC; at += REC)
		EXPECT_TRUE(readback(H, at, REC) == m.substr(at, REC));
	EXPECT_FALSE(windowed(H));
	EXPECT_EQ(drvnreads - reads, 10);
	EXPECT_EQ(cachewrite(H, 0, m.data(), REC), EBADF);
	EXPECT_EQ(cacheflush(H), 0);
}

// Pending bytes that the system refuses (/dev/full: no space left) are
// the flush's failure, told once; when the flush was made for another
// file's write, that write succeeds and the failure waits for the next
// flush of the file that lost them.
TEST_F(Cache, FailedFlushes)
{
	char rec[REC];
	memset(rec, 'x', sizeof rec);
	open(H, "/dev/full", nullptr);
	ASSERT_EQ(cachewrite(H, 0, rec, REC), 0) << "the write was not held back";
	EXPECT_EQ(cacheflush(H), ENOSPC);
	EXPECT_EQ(cacheflush(H), 0) << "the failure told twice";

	ASSERT_EQ(cachewrite(H, 0, rec, REC), 0);
	const std::string file = path("f"), m = pattern(FILELEN, 1);
	open(H2, file, &m);
	EXPECT_EQ(cachewrite(H2, 0, rec, REC), 0) << "the other file's failure was this write's";
	EXPECT_EQ(cacheflush(H2), 0);
	EXPECT_EQ(readat(file, 0, REC), std::string(rec, REC));
	EXPECT_EQ(cacheflush(H), ENOSPC) << "the failure of the flush for the other file's write";
	EXPECT_EQ(cacheflush(H), 0) << "the failure told twice";
}

// A page of a window that the system cannot give (the file cut short
// behind the cache's back) faults in the copy: the read goes to the
// file, which tells where it ends, and so does every read of the file
// after it.
TEST_F(Cache, FaultingWindowSendsReadsToTheFile)
{
	setsizes({"", 64 << 10, 4, 64 << 10, 1L << 30});
	const std::string file = path("f"), m = pattern(FILELEN, 1);
	open(H, file, &m);
	for (long long at = 0; at + REC <= FILELEN; at += REC)
		ASSERT_TRUE(readback(H, at, REC) == m.substr(at, REC));
	ASSERT_TRUE(windowed(H));
	ASSERT_EQ(truncate(file.c_str(), 20000), 0);
	EXPECT_EQ(readback(H, 70000, REC), "") << "read past the cut";
	EXPECT_TRUE(drvcfiles[H].nomap);
	EXPECT_FALSE(windowed(H));
	const long reads = drvnreads;
	EXPECT_TRUE(readback(H, 0, REC) == m.substr(0, REC));
	EXPECT_EQ(drvnreads - reads, 1) << "a read from a window after the fault";
}

// The guard: a fault inside buscopy ends the copy; outside it, the fault
// goes to busfault when one is set, else to the handler from before,
// which has it back once the last holder lets go.  Each case runs in a
// child, which says by its status what handled the fault.
enum { BEFORE = 40, BUSFAULT = 41, COPIED = 42, NOTCAUGHT = 43 };

void before(int) { _exit(BEFORE); }
void tofault(void) { _exit(BUSFAULT); }

struct Guard {
	const char *what;
	int holds, releases;  // calls of buscatch(true) and buscatch(false)
	bool fault;           // busfault set
	bool incopy;          // the page is touched by buscopy
	int status;           // what handled it
};
std::ostream &operator<<(std::ostream &o, const Guard &g) { return o << g.what; }

class BusGuard : public TmpDir, public ::testing::WithParamInterface<Guard> {};

TEST_P(BusGuard, SendsTheFaultWhereItBelongs)
{
	const Guard &g = GetParam();
	const std::string file = path("f");
	writefile(file, pattern(8192, 1));
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		signal(SIGBUS, before);
		int fd = ::open(file.c_str(), O_RDWR);
		char *m = static_cast<char *>(mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0));
		if (fd < 0 || m == MAP_FAILED || ftruncate(fd, 0) != 0)
			_exit(1);
		busfault = g.fault ? tofault : nullptr;
		for (int i = 0; i < g.holds; i++)
			buscatch(true);
		for (int i = 0; i < g.releases; i++)
			buscatch(false);
		char c[16];
		if (g.incopy)
			_exit(buscopy(c, m + 4096, sizeof c) ? NOTCAUGHT : COPIED);
		c[0] = *static_cast<volatile char *>(m + 4096);
		_exit(NOTCAUGHT + (c[0] & 0));
	}
	int ws = 0;
	ASSERT_EQ(waitpid(pid, &ws, 0), pid);
	ASSERT_TRUE(WIFEXITED(ws)) << "ended by signal " << WTERMSIG(ws);
	EXPECT_EQ(WEXITSTATUS(ws), g.status) << "40: the handler from before; 41: busfault; "
	                                        "42: the copy said so; 43: nothing caught it";
}

INSTANTIATE_TEST_SUITE_P(Cases, BusGuard, ::testing::Values(
	Guard{"in_the_copy", 1, 0, false, true, COPIED},
	Guard{"in_the_copy_with_busfault_set", 1, 0, true, true, COPIED},
	Guard{"outside_the_copy", 1, 0, false, false, BEFORE},
	Guard{"outside_the_copy_with_busfault_set", 1, 0, true, false, BUSFAULT},
	Guard{"held_twice_let_go_once", 2, 1, false, true, COPIED},
	Guard{"let_go", 2, 2, true, false, BEFORE}),
	[](const auto &info) { return std::string(info.param.what); });

}  // namespace
