// fieldstrip and spanstrip: FITS tables edited in place, checked by
// reading the file back through the library and by fitsverify.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fitsio.h>

#include "fitsfix.h"
#include "support.h"

namespace {

const std::vector<std::string> EVENTS = {"ID", "ENERGY", "LABEL", "IMG", "FLUX", "FLAG"};
const std::vector<std::string> LIST = {"A", "B", "C"};

void makefixture(const std::string &path, long long nrows, bool checksums)
{
	fitsstatus(writefixture(path, nrows, checksums), "making the fixture");
}

// The bytes of HDU h (from 1): header and data.
std::string hdubytes(const std::string &path, int h)
{
	fitsfile *f;
	int st = 0;
	LONGLONG head = 0, data = 0, end = 0;
	fits_open_file(&f, path.c_str(), READONLY, &st);
	fits_movabs_hdu(f, h, nullptr, &st);
	fits_get_hduaddrll(f, &head, &data, &end, &st);
	fits_close_file(f, &st);
	if (fitsstatus(st, "finding an HDU"))
		return "";
	return readat(path, head, static_cast<size_t>(end - head));
}

// Checks that HDU h holds exactly the columns named, in that order, with
// the rows of the fixture numbered in rows, and that the keywords of the
// columns moved with them.
void checktable(const std::string &path, int h, const std::vector<std::string> &cols,
                const std::vector<long long> &rows)
{
	fitsfile *f;
	int st = 0, ncols = 0;
	LONGLONG nrows = 0;
	fits_open_file(&f, path.c_str(), READONLY, &st);
	fits_movabs_hdu(f, h, nullptr, &st);
	fits_get_num_cols(f, &ncols, &st);
	fits_get_num_rowsll(f, &nrows, &st);
	if (fitsstatus(st, "opening the table"))
		return;
	ASSERT_EQ(ncols, (int)cols.size());
	ASSERT_EQ(nrows, (LONGLONG)rows.size());
	for (int c = 1; c <= ncols; c++) {
		char key[FLEN_KEYWORD], val[FLEN_VALUE] = "";
		fits_make_keyn("TTYPE", c, key, &st);
		fits_read_key(f, TSTRING, key, val, nullptr, &st);
		const std::string &name = cols[c - 1];
		ASSERT_EQ(name, val) << "column " << c;
		int type = 0;
		long repeat = 0, width = 0;
		fits_get_coltype(f, c, &type, &repeat, &width, &st);
		if (name == "IMG") {
			int naxis = 0;
			long ax[2] = {0, 0};
			fits_read_tdim(f, c, 2, &naxis, ax, &st);
			EXPECT_EQ(naxis, 2);
			EXPECT_EQ(ax[0], 3);
			EXPECT_EQ(ax[1], 2);
		}
		if (name == "FLUX") {
			char unit[FLEN_VALUE] = "";
			long tnull = 0;
			fits_make_keyn("TUNIT", c, key, &st);
			fits_read_key(f, TSTRING, key, unit, nullptr, &st);
			fits_make_keyn("TNULL", c, key, &st);
			fits_read_key(f, TLONG, key, &tnull, nullptr, &st);
			EXPECT_STREQ(unit, "Jy");
			EXPECT_EQ(tnull, -99);
		}
		if (name == "LABEL" || name == "C") {
			std::vector<std::string> buf(rows.size(), std::string(width + 1, '\0'));
			std::vector<char *> p;
			for (auto &s : buf)
				p.push_back(&s[0]);
			fits_read_col(f, TSTRING, c, 1, 1, rows.size(), nullptr, p.data(), nullptr, &st);
			for (size_t i = 0; i < rows.size() && st == 0; i++)
				ASSERT_STREQ(p[i], cell(name, rows[i]).c_str()) << name << " row " << i + 1;
		} else {
			long rep = type == TSTRING ? 1 : repeat;
			std::vector<double> v(rows.size() * rep);
			double nulval = 0;
			fits_read_col(f, TDOUBLE, c, 1, 1, v.size(), &nulval, v.data(), nullptr, &st);
			for (size_t i = 0; i < rows.size() && st == 0; i++)
				for (long k = 0; k < rep; k++) {
					char got[64];
					snprintf(got, sizeof got, name == "IMG" ? "%.9g" : (name == "ENERGY" || name == "B") ? "%.17g" : "%.0f",
					         v[i * rep + k]);
					ASSERT_EQ(got, cell(name, rows[i], (int)k)) << name << " row " << i + 1;
				}
		}
	}
	fits_close_file(f, &st);
	fitsstatus(st, "reading the table");
}

std::vector<long long> span(long long from, long long to)
{
	std::vector<long long> v;
	for (long long r = from; r <= to; r++)
		v.push_back(r);
	return v;
}

std::vector<std::string> without(std::vector<std::string> v, const std::vector<std::string> &gone)
{
	for (const auto &g : gone)
		v.erase(std::find(v.begin(), v.end(), g));
	return v;
}

void verified(const std::string &path)
{
	Result r = run({"/usr/bin/fitsverify", "-q", path});
	EXPECT_EQ(r.status, 0) << r.out << r.err;
	EXPECT_EQ(r.out.rfind("verification OK", 0), 0u) << r.out;
	EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
}

// Whether every HDU's CHECKSUM and DATASUM hold, and how many have them.
int checksums(const std::string &path)
{
	fitsfile *f;
	int st = 0, n = 0, nhdu = 0;
	fits_open_file(&f, path.c_str(), READONLY, &st);
	fits_get_num_hdus(f, &nhdu, &st);
	for (int h = 1; h <= nhdu && st == 0; h++) {
		int dataok = 0, hduok = 0;
		fits_movabs_hdu(f, h, nullptr, &st);
		fits_verify_chksum(f, &dataok, &hduok, &st);
		if (dataok == 0 && hduok == 0)
			continue;  // none
		EXPECT_EQ(dataok, 1) << "DATASUM of HDU " << h;
		EXPECT_EQ(hduok, 1) << "CHECKSUM of HDU " << h;
		n++;
	}
	fits_close_file(f, &st);
	fitsstatus(st, "verifying checksums");
	return n;
}

int reports(const std::string &err)
{
	int n = 0;
	for (size_t p = 0; (p = err.find("FITSIO status =", p)) != std::string::npos; p++)
		n++;
	return n;
}

// The main fixture's EVENTS table, tile-compressed by the library: a
// primary HDU and one binary table with ZTABLE = T.
int writecompressedtable(const std::string &path)
{
	std::string plain = path + ".plain";
	int st = writefixture(plain, 200, false);  // fewer rows are left plain
	fitsfile *in, *out;
	fits_open_file(&in, (plain + "[1]").c_str(), READONLY, &st);
	fits_create_file(&out, ("!" + path).c_str(), &st);
	fits_create_img(out, 16, 0, nullptr, &st);
	fits_compress_table(in, out, &st);
	fits_close_file(out, &st);
	fits_close_file(in, &st);
	unlink(plain.c_str());
	return st;
}

// A primary HDU, a binary table of 3 rows (A, 1J), and a 4 x 3 image.
int writetableimage(const std::string &path)
{
	fitsfile *f;
	int st = 0, a[] = {1, 2, 3};
	long ax[] = {4, 3};
	short pix[12] = {};
	const char *tt[] = {"A"}, *tf[] = {"1J"};
	fits_create_file(&f, ("!" + path).c_str(), &st);
	fits_create_img(f, 16, 0, nullptr, &st);
	fits_create_tbl(f, BINARY_TBL, 3, 1, const_cast<char **>(tt), const_cast<char **>(tf),
	                nullptr, "T", &st);
	fits_write_col(f, TINT, 1, 1, 1, 3, a, &st);
	fits_create_img(f, 16, 2, ax, &st);
	fits_write_img(f, TSHORT, 1, 12, pix, &st);
	fits_close_file(f, &st);
	return st;
}

const int NROWS = 20;

class Fits : public TmpDir {
protected:
	std::string fx;
	std::string before;
	void SetUp() override
	{
		TmpDir::SetUp();
		fx = path("t.fits");
		makefixture(fx, NROWS, false);
		before = readfile(fx);
	}
	// The HDUs the edit of HDU h must leave as they were.
	void othersuntouched(int h)
	{
		for (int o = 1; o <= 4; o++)
			if (o != h) {
				EXPECT_TRUE(hdubytes(fx, o) == hdubytes(path("orig.fits"), o)) << "HDU " << o;
			}
	}
	void keeporig() { writefile(path("orig.fits"), before); }
};

// ---- fieldstrip ----

const char FIELDUSAGE[] =
	"usage:  fieldstrip fitsfile.fits[HDU] COLNUM1 [COLNUM2 ...]\n"
	"        where HDU is the HDU number or name to use, \n"
	"        and COLNUM is the name or index of the column to remove\n\n";

struct ColCase {
	const char *what;
	const char *hdu;  // appended to the file name
	std::vector<std::string> args;
	int h;            // the HDU edited
	std::vector<std::string> left;
};
std::ostream &operator<<(std::ostream &o, const ColCase &c) { return o << c.what; }

class ColDeletes : public Fits, public ::testing::WithParamInterface<ColCase> {};

TEST_P(ColDeletes, LeavesTheOtherColumnsAndHdus)
{
	const ColCase &c = GetParam();
	keeporig();
	std::vector<std::string> argv = {tool("fieldstrip"), fx + c.hdu};
	argv.insert(argv.end(), c.args.begin(), c.args.end());
	Result r = run(argv);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	checktable(fx, c.h, c.left, span(1, NROWS));
	othersuntouched(c.h);
	verified(fx);
	EXPECT_EQ(checksums(fx), 0) << "checksums added to a file that had none";
}

INSTANTIATE_TEST_SUITE_P(Cases, ColDeletes, ::testing::Values(
	ColCase{"by_name", "[1]", {"ENERGY"}, 2, without(EVENTS, {"ENERGY"})},
	ColCase{"by_index", "[1]", {"2"}, 2, without(EVENTS, {"ENERGY"})},
	ColCase{"name_in_lower_case", "[1]", {"energy"}, 2, without(EVENTS, {"ENERGY"})},
	ColCase{"same_index_twice", "[1]", {"2", "2"}, 2, without(EVENTS, {"ENERGY", "LABEL"})},
	ColCase{"several_names", "[1]", {"ID", "flag"}, 2, without(EVENTS, {"ID", "FLAG"})},
	ColCase{"vector_column", "[1]", {"IMG"}, 2, without(EVENTS, {"IMG"})},
	ColCase{"first_column_moves_the_rest", "[1]", {"1"}, 2, without(EVENTS, {"ID"})},
	ColCase{"last_column", "[1]", {"FLAG"}, 2, without(EVENTS, {"FLAG"})},
	ColCase{"hdu_by_name", "[EVENTS]", {"LABEL"}, 2, without(EVENTS, {"LABEL"})},
	ColCase{"ascii_table", "[3]", {"B"}, 4, without(LIST, {"B"})}),
	[](const auto &info) { return std::string(info.param.what); });

TEST_F(Fits, FieldstripGoodAndBadArgument)
{
	keeporig();
	Result r = run({tool("fieldstrip"), fx + "[1]", "ENERGY", "NOPE", "flag"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(reports(r.err), 1) << r.err;
	EXPECT_NE(r.err.find("NOPE"), std::string::npos) << r.err;
	checktable(fx, 2, without(EVENTS, {"ENERGY", "FLAG"}), span(1, NROWS));
	othersuntouched(2);
	verified(fx);
}

TEST_F(Fits, FieldstripUsage)
{
	expectusage("fieldstrip", {{}, {fx + "[1]"}}, FIELDUSAGE);
	EXPECT_TRUE(readfile(fx) == before);
}

struct BadFile {
	const char *what;
	const char *status;  // the library's status in its report
};
std::ostream &operator<<(std::ostream &o, const BadFile &c) { return o << c.what; }

class BadFiles : public Fits, public ::testing::WithParamInterface<BadFile> {};

// A file the tools cannot edit: the library's report, a failing status,
// and the bytes as they were.
TEST_P(BadFiles, ReportedAndLeftAsTheyWere)
{
	const BadFile &c = GetParam();
	std::string w = c.what, name = fx;
	if (w == "missing")
		name = path("none.fits");
	if (w == "not_fits")
		writefile(fx, std::string(5000, 'x'));
	if (w == "hdu_past_the_end")
		name = fx + "[9]";
	std::string bytes = readfile(fx);
	for (const std::vector<std::string> &argv :
	     {std::vector<std::string>{tool("fieldstrip"), name, "ID"},
	      std::vector<std::string>{tool("spanstrip"), name, "1", "2"}}) {
		Result r = run(argv);
		EXPECT_NE(r.status, 0) << argv[0];
		EXPECT_EQ(r.sig, 0);
		EXPECT_EQ(reports(r.err), 1) << r.err;
		EXPECT_NE(r.err.find(std::string("FITSIO status = ") + c.status), std::string::npos) << r.err;
		EXPECT_TRUE(readfile(fx) == bytes) << argv[0] << " changed the file";
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, BadFiles, ::testing::Values(
	BadFile{"missing", "104"},
	BadFile{"not_fits", "252"},
	BadFile{"hdu_past_the_end", "107"}),
	[](const auto &info) { return std::string(info.param.what); });

TEST_F(Fits, HduThatIsNotATable)
{
	// No bracket: the primary HDU, an image.  fieldstrip also says how to
	// name the table.
	Result r = run({tool("fieldstrip"), fx, "ID"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(reports(r.err), 1) << r.err;
	const std::string hint = "fieldstrip: " + fx + ": HDU 0 is an image, not a table; " +
	                         "name a table, as in " + fx + "[1]\n";
	ASSERT_GE(r.err.size(), hint.size());
	EXPECT_EQ(r.err.substr(r.err.size() - hint.size()), hint) << r.err;
	r = run({tool("spanstrip"), fx, "1", "2"});
	EXPECT_EQ(r.status, NOT_TABLE & 0xff);
	EXPECT_EQ(reports(r.err), 1) << r.err;
	EXPECT_NE(r.err.find("FITSIO status = 235"), std::string::npos) << r.err;
	const std::string spanhint = "spanstrip" + hint.substr(hint.find(':'));
	ASSERT_GE(r.err.size(), spanhint.size());
	EXPECT_EQ(r.err.substr(r.err.size() - spanhint.size()), spanhint) << r.err;
	EXPECT_TRUE(readfile(fx) == before);
}

// The hint names the file's first table, or says that it has none.
TEST_F(Fits, ImageHintNamesATableThatExists)
{
	struct {
		const char *what;
		int images;      // images before the table
		bool table;
		std::string tail;
	} cases[] = {
		{"images only", 2, false, ": HDU 1 is an image, not a table, and the file has no table\n"},
		{"a table after two images", 2, true, "; name a table, as in F[2]\n"},
	};
	for (const auto &c : cases) {
		std::string f = path("i.fits");
		fitsfile *fp;
		int st = 0;
		long ax[2] = {4, 3};
		const char *tt[] = {"A"}, *tf[] = {"1J"};
		fits_create_file(&fp, ("!" + f).c_str(), &st);
		for (int k = 0; k < c.images; k++)
			fits_create_img(fp, 16, 2, ax, &st);
		if (c.table)
			fits_create_tbl(fp, BINARY_TBL, 0, 1, const_cast<char **>(tt), const_cast<char **>(tf),
			                nullptr, "T", &st);
		fits_close_file(fp, &st);
		ASSERT_EQ(fitsstatus(st, "making the file"), 0);
		std::string tail = c.tail;
		if (tail.find("F[") != std::string::npos)
			tail = ": HDU 1 is an image, not a table" + tail.replace(tail.find("F["), 1, f);
		for (const char *t : {"fieldstrip", "spanstrip"}) {
			std::vector<std::string> argv = {tool(t), f + "[1]", "1"};
			if (std::string(t) == "spanstrip")
				argv.push_back("1");
			Result r = run(argv);
			EXPECT_NE(r.status, 0) << c.what;
			const std::string hint = t + (std::string(": ") + f + "[1]") + tail;
			ASSERT_GE(r.err.size(), hint.size()) << c.what << ": " << r.err;
			EXPECT_EQ(r.err.substr(r.err.size() - hint.size()), hint) << c.what;
		}
	}
}

// ---- what both tools refuse before the file is open for writing ----

// Whether the library, as built here, can parse the file name.
bool parsable(const std::string &name)
{
	std::vector<std::string> part(9, std::string(name.size() + FLEN_FILENAME, '\0'));
	int st = 0;
	ffifile2(const_cast<char *>(name.c_str()), &part[0][0], &part[1][0], &part[2][0], &part[3][0],
	         &part[4][0], &part[5][0], &part[6][0], &part[7][0], &part[8][0], &st);
	return st != URL_PARSE_ERROR;
}

struct Refusal {
	const char *what;
	const char *suffix;  // appended to the file's name
	const char *why;     // the tool's reason, after "TOOL: NAME: "
};
std::ostream &operator<<(std::ostream &o, const Refusal &c) { return o << c.what; }

class Refusals : public Fits, public ::testing::WithParamInterface<Refusal> {};

const char COPY[] = "a filter, column list, binning or image section in the name would make "
                    "the library edit a copy in memory and throw it away; nothing was changed";
const char RAGGED[] = "the file's length is not a whole number of 2880-byte records, and an edit "
                      "could lose its last bytes; nothing was changed";
const char PAST[] = "the HDU's data, as its header declares them, run past the end of the file; "
                    "nothing was changed";

// Each refusal names the file, gives the reason, ends with status 1, and
// leaves every byte of the file as it was.
TEST_P(Refusals, BeforeAnyWriteAndFileUnchanged)
{
	const Refusal &c = GetParam();
	std::string w = c.what, file = fx;
	std::string bytes = readfile(fx);
	long long head = hdustart(fx, 2);
	ASSERT_GT(head, 0);
	if (w == "rows_beyond_the_file") {
		ASSERT_TRUE(setvalue(bytes, head, "NAXIS2", "4294967297"));
	} else if (w == "heap_beyond_the_file") {
		ASSERT_TRUE(setvalue(bytes, head, "PCOUNT", "4294967296"));
	} else if (w == "rows_overflowing_64_bits") {
		ASSERT_TRUE(setvalue(bytes, head, "NAXIS2", "9223372036854775807"));
	} else if (w == "truncated_table") {
		bytes = bytes.substr(0, static_cast<size_t>(head) + 2880 + 100);
	} else if (w == "later_hdu_truncated") {
		bytes.resize(bytes.size() - 2000);
	} else if (w == "bytes_after_the_last_hdu") {
		bytes += pattern(1000, 5);
	} else if (w == "tile_compressed_image") {
		ASSERT_EQ(writecompressed(fx), 0);
		bytes = readfile(fx);
	} else if (w == "tile_compressed_table") {
		ASSERT_EQ(writecompressedtable(fx), 0);
		bytes = readfile(fx);
	} else if (w == "too_many_columns") {
		ASSERT_TRUE(setvalue(bytes, head, "TFIELDS", "1000"));
	} else if (w == "heap_before_the_rows") {
		ASSERT_TRUE(addcard(bytes, head, "THEAP   =                   10"));
	} else if (w == "heap_after_a_gap") {
		// The heap fixture with a record more of zeros in HEAP's gap:
		// THEAP 3028, PCOUNT 3004, and its data, of 3112 bytes, taken by
		// the library to end 2920 bytes further, in the record after.
		ASSERT_EQ(writeheapfixture(fx), 0);
		bytes = readfile(fx);
		const long long heap = hdustart(fx, 2), d = headerend(bytes, heap);
		ASSERT_GT(d, 0);
		bytes.insert(static_cast<size_t>(d + 6 * 18), 2880, '\0');
		ASSERT_TRUE(setvalue(bytes, heap, "THEAP", "3028"));
		ASSERT_TRUE(setvalue(bytes, heap, "PCOUNT", "3004"));
		resum(bytes, heap, d + 2 * 2880);
	} else if (w == "ascii_field_outside_rows") {
		// LIST with rows of no width, which the library lets by: its
		// fields lie past them.
		long long list = hdustart(fx, 4);
		ASSERT_GT(list, 0);
		ASSERT_TRUE(setvalue(bytes, list, "NAXIS1", "0"));
	} else if (w == "layout_keyword_twice") {
		ASSERT_TRUE(addcard(bytes, head, "PCOUNT  =                    0"));
	} else if (w == "header_running_into_the_next") {
		// A table's END blanked: its header would run on, through its
		// data, into the next image's.
		ASSERT_EQ(writetableimage(fx), 0);
		bytes = readfile(fx);
		size_t end = bytes.find("END     ", static_cast<size_t>(head));
		ASSERT_NE(end, std::string::npos);
		bytes.replace(end, 3, "   ");
	} else if (w == "fifo") {
		file = path("fifo");
		ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
	} else if (w == "directory") {
		file = path("dir");
		ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
	}
	writefile(fx, bytes);
	std::string name = (w == "standard_input" ? "" : file) + c.suffix;
	// Under AddressSanitizer on i386 the library parses no filter at all
	// (status 125, here as in the tools): the tools then fail on its report.
	const bool parses = parsable(name);
	for (const std::vector<std::string> &argv :
	     {std::vector<std::string>{tool("fieldstrip"), name, "1"},
	      std::vector<std::string>{tool("spanstrip"), name, "1", "1"}}) {
		Result r = run(argv);
		if (parses) {
			EXPECT_EQ(r.status, 1) << argv[0] << ": " << r.err;
			EXPECT_EQ(r.err, argv[0].substr(argv[0].rfind('/') + 1) + ": " + name + ": " + c.why + "\n");
		} else {
			EXPECT_NE(r.status, 0) << argv[0];
			EXPECT_EQ(reports(r.err), 1) << r.err;
			EXPECT_NE(r.err.find("FITSIO status = 125"), std::string::npos) << r.err;
		}
		EXPECT_EQ(r.out, "");
		EXPECT_TRUE(readfile(fx) == bytes) << argv[0] << " changed the file";
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, Refusals, ::testing::Values(
	Refusal{"row_filter", "[1][#row<5]", COPY},
	Refusal{"column_list", "[1][col -ID]", COPY},
	Refusal{"image_section", "[1][2:5]", COPY},
	Refusal{"binning", "[1][bin FLUX]", COPY},
	Refusal{"image_in_a_cell", "[EVENTS; IMG(3)]", COPY},
	Refusal{"standard_input", "-", "not a file on disk, which could be edited in place; nothing was changed"},
	Refusal{"fifo", "", "not a regular file; nothing was changed"},
	Refusal{"directory", "[1]", "not a regular file; nothing was changed"},
	Refusal{"rows_beyond_the_file", "[1]", PAST},
	Refusal{"heap_beyond_the_file", "[1]", PAST},
	Refusal{"rows_overflowing_64_bits", "[1]", PAST},
	Refusal{"truncated_table", "[1]", PAST},
	Refusal{"later_hdu_truncated", "[1]", RAGGED},
	Refusal{"bytes_after_the_last_hdu", "[1]", RAGGED},
	Refusal{"tile_compressed_image", "[1]", "a tile-compressed image: deleting its columns or rows "
	                                        "would destroy the image; nothing was changed"},
	Refusal{"tile_compressed_table", "[1]", "a tile-compressed table: deleting its columns or rows "
	                                        "would destroy the table; nothing was changed"},
	Refusal{"too_many_columns", "[2]", "a header declares more than the 999 columns that FITS "
	                                   "allows; nothing was changed"},
	Refusal{"heap_before_the_rows", "[1]", "the table's THEAP puts its heap outside its data; "
	                                       "nothing was changed"},
	Refusal{"heap_after_a_gap", "[1]", "the table's heap starts after a gap (THEAP is past the end "
	                                   "of its rows), which the library takes for heap as well: it "
	                                   "counts the table's data to end a record after they do, and "
	                                   "an edit would move or overwrite what follows; nothing was "
	                                   "changed"},
	Refusal{"ascii_field_outside_rows", "[3]", "a field of the ASCII table lies outside its rows; "
	                                           "nothing was changed"},
	Refusal{"layout_keyword_twice", "[1]", "the HDU's header gives a keyword of its data's layout "
	                                       "more than once; nothing was changed"},
	Refusal{"header_running_into_the_next", "[1]", "the HDU's header runs on into another HDU's "
	                                               "header, as if its END card were lost; nothing "
	                                               "was changed"}),
	[](const auto &info) { return std::string(info.param.what); });

// What the library reports for a name that it cannot parse, as its
// report reads on standard error; sets *status to its status.
std::string parsereport(const std::string &name, int *status)
{
	std::vector<std::string> part(12, std::string(name.size() + FLEN_FILENAME, '\0'));
	int st = 0, extnum = 0, extver = 0, exttype = 0;
	ffifile2(const_cast<char *>(name.c_str()), &part[0][0], &part[1][0], &part[2][0], &part[3][0],
	         &part[4][0], &part[5][0], &part[6][0], &part[7][0], &part[8][0], &st);
	fits_parse_extspec(&part[3][0], &extnum, &part[9][0], &extver, &exttype, &part[10][0],
	                   &part[11][0], &st);
	char *buf = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&buf, &len);
	if (!f)
		return "";
	fits_report_error(f, st);
	fclose(f);
	std::string report(buf, len);
	free(buf);
	*status = st;
	return report;
}

struct Unparsable {
	const char *what;
	const char *suffix;  // appended to the file's name
};
std::ostream &operator<<(std::ostream &o, const Unparsable &c) { return o << c.what; }

class Unparsables : public Fits, public ::testing::WithParamInterface<Unparsable> {};

// A name that the library cannot parse, in the file's part or in the
// HDU's: the library's report of it, as the library gives it, is all the
// run says, with its status (1 for fieldstrip), and the file is as it was;
// a count of 0 rows too.
TEST_P(Unparsables, TheLibrarysReportAlone)
{
	const Unparsable &c = GetParam();
	const std::string name = fx + c.suffix;
	int st = 0;
	const std::string report = parsereport(name, &st);
	ASSERT_NE(st, 0) << "the library parses " << name;
	ASSERT_NE(report, "");
	for (const std::vector<std::string> &argv :
	     {std::vector<std::string>{tool("fieldstrip"), name, "1"},
	      std::vector<std::string>{tool("spanstrip"), name, "1", "1"},
	      std::vector<std::string>{tool("spanstrip"), name, "1", "0"}}) {
		Result r = run(argv);
		EXPECT_EQ(r.status, argv[0].find("fieldstrip") != std::string::npos ? 1 : st & 0xff)
			<< argv[0] << ": " << r.err;
		EXPECT_EQ(r.sig, 0);
		EXPECT_EQ(r.err, report) << argv[0];
		EXPECT_EQ(r.out, "");
		EXPECT_TRUE(readfile(fx) == before) << argv[0] << " changed the file";
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, Unparsables, ::testing::Values(
	Unparsable{"bracket_not_closed", "[1"},
	Unparsable{"bracket_closed_twice", "[1]]"},
	Unparsable{"unknown_type_of_hdu", "[1,2,3]"},
	Unparsable{"extver_not_a_number", "[EVENTS, BINTABLE]"},
	Unparsable{"image_in_a_cell_without_its_row", "[EVENTS; IMG]"}),
	[](const auto &info) { return std::string(info.param.what); });

// What a plain program that makes the tool's calls, nothing checked
// first, ends with: the library's status, deleting n rows from first.
int plaindelete(const std::string &name, long long first, long long n)
{
	fitsfile *f;
	int st = 0;
	if (fits_open_file(&f, name.c_str(), READWRITE, &st) == 0) {
		fits_delete_rows(f, first, n, &st);
		fits_close_file(f, &st);
	}
	fits_clear_errmsg();
	return st;
}

// A count of 0, or one that is no number and reads as 0, deletes nothing:
// the library returns at once, whatever the table and whatever the name,
// a filter and tile compression, which are refused for a deletion, too.
// The tool ends as the plain edit does, and the file stays as it was.
TEST_F(Fits, NoRowsToDeleteIsTheLibrarysAnswer)
{
	struct { const char *what, *suffix, *first, *count; } cases[] = {
		{"table", "[1]", "5", "0"},
		{"row_filter", "[1][#row<5]", "1", "0"},
		{"column_list", "[1][col -ID]", "1", "x"},
		{"binning", "[1][bin FLUX]", "1", "0"},
		{"tile_compressed_image", "[1]", "1", "0"},
		{"tile_compressed_image_no_number", "[1]", "1", "none"},
		{"tile_compressed_table", "[1]", "2", "0"},
	};
	const std::string plain = path("plain.fits");
	for (const auto &c : cases) {
		const std::string w = c.what;
		if (w.find("compressed_image") != std::string::npos)
			ASSERT_EQ(writecompressed(fx), 0);
		else if (w == "tile_compressed_table")
			ASSERT_EQ(writecompressedtable(fx), 0);
		else
			makefixture(fx, NROWS, false);
		const std::string was = readfile(fx);
		writefile(plain, was);
		if (!parsable(fx + c.suffix))
			continue;  // see Refusals
		const int want = plaindelete(plain + c.suffix, atoll(c.first), atoll(c.count));
		Result r = run({tool("spanstrip"), fx + c.suffix, c.first, c.count});
		EXPECT_TRUE(readfile(fx) == was) << w << ": the file changed";
#ifdef __SANITIZE_ADDRESS__
		// The library's row filter reads before a buffer of its own, which
		// under AddressSanitizer's allocator may fault: the tool says so.
		if (w == "row_filter" && r.err == "spanstrip: " + fx + c.suffix + ": the library failed "
		                                  "reading its header; nothing was changed\n")
			continue;
#endif
		EXPECT_EQ(r.status, want == 0 || (want & 0xff) != 0 ? want & 0xff : 1) << w << ": " << r.err;
		if (want == 0)
			EXPECT_EQ(r.err, "") << w;
		else
			EXPECT_EQ(reports(r.err), 1) << w << ": " << r.err;
		EXPECT_EQ(r.out, "") << w;
	}
}

// A name that sends the library's copy to an output file edits that file,
// and the input stays as it was.
TEST_F(Fits, CopyToANamedOutputFileIsEdited)
{
	keeporig();
	std::string out = path("out.fits");
	Result r = run({tool("fieldstrip"), fx + "(" + out + ")[1]", "ENERGY"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(readfile(fx) == before);
	checktable(out, 2, without(EVENTS, {"ENERGY"}), span(1, NROWS));
	verified(out);
	r = run({tool("spanstrip"), fx + "(" + path("rows.fits") + ")[1]", "1", "7"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_TRUE(readfile(fx) == before);
	checktable(path("rows.fits"), 2, EVENTS, span(8, NROWS));
	// A copy onto the input itself would destroy it first.
	r = run({tool("fieldstrip"), fx + "(!" + fx + ")[1]", "ENERGY"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "fieldstrip: " + fx + "(!" + fx + ")[1]: the output file it names is the " +
	                 "input file; nothing was changed\n");
	EXPECT_TRUE(readfile(fx) == before);
}

TEST_F(Fits, ChecksumsStayTrue)
{
	makefixture(fx, NROWS, true);
	ASSERT_EQ(checksums(fx), 4);
	Result r = run({tool("fieldstrip"), fx + "[1]", "LABEL"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(checksums(fx), 4);
	verified(fx);
	r = run({tool("spanstrip"), fx + "[3]", "2", "5"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(checksums(fx), 4);
	verified(fx);
	checktable(fx, 2, without(EVENTS, {"LABEL"}), span(1, NROWS));
	std::vector<long long> rows = {1};
	for (long long x : span(7, NROWS))
		rows.push_back(x);
	checktable(fx, 4, LIST, rows);
}

// The library rewrites a variable-length column's TFORM when it closes a
// file opened for writing, even when nothing was deleted; the sums hold
// after every such run.
TEST_F(Fits, ChecksumsHoldAfterRunsThatDeleteNothing)
{
	std::string vf = path("v.fits");
	struct { std::vector<std::string> args; int status; } cases[] = {
		{{"spanstrip", "1", "0"}, 0},
		{{"fieldstrip", "NOPE"}, 1},
		{{"spanstrip", "9", "1"}, BAD_ROW_NUM},
	};
	for (const auto &c : cases) {
		ASSERT_EQ(writevarfixture(vf), 0);
		ASSERT_EQ(checksums(vf), 1);
		std::vector<std::string> argv = {tool(c.args[0]), vf + "[1]"};
		argv.insert(argv.end(), c.args.begin() + 1, c.args.end());
		Result r = run(argv);
		EXPECT_EQ(r.status, c.status & 0xff) << c.args[0] << ": " << r.err;
		EXPECT_EQ(checksums(vf), 1) << c.args[0] << " " << c.args[1];
		verified(vf);
	}
}

// Deleting the last variable-length column gives its heap back.
TEST_F(Fits, NoHeapLeftWithoutVariableLengthColumns)
{
	std::string vf = path("v.fits");
	ASSERT_EQ(writevarfixture(vf), 0);
	Result r = run({tool("fieldstrip"), vf + "[1]", "V"});
	EXPECT_EQ(r.status, 0) << r.err;
	verified(vf);
	EXPECT_EQ(checksums(vf), 1);
	fitsfile *f;
	int st = 0, ncols = 0;
	LONGLONG pcount = -1, nrows = 0;
	fits_open_file(&f, (vf + "[1]").c_str(), READONLY, &st);
	fits_read_key_lnglng(f, "PCOUNT", &pcount, nullptr, &st);
	fits_get_num_cols(f, &ncols, &st);
	fits_get_num_rowsll(f, &nrows, &st);
	std::vector<float> x(5);
	fits_read_col(f, TFLOAT, 2, 1, 1, 5, nullptr, x.data(), nullptr, &st);
	fits_close_file(f, &st);
	ASSERT_EQ(fitsstatus(st, "reading the table back"), 0);
	EXPECT_EQ(pcount, 0);
	EXPECT_EQ(ncols, 2);
	EXPECT_EQ(nrows, 5);
	EXPECT_EQ(x, (std::vector<float>{1, 2, 3, 4, 5}));
}

// Sums that fail before a run fail after it, whatever the run did: new
// sums over damaged data would hide the damage.  A run that deletes
// nothing leaves every byte as it was.
TEST_F(Fits, DamagedSumsStayDamaged)
{
	struct {
		std::vector<std::string> args;
		int status;
		bool same;  // every byte as it was
	} cases[] = {
		{{"fieldstrip", "[1]", "LABEL"}, 0, false},
		{{"fieldstrip", "[1]", "NOPE"}, 1, true},
		{{"spanstrip", "[1]", "2", "3"}, 0, false},
		{{"spanstrip", "[1]", "30", "2"}, BAD_ROW_NUM, true},
		{{"spanstrip", "[1]", "1", "0"}, 0, true},
	};
	// One data byte of EVENTS changed, as damage would: its DATASUM and
	// CHECKSUM no longer hold, and neither may after any run.  Or one
	// byte of a comment in its header: only CHECKSUM fails, and DATASUM,
	// which held, is made true again after an edit.
	for (const bool data : {true, false})
		for (const auto &c : cases) {
			makefixture(fx, NROWS, true);
			std::string bytes = readfile(fx);
			long long at = data ? hdustart(fx, 3) - 2880 + 1
			                    : static_cast<long long>(bytes.find("label for field", 2880));
			ASSERT_GT(at, 0);
			bytes[static_cast<size_t>(at)] ^= 0x01;
			writefile(fx, bytes);
			std::vector<std::string> argv = {tool(c.args[0]), fx + c.args[1]};
			argv.insert(argv.end(), c.args.begin() + 2, c.args.end());
			const std::string what = c.args[0] + " " + c.args[2] + (data ? " data" : " header");
			Result r = run(argv);
			EXPECT_EQ(r.status, c.status & 0xff) << what << ": " << r.err;
			if (c.same) {
				EXPECT_TRUE(readfile(fx) == bytes) << what;
			}
			fitsfile *f;
			int st = 0, dataok = 0, hduok = 0;
			fits_open_file(&f, (fx + "[1]").c_str(), READONLY, &st);
			fits_verify_chksum(f, &dataok, &hduok, &st);
			fits_close_file(f, &st);
			ASSERT_EQ(fitsstatus(st, "verifying the sums"), 0);
			EXPECT_EQ(hduok, -1) << what << ": the damage is hidden";
			EXPECT_EQ(dataok, data ? -1 : 1) << what;
		}
}

// Runs that the library would fail before it deleted anything never
// open the file for writing: the library's close would otherwise rewrite
// a variable-length column's TFORM.
TEST_F(Fits, FailedRunsLeaveEveryByte)
{
	std::string vf = path("v.fits");
	// The exit status, the library's status in its report, and how many
	// reports.
	struct { std::vector<std::string> args; int status, fitsst, reports; } cases[] = {
		{{"fieldstrip", "NOPE"}, 1, COL_NOT_FOUND, 1},
		{{"fieldstrip", "NOPE", "99"}, 1, COL_NOT_FOUND, 2},
		{{"spanstrip", "9", "1"}, BAD_ROW_NUM, BAD_ROW_NUM, 1},
		{{"spanstrip", "0", "1"}, BAD_ROW_NUM, BAD_ROW_NUM, 1},
		{{"spanstrip", "2", "-1"}, NEG_BYTES, NEG_BYTES, 1},
	};
	for (const auto &c : cases) {
		ASSERT_EQ(writevarfixture(vf), 0);
		std::string bytes = readfile(vf);
		std::vector<std::string> argv = {tool(c.args[0]), vf + "[1]"};
		argv.insert(argv.end(), c.args.begin() + 1, c.args.end());
		Result r = run(argv);
		EXPECT_EQ(r.status, c.status & 0xff) << c.args[0] << " " << c.args[1] << ": " << r.err;
		EXPECT_EQ(reports(r.err), c.reports) << r.err;
		EXPECT_NE(r.err.find("FITSIO status = " + std::to_string(c.fitsst)), std::string::npos) << r.err;
		EXPECT_TRUE(readfile(vf) == bytes) << c.args[0] << " " << c.args[1] << " changed the file";
	}
}

// A gzip'd file: the library's own report that it cannot be rewritten,
// never a reason of size or records, and the file as it was.
TEST_F(Fits, CompressedFileIsReportedAsSuch)
{
	ASSERT_EQ(run({"/bin/sh", "-c", "gzip -c '" + fx + "' > '" + fx + ".gz'"}).status, 0);
	std::string gz = fx + ".gz", bytes = readfile(gz);
	struct { std::vector<std::string> argv; int status; } cases[] = {
		{{tool("fieldstrip"), gz + "[1]", "ID"}, 1},
		{{tool("fieldstrip"), gz, "ID"}, 1},
		{{tool("spanstrip"), gz + "[1]", "1", "2"}, READONLY_FILE},
	};
	for (const auto &c : cases) {
		Result r = run(c.argv);
		EXPECT_EQ(r.status, c.status) << c.argv[1] << ": " << r.err;
		EXPECT_EQ(reports(r.err), 1) << r.err;
		EXPECT_NE(r.err.find("cannot open compressed file with WRITE access"), std::string::npos)
			<< r.err;
		EXPECT_EQ(r.err.find("2880"), std::string::npos) << r.err;
		EXPECT_EQ(r.err.find("past the end"), std::string::npos) << r.err;
		EXPECT_TRUE(readfile(gz) == bytes);
	}
}

// A file the user may not write: the library's report, then the
// system's reason.
TEST_F(Fits, UnwritableFileSaysWhy)
{
	if (!canrefuse())
		GTEST_SKIP() << "running as root with no way to run as another user";
	// nobody must reach the tools, which are copied here for that: the
	// tree they were built in may be private.
	ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
	ASSERT_EQ(chmod(fx.c_str(), 0444), 0);
	Opts o;
	o.unprivileged = true;
	for (const std::vector<std::string> &argv :
	     {std::vector<std::string>{reachable("fieldstrip", dir), fx + "[1]", "ID"},
	      std::vector<std::string>{reachable("spanstrip", dir), fx + "[1]", "1", "2"}}) {
		Result r = run(argv, o);
		EXPECT_NE(r.status, 0) << argv[0];
		EXPECT_EQ(reports(r.err), 1) << r.err;
		const std::string why = argv[0].substr(argv[0].rfind('/') + 1) + ": " + fx +
		                        "[1]: Permission denied\n";
		ASSERT_GE(r.err.size(), why.size()) << r.err;
		EXPECT_EQ(r.err.substr(r.err.size() - why.size()), why) << r.err;
		EXPECT_TRUE(readfile(fx) == before);
	}
}

// A template that matches several columns is reported with the columns
// it matches, and deletes none of them; the other arguments go on.
TEST_F(Fits, AmbiguousTemplateNamesItsColumns)
{
	keeporig();
	Result r = run({tool("fieldstrip"), fx + "[1]", "FL*", "ID"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(reports(r.err), 1) << r.err;
	EXPECT_NE(r.err.find("FITSIO status = 237"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("fieldstrip: " + fx + "[1]: 'FL*' matches more than one column: FLUX, FLAG\n"),
	          std::string::npos) << r.err;
	checktable(fx, 2, without(EVENTS, {"ID"}), span(1, NROWS));
	// Alone, it deletes nothing, and the file is never written.
	r = run({tool("fieldstrip"), fx + "[1]", "fl*"});
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("'fl*' matches more than one column: FLUX, FLAG\n"), std::string::npos)
		<< r.err;
	checktable(fx, 2, without(EVENTS, {"ID"}), span(1, NROWS));
	verified(fx);
}

// ---- spanstrip ----

const char SPANUSAGE[] =
	"usage:  spanstrip fitsfile.fits[3] 1 7\n"
	"        where the optional [#] means the HDU number, and 1 and 7\n"
	"        are the start row and number of rows to delete\n\n";

TEST_F(Fits, SpanstripUsage)
{
	expectusage("spanstrip", {{}, {fx + "[1]"}, {fx + "[1]", "1"}, {path("absent.fits"), "1"}},
	            SPANUSAGE);
	EXPECT_TRUE(readfile(fx) == before);
}

struct RowCase {
	const char *what;
	const char *hdu;
	std::string first, count;
	int h;
	std::vector<long long> left;  // the fixture's rows that remain
};
std::ostream &operator<<(std::ostream &o, const RowCase &c) { return o << c.what; }

std::vector<long long> operator+(std::vector<long long> a, const std::vector<long long> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

class RowDeletes : public Fits, public ::testing::WithParamInterface<RowCase> {};

TEST_P(RowDeletes, LeavesTheOtherRowsAndHdus)
{
	const RowCase &c = GetParam();
	keeporig();
	Result r = run({tool("spanstrip"), fx + c.hdu, c.first, c.count, "ignored"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	checktable(fx, c.h, c.h == 2 ? EVENTS : LIST, c.left);
	othersuntouched(c.h);
	verified(fx);
}

INSTANTIATE_TEST_SUITE_P(Cases, RowDeletes, ::testing::Values(
	RowCase{"usage_example", "[1]", "1", "7", 2, span(8, NROWS)},
	RowCase{"middle", "[1]", "5", "3", 2, span(1, 4) + span(8, NROWS)},
	RowCase{"end", "[1]", "18", "3", 2, span(1, 17)},
	RowCase{"all", "[1]", "1", "20", 2, {}},
	RowCase{"count_zero", "[1]", "4", "0", 2, span(1, NROWS)},
	RowCase{"lenient_numbers", "[1]", " +3x", "2abc", 2, span(1, 2) + span(5, NROWS)},
	RowCase{"non_numeric_read_as_zero", "[1]", "abc", "abc", 2, span(1, NROWS)},
	RowCase{"hdu_by_name", "[EVENTS]", "2", "1", 2, span(1, 1) + span(3, NROWS)},
	RowCase{"ascii_table", "[3]", "10", "5", 4, span(1, 9) + span(15, NROWS)}),
	[](const auto &info) { return std::string(info.param.what); });

struct RowFailure {
	const char *what;
	std::string first, count;
	int status;  // the library's status
};
std::ostream &operator<<(std::ostream &o, const RowFailure &c) { return o << c.what; }

class RowFailures : public Fits, public ::testing::WithParamInterface<RowFailure> {};

TEST_P(RowFailures, OneReportAndTheStatus)
{
	const RowFailure &c = GetParam();
	Result r = run({tool("spanstrip"), fx + "[1]", c.first, c.count});
	EXPECT_EQ(r.status, c.status & 0xff);
	EXPECT_EQ(reports(r.err), 1) << r.err;
	EXPECT_NE(r.err.find("FITSIO status = " + std::to_string(c.status)), std::string::npos) << r.err;
	EXPECT_TRUE(readfile(fx) == before);
	verified(fx);
}

INSTANTIATE_TEST_SUITE_P(Cases, RowFailures, ::testing::Values(
	RowFailure{"first_row_zero", "0", "1", BAD_ROW_NUM},
	RowFailure{"first_row_past_the_end", "21", "1", BAD_ROW_NUM},
	RowFailure{"run_past_the_end", "19", "3", BAD_ROW_NUM},
	RowFailure{"negative_first_row", "-1", "2", BAD_ROW_NUM},
	RowFailure{"non_numeric_first_row", "x", "3", BAD_ROW_NUM}),
	[](const auto &info) { return std::string(info.param.what); });

TEST_F(Fits, SpanstripRefusesRowsBeyond64Bits)
{
	// The last of a first row and a count must be a row number too.
	for (auto args : std::vector<std::vector<std::string>>{
	         {"99999999999999999999", "1"}, {"1", "-99999999999999999999"},
	         {"abc", "99999999999999999999"}, {"2", "9223372036854775807"},
	         {"1", "9223372036854775807"},
	         {"9223372036854775807", "2"}}) {
		Result r = run({tool("spanstrip"), fx + "[1]", args[0], args[1]});
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "spanstrip: row number out of range: " + args[0] + " " + args[1] + "\n");
		EXPECT_TRUE(readfile(fx) == before);
	}
}

TEST_F(Fits, SpanstripTakes64BitRowNumbers)
{
	// Beyond 2^31 the number reaches the library whole: a run past the
	// end of the table, not a wrapped row number.
	Result r = run({tool("spanstrip"), fx + "[1]", "4294967297", "1"});
	EXPECT_EQ(r.status, BAD_ROW_NUM & 0xff);
	EXPECT_TRUE(readfile(fx) == before);
	r = run({tool("spanstrip"), fx + "[1]", "1", "4294967296"});
	EXPECT_EQ(r.status, BAD_ROW_NUM & 0xff);
	EXPECT_TRUE(readfile(fx) == before);
}

// ---- interrupted edits ----

// Whether the process holds the signal blocked: the tools do so from the
// moment that the file is open for writing.
bool holds(pid_t pid, int sig)
{
	std::string st = readfile("/proc/" + std::to_string(pid) + "/status");
	size_t p = st.find("\nSigBlk:");
	if (p == std::string::npos)
		return false;
	unsigned long long mask = strtoull(st.c_str() + p + 8, nullptr, 16);
	return (mask >> (sig - 1) & 1) != 0;
}

// The descriptors through which the process has the file open for
// writing (O_WRONLY or O_RDWR): how many, and how far into the file the
// furthest of them has read or written (the lock's own stays at 0; -1
// when none is open).
struct Writers {
	int count = 0;
	long long furthest = -1;
};
Writers writers(pid_t pid, const std::string &file)
{
	std::string proc = "/proc/" + std::to_string(pid);
	Writers w;
	for (int fd = 3; fd < 64; fd++) {
		char target[PATH_MAX];
		std::string n = std::to_string(fd);
		ssize_t len = readlink((proc + "/fd/" + n).c_str(), target, sizeof target - 1);
		if (len <= 0 || std::string(target, static_cast<size_t>(len)) != file)
			continue;
		std::string info = readfile(proc + "/fdinfo/" + n);
		size_t f = info.find("flags:"), p = info.find("pos:");
		if (f == std::string::npos || p == std::string::npos ||
		    (strtoul(info.c_str() + f + 6, nullptr, 8) & O_ACCMODE) == O_RDONLY)
			continue;
		w.count++;
		w.furthest = std::max(w.furthest, strtoll(info.c_str() + p + 4, nullptr, 10));
	}
	return w;
}

// Waits until the tool is in the midst of its edit, with the signal held.
// A blocked signal alone is no sign: before main, the libraries' start-up
// (and glibc's, between fork and exec) may block every signal for an
// instant.  So the mask is read only once the file is seen open for
// writing twice, through the lock's descriptor, taken before the check,
// and a second one (the edit's, or for an instant before it the one that
// reserves its blocks): the tool is then in its main, where nothing but
// its hold for the edit blocks them.  Under an emulator, whose
// /proc entries show its own mask, the sign is that the edit's descriptor
// has moved a megabyte into the file: the library reads only headers as
// it opens the file, and the signals are held as soon as it is open.
bool midedit(pid_t pid, int sig, const std::string &file)
{
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	bool emu = emulated(pid);
	while (std::chrono::steady_clock::now() < deadline) {
		Writers w = writers(pid, file);
		if (emu ? w.furthest > 1 << 20 : w.count >= 2 && holds(pid, sig))
			return true;
		std::this_thread::sleep_for(std::chrono::microseconds(50));
	}
	return false;
}

struct SigCase {
	const char *what;
	std::vector<std::string> args;
	int sig;
};
std::ostream &operator<<(std::ostream &o, const SigCase &c) { return o << c.what; }

class Interrupted : public TmpDir, public ::testing::WithParamInterface<SigCase> {};

// A signal that comes while the table is being rewritten takes effect
// only once the file is closed, with the edit whole.
TEST_P(Interrupted, EditIsWholeThenTheSignalActs)
{
	const SigCase &c = GetParam();
	const long long n = 1000000;
	std::string fx = path("big.fits");
	makefixture(fx, n, false);
	std::vector<std::string> argv = {tool(c.args[0]), fx + "[1]"};
	argv.insert(argv.end(), c.args.begin() + 1, c.args.end());

	Child ch = start(argv);
	bool held = midedit(ch.pid, c.sig, fx);
	kill(ch.pid, c.sig);
	Result r = finish(ch);
	ASSERT_TRUE(held) << "the tool never opened the file for writing";
	EXPECT_EQ(r.sig, c.sig) << "status " << r.status << " " << r.err;
	EXPECT_EQ(r.err, c.args[0] + ": " + fx + "[1]: the edit was completed before stopping " +
	                 "for the signal (" + strsignal(c.sig) + ")\n");
	verified(fx);
	if (c.args[0] == "fieldstrip")
		checktable(fx, 2, without(EVENTS, {"ID"}), span(1, n));
	else
		checktable(fx, 2, EVENTS, span(8, n));
}

INSTANTIATE_TEST_SUITE_P(Cases, Interrupted, ::testing::Values(
	SigCase{"fieldstrip_SIGINT", {"fieldstrip", "ID"}, SIGINT},
	SigCase{"fieldstrip_SIGTERM", {"fieldstrip", "ID"}, SIGTERM},
	SigCase{"spanstrip_SIGINT", {"spanstrip", "1", "7"}, SIGINT},
	SigCase{"spanstrip_SIGHUP", {"spanstrip", "1", "7"}, SIGHUP}),
	[](const auto &info) { return std::string(info.param.what); });

}  // namespace
