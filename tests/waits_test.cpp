// A run whose open waits for a program at the other end of a FIFO says
// what it waits for, once it has waited a second, and then goes on as it
// would have: the FIFO is read or written once that program comes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "support.h"

namespace {

const size_t BLOCK = 49792, HDRREC = 648, DATREC = 49160;

struct WaitCase {
	const char *what;
	const char *prog;
	const char *fifo;  // the file that is a FIFO
	bool written;      // the tool writes the FIFO, so the test reads it
};
std::ostream &operator<<(std::ostream &o, const WaitCase &c) { return o << c.what; }

class FifoWaits : public TmpDir, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(FifoWaits, SaysWhatItWaitsForAndGoesOn)
{
	const WaitCase &c = GetParam();
	const std::string hdr = pattern(HDRREC, 1), dat = pattern(2 * DATREC, 2);
	const std::string blk = pattern(BLOCK, 3);
	std::string joined;  // the blocks that blockjoin makes of them
	for (size_t r = 0; r < 2; r++)
		joined += hdr.substr(4, 640) + dat.substr(r * DATREC + 4, 49152);
	const bool join = std::string(c.prog) == "blockjoin";
	std::vector<std::string> argv;
	std::string expect;  // what the FIFO carries
	if (join) {
		argv = {tool("blockjoin"), path("o")};
		writefile(path("o.hdr"), hdr);
		if (std::string(c.fifo) != "o.dat")
			writefile(path("o.dat"), dat);
		expect = c.written ? joined : dat;
	} else {
		argv = {tool("blockpad"), path("blk"), path("tape"), "2"};
		if (std::string(c.fifo) != "blk")
			writefile(path("blk"), blk);
		expect = c.written ? blk + blk : blk;
	}
	const std::string fifo = path(c.fifo);
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

	Child ch = start(argv);
	const std::string said = std::string(c.prog) + ": " + fifo +
	                         ": waiting for a program to open it for " +
	                         (c.written ? "reading" : "writing") + " (a FIFO)\n";
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (readfile(ch.errnm) != said && running(ch) && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(readfile(ch.errnm), said);
	EXPECT_TRUE(running(ch)) << "the run did not wait";

	// The other end, opened without blocking: the tool's open has already
	// counted itself at its end, so this one does not fail for want of it.
	std::string got;
	int fd = open(fifo.c_str(), (c.written ? O_RDONLY : O_WRONLY) | O_NONBLOCK);
	EXPECT_GE(fd, 0) << strerror(errno);
	if (fd >= 0) {
		EXPECT_EQ(fcntl(fd, F_SETFL, 0), 0);
		if (c.written) {
			char buf[65536];
			ssize_t n;
			while ((n = read(fd, buf, sizeof buf)) > 0)
				got.append(buf, static_cast<size_t>(n));
		} else {
			EXPECT_EQ(write(fd, expect.data(), expect.size()), (ssize_t)expect.size());
		}
		close(fd);
	}
	if (fd < 0)
		kill(ch.pid, SIGKILL);
	Result r = finish(ch);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, said);
	if (c.written) {
		EXPECT_TRUE(got == expect) << got.size() << " bytes read, " << expect.size() << " expected";
	} else if (join) {
		EXPECT_TRUE(readfile(path("o.pkmb")) == joined);
	} else {
		EXPECT_TRUE(readfile(path("tape")) == blk + blk);
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, FifoWaits, ::testing::Values(
	WaitCase{"blockjoin_output", "blockjoin", "o.pkmb", true},
	WaitCase{"blockjoin_data", "blockjoin", "o.dat", false},
	WaitCase{"blockpad_tape", "blockpad", "tape", true},
	WaitCase{"blockpad_block_file", "blockpad", "blk", false}),
	[](const auto &info) { return std::string(info.param.what); });

}  // namespace
