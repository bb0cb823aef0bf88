// fieldstrip and spanstrip where a write would fail half-way through an
// edit: the run is refused before it writes, with the file as it was, a
// failing status and one line that gives the true reason.  Where only the
// journal would pass the file-size limit, the edit goes on without it.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fitsio.h>

#include "fitsfix.h"
#include "support.h"

namespace {

const long long NROWS = 20000;

struct WriteFailure {
	const char *what;
	bool checksums;  // in the fixture
	std::vector<std::string> args;  // the tool, the HDU, its arguments
	int h;           // the HDU edited, from 1: the limit falls in its middle
};
std::ostream &operator<<(std::ostream &o, const WriteFailure &c) { return o << c.what; }

class WriteFailures : public TmpDir, public ::testing::WithParamInterface<WriteFailure> {};

// A file-size limit in the middle of the table, with SIGXFSZ ignored: the
// writes beyond it would fail with EFBIG, and the run is refused.  With
// the limit past the file's end but within the journal that the edit
// would keep past it, the edit is made without the journal, and says so.
TEST_P(WriteFailures, FileSizeLimitWithinTheFileRefused)
{
	const WriteFailure &c = GetParam();
	const std::string fx = path("t.fits");
	ASSERT_EQ(writefixture(fx, NROWS, c.checksums), 0);
	const long long size = filesize(fx), head = hdustart(fx, c.h);
	const long long next = c.h < 4 ? hdustart(fx, c.h + 1) : size;
	ASSERT_GT(head, 0);
	ASSERT_GT(next, head + 2 * 2880);
	Opts o;
	o.fsizelimit = (head + next) / 2;
	o.ignorexfsz = true;
	const std::string name = fx + c.args[1];
	std::vector<std::string> argv = {tool(c.args[0]), name};
	argv.insert(argv.end(), c.args.begin() + 2, c.args.end());

	const std::string was = readbytes(fx);
	Result r = run(argv, o);
	EXPECT_EQ(r.sig, 0) << "ended by signal " << r.sig;
	EXPECT_EQ(r.status, 1) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, c.args[0] + ": " + name + ": the file reaches past the file-size limit "
	                 "(ulimit -f), beyond which the edit could not write; nothing was changed\n");
	EXPECT_TRUE(readbytes(fx) == was) << "the file changed";

	// The edit as it is made with no limit, and so with its journal.
	const std::string ref = path("ref.fits");
	ASSERT_TRUE(writebytes(ref, was));
	std::vector<std::string> refargv = argv;
	refargv[1] = ref + c.args[1];
	r = run(refargv);
	ASSERT_EQ(r.status, 0) << r.err;
	ASSERT_EQ(r.err, "");
	const std::string edited = readbytes(ref);
	ASSERT_FALSE(edited == was) << "nothing was edited";

	o.fsizelimit = size + 2880;
	r = run(argv, o);
	EXPECT_EQ(r.sig, 0) << "ended by signal " << r.sig;
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
	long long mb;
	EXPECT_EQ(nojournalline(r.err, &mb),
	          c.args[0] + ": " + name + ": the journal that would let this edit be undone if it "
	          "were stopped (N MB) would reach past the file-size limit (ulimit -f); the edit "
	          "goes on without it, and a run killed part way would leave it half done\n");
	// The journal holds the bytes from the HDU on, and a few megabytes.
	EXPECT_GE(mb, (size - head) >> 20) << r.err;
	EXPECT_LE(mb, ((size - head) >> 20) + 8) << r.err;
	// The same bytes as the edit with its journal, with none left past
	// the end.
	EXPECT_TRUE(untimed(readbytes(fx)) == untimed(edited))
	    << "the edit differs from one made with its journal";
	EXPECT_EQ(problems(fx), 0);

	// With the limit past the journal's end (at most the file's bytes from
	// the HDU on, and a few megabytes), the edit is made with it, silently.
	ASSERT_TRUE(writebytes(fx, was));
	o.fsizelimit = 2 * size + (8 << 20);
	r = run(argv, o);
	EXPECT_EQ(r.sig, 0) << "ended by signal " << r.sig;
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_TRUE(untimed(readbytes(fx)) == untimed(edited))
	    << "the edit differs from one made with no limit";
	EXPECT_EQ(problems(fx), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteFailures, ::testing::Values(
	WriteFailure{"fieldstrip_first_column", false, {"fieldstrip", "[1]", "ID"}, 2},
	WriteFailure{"fieldstrip_several_columns", false, {"fieldstrip", "[1]", "ENERGY", "FLAG"}, 2},
	WriteFailure{"fieldstrip_checksums", true, {"fieldstrip", "[1]", "LABEL"}, 2},
	WriteFailure{"fieldstrip_ascii_table", false, {"fieldstrip", "[3]", "A"}, 4},
	WriteFailure{"spanstrip_first_rows", false, {"spanstrip", "[1]", "1", "7"}, 2},
	WriteFailure{"spanstrip_checksums", true, {"spanstrip", "[EVENTS]", "100", "300"}, 2},
	WriteFailure{"spanstrip_ascii_table", false, {"spanstrip", "[3]", "1", "1"}, 4}),
	[](const auto &info) { return std::string(info.param.what); });

// A write that fails part way through an edit (EIO, from a shim put into
// the tool with LD_PRELOAD), or a file cut short by another process that
// takes no lock, as the edit writes: the library's report, the system's
// reason, and a last line that says what the edit left of the file; the
// HDUs before the edited one stay as they were.
struct Stop {
	const char *what;
	std::vector<std::string> args;  // the tool, the HDU, its arguments
	int after;   // the writes made before the first that fails, or the cut
	bool cut;    // the file cut short, to the edited HDU's header and a
	             // record, and the writes made; else they fail with EIO
	int status;  // the tool's exit status
	bool left;   // the file left changed
};
std::ostream &operator<<(std::ostream &o, const Stop &c) { return o << c.what; }

// The library's reports in a tool's standard error.
int reports(const std::string &err)
{
	int n = 0;
	for (size_t p = 0; (p = err.find("FITSIO status =", p)) != std::string::npos; p++)
		n++;
	return n;
}

class Stops : public TmpDir, public ::testing::WithParamInterface<Stop> {};

TEST_P(Stops, LastLineSaysWhatTheEditLeft)
{
	const Stop &c = GetParam();
	const std::string fx = path("t.fits");
	// For a cut, a table larger than the driver's buffers hold, so that
	// the edit reads it again after its first write.
	ASSERT_EQ(writefixture(fx, c.cut ? 20 * NROWS : NROWS, false), 0);
	const long long head = hdustart(fx, 2);
	ASSERT_GT(head, 0);
	const std::string was = readbytes(fx), name = fx + c.args[1];
	std::vector<std::string> argv = {
		"/usr/bin/env", "LD_PRELOAD=" FAILWRITE, "FAILWRITE_AFTER=" + std::to_string(c.after),
		// The sanitizers' runtime must come first, but for the shim.
		"ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0", tool(c.args[0]), name};
	if (c.cut)
		argv.insert(argv.begin() + 3, "FAILWRITE_CUT=" + std::to_string(head + 2880));
	argv.insert(argv.end(), c.args.begin() + 2, c.args.end());

	Result r = run(argv);
	EXPECT_EQ(r.sig, 0) << "ended by signal " << r.sig;
	EXPECT_EQ(r.status, c.status) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(reports(r.err), 1) << r.err;
	const std::string reason = c.cut ? "the file ended before all the bytes to read" : strerror(EIO);
	const std::string last = c.left ? "the edit stopped part way, and left the file changed from "
	                                  "the edited HDU on; the HDUs before it are as they were"
	                                : "the edit stopped before its first write; nothing was changed";
	const std::string tail = c.args[0] + ": " + name + ": " + reason + "\n" + c.args[0] + ": " +
	                         name + ": " + last + "\n";
	ASSERT_GE(r.err.size(), tail.size()) << r.err;
	EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
	const std::string now = readbytes(fx);
	EXPECT_EQ(now != was, c.left) << "the file changed, or did not";
	EXPECT_TRUE(now.compare(0, static_cast<size_t>(head), was, 0, static_cast<size_t>(head)) == 0)
		<< "an HDU before the edited one changed";
}

INSTANTIATE_TEST_SUITE_P(Cases, Stops, ::testing::Values(
	Stop{"fieldstrip_first_write", {"fieldstrip", "[1]", "ID", "FLAG"}, 0, false, 1, false},
	Stop{"fieldstrip_later_write", {"fieldstrip", "[1]", "ID", "FLAG"}, 2, false, 1, true},
	Stop{"fieldstrip_file_cut", {"fieldstrip", "[1]", "ID"}, 0, true, 1, true},
	Stop{"spanstrip_first_write", {"spanstrip", "[1]", "1", "7"}, 0, false, WRITE_ERROR, false},
	Stop{"spanstrip_later_write", {"spanstrip", "[1]", "1", "7"}, 2, false, WRITE_ERROR, true},
	// The check's try at the deletion, on the file open for reading only,
	// makes a write first, which fails there.
	Stop{"spanstrip_file_cut", {"spanstrip", "[1]", "1", "7"}, 1, true, 108, true}),
	[](const auto &info) { return std::string(info.param.what); });

// A small filesystem of its own, full: the table has a hole in it, which
// the edit must fill.  Made only as root (mount), else skipped.
class FullFilesystem : public TmpDir, public ::testing::WithParamInterface<WriteFailure> {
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

// Fills the file system at mnt, up to its last block.
void fillup(const std::string &mnt)
{
	int fd = open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
	ASSERT_GE(fd, 0);
	std::string block(4096, 'f');
	while (write(fd, block.data(), block.size()) > 0)
		;
	EXPECT_EQ(errno, ENOSPC);
	close(fd);
}

// The table with a hole in it, which the edit would fill, on a full file
// system: made by punching 64 KiB out of it half-way through, or by
// copying with cp --sparse=always a table whose rows there are zeros.
// The run is refused before it writes, in one line, and leaves the file
// byte for byte as it was; with room made, the same edit is made.
TEST_P(FullFilesystem, EditThatWouldFillAHoleRefused)
{
	const WriteFailure &c = GetParam();
	for (const std::string how : {"punched", "cp --sparse=always"}) {
		const std::string fx = mnt + "/t.fits", made = path("made.fits");
		ASSERT_EQ(writefixture(made, NROWS, c.checksums), 0);
		const long long head = hdustart(made, c.h), next = c.h < 4 ? hdustart(made, c.h + 1) : filesize(made);
		ASSERT_GT(next, head + 4 * 65536);
		const long long hole = ((head + next) / 2) & ~65535LL;
		std::string b = readbytes(made);
		if (how != "punched") {
			b.replace(static_cast<size_t>(hole), 65536, std::string(65536, '\0'));
			ASSERT_TRUE(writebytes(made, b));
		}
		ASSERT_EQ(std::system(("cp --sparse=always '" + made + "' '" + fx + "'").c_str()), 0);
		int fd = open(fx.c_str(), O_RDWR);
		ASSERT_GE(fd, 0);
		if (how == "punched") {
			ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, hole, 65536), 0)
				<< strerror(errno);
		}
		struct stat st;
		ASSERT_EQ(fstat(fd, &st), 0);
		close(fd);
		ASSERT_LE(st.st_blocks * 512, filesize(fx) - 65536) << how << ": the copy has no hole";
		const std::string was = readbytes(fx);
		fillup(mnt);

		const std::string name = fx + c.args[1];
		std::vector<std::string> argv = {tool(c.args[0]), name};
		argv.insert(argv.end(), c.args.begin() + 2, c.args.end());
		Result r = run(argv);
		EXPECT_EQ(r.sig, 0) << how << ": ended by signal " << r.sig;
		EXPECT_EQ(r.status, 1) << how << ": " << r.err;
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, c.args[0] + ": " + name + ": the file has holes that the edit would "
		                 "fill, and its file system has no room for them; nothing was changed\n")
			<< how;
		EXPECT_TRUE(readbytes(fx) == was) << how << ": the file changed";

		ASSERT_EQ(unlink((mnt + "/filler").c_str()), 0);
		r = run(argv);
		EXPECT_EQ(r.status, 0) << how << ": " << r.err;
		EXPECT_EQ(r.err, "") << how;
		EXPECT_EQ(problems(fx), 0) << how;
		ASSERT_EQ(unlink(fx.c_str()), 0);
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, FullFilesystem, ::testing::Values(
	WriteFailure{"fieldstrip", false, {"fieldstrip", "[1]", "ID"}, 2},
	WriteFailure{"spanstrip", false, {"spanstrip", "[1]", "1", "7"}, 2}),
	[](const auto &info) { return std::string(info.param.what); });

}  // namespace
