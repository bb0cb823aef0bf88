// The sizes of the FITS driver's windows and write-back buffer that the
// tests run the cache and the driver with: the tools' own, and the edges.
#ifndef CACHESIZES_H
#define CACHESIZES_H

#include <ostream>

#include "fitscache.h"

// Sizes of the windows and the write-back buffer, and of the smallest
// request that goes straight to the file.
struct Sizes {
	const char *what;
	long win;
	int count;
	long back;
	long direct;
};
inline std::ostream &operator<<(std::ostream &o, const Sizes &z) { return o << z.what; }

inline const Sizes TOOLSIZES = {"tools", drvwinsize, drvwincount, drvbacksize, drvdirect};
inline const Sizes SIZES[] = {
	TOOLSIZES,
	// Every record goes straight to the file, and the small requests
	// that the library makes (a card, a few bytes) go through.
	{"smaller_than_a_record", 1000, 4, 1000, 64 << 10},
	// A record falls across two windows, two windows take turns, and
	// the write-back buffer is flushed every second record.
	{"a_record_and_a_bit", 4000, 2, 7000, 64 << 10},
	// The file whole in one window, every write pending to the close.
	{"larger_than_the_file", 16 << 20, 4, 16 << 20, 1L << 30},
};

inline void setsizes(const Sizes &z)
{
	drvwinsize = z.win;
	drvwincount = z.count;
	drvbacksize = z.back;
	drvdirect = z.direct;
}

#endif
