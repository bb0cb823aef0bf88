// Hostile FITS files: each is refused, with the file byte for byte as it
// was and no death by signal, or is edited soundly.  The files are made
// here through the library with small edits of their bytes, and read from
// corpus/, where the fuzzing campaign's reproducers are kept.
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include <fitsio.h>

#include "fitsfix.h"
#include "support.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
const bool SANITIZED = true;
#else
const bool SANITIZED = false;
#endif

// The most memory a run may take, and checks on its peak.  A sanitizer
// build reports an allocation over it.  Any other build runs under an
// address space of GUARD, which an emulator running the tool still fits
// in, so that a tool that asks for many gigabytes cannot take them here.
const long long MEMCAP = 1LL << 30, GUARD = 4LL << 30;

// Runs a tool so that memory stays bounded, as MEMCAP says.  With strict
// false, an allocation over it gives a null pointer instead, as one that
// cannot be had does without the sanitizers.
Result bounded(const std::vector<std::string> &argv, bool strict = true)
{
	std::vector<std::string> a;
	if (SANITIZED) {
		const char *o = getenv("ASAN_OPTIONS");
		a = {"/usr/bin/env", std::string("ASAN_OPTIONS=") + (o ? o : "") + (o && *o ? ":" : "") +
		                         "allocator_may_return_null=" + (strict ? "0" : "1") +
		                         ":max_allocation_size_mb=" + std::to_string(MEMCAP >> 20)};
	} else {
		a = {"/bin/sh", "-c", "ulimit -v " + std::to_string(GUARD / 1024) + " && exec \"$@\"", "sh"};
	}
	a.insert(a.end(), argv.begin(), argv.end());
	return run(a);
}

// The largest resident size of any child so far, in bytes.
long long peakrss()
{
	struct rusage ru;
	getrusage(RUSAGE_CHILDREN, &ru);
	return static_cast<long long>(ru.ru_maxrss) * 1024;
}

// Makes both sums of HDU h true again, through the library.
int libsum(const std::string &path, int h)
{
	fitsfile *f;
	int st = 0;
	fits_open_file(&f, path.c_str(), READWRITE, &st);
	fits_movabs_hdu(f, h, nullptr, &st);
	fits_write_chksum(f, &st);
	fits_close_file(f, &st);
	return st;
}

// The offset of the data of HDU h (from 1) in bytes, or -1.
long long datastart(const std::string &bytes, const std::string &path, int h)
{
	long long head = hdustart(path, h);
	return head < 0 ? -1 : headerend(bytes, head);
}

bool edit(const std::string &path, const std::function<bool(std::string &)> &change)
{
	std::string b = readbytes(path);
	return !b.empty() && change(b) && writebytes(path, b);
}

// A table of nrows rows, A (5J) and, with var, VAR (1PJ, one element in
// each of the first five rows), whose heap starts 40 bytes after its rows,
// with PCOUNT set to pcount (the library leaves the gap out of it), then
// a small image.
bool gaptable(const std::string &path, const char *extname, int nrows, bool var, const char *pcount)
{
	fitsfile *f;
	int st = 0;
	const char *tt[] = {"A", "VAR"}, *tf[] = {"5J", "1PJ"};
	long ax[1] = {4};
	short pix[4] = {1, 2, 3, 4};
	fits_create_file(&f, ("!" + path).c_str(), &st);
	fits_create_img(f, 16, 0, nullptr, &st);
	fits_create_tbl(f, BINARY_TBL, nrows, var ? 2 : 1, const_cast<char **>(tt), const_cast<char **>(tf),
	                nullptr, extname, &st);
	fits_write_theap(f, nrows * (var ? 28 : 20) + 40, &st);
	for (int r = 1; r <= nrows; r++) {
		int a[5] = {r, r + 1, r + 2, r + 3, r + 4}, v = 100 + r;
		fits_write_col(f, TINT, 1, r, 1, 5, a, &st);
		if (var)
			fits_write_col(f, TINT, 2, r, 1, r <= 5 ? 1 : 0, &v, &st);
	}
	fits_create_img(f, 16, 1, ax, &st);
	fits_write_img(f, TSHORT, 1, 4, pix, &st);
	fits_close_file(f, &st);
	long long head = 0;
	return fitsstatus(st, extname) == 0 && (head = hdustart(path, 2)) > 0 &&
	       edit(path, [&](std::string &b) { return setvalue(b, head, "PCOUNT", pcount); });
}

// The files, by name: each is made at path and returns whether it was.
bool make(const std::string &what, const std::string &path)
{
	if (what == "events")
		return fitsstatus(writefixture(path, 20, true), "the main fixture") == 0;
	if (what == "heap")
		return fitsstatus(writeheapfixture(path), "the heap fixture") == 0;
	if (what == "heap-nogap") {
		// The heap fixture with its heap moved up to the end of HEAP's
		// rows, the gap's 40 zero bytes after it: the data's sum, of
		// words that only move, holds.
		long long head = 0;
		return make("heap", path) && (head = hdustart(path, 2)) > 0 && edit(path, [&](std::string &b) {
			       long long d = headerend(b, head);
			       b.erase(static_cast<size_t>(d + 6 * 18), 40);
			       b.insert(static_cast<size_t>(d + 6 * 18 + 84), 40, '\0');
			       bool ok = setvalue(b, head, "THEAP", "108") && setvalue(b, head, "PCOUNT", "84");
			       resum(b, head, headerend(b, head) + 2880);
			       return ok;
		       });
	}
	if (what == "gap-edge") {
		// The heap fixture with 2660 more zero bytes in HEAP's gap (THEAP
		// 2808, PCOUNT 2784): its data end 12 bytes into their second
		// record, and as the library counts them, with the gap, 2700
		// bytes further, in the same record.  Without any of its columns
		// they would end in the first, and as the library counts them
		// still in the second.  The data's sum, of words that only move,
		// holds.
		long long head = 0;
		return make("heap", path) && (head = hdustart(path, 2)) > 0 && edit(path, [&](std::string &b) {
			       long long d = headerend(b, head);
			       b.insert(static_cast<size_t>(d + 6 * 18), 2660, '\0');
			       b.insert(static_cast<size_t>(d + 2880 + 2660), 220, '\0');
			       bool ok = setvalue(b, head, "THEAP", "2808") && setvalue(b, head, "PCOUNT", "2784");
			       resum(b, head, headerend(b, head) + 2 * 2880);
			       return ok;
		       });
	}
	if (what == "gap-giveback") {
		// GIVE: 143 rows of 28 bytes (A, 5J; VAR, 1PJ, one element in each
		// of the first five rows), THEAP 40 bytes after them, PCOUNT 60,
		// then an image.  Without VAR the rows take 2860 bytes, and the
		// gap's 40 after them would reach into the next record.
		return gaptable(path, "GIVE", 143, true, "60");
	}
	if (what == "gap-novar") {
		// NOVAR: 144 rows of 20 bytes (A, 5J) and no variable-length
		// column, THEAP 40 bytes after them, PCOUNT 40 (the gap alone),
		// then an image.  144 rows end a record; 143 would leave the gap
		// reaching into the next, and 142 would not.
		return gaptable(path, "NOVAR", 144, false, "40");
	}
	if (what == "gap-shifts-hdus") {
		// A table whose heap starts 2000 bytes after its 72 bytes of rows
		// (PCOUNT 2084: the gap and 84 bytes of heap, one record of data
		// in all), then EMPTY, an image with no data, then PAIRS.  The
		// library counts the gap twice, takes the table's data for two
		// records, and so finds PAIRS where EMPTY is.
		fitsfile *f;
		int st = 0;
		const char *tt[] = {"ID", "VAR"}, *tf[] = {"1J", "1PJ"}, *pt[] = {"N"}, *pf[] = {"1J"};
		fits_create_file(&f, ("!" + path).c_str(), &st);
		fits_create_img(f, 16, 0, nullptr, &st);
		fits_create_tbl(f, BINARY_TBL, 6, 2, const_cast<char **>(tt), const_cast<char **>(tf), nullptr,
		                "GAP", &st);
		fits_write_theap(f, 72 + 2000, &st);
		for (int r = 1; r <= 6; r++) {
			int v[6] = {r, r, r, r, r, r};
			fits_write_col(f, TINT, 1, r, 1, 1, &r, &st);
			fits_write_col(f, TINT, 2, r, 1, r, v, &st);
		}
		fits_create_img(f, 16, 0, nullptr, &st);
		fits_write_key_str(f, "EXTNAME", "EMPTY", nullptr, &st);
		fits_create_tbl(f, BINARY_TBL, 2, 1, const_cast<char **>(pt), const_cast<char **>(pf), nullptr,
		                "PAIRS", &st);
		int n[2] = {1, 2};
		fits_write_col(f, TINT, 1, 1, 1, 2, n, &st);
		fits_close_file(f, &st);
		long long head = 0;
		return fitsstatus(st, "the gap table") == 0 && (head = hdustart(path, 2)) > 0 &&
		       edit(path, [&](std::string &b) { return setvalue(b, head, "PCOUNT", "2084"); });
	}
	if (what == "theap-min") {
		// THEAP far below the table's rows.
		long long head = 0;
		return make("heap-nogap", path) && (head = hdustart(path, 2)) > 0 && edit(path, [&](std::string &b) {
			       bool ok = setvalue(b, head, "THEAP", "-9223372036854775808");
			       resum(b, head, headerend(b, head) + 2880);
			       return ok;
		       });
	}
	if (what == "blank-end") {
		// The table's END card blank: the library reads its header on,
		// through its rows and heap, into the image's header after it.
		long long head = 0;
		return make("heap-nogap", path) && (head = hdustart(path, 2)) > 0 && edit(path, [&](std::string &b) {
			       long long e = endcard(b, head);
			       if (e < 0)
				       return false;
			       b.replace(e, 3, "   ");
			       return true;
		       });
	}
	if (what == "descriptor-past-heap") {
		// Row 3 of VAR (1PJ at byte 4 of a row of 18) points past the
		// heap; both sums hold.
		return make("heap-nogap", path) && edit(path, [&](std::string &b) {
			       long long d = datastart(b, path, 2);
			       if (d < 0)
				       return false;
			       putbe(b, d + 2 * 18 + 4 + 4, 1000, 4);
			       return true;
		       }) && fitsstatus(libsum(path, 2), "summing") == 0;
	}
	if (what == "garbage-count") {
		// Row 2 of V (QJ at byte 4 of a row of 24) claims 2000000000
		// elements, and DATASUM no longer holds.  (The library, summing
		// the table again, would write that count into TFORM2 itself.)
		return fitsstatus(writevarfixture(path), "the variable-length fixture") == 0 &&
		       edit(path, [&](std::string &b) {
			       long long d = datastart(b, path, 2);
			       if (d < 0)
				       return false;
			       putbe(b, d + 24 + 4, 2000000000, 8);
			       return true;
		       });
	}
	if (what == "zval1-0" || what == "ztile2-0") {
		long long head = 0;
		return fitsstatus(writecompressed(path), "the compressed image") == 0 &&
		       (head = hdustart(path, 2)) > 0 && edit(path, [&](std::string &b) {
			       return setvalue(b, head, what == "zval1-0" ? "ZVAL1" : "ZTILE2", "0");
		       });
	}
	if (what == "pcount-primary" || what == "pcount-image") {
		// A PCOUNT below zero, before the table that is edited: in the
		// primary header, where it has no place, or in the image's.  The
		// library takes that HDU's data to end short, and, with the file
		// open for writing, pads them with zeros from there: over the
		// primary header's last two bytes, or the image's last pixel.
		// The header's own sum holds.
		long long head = 0;
		return make(what == "pcount-primary" ? "heap-nogap" : "heap", path) &&
		       (head = hdustart(path, what == "pcount-primary" ? 1 : 3)) >= 0 &&
		       edit(path, [&](std::string &b) {
			       bool ok = what == "pcount-primary"
			                         ? addcard(b, head, "PCOUNT  =" + std::string(19, ' ') + "-1")
			                         : setvalue(b, head, "PCOUNT", "-1");
			       long long data = headerend(b, head);
			       resum(b, head, what == "pcount-primary" ? data : data + 2880);
			       return ok;
		       });
	}
	if (what == "tfields-1e8") {
		// 20 KB, whose table says it has a hundred million columns.
		long long head = 0;
		return make("heap", path) && (head = hdustart(path, 2)) > 0 &&
		       edit(path, [&](std::string &b) { return setvalue(b, head, "TFIELDS", "100000000"); });
	}
	if (what == "tfields-twice") {
		// A second TFIELDS, far below zero, after the hundred million.
		long long head = 0;
		return make("heap", path) && (head = hdustart(path, 2)) > 0 &&
		       edit(path, [&](std::string &b) {
			       return setvalue(b, head, "TFIELDS", "100000000") &&
			              addcard(b, head, "TFIELDS =          -2147483648");
		       });
	}
	if (what == "bitpix-min-later") {
		// A later HDU's BITPIX that no negation can hold, met on the way
		// to a run that the library refuses.
		long long head = 0;
		return make("events", path) && (head = hdustart(path, 4)) > 0 &&
		       edit(path, [&](std::string &b) {
			       return setvalue(b, head, "BITPIX", "-9223372036854775808");
		       });
	}
	ADD_FAILURE() << "no file named " << what;
	return false;
}

struct Case {
	std::string name;  // the test's name
	std::string file;  // what make() builds, or a file of corpus/
	std::vector<std::string> args;  // the tool, then its arguments; "F" stands for the file
	bool edits;        // a sound edit, not a refusal
	std::string why = "";  // what the refusal's reason says, where it matters
};

std::ostream &operator<<(std::ostream &o, const Case &c) { return o << c.name; }

const char ELSEWHERE[] = "the library finds this HDU elsewhere than the headers before it place it";
const char GAP[] = "the table's heap starts after a gap";
const char GAPCOLUMN[] = "without the column it would count the table's data to end a record after "
                         "they do; the column was kept";

const std::vector<Case> BUILT = {
	{"VarColumnGoes", "heap-nogap", {"fieldstrip", "F[1]", "VAR"}, true},
	{"GapShiftsHdusFieldstrip", "gap-shifts-hdus", {"fieldstrip", "F[2]", "N"}, false, ELSEWHERE},
	{"GapShiftsHdusSpanstrip", "gap-shifts-hdus", {"spanstrip", "F[2]", "1", "1"}, false, ELSEWHERE},
	{"HeapGapSpanstrip", "heap", {"spanstrip", "F[1]", "1", "6"}, false, GAP},
	{"HeapGapSpanstripLastRow", "heap", {"spanstrip", "F[1]", "6", "1"}, false, GAP},
	{"GapEdgeFixedColumn", "gap-edge", {"fieldstrip", "F[1]", "ID"}, false, GAPCOLUMN},
	{"GapEdgeVarColumn", "gap-edge", {"fieldstrip", "F[1]", "VAR"}, false, GAPCOLUMN},
	{"GapEdgeSpanstrip", "gap-edge", {"spanstrip", "F[1]", "2", "1"}, false, GAP},
	{"GapGivebackVarColumn", "gap-giveback", {"fieldstrip", "F[1]", "VAR"}, false,
	 "giving the heap back without the column, it would keep the gap's bytes in a record after the "
	 "table's rows; the column was kept"},
	{"GapGivebackSpanstrip", "gap-giveback", {"spanstrip", "F[1]", "1", "1"}, false, GAP},
	{"GapNoVarSpanstrip", "gap-novar", {"spanstrip", "F[1]", "1", "1"}, false,
	 "deleting rows, it gives the gap back as heap, and would keep a record after the table's data"},
	{"GapCrossesRecordFieldstrip", "gap-shifts-hdus", {"fieldstrip", "F[1]", "ID"}, false,
	 "it counts the table's data to end a record after they do"},
	{"GapCrossesRecordSpanstrip", "gap-shifts-hdus", {"spanstrip", "F[1]", "1", "1"}, false,
	 "it counts the table's data to end a record after they do"},
	{"TheapMinFieldstrip", "theap-min", {"fieldstrip", "F[1]", "I"}, false},
	{"TheapMinSpanstrip", "theap-min", {"spanstrip", "F[1]", "1", "1"}, false},
	{"BlankEndSpanstrip", "blank-end", {"spanstrip", "F[1]", "1", "6"}, false},
	{"BlankEndFieldstrip", "blank-end", {"fieldstrip", "F[1]", "X"}, false},
	{"DescriptorPastHeap", "descriptor-past-heap", {"spanstrip", "F[1]", "1", "2"}, false},
	{"DescriptorPastHeapFieldstrip", "descriptor-past-heap", {"fieldstrip", "F[1]", "I"}, false},
	{"GarbageCountRowOutOfRange", "garbage-count", {"spanstrip", "F[1]", "99", "1"}, false},
	{"CountOverflows", "events", {"spanstrip", "F[1]", "1", "9223372036854775807"}, false},
	{"CountOverflowsFromLastRow", "events", {"spanstrip", "F[1]", "20", "9223372036854775807"}, false},
	{"Zval1ZeroFieldstrip", "zval1-0", {"fieldstrip", "F[1]", "COMPRESSED_DATA"}, false},
	{"Zval1ZeroSpanstrip", "zval1-0", {"spanstrip", "F[1]", "1", "1"}, false},
	{"Ztile2ZeroFieldstrip", "ztile2-0", {"fieldstrip", "F[1]", "COMPRESSED_DATA"}, false},
	{"Ztile2ZeroSpanstrip", "ztile2-0", {"spanstrip", "F[1]", "1", "1"}, false},
	{"HundredMillionFieldsFieldstrip", "tfields-1e8", {"fieldstrip", "F[1]", "ID"}, false},
	{"HundredMillionFieldsSpanstrip", "tfields-1e8", {"spanstrip", "F[1]", "1", "1"}, false},
	{"HundredMillionFieldsThenNegative", "tfields-twice", {"fieldstrip", "F[1]", "ID"}, false},
	{"NegativePcountInPrimaryFieldstrip", "pcount-primary", {"fieldstrip", "F[1]", "VAR"}, false},
	{"NegativePcountInPrimarySpanstrip", "pcount-primary", {"spanstrip", "F[1]", "1", "1"}, false},
	{"NegativePcountInImageBefore", "pcount-image", {"fieldstrip", "F[3]", "N"}, false},
	{"BitpixBeyondNegationLater", "bitpix-min-later", {"spanstrip", "F[1]", "99", "1"}, false},
};

// The reproducers kept in corpus/, each to be refused: NAME.fits, and
// NAME.case, the tool and its arguments, one a line, with F for the file.
std::vector<Case> kept()
{
	std::vector<Case> v;
	DIR *d = opendir(CORPUSDIR);
	if (!d)
		return v;
	for (struct dirent *e; (e = readdir(d)) != nullptr;) {
		std::string n = e->d_name;
		if (n.size() < 6 || n.compare(n.size() - 5, 5, ".case") != 0)
			continue;
		std::string base = n.substr(0, n.size() - 5), text = readbytes(std::string(CORPUSDIR) + "/" + n);
		Case c{"", std::string(CORPUSDIR) + "/" + base + ".fits", {}, false};
		for (char ch : base)
			c.name += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
		size_t p = 0;
		for (size_t q; (q = text.find('\n', p)) != std::string::npos; p = q + 1)
			c.args.push_back(text.substr(p, q - p));
		v.push_back(c);
	}
	closedir(d);
	std::sort(v.begin(), v.end(), [](const Case &a, const Case &b) { return a.name < b.name; });
	return v;
}

class Hostile : public TmpDir, public ::testing::WithParamInterface<Case> {
protected:
	std::string fx, before;  // the file, and its bytes before the run
	Result r;
	// Makes or copies the file, runs the tool on it, and checks what all
	// cases share: no sanitizer report, no death by signal, memory
	// bounded.
	void go()
	{
		const Case &c = GetParam();
		fx = path("f.fits");
		if (c.file.find('/') == std::string::npos) {
			ASSERT_TRUE(make(c.file, fx));
		} else {
			std::string b = readbytes(c.file);
			ASSERT_FALSE(b.empty()) << c.file;
			ASSERT_TRUE(writebytes(fx, b));
		}
		before = readbytes(fx);
		std::vector<std::string> argv = {tool(c.args.at(0))};
		for (size_t i = 1; i < c.args.size(); i++)
			argv.push_back(c.args[i].rfind("F", 0) == 0 ? fx + c.args[i].substr(1) : c.args[i]);
		r = bounded(argv);
		// An allocation that no machine grants (over 64 GiB, or a calloc
		// whose count and size multiply past what a size can hold, as on a
		// 32-bit machine) fails at once anywhere, and is the library's to
		// report: the run is judged again as it goes when the allocation
		// fails.
		size_t p = r.err.find("requested allocation size 0x");
		unsigned long long size = 0;
		if (r.err.find("ERROR: AddressSanitizer: calloc parameters overflow") != std::string::npos ||
		    (p != std::string::npos &&
		     sscanf(r.err.c_str() + p, "requested allocation size 0x%llx", &size) == 1 &&
		     size > (64ULL << 30))) {
			ASSERT_TRUE(writebytes(fx, before));
			r = bounded(argv, false);
		}
		EXPECT_EQ(r.sig, 0) << "ended by signal " << r.sig << "\n" << r.err;
		EXPECT_EQ(r.err.find("ERROR: AddressSanitizer"), std::string::npos) << r.err;
		EXPECT_EQ(r.err.find("ERROR: LeakSanitizer"), std::string::npos) << r.err;
		EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
		EXPECT_LT(peakrss(), MEMCAP);
	}
};

class Refused : public Hostile {};
class Edited : public Hostile {};

TEST_P(Refused, FileAsItWas)
{
	const Case &c = GetParam();
	ASSERT_FALSE(c.edits);
	go();
	EXPECT_GT(r.status, 0) << r.err;
	if (!c.why.empty()) {
		EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
	}
	EXPECT_TRUE(readbytes(fx) == before) << "the file changed\n" << r.err;
	EXPECT_EQ(r.out, "");
}

// The heap fixture's HEAP table without VAR: exit 0, the heap given back
// with its THEAP, the other columns and HDUs as they were, and fitsverify
// content.
TEST_P(Edited, SoundEdit)
{
	const Case &c = GetParam();
	ASSERT_TRUE(c.edits);
	go();
	// The file as it was, kept from the run's own copy: one made again
	// would differ in the time that each CHECKSUM's comment gives.
	ASSERT_TRUE(writebytes(path("orig.fits"), before));
	ASSERT_EQ(problems(path("orig.fits")), 0);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(problems(fx), 0);

	fitsfile *f;
	int st = 0, ncols = 0, nhdus = 0, kst = 0;
	long long pcount = -1, theap = 0;
	fits_open_file(&f, fx.c_str(), READONLY, &st);
	fits_get_num_hdus(f, &nhdus, &st);
	fits_movabs_hdu(f, 2, nullptr, &st);
	fits_get_num_cols(f, &ncols, &st);
	fits_read_key(f, TLONGLONG, "PCOUNT", &pcount, nullptr, &st);
	fits_read_key(f, TLONGLONG, "THEAP", &theap, nullptr, &kst);
	int ids[6] = {0}, id;
	short is[6] = {0};
	fits_get_colnum(f, CASESEN, const_cast<char *>("ID"), &id, &st);
	fits_read_col(f, TINT, id, 1, 1, 6, nullptr, ids, nullptr, &st);
	fits_get_colnum(f, CASESEN, const_cast<char *>("I"), &id, &st);
	fits_read_col(f, TSHORT, id, 1, 1, 6, nullptr, is, nullptr, &st);
	fits_close_file(f, &st);
	ASSERT_EQ(fitsstatus(st, "reading the edited table"), 0);
	EXPECT_EQ(nhdus, 4);
	EXPECT_EQ(ncols, 3);
	EXPECT_EQ(pcount, 0);
	EXPECT_EQ(kst, KEY_NO_EXIST) << "THEAP = " << theap;
	for (int k = 0; k < 6; k++) {
		EXPECT_EQ(ids[k], k + 1);
		EXPECT_EQ(is[k], -(k + 1));
	}
	// The HDUs after it, moved whole.
	std::string was = readbytes(path("orig.fits")), now = readbytes(fx);
	long long from = hdustart(path("orig.fits"), 3), to = hdustart(fx, 3);
	ASSERT_GT(from, 0);
	ASSERT_GT(to, 0);
	EXPECT_TRUE(was.substr(from) == now.substr(to));
}

// An edit of the table after the heap table and the image: passing them,
// the library writes back their variable-length TFORMn and their data
// fill just as they were, which is no change, and the edit goes on.  The
// HDUs before it stay byte for byte as they were, and the file verifies.
class LaterTable : public TmpDir {};

TEST_F(LaterTable, EditsPastTheHeapTable)
{
	const std::vector<std::vector<std::string>> runs = {{"fieldstrip", "[3]", "N"},
	                                                    {"spanstrip", "[3]", "1", "2"}};
	for (const auto &a : runs) {
		std::string fx = path(a[0] + ".fits");
		ASSERT_TRUE(make("heap", fx));
		std::string was = readbytes(fx);
		long long head = hdustart(fx, 4);
		ASSERT_GT(head, 0);
		std::vector<std::string> argv = {tool(a[0]), fx + a[1]};
		argv.insert(argv.end(), a.begin() + 2, a.end());
		Result r = run(argv);
		EXPECT_EQ(r.status, 0) << a[0] << ": " << r.err;
		EXPECT_TRUE(readbytes(fx).compare(0, head, was, 0, head) == 0) << a[0] << " changed an HDU before";
		EXPECT_EQ(problems(fx), 0) << a[0];
	}
}

// After spanstrip gave the heap of HDU 1 of fx back: status 0, fitsverify
// content, PCOUNT 0 and no THEAP, nrows rows left, and the HDUs after it,
// those of was, moved up whole (to at, when at is not 0).
void heapgivenback(const std::string &fx, const std::string &orig, const std::string &was,
                   const Result &r, long long nrows, long long at = 0)
{
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(problems(fx), 0);
	fitsfile *f;
	int st = 0, kst = 0;
	LONGLONG pcount = -1, rows = -1, theap = 0;
	fits_open_file(&f, (fx + "[1]").c_str(), READONLY, &st);
	fits_read_key(f, TLONGLONG, "PCOUNT", &pcount, nullptr, &st);
	fits_get_num_rowsll(f, &rows, &st);
	fits_read_key(f, TLONGLONG, "THEAP", &theap, nullptr, &kst);
	fits_close_file(f, &st);
	ASSERT_EQ(fitsstatus(st, "reading the table back"), 0);
	EXPECT_EQ(pcount, 0);
	EXPECT_EQ(rows, nrows);
	EXPECT_EQ(kst, KEY_NO_EXIST) << "THEAP = " << theap;
	ASSERT_TRUE(writebytes(orig, was));
	long long from = hdustart(orig, 3), to = hdustart(fx, 3);
	ASSERT_GT(from, 0);
	ASSERT_GT(to, 0);
	if (at != 0) {
		EXPECT_EQ(to, at);
	}
	EXPECT_TRUE(was.substr(from) == readbytes(fx).substr(to));
}

// Deleting every row of a table whose heap starts right after its rows
// gives the heap back (PCOUNT 0), and its THEAP goes with it; the HDUs
// after it move up whole.
TEST_F(LaterTable, NoTheapLeftWithoutHeap)
{
	std::string fx = path("f.fits");
	ASSERT_TRUE(make("heap-nogap", fx));
	std::string was = readbytes(fx);
	Result r = run({tool("spanstrip"), fx + "[1]", "1", "6"});
	heapgivenback(fx, path("orig.fits"), was, r, 0);
}

// Edits of a table whose heap starts after a gap that keep the data's end,
// as the library counts them with the gap, in the record where they end:
// the heap fixture's HEAP, 40 bytes of gap in 124 of PCOUNT.  Each goes
// through with the gap kept where a heap stays, the heap given back with
// its THEAP where none does, every array read back, and inside the heap
// as FITS lays it out (from THEAP to the end of the PCOUNT bytes after the
// rows); the HDUs around it as they were.
struct GapEdit {
	std::vector<std::string> args;  // the tool, then its arguments after the name
	long long naxis1, theap, pcount;  // after the edit; theap -1 for none
};

std::ostream &operator<<(std::ostream &o, const GapEdit &c)
{
	for (const auto &a : c.args)
		o << a << ' ';
	return o;
}

class GapTable : public TmpDir, public ::testing::WithParamInterface<GapEdit> {};

TEST_P(GapTable, EditedWithTheGapKept)
{
	const GapEdit &c = GetParam();
	std::string fx = path("f.fits");
	ASSERT_TRUE(make("heap", fx));
	const std::string was = readbytes(fx);
	ASSERT_TRUE(writebytes(path("orig.fits"), was));
	std::vector<std::string> argv = {tool(c.args[0]), fx + "[1]"};
	argv.insert(argv.end(), c.args.begin() + 1, c.args.end());
	Result r = run(argv);
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(problems(fx), 0);
	const std::string now = readbytes(fx);
	const long long head = hdustart(fx, 2), from = hdustart(path("orig.fits"), 3), to = hdustart(fx, 3);
	ASSERT_GT(head, 0);
	ASSERT_GT(from, 0);
	ASSERT_GT(to, 0);
	EXPECT_TRUE(now.compare(0, head, was, 0, head) == 0) << "an HDU before changed";
	EXPECT_TRUE(was.substr(from) == now.substr(to)) << "the HDUs after did not move whole";

	fitsfile *f;
	int st = 0, kst = 0, var = 0;
	long long n1 = -1, n2 = -1, pc = -1, theap = -1;
	fits_open_file(&f, (fx + "[1]").c_str(), READONLY, &st);
	fits_read_key(f, TLONGLONG, "NAXIS1", &n1, nullptr, &st);
	fits_read_key(f, TLONGLONG, "NAXIS2", &n2, nullptr, &st);
	fits_read_key(f, TLONGLONG, "PCOUNT", &pc, nullptr, &st);
	if (fits_read_key(f, TLONGLONG, "THEAP", &theap, nullptr, &kst) != 0)
		theap = -1;
	EXPECT_EQ(n1, c.naxis1);
	EXPECT_EQ(n2, 6);
	EXPECT_EQ(pc, c.pcount);
	EXPECT_EQ(theap, c.theap);
	int vst = 0;
	fits_write_errmark();
	fits_get_colnum(f, CASESEN, const_cast<char *>("VAR"), &var, &vst);
	fits_clear_errmark();
	for (int row = 1; vst == 0 && row <= 6 && st == 0; row++) {
		int v[6] = {0};
		long long len = 0, off = 0;
		fits_read_descriptll(f, var, row, &len, &off, &st);
		fits_read_col(f, TINT, var, row, 1, row, nullptr, v, nullptr, &st);
		EXPECT_EQ(len, row);
		EXPECT_LE(theap + off + 4 * len, n1 * n2 + pc) << "row " << row << "'s array lies past the data";
		for (int k = 0; k < row; k++)
			EXPECT_EQ(v[k], 10 * row + k) << "row " << row;
	}
	fits_close_file(f, &st);
	EXPECT_EQ(fitsstatus(st, "reading the table back"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, GapTable,
                         ::testing::Values(GapEdit{{"fieldstrip", "ID"}, 14, 124, 124},
                                           GapEdit{{"fieldstrip", "ID", "I", "X"}, 8, 88, 124},
                                           GapEdit{{"fieldstrip", "VAR"}, 10, -1, 0},
                                           GapEdit{{"fieldstrip", "ID", "VAR"}, 6, -1, 0},
                                           GapEdit{{"spanstrip", "2", "0"}, 18, 148, 124}),
                         [](const ::testing::TestParamInfo<GapEdit> &i) {
	                         std::string n;
	                         for (const auto &a : i.param.args)
		                         n += (n.empty() ? "" : "_") + a;
	                         return n;
                         });

// Rows deleted from a table whose heap after a gap is the gap alone, with
// no variable-length column, where the gap's bytes, given back, stay in
// the record of the rows left: the heap and its THEAP go, the rows left
// read back, and the image after it moves up whole.
TEST_F(LaterTable, GapAloneGivenBack)
{
	std::string fx = path("f.fits");
	ASSERT_TRUE(make("gap-novar", fx));
	const std::string was = readbytes(fx);
	Result r = run({tool("spanstrip"), fx + "[1]", "1", "2"});
	heapgivenback(fx, path("orig.fits"), was, r, 142, 3 * 2880);
	fitsfile *f;
	int st = 0, a[5] = {0};
	fits_open_file(&f, (fx + "[1]").c_str(), READONLY, &st);
	for (int row = 1; row <= 142 && st == 0; row++) {
		fits_read_col(f, TINT, 1, row, 1, 5, nullptr, a, nullptr, &st);
		EXPECT_EQ(a[0], row + 2);
		EXPECT_EQ(a[4], row + 6);
	}
	fits_close_file(f, &st);
	EXPECT_EQ(fitsstatus(st, "reading the rows back"), 0);
}

std::vector<Case> select(const std::vector<Case> &all, bool edits)
{
	std::vector<Case> v;
	for (const auto &c : all)
		if (c.edits == edits)
			v.push_back(c);
	return v;
}

std::string name(const ::testing::TestParamInfo<Case> &i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(Built, Refused, ::testing::ValuesIn(select(BUILT, false)), name);
INSTANTIATE_TEST_SUITE_P(Built, Edited, ::testing::ValuesIn(select(BUILT, true)), name);
INSTANTIATE_TEST_SUITE_P(Kept, Refused, ::testing::ValuesIn(kept()), name);

}  // namespace
