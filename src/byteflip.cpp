// byteflip - write a copy of a file of 32-bit words with the four bytes of
// every word reversed: big-endian to little-endian, or back
//
// The copy is NAME_swapped.  A last word of 1 to 3 bytes is completed
// with zero bytes before it is reversed.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "util.h"

enum { BUFSZ = 1 << 20 };  // bytes per read and write, a multiple of 4

static const char prog[] = "byteflip";

int main(int argc, char **argv)
{
	static unsigned char buffer[BUFSZ];
	long ct;
	int infile, outfile;

	printf("\n\nSwap a Big-Endian Data file to Little Endian\n");
	printf("          or vise-versa.  (32 bit data only)\n");
	if (argc < 2) {
		printf("\n\nPlease enter a filename for the input data file\n");
		printf(" after \"ingest\".\n");
		flushout(prog);
		return 1;
	}

	std::string innm = argv[1];
	printf("\nReading data from \"%s\".\n", innm.c_str());
	// Opened for update, as the tool has always done: an input the user
	// may not write is refused.  It is only ever read.
	if ((infile = open(innm.c_str(), O_RDWR)) < 0) {
		int err = errno;
		printf("\nCan't open \"%s\", exiting.\n", innm.c_str());
		fail(prog, innm.c_str(), err);
		return 1;
	}

	std::string outnm = innm + "_swapped";
	printf("Writing data to \"%s\".\n\n", outnm.c_str());
	if ((outfile = open(outnm.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666)) < 0) {
		int err = errno;
		printf("\nCan't open %s, exiting.\n", outnm.c_str());
		fail(prog, outnm.c_str(), err);
		return 1;
	}

	ct = 0;
	for (;;) {
		ssize_t n = readfull(infile, buffer, BUFSZ);
		if (n == 0)
			break;
		if (n < 0) {
			fail(prog, innm.c_str(), errno);
			return 1;
		}
		size_t words = (static_cast<size_t>(n) + 3) / 4;
		memset(buffer + n, 0, words * 4 - n);
		for (size_t i = 0; i < words; i++) {
			uint32_t w;
			memcpy(&w, buffer + 4 * i, 4);
			w = __builtin_bswap32(w);
			memcpy(buffer + 4 * i, &w, 4);
		}
		ct += static_cast<long>(words);
		if (writeall(outfile, buffer, words * 4) != 0) {
			fail(prog, outnm.c_str(), errno);
			return 1;
		}
	}

	if (close(outfile) != 0) {
		fail(prog, outnm.c_str(), errno);
		return 1;
	}
	if (close(infile) != 0) {
		fail(prog, innm.c_str(), errno);
		return 1;
	}
	printf("Converted %ld points.\n\n", ct);
	return flushout(prog);
}
