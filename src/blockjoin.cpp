// blockjoin - rebuild a raw multibeam file from its header and data files
//
// NAME.hdr holds one framed record (4-byte word, 640-byte block header,
// 4-byte word); NAME.dat holds framed records of 49152 bytes of block data.
// Each data record becomes one 49792-byte block of NAME.pkmb: the block
// header, then the record's block data.  Framing words are dropped.

#include <fcntl.h>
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
};

static const char prog[] = "blockjoin";

int main(int argc, char **argv)
{
	char hdr[HDRREC] = {};
	char dat[DATREC];
	std::string filenm;
	ssize_t numread;
	int ii;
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
	if ((numread = readfull(datfile, hdr, HDRREC)) < 0) {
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
	std::string rawnm = std::string(base) + ".pkmb";
	if ((rawfile = open(rawnm.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666)) < 0) {
		fail(prog, rawnm.c_str(), errno);
		return 1;
	}

	for (ii = 0;; ii++) {
		ssize_t n = readfull(datfile, dat, DATREC);
		if (n == 0)
			break;
		if (n < 0) {
			fail(prog, filenm.c_str(), errno);
			return 1;
		}
		// A short last record still makes a whole block, zero-filled.
		if (n < DATREC)
			memset(dat + n, 0, DATREC - n);
		struct iovec iov[2] = {{hdr + FRAME, HDRSZ}, {dat + FRAME, DATSZ}};
		if (writevall(rawfile, iov, 2) != 0) {
			fail(prog, rawnm.c_str(), errno);
			return 1;
		}
	}

	if (close(datfile) != 0) {
		fail(prog, filenm.c_str(), errno);
		return 1;
	}
	if (close(rawfile) != 0) {
		fail(prog, rawnm.c_str(), errno);
		return 1;
	}
	printf("Done.  Wrote %d blocks.\n", ii);
	return flushout(prog);
}
