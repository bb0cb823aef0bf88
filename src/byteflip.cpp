// byteflip - write a copy of a file of 32-bit words with the four bytes of
// every word reversed: big-endian to little-endian, or back
//
// The copy is NAME_swapped.  A last word of 1 to 3 bytes is completed
// with zero bytes before it is reversed.
//
// Only a run that ends with status 0 leaves the output whole.  One that
// fails, or is stopped by SIGINT, SIGTERM, SIGHUP or SIGXFSZ, cuts it back
// to 0 bytes, and removes it if the run created it.  A regular output is
// written under a temporary name beside it and renamed over it once it is
// on the disk, so that even a run killed part way, or a power cut, leaves
// under its name the whole output or what was there before the run; the
// next run removes the temporary (partfile.h).

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "progress.h"
#include "util.h"

// Bytes reversed and written at a time: a multiple of 4, and few enough to
// stay in a core's L2 cache between the reversal and the write.
const size_t BUFSZ = 1 << 17;

static const char prog[] = "byteflip";

// Writes to d the words at s with the bytes of each reversed.  Scalar
// byte swaps would take most of a run's time, so the loop is left for the
// compiler to vectorise (at -O3): on x86-64 once for each family of
// vector units, chosen when the program starts; elsewhere for the units
// that the architecture always has (NEON on arm64, for instance).
#if defined(__x86_64__)
__attribute__((target_clones("avx2", "ssse3", "default")))
#endif
static void reverse(unsigned char *__restrict d, const unsigned char *__restrict s, size_t words)
{
	for (size_t i = 0; i < words; i++) {
		uint32_t w;
		memcpy(&w, s + 4 * i, 4);
		w = __builtin_bswap32(w);
		memcpy(d + 4 * i, &w, 4);
	}
}

// Whether an open for update refused with err is refused only for want of
// the right to write: the file could be read.  errno is kept.
static bool readonly(const char *name, int err)
{
	if (err != EACCES && err != EPERM && err != EROFS && err != ETXTBSY)
		return false;
	// Without blocking, should it be a FIFO with no writer.
	int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
	if (fd >= 0)
		close(fd);
	errno = err;
	return fd >= 0;
}

int main(int argc, char **argv)
{
	static unsigned char inbuf[BUFSZ], buffer[BUFSZ];
	struct input in;
	struct output out;
	struct stat inst;
	struct sigaction old[NSTOPSIGS];
	int same = -1, err = 0;
	long long ct;  // words: past 2^31 on a 32-bit machine too
	int infile;

	out.fd = -1;  // none yet

	printf("\n\nSwap a Big-Endian Data file to Little Endian\n");
	printf("          or vise-versa.  (32 bit data only)\n");
	if (argc < 2) {
		printf("\n\nPlease enter a filename for the input data file");
		printf(" after \"ingest\".\n");
		flushout(prog);
		return 1;
	}

	std::string innm = argv[1];
	printf("\nReading data from \"%s\".\n", innm.c_str());
	// Opened for update, as the tool has always done: an input the user
	// may not write is refused.  It is only ever read.  A FIFO, a pipe or
	// a socket is refused as well: opened for update, the tool would hold
	// a writer of its own and never see the end of it.
	const char *why = nullptr;
	std::string whynm;
	if ((infile = open(innm.c_str(), O_RDWR)) < 0 && readonly(innm.c_str(), errno)) {
		// Said outright: the system's reason alone does not tell why a
		// file that can be read is refused.
		whynm = std::string(strerror(errno)) + ": the input must be writable, though it is only read";
		why = whynm.c_str();
	} else if (infile < 0 || fstat(infile, &inst) != 0) {
		why = strerror(errno);
	} else if (S_ISFIFO(inst.st_mode) || S_ISSOCK(inst.st_mode)) {
		why = "a FIFO, pipe or socket, which has no end to read to";
	}
	if (why) {
		printf("\nCan't open \"%s\", exiting.\n", innm.c_str());
		report(prog, innm.c_str(), why);
		return 1;
	}

	std::string outnm = innm + "_swapped";
	printf("Writing data to \"%s\".\n\n", outnm.c_str());
	// From here a signal only stops the run; the output goes, and then the
	// signal takes its course.
	trapstops(old);
	// The output is emptied only if it is not the input under another name.
	if (!stopsig && outputopen(&out, prog, outnm.c_str(), O_RDWR, &inst, 1, &same, true) != 0) {
		if (stopsig)
			reraise(old);  // while it waited for another run writing the output
		err = errno;
		printf("\nCan't open %s, exiting.\n", outnm.c_str());
		if (same >= 0)
			failsame(prog, outnm.c_str(), innm.c_str());
		else
			fail(prog, outnm.c_str(), err);
		return 1;
	}

	inputopen(&in, infile, prog, innm.c_str());
	ct = 0;
	const char *blame = outnm.c_str();  // the file that a failure is about
	progressstart(prog, "writing", outnm.c_str());
	while (!stopsig) {
		const unsigned char *src;
		ssize_t n = inputnext(&in, inbuf, BUFSZ, 4, &src);
		if (n == 0 || stopsig)
			break;
		if (n < 0) {
			err = errno;
			blame = innm.c_str();
			break;
		}
		// The signal is looked at between buffers, which stay in the
		// cache, and not between words.
		for (size_t off = 0; off < static_cast<size_t>(n) && !stopsig; off += BUFSZ) {
			size_t len = n - off < BUFSZ ? n - off : BUFSZ;
			size_t words = len / 4;
			reverse(buffer, src + off, words);
			if (len % 4 != 0) {
				// The last word, short: the places not read are zero.
				unsigned char last[4] = {};
				memcpy(last, src + off + 4 * words, len % 4);
				reverse(buffer + 4 * words, last, 1);
				words++;
			}
			ct += static_cast<long long>(words);
			if (writeall(out.fd, buffer, words * 4) != 0 || outputwritten(&out, words * 4) != 0) {
				err = errno;
				break;
			}
			progressstep(4 * ct, S_ISREG(inst.st_mode) ? inst.st_size : -1);
		}
		if (err != 0)
			break;
	}
	inputunmap(&in);
	progressclear();

	if (err == 0 && !stopsig && outputdone(&out) != 0)
		err = errno;
	if (err == 0 && !stopsig && close(infile) != 0) {
		err = errno;
		blame = innm.c_str();
	}
	if (err == 0 && !stopsig) {
		printf("Converted %lld points.\n\n", ct);
		if (flushout(prog) == 0) {
			// The output is whole and said so; a signal that came since
			// has nothing left to stop.
			close(out.fd);
			return 0;
		}
	} else if (err != 0 && err != EINTR) {
		fail(prog, blame, err);  // with SIGXFSZ too, for a file grown too large
	}
	outputdrop(&out, false);
	if (stopsig)
		reraise(old);
	return 1;
}
