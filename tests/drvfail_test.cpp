// fieldstrip and spanstrip when a write fails half-way through an edit:
// the library's report, the file and the system's reason, a failing
// status, and no crash or hang.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
// writes beyond it fail with EFBIG.
TEST_P(WriteFailures, ReportNamesTheFileAndTheReason)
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

	Result r = run(argv, o);
	EXPECT_EQ(r.sig, 0) << "ended by signal " << r.sig;
	EXPECT_EQ(r.status, c.status) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_NE(r.err.find("FITSIO status = 106"), std::string::npos) << r.err;
	const std::string reason = c.args[0] + ": " + name + ": " + strerror(EFBIG) + "\n";
	ASSERT_GE(r.err.size(), reason.size()) << r.err;
	EXPECT_EQ(r.err.substr(r.err.size() - reason.size()), reason) << r.err;
	// The library's own messages name the file as it was given.
	EXPECT_NE(r.err.find("\n" + name + "\n"), std::string::npos) << r.err;
	EXPECT_EQ(r.err.find("://"), std::string::npos) << r.err;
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

TEST_P(FullFilesystem, ReportNamesTheFileAndTheReason)
{
	const WriteFailure &c = GetParam();
	const std::string fx = mnt + "/t.fits";
	ASSERT_EQ(writefixture(fx, NROWS, c.checksums), 0);
	const long long head = hdustart(fx, c.h), next = c.h < 4 ? hdustart(fx, c.h + 1) : filesize(fx);
	ASSERT_GT(next, head + 4 * 65536);
	// A hole of 64 KiB half-way through the table: the bytes there read
	// as zeros, and writing them takes space again.
	int fd = open(fx.c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	const long long hole = ((head + next) / 2) & ~65535LL;
	ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, hole, 65536), 0)
		<< strerror(errno);
	close(fd);
	fd = open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
	ASSERT_GE(fd, 0);
	std::string block(4096, 'f');
	while (write(fd, block.data(), block.size()) > 0)
		;
	EXPECT_EQ(errno, ENOSPC);
	close(fd);

	const std::string name = fx + c.args[1];
	std::vector<std::string> argv = {tool(c.args[0]), name};
	argv.insert(argv.end(), c.args.begin() + 2, c.args.end());
	Result r = run(argv);
	EXPECT_EQ(r.sig, 0) << "ended by signal " << r.sig;
	EXPECT_EQ(r.status, c.status) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_NE(r.err.find("FITSIO status = 106"), std::string::npos) << r.err;
	const std::string reason = c.args[0] + ": " + name + ": " + strerror(ENOSPC) + "\n";
	ASSERT_GE(r.err.size(), reason.size()) << r.err;
	EXPECT_EQ(r.err.substr(r.err.size() - reason.size()), reason) << r.err;
	EXPECT_EQ(r.err.find("://"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, FullFilesystem, ::testing::Values(
	WriteFailure{"fieldstrip", false, {"fieldstrip", "[1]", "ID"}, 2, 1},
	WriteFailure{"spanstrip", false, {"spanstrip", "[1]", "1", "7"}, 2, WRITE_ERROR}),
	[](const auto &info) { return std::string(info.param.what); });

}  // namespace
