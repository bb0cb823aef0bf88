// What doc/ says that the tools answer, held against what they answer:
// each case a run that a page describes, with its exit status and the end
// of its standard error, and the file as it was before the run.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fitsfix.h"
#include "support.h"

namespace {

// Where the file is: one that the tools may write; one that the user who
// runs them may not (nobody, where the tests run as root); one on a file
// system mounted read-only.
enum Where { WRITABLE, UNWRITABLE, READONLYFS };

struct DocCase {
	const char *what;               // the page, and what it says
	Where where;
	std::vector<std::string> args;  // the tool, then its arguments; @ is the file
	int status;
	const char *errend;             // the end of standard error; @ is the file
};

std::string withfile(std::string s, const std::string &file)
{
	for (size_t at; (at = s.find('@')) != std::string::npos;)
		s.replace(at, 1, file);
	return s;
}

class Docs : public TmpDir, public ::testing::WithParamInterface<DocCase> {};

TEST_P(Docs, ToolAnswersAsTheDocSays)
{
	const DocCase &c = GetParam();
	std::string folder = dir, exe = tool(c.args[0]);
	Opts o;
	if (c.where == UNWRITABLE) {
		if (!canrefuse())
			GTEST_SKIP() << "running as root with no way to run as another user";
		ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
		exe = reachable(c.args[0], dir);
		o.unprivileged = true;
	} else if (c.where == READONLYFS) {
		folder = path("fs");
		const std::string why = smallfs(folder, "4m");
		if (!why.empty())
			GTEST_SKIP() << why;
	}
	const std::string file = folder + "/survey.fits";
	ASSERT_EQ(writefixture(file, 10, true), 0);
	const std::string before = readfile(file);
	if (c.where == UNWRITABLE) {
		ASSERT_EQ(chmod(file.c_str(), 0444), 0);
	}
	if (c.where == READONLYFS) {
		ASSERT_EQ(mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
			<< strerror(errno);
	}
	std::vector<std::string> argv{exe};
	for (size_t i = 1; i < c.args.size(); i++)
		argv.push_back(withfile(c.args[i], file));
	Result r = run(argv, o);
	const std::string errend = withfile(c.errend, file);
#ifdef __SANITIZE_ADDRESS__
	// The library's row filter reads before a buffer of its own, which
	// under AddressSanitizer's allocator may fault: the tool says so.
	// On some machines (i386) the same read makes the library fail to
	// parse the name instead.
	if (argv[1].find("[#row") != std::string::npos &&
	    (r.err == c.args[0] + ": " + argv[1] + ": the library failed reading its header; nothing was changed\n" ||
	     (r.status == 125 && r.err == "\nFITSIO status = 125: parse error in input file URL\n"))) {
		EXPECT_TRUE(readfile(file) == before);
		if (c.where == READONLYFS) {
			EXPECT_EQ(umount2(folder.c_str(), MNT_DETACH), 0) << strerror(errno);
		}
		return;
	}
#endif
	EXPECT_EQ(r.status, c.status) << r.err;
	if (errend.empty()) {
		EXPECT_EQ(r.err, "");
	} else {
		ASSERT_GE(r.err.size(), errend.size()) << r.err;
		EXPECT_EQ(r.err.substr(r.err.size() - errend.size()), errend) << r.err;
	}
	EXPECT_EQ(r.out, "");
	EXPECT_TRUE(readfile(file) == before);
	if (c.where == READONLYFS) {
		EXPECT_EQ(umount2(folder.c_str(), MNT_DETACH), 0) << strerror(errno);
	}
}

const DocCase DOCCASES[] = {
	// doc/fits.md: a count of 0 rows.
	{"count_zero", WRITABLE, {"spanstrip", "@[1]", "1", "0"}, 0, ""},
	{"count_zero_filter", WRITABLE, {"spanstrip", "@[1][#row>2]", "1", "0"}, 0, ""},
	{"count_zero_unwritable", UNWRITABLE, {"spanstrip", "@[1]", "1", "0"}, 104,
	 "spanstrip: @[1]: Permission denied\n"},
	{"count_zero_filter_unwritable", UNWRITABLE, {"spanstrip", "@[1][#row>2]", "1", "0"}, 104,
	 "spanstrip: @[1][#row>2]: Permission denied\n"},
	{"count_zero_readonly_mount", READONLYFS, {"spanstrip", "@[1]", "1", "0"}, 104,
	 "spanstrip: @[1]: Read-only file system\n"},
	{"count_zero_filter_readonly_mount", READONLYFS, {"spanstrip", "@[1][#row>2]", "1", "0"}, 104,
	 "spanstrip: @[1][#row>2]: Read-only file system\n"},
	{"count_one_unwritable", UNWRITABLE, {"spanstrip", "@[1]", "1", "1"}, 104,
	 "spanstrip: @[1]: Permission denied\n"},
	{"count_zero_image", WRITABLE, {"spanstrip", "@[0]", "1", "0"}, 235,
	 "spanstrip: @[0]: HDU 0 is an image, not a table; name a table, as in @[1]\n"},
	// doc/tools.md: spanstrip's numbers; fieldstrip's image, and a file
	// it cannot open for writing (status 1, as for its every failure).
	{"rows_out_of_range", WRITABLE, {"spanstrip", "@[1]", "2", "9223372036854775807"}, 1,
	 "spanstrip: row number out of range: 2 9223372036854775807\n"},
	{"fieldstrip_image", WRITABLE, {"fieldstrip", "@", "NAME"}, 1,
	 "fieldstrip: @: HDU 0 is an image, not a table; name a table, as in @[1]\n"},
	{"fieldstrip_unwritable", UNWRITABLE, {"fieldstrip", "@[1]", "ID"}, 1,
	 "fieldstrip: @[1]: Permission denied\n"},
	{"fieldstrip_readonly_mount", READONLYFS, {"fieldstrip", "@[1]", "ID"}, 1,
	 "fieldstrip: @[1]: Read-only file system\n"},
};

INSTANTIATE_TEST_SUITE_P(Pages, Docs, ::testing::ValuesIn(DOCCASES),
                         [](const ::testing::TestParamInfo<DocCase> &i) { return std::string(i.param.what); });

}  // namespace
