// blockjoin - rebuild a raw multibeam file from its header and data files
//
// NAME.hdr holds one framed record (4-byte word, 640-byte block header,
// 4-byte word); NAME.dat holds framed records of 49152 bytes of block data.
// Each data record becomes one 49792-byte block of NAME.pkmb: the block
// header, then the record's block data.  Framing words are dropped.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "util.h"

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
	struct stat inst[2];  // the header file and the data file
	int same;
	std::string filenm;
	ssize_t numread;
	long long ii;  // blocks: 64-bit, as every count
	int datfile, rawfile;

	if (argc != 2) {
		printf("usage:  blockjoin basefilename\n");
		return flushout(prog);
	}
	const char *base = argv[1];

	filenm = std::string(base) + ".hdr";
	if ((datfile = open(filenm.c_str(), O_RDONLY)) < 0) {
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
	if (close(datfile) != 0) {
		fail(prog, filenm.c_str(), errno);
		return 1;
	}

	filenm = std::string(base) + ".dat";
	if ((datfile = open(filenm.c_str(), O_RDONLY)) < 0) {
		fail(prog, filenm.c_str(), errno);
		return 1;
	}
	if (fstat(datfile, &inst[1]) != 0) {
		fail(prog, filenm.c_str(), errno);
		return 1;
	}
	// The output is emptied only if it is neither input under another name.
	std::string hdrnm = std::string(base) + ".hdr";
	std::string rawnm = std::string(base) + ".pkmb";
	const char *innms[2] = {hdrnm.c_str(), filenm.c_str()};
	if ((rawfile = openoutput(rawnm.c_str(), O_WRONLY, inst, 2, &same)) < 0) {
		if (same >= 0)
			failsame(prog, rawnm.c_str(), innms[same]);
		else
			fail(prog, rawnm.c_str(), errno);
		return 1;
	}

	inputopen(&in, datfile, prog, filenm.c_str());
	for (ii = 0;;) {
		const unsigned char *src;
		ssize_t n = inputnext(&in, dat, DATREC, DATREC, &src);
		if (n == 0)
			break;
		if (n < 0) {
			fail(prog, filenm.c_str(), errno);
			return 1;
		}
		// A short last record still makes a whole block, zero-filled.
		size_t nrec = (static_cast<size_t>(n) + DATREC - 1) / DATREC;
		size_t tail = static_cast<size_t>(n) % DATREC;
		if (tail != 0) {
			memmove(dat, src + n - tail, tail);
			memset(dat + tail, 0, DATREC - tail);
		}
		for (size_t r = 0; r < nrec; r += NVEC / 2) {
			size_t end = nrec - r < NVEC / 2 ? nrec : r + NVEC / 2;
			int k = 0;
			for (size_t i = r; i < end; i++) {
				const unsigned char *rec = tail != 0 && i == nrec - 1 ? dat : src + i * DATREC;
				iov[k++] = {hdr + FRAME, HDRSZ};
				iov[k++] = {const_cast<unsigned char *>(rec) + FRAME, DATSZ};
			}
			if (writevall(rawfile, iov, k) != 0) {
				fail(prog, rawnm.c_str(), errno);
				return 1;
			}
		}
		ii += static_cast<long long>(nrec);
	}
	inputunmap(&in);

	if (close(datfile) != 0) {
		fail(prog, filenm.c_str(), errno);
		return 1;
	}
	if (close(rawfile) != 0) {
		fail(prog, rawnm.c_str(), errno);
		return 1;
	}
	printf("Done.  Wrote %lld blocks.\n", ii);
	return flushout(prog);
}
