// blockjoin - rebuild a raw multibeam file from its header and data files
//
// NAME.hdr holds one framed record (4-byte word, 640-byte block header,
// 4-byte word); NAME.dat holds framed records of 49152 bytes of block data.
// Each data record becomes one 49792-byte block of NAME.pkmb: the block
// header, then the record's block data.  Framing words are dropped.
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
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "progress.h"
#include "util.h"
#include "waiting.h"

enum {
	FRAME = 4,
	HDRSZ = 640,
	DATSZ = 49152,
	HDRREC = FRAME + HDRSZ + FRAME,  // 648
	DATREC = FRAME + DATSZ + FRAME,  // 49160
	NVEC = 64,                       // vectors per write: 32 blocks
};

static const char prog[] = "blockjoin";

int main(int argc, char **argv)
{
	static unsigned char hdr[HDRREC], dat[DATREC];
	struct iovec iov[NVEC];
	struct input in;
	struct output out;
	struct stat inst[2];  // the header file and the data file
	struct sigaction old[NSTOPSIGS];
	int same, err = 0;
	bool faulted = false;  // the data file failed under its mapping
	std::string filenm;
	ssize_t numread;
	long long ii;  // blocks: 64-bit, as every count
	int datfile;

	out.fd = -1;  // none yet
	if (argc != 2) {
		printf("usage:  blockjoin basefilename\n");
		return flushout(prog);
	}
	const char *base = argv[1];

	filenm = std::string(base) + ".hdr";
	if ((datfile = openwait(prog, filenm.c_str(), O_RDONLY, 0, nullptr)) < 0) {
		fail(prog, filenm.c_str(), errno);
		return 1;
	}
	// A short header leaves the rest of the block header zero.
	if (fstat(datfile, &inst[0]) != 0 || (numread = readfull(datfile, hdr, HDRREC)) < 0) {
		fail(prog, filenm.c_str(), errno);
		return 1;
	}
	if (numread == HDRREC)
		printf("Successfully read the header file '%s'.\n"
		       "  Now merging '.hdr' and '.dat' files...\n", base);
	else
		printf("  Problem reading the header file '%s'\n", base);
	// Out now: a signal may stop the run before its handler is set, while
	// the data file's open waits (a FIFO without a writer, say).  A failure
	// to write it is reported at the end, as that of every message.
	fflush(stdout);
	if (close(datfile) != 0) {
		fail(prog, filenm.c_str(), errno);
		return 1;
	}

	filenm = std::string(base) + ".dat";
	if ((datfile = openwait(prog, filenm.c_str(), O_RDONLY, 0, nullptr)) < 0) {
		fail(prog, filenm.c_str(), errno);
		return 1;
	}
	if (fstat(datfile, &inst[1]) != 0) {
		fail(prog, filenm.c_str(), errno);
		return 1;
	}
	// From here a signal only stops the run; the output goes, and then the
	// signal takes its course.
	trapstops(old);
	// The output is emptied only if it is neither input under another name.
	std::string hdrnm = std::string(base) + ".hdr";
	std::string rawnm = std::string(base) + ".pkmb";
	const char *innms[2] = {hdrnm.c_str(), filenm.c_str()};
	if (!stopsig && outputopen(&out, prog, rawnm.c_str(), O_WRONLY, inst, 2, &same, true) != 0) {
		if (stopsig)
			reraise(old);  // while a FIFO's open waited for a reader, or the lock
		if (same >= 0)
			failsame(prog, rawnm.c_str(), innms[same]);
		else
			fail(prog, rawnm.c_str(), errno);
		return 1;
	}

	inputopen(&in, datfile, prog, filenm.c_str());
	const char *blame = rawnm.c_str();  // the file that a failure is about
	progressstart(prog, "writing", rawnm.c_str());
	for (ii = 0; !stopsig && err == 0;) {
		const unsigned char *src;
		ssize_t n = inputnext(&in, dat, DATREC, DATREC, &src);
		if (n == 0 || stopsig)
			break;
		if (n < 0) {
			err = errno;
			blame = filenm.c_str();
			break;
		}
		// A short last record still makes a whole block, zero-filled.
		size_t nrec = (static_cast<size_t>(n) + DATREC - 1) / DATREC;
		size_t tail = static_cast<size_t>(n) % DATREC;
		if (tail != 0) {
			memmove(dat, src + n - tail, tail);
			memset(dat + tail, 0, DATREC - tail);
		}
		for (size_t r = 0; r < nrec && !stopsig; r += NVEC / 2) {
			size_t end = nrec - r < NVEC / 2 ? nrec : r + NVEC / 2;
			int k = 0;
			for (size_t i = r; i < end; i++) {
				const unsigned char *rec = tail != 0 && i == nrec - 1 ? dat : src + i * DATREC;
				iov[k++] = {hdr + FRAME, HDRSZ};
				iov[k++] = {const_cast<unsigned char *>(rec) + FRAME, DATSZ};
			}
			if (writevall(out.fd, iov, k) != 0 ||
			    outputwritten(&out, static_cast<size_t>(k / 2) * (HDRSZ + DATSZ)) != 0) {
				err = errno;
				faulted = err == EFAULT && in.map;  // the mapped data, not the output
				break;
			}
			progressstep((ii + static_cast<long long>(end)) * DATREC,
			             S_ISREG(inst[1].st_mode) ? inst[1].st_size : -1);
		}
		ii += static_cast<long long>(nrec);
	}
	inputunmap(&in);
	progressclear();

	if (err == 0 && !stopsig && close(datfile) != 0) {
		err = errno;
		blame = filenm.c_str();
	}
	if (err == 0 && !stopsig && outputdone(&out) != 0)
		err = errno;
	if (err == 0 && !stopsig) {
		printf("Done.  Wrote %lld blocks.\n", ii);
		if (flushout(prog) == 0) {
			// The output is whole and said so; a signal that came since
			// has nothing left to stop.
			close(out.fd);
			return 0;
		}
	} else if (faulted) {
		report(prog, filenm.c_str(), shrank);
	} else if (err != 0 && err != EINTR) {
		fail(prog, blame, err);  // with SIGXFSZ too, for a file grown too large
	}
	outputdrop(&out, false);
	if (stopsig)
		reraise(old);
	return 1;
}
