// Files in the shapes that real archives have, each with a later table
// that both tools edit.  On its way to that table the library would tidy
// the HDUs before it; the edit goes through all the same, every byte
// before the edited HDU stays as it was, with its sums still true, and
// the result from the edited HDU on is what the same edit makes of a copy
// whose earlier HDUs the library had tidied first.
#include <cstdio>
#include <functional>

#include <fitsio.h>

#include "fitsfix.h"
#include "support.h"

namespace {

// The heap fixture's PAIRS (N 1J, W 1QB, U 1PI; 4 rows), its fourth HDU.
const int EDITED = 4;

// The offsets of the heap fixture's HDUs, and its length.
std::vector<long long> starts(const std::string &path)
{
	std::vector<long long> s;
	for (int h = 1; h <= EDITED; h++)
		s.push_back(hdustart(path, h));
	s.push_back(static_cast<long long>(readbytes(path).size()));
	return s;
}

// The DATASUM of the data in [from, to), made true again.
bool setdatasum(std::string &b, long long head, long long from, long long to)
{
	unsigned long long sum = 0;
	for (long long p = from; p + 4 <= to; p += 4) {
		const unsigned char *w = reinterpret_cast<const unsigned char *>(b.data()) + p;
		sum += static_cast<unsigned long long>(w[0]) << 24 | w[1] << 16 | w[2] << 8 | w[3];
		sum = (sum & 0xffffffffu) + (sum >> 32);
	}
	size_t at = b.find("DATASUM = '", static_cast<size_t>(head));
	if (at == std::string::npos || static_cast<long long>(at) > from)
		return false;
	char v[21];
	snprintf(v, sizeof v, "%-20s", ("'" + std::to_string(sum) + "'").c_str());
	b.replace(at + 10, 20, v);
	return true;
}

// Moves the END card of the header at head down by n cards, leaving n
// blank cards before it, within its last record.
bool blankbeforeend(std::string &b, long long head, int n)
{
	long long e = endcard(b, head), end = headerend(b, head);
	if (e < 0 || e + 80 * (n + 1) > end)
		return false;
	b.replace(e, 80, std::string(80, ' '));
	b.replace(e + 80 * n, 8, "END     ");
	return true;
}

// A file in the test's directory for the shapes that make an HDU of
// their own through the library.
std::string scratch;

// The bytes of the HDU h (from 1) of a file that make writes through the
// library, with its sums, to the end of its records: those after it are
// not there.
std::string madehdu(const std::function<void(fitsfile *, int *)> &make, int h)
{
	fitsfile *f;
	int st = 0;
	fits_create_file(&f, ("!" + scratch).c_str(), &st);
	make(f, &st);
	fits_write_chksum(f, &st);
	fits_close_file(f, &st);
	if (fitsstatus(st, "making an HDU") != 0)
		return "";
	long long at = hdustart(scratch, h), end = hdustart(scratch, h + 1);
	std::string b = readbytes(scratch);
	if (at < 0)
		return "";
	return b.substr(static_cast<size_t>(at), end < 0 ? std::string::npos : static_cast<size_t>(end - at));
}

// Puts hdu in the place of the HDU in [from, to) of the file's bytes.
bool replacehdu(std::string &b, long long from, long long to, const std::string &hdu)
{
	if (hdu.empty() || hdu.size() % 2880 != 0)
		return false;
	b.replace(static_cast<size_t>(from), static_cast<size_t>(to - from), hdu);
	return true;
}

// A binary table named ZERO whose rows have no bytes: NAXIS1 = 0, with
// rows rows and no column, after a primary HDU of its own.
void zerowidth(fitsfile *f, long long rows, int *st)
{
	fits_create_img(f, 8, 0, nullptr, st);
	fits_create_tbl(f, BINARY_TBL, rows, 0, nullptr, nullptr, nullptr, "ZERO", st);
}

struct Shape {
	const char *name;
	// Changes the bytes; s gives the HDUs' offsets.  The sums of each HDU
	// it changes are made true again after it.
	std::function<bool(std::string &, const std::vector<long long> &)> change;
};

const Shape SHAPES[] = {
	{"ChecksumsOnEveryHdu", [](std::string &, const std::vector<long long> &) { return true; }},
	{"BlankCardsBeforeEndInPrimary",
	 [](std::string &b, const std::vector<long long> &s) { return blankbeforeend(b, s[0], 20); }},
	{"BlankCardsBeforeEndInEarlierTable",
	 [](std::string &b, const std::vector<long long> &s) { return blankbeforeend(b, s[1], 5); }},
	{"NewlineAtEndOfEachHeaderBlock",
	 [](std::string &b, const std::vector<long long> &s) {
		 for (int h = 0; h < EDITED; h++)
			 b[headerend(b, s[h]) - 1] = '\n';
		 return true;
	 }},
	{"ImageDataFillNotZeros",
	 [](std::string &b, const std::vector<long long> &s) {
		 // The image's 64 bytes of pixels, then its fill.
		 long long data = headerend(b, s[2]);
		 b[data + 100] = 'x';
		 return setdatasum(b, s[2], data, s[3]);
	 }},
	{"TformDeclaresLargerMaximum",
	 [](std::string &b, const std::vector<long long> &s) {
		 size_t at = b.find("'1PJ(6)  '", static_cast<size_t>(s[1]));
		 if (at == std::string::npos)
			 return false;
		 b.replace(at, 10, "'1PJ(100)'");
		 return true;
	 }},
	{"StrayXtensionInEarlierHeader",
	 [](std::string &b, const std::vector<long long> &s) {
		 return addcard(b, s[1], "XTENSION= 'BINTABLE'           / binary table extension");
	 }},
	{"StrayXtensionInEditedHeader",
	 [](std::string &b, const std::vector<long long> &s) {
		 return addcard(b, s[3], "XTENSION= 'BINTABLE'           / binary table extension");
	 }},
	// NAXIS = 1 and NAXIS1 = 0 with no GROUPS: a primary without data,
	// not random groups.
	{"ZeroSizePrimary",
	 [](std::string &b, const std::vector<long long> &s) {
		 long ax[1] = {0};
		 return replacehdu(b, s[0], s[1], madehdu([&](fitsfile *f, int *st) {
			 fits_create_img(f, 16, 1, ax, st);
		 }, 1));
	 }},
	// Random groups (GROUPS = T, NAXIS1 = 0): 5 groups of 2 parameters
	// and 2 x 3 values, 80 bytes.
	{"RandomGroupsPrimary",
	 [](std::string &b, const std::vector<long long> &s) {
		 long ax[3] = {0, 2, 3};
		 return replacehdu(b, s[0], s[1], madehdu([&](fitsfile *f, int *st) {
			 short par[2], val[6];
			 fits_write_grphdr(f, 1, 16, 3, ax, 2, 5, 1, st);
			 for (int g = 1; g <= 5; g++) {
				 for (int k = 0; k < 6; k++)
					 val[k] = static_cast<short>(10 * g + k);
				 par[0] = static_cast<short>(g);
				 par[1] = static_cast<short>(-g);
				 fits_write_grppar_sht(f, g, 1, 2, par, st);
				 fits_write_img_sht(f, g, 1, 6, val, st);
			 }
		 }, 1));
	 }},
	// In the image's place, a table of 3000 rows of no bytes: its data
	// are none, for a first axis of 0 in an extension is a size.
	{"ZeroWidthTableBeforeEdited",
	 [](std::string &b, const std::vector<long long> &s) {
		 return replacehdu(b, s[2], s[3], madehdu([](fitsfile *f, int *st) {
			 zerowidth(f, 3000, st);
		 }, 2));
	 }},
	// The same with 100 rows and a heap of 2800 bytes (PCOUNT), which are
	// all its data: one record.
	{"ZeroWidthTableWithHeapBeforeEdited",
	 [](std::string &b, const std::vector<long long> &s) {
		 std::string t = madehdu([](fitsfile *f, int *st) { zerowidth(f, 100, st); }, 2);
		 if (t.empty() || !setvalue(t, 0, "PCOUNT", "2800"))
			 return false;
		 const long long data = static_cast<long long>(t.size());
		 std::string heap(2880, '\0');
		 for (int k = 0; k < 2800; k++)
			 heap[static_cast<size_t>(k)] = static_cast<char>(k % 251 + 1);
		 t += heap;
		 return setdatasum(t, 0, data, data + 2880) && replacehdu(b, s[2], s[3], t);
	 }},
};

// Makes the heap fixture at path in the shape.
bool shaped(const Shape &sh, const std::string &path)
{
	if (fitsstatus(writeheapfixture(path), "the heap fixture") != 0)
		return false;
	std::string b = readbytes(path);
	std::vector<long long> s = starts(path);
	scratch = path + ".hdu";
	// A shape may put an HDU of another length in the place of one.
	if (!sh.change(b, s) || !writebytes(path, b))
		return false;
	s = starts(path);
	for (int h = 0; h < EDITED; h++)
		resum(b, s[h], s[h + 1]);
	return writebytes(path, b);
}

// The file's bytes from HDU h on, with the CHECKSUM cards and DATASUM's
// comment blanked: their comments give the second each was made.
std::string fromhdu(const std::string &path, int h)
{
	std::string b = readbytes(path);
	long long at = hdustart(path, h);
	if (at < 0)
		return "";
	b = b.substr(static_cast<size_t>(at));
	for (size_t p = 0; p + 80 <= b.size(); p += 80)
		if (b.compare(p, 9, "CHECKSUM=") == 0)
			b.replace(p, 80, std::string(80, ' '));
		else if (b.compare(p, 9, "DATASUM =") == 0)
			b.replace(p + 30, 50, std::string(50, ' '));
	return b;
}

// Whether both sums of HDU h hold.
bool sumshold(const std::string &path, int h)
{
	fitsfile *f;
	int st = 0, dataok = 0, hduok = 0;
	fits_open_file(&f, path.c_str(), READONLY, &st);
	fits_movabs_hdu(f, h, nullptr, &st);
	fits_verify_chksum(f, &dataok, &hduok, &st);
	fits_close_file(f, &st);
	return st == 0 && dataok == 1 && hduok == 1;
}

// What the edit left of PAIRS: its column count, row count and N.
struct Pairs {
	int ncols = 0;
	long long nrows = 0;
	std::vector<int> n;
};

Pairs pairs(const std::string &path)
{
	Pairs p;
	fitsfile *f;
	int st = 0, col = 0;
	fits_open_file(&f, (path + "[PAIRS]").c_str(), READONLY, &st);
	fits_get_num_cols(f, &p.ncols, &st);
	fits_get_num_rowsll(f, &p.nrows, &st);
	if (st == 0 && fits_get_colnum(f, CASESEN, const_cast<char *>("N"), &col, &st) == 0) {
		p.n.resize(static_cast<size_t>(p.nrows));
		fits_read_col(f, TINT, col, 1, 1, p.nrows, nullptr, p.n.data(), nullptr, &st);
	} else if (st == COL_NOT_FOUND) {
		st = 0;
	}
	fits_close_file(f, &st);
	fitsstatus(st, "reading PAIRS back");
	return p;
}

// Opens the file at HDU h for writing through the library alone and
// closes it, which tidies every HDU that the library passes.
int tidy(const std::string &path, int h)
{
	fitsfile *f;
	int st = 0;
	fits_open_file(&f, (path + "[" + std::to_string(h - 1) + "]").c_str(), READWRITE, &st);
	fits_close_file(f, &st);
	return st;
}

struct Edit {
	std::vector<std::string> args;  // the tool, then what follows the file's name
	int status;
	int ncols;
	std::vector<int> n;  // N as it is left; empty when N went
};

const Edit EDITS[] = {
	{{"fieldstrip", "N"}, 0, 2, {}},
	{{"spanstrip", "1", "2"}, 0, 3, {3, 4}},
	// A column that is not there is reported, and the other one goes.
	{{"fieldstrip", "N", "NOPE"}, 1, 2, {}},
};

class Shapes : public TmpDir, public ::testing::WithParamInterface<Shape> {};

TEST_P(Shapes, LaterTableEditedSoundly)
{
	const Shape &sh = GetParam();
	for (const Edit &e : EDITS) {
		const std::string what = std::string(sh.name) + ", " + e.args[0];
		std::string fx = path("f.fits"), tidied = path("t.fits");
		ASSERT_TRUE(shaped(sh, fx)) << what;
		const std::string was = readbytes(fx);
		const long long head = hdustart(fx, EDITED);
		ASSERT_GT(head, 0);
		for (int h = 1; h < EDITED; h++)
			ASSERT_TRUE(sumshold(fx, h)) << what << ": HDU " << h << " before the run";
		const int before = problems(fx);
		ASSERT_GE(before, 0) << what;
		ASSERT_TRUE(writebytes(tidied, was));
		ASSERT_EQ(fitsstatus(tidy(tidied, EDITED), "tidying the copy"), 0);

		for (const std::string &f : {fx, tidied}) {
			std::vector<std::string> argv = {tool(e.args[0]), f + "[" + std::to_string(EDITED - 1) + "]"};
			argv.insert(argv.end(), e.args.begin() + 1, e.args.end());
			Result r = run(argv);
			ASSERT_EQ(r.status, e.status) << what << ": " << r.err;
			EXPECT_EQ(r.err, e.status == 0 ? "" : "\nFITSIO status = 219: named column not found\n"
			                                      "ffgcnn could not find column: NOPE\n") << what;
		}
		const std::string now = readbytes(fx);
		EXPECT_TRUE(now.compare(0, head, was, 0, head) == 0) << what << ": an HDU before changed";
		for (int h = 1; h < EDITED; h++)
			EXPECT_TRUE(sumshold(fx, h)) << what << ": HDU " << h;
		EXPECT_TRUE(sumshold(fx, EDITED)) << what << ": the edited HDU";
		EXPECT_TRUE(fromhdu(fx, EDITED) == fromhdu(tidied, EDITED))
			<< what << ": the edit differs from the one on the tidied copy";
		EXPECT_LE(problems(fx), before) << what;
		Pairs p = pairs(fx);
		EXPECT_EQ(p.ncols, e.ncols) << what;
		EXPECT_EQ(p.nrows, e.n.empty() ? 4 : static_cast<long long>(e.n.size())) << what;
		EXPECT_EQ(p.n, e.n) << what;
	}
}

std::string name(const ::testing::TestParamInfo<Shape> &i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(Real, Shapes, ::testing::ValuesIn(SHAPES), name);

// The edited table named in the ways the library takes: each edits it
// as the number does, and leaves the HDUs before it as they are, where
// the library on its own would tidy them.
struct Named {
	const char *what;
	const char *before, *after;  // around the file's name
};
std::ostream &operator<<(std::ostream &o, const Named &c) { return o << c.what; }

class Names : public TmpDir, public ::testing::WithParamInterface<Named> {};

TEST_P(Names, EditedWithTheHdusBeforeAsTheyAre)
{
	const Named &c = GetParam();
	const Shape &sh = SHAPES[1];
	ASSERT_EQ(std::string(sh.name), "BlankCardsBeforeEndInPrimary");
	for (const Edit &e : EDITS) {
		const std::string what = std::string(c.what) + ", " + e.args[0];
		std::string fx = path("f.fits"), tidied = path("t.fits");
		ASSERT_TRUE(shaped(sh, fx)) << what;
		const std::string was = readbytes(fx);
		const long long head = hdustart(fx, EDITED);
		ASSERT_GT(head, 0);
		ASSERT_TRUE(writebytes(tidied, was));
		ASSERT_EQ(fitsstatus(tidy(tidied, EDITED), "tidying the copy"), 0);
		ASSERT_FALSE(readbytes(tidied).compare(0, head, was, 0, head) == 0)
			<< what << ": the library left the HDUs before as they were";

		std::vector<std::string> argv = {tool(e.args[0]), c.before + fx + c.after};
		argv.insert(argv.end(), e.args.begin() + 1, e.args.end());
		Result r = run(argv);
		ASSERT_EQ(r.status, e.status) << what << ": " << r.err;
		argv = {tool(e.args[0]), tidied + "[" + std::to_string(EDITED - 1) + "]"};
		argv.insert(argv.end(), e.args.begin() + 1, e.args.end());
		ASSERT_EQ(run(argv).status, e.status) << what << ": the tidied copy";
		EXPECT_TRUE(readbytes(fx).compare(0, head, was, 0, head) == 0)
			<< what << ": an HDU before changed";
		EXPECT_TRUE(fromhdu(fx, EDITED) == fromhdu(tidied, EDITED))
			<< what << ": the edit differs from the one on the tidied copy";
		Pairs p = pairs(fx);
		EXPECT_EQ(p.ncols, e.ncols) << what;
		EXPECT_EQ(p.n, e.n) << what;
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, Names, ::testing::Values(
	Named{"number", "", "[3]"},
	Named{"extname", "", "[PAIRS]"},
	Named{"extname_in_lower_case", "", "[pairs]"},
	Named{"extname_and_extver", "", "[PAIRS,1]"},
	Named{"number_after_a_plus", "", "+3"},
	Named{"file_url", "file://", "[3]"},
	Named{"file_url_and_extname", "file://", "[PAIRS]"}),
	[](const auto &info) { return std::string(info.param.what); });

}  // namespace
