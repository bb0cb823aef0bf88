// fieldstrip and spanstrip where a write would fail half-way through an
// edit: the run is refused before it writes, with the file as it was, a
// failing status and one line that gives the true reason.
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
	int status;      // the tool's exit status
};
std::ostream &operator<<(std::ostream &o, const WriteFailure &c) { return o << c.what; }

class WriteFailures : public TmpDir, public ::testing::WithParamInterface<WriteFailure> {};

// A file-size limit in the middle of the table, with SIGXFSZ ignored: the
// writes beyond it would fail with EFBIG, and the run is refused.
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
	// With the limit past the file's end the edit is made.
	o.fsizelimit = size + 2880;
	r = run(argv, o);
	EXPECT_EQ(r.sig, 0) << "ended by signal " << r.sig;
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_FALSE(readbytes(fx) == was) << "nothing was edited";
	EXPECT_EQ(problems(fx), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteFailures, ::testing::Values(
	WriteFailure{"fieldstrip_first_column", false, {"fieldstrip", "[1]", "ID"}, 2, 1},
	WriteFailure{"fieldstrip_several_columns", false, {"fieldstrip", "[1]", "ENERGY", "FLAG"}, 2, 1},
	WriteFailure{"fieldstrip_checksums", true, {"fieldstrip", "[1]", "LABEL"}, 2, 1},
	WriteFailure{"fieldstrip_ascii_table", false, {"fieldstrip", "[3]", "A"}, 4, 1},
	WriteFailure{"spanstrip_first_rows", false, {"spanstrip", "[1]", "1", "7"}, 2, WRITE_ERROR},
	WriteFailure{"spanstrip_checksums", true, {"spanstrip", "[EVENTS]", "100", "300"}, 2, WRITE_ERROR},
	WriteFailure{"spanstrip_ascii_table", false, {"spanstrip", "[3]", "1", "1"}, 4, WRITE_ERROR}),
	[](const auto &info) { return std::string(info.param.what); });

// A small filesystem of its own, full: the table has a hole in it, which
// the edit must fill.  Made only as root (mount), else skipped.
class FullFilesystem : public TmpDir, public ::testing::WithParamInterface<WriteFailure> {
protected:
	std::string mnt;
	void SetUp() override
	{
		TmpDir::SetUp();
		if (geteuid() != 0)
			GTEST_SKIP() << "mounting a small filesystem needs root";
		mnt = path("fs");
		ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
		if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4m") != 0) {
			int err = errno;
			mnt.clear();
			GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(err);
		}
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
	WriteFailure{"fieldstrip", false, {"fieldstrip", "[1]", "ID"}, 2, 1},
	WriteFailure{"spanstrip", false, {"spanstrip", "[1]", "1", "7"}, 2, WRITE_ERROR}),
	[](const auto &info) { return std::string(info.param.what); });

}  // namespace
