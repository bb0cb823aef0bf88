// fieldstrip and spanstrip: FITS tables edited in place, checked by
// reading the file back through the library and by fitsverify.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <thread>

#include <fitsio.h>

#include "support.h"

namespace {

// The fixture: a primary HDU; EVENTS, a binary table of nrows rows; OTHER,
// a small binary table; LIST, an ASCII table of nrows rows.
const std::vector<std::string> EVENTS = {"ID", "ENERGY", "LABEL", "IMG", "FLUX", "FLAG"};
const std::vector<std::string> LIST = {"A", "B", "C"};

// The value of a cell as the fixture writes it: row r from 1, element k.
std::string cell(const std::string &col, long long r, int k = 0)
{
	char buf[64];
	if (col == "ID" || col == "A")
		snprintf(buf, sizeof buf, "%lld", r);
	else if (col == "ENERGY")
		snprintf(buf, sizeof buf, "%.17g", r * 1.5);
	else if (col == "LABEL")
		snprintf(buf, sizeof buf, "L%lld", r);
	else if (col == "IMG")
		snprintf(buf, sizeof buf, "%.9g", static_cast<float>(r * 10 + k));
	else if (col == "FLUX")
		snprintf(buf, sizeof buf, "%lld", r % 5 == 0 ? -99 : r * 3);
	else if (col == "FLAG")
		snprintf(buf, sizeof buf, "%lld", r % 7);
	else if (col == "B")
		snprintf(buf, sizeof buf, "%.17g", r * 0.25);
	else if (col == "C")
		snprintf(buf, sizeof buf, "c%lld", r);
	else
		snprintf(buf, sizeof buf, "?");
	return buf;
}

int fitsstatus(int status, const char *what)
{
	if (status != 0) {
		char text[FLEN_STATUS];
		fits_get_errstatus(status, text);
		ADD_FAILURE() << what << ": FITS status " << status << " " << text;
	}
	return status;
}

void makefixture(const std::string &path, long long nrows, bool checksums)
{
	fitsfile *f;
	int st = 0;
	std::string name = "!" + path;
	fits_create_file(&f, name.c_str(), &st);
	fits_create_img(f, 16, 0, nullptr, &st);
	fits_write_key_str(f, "ORIGIN", "tests", "fixture", &st);

	const char *tt[] = {"ID", "ENERGY", "LABEL", "IMG", "FLUX", "FLAG"};
	const char *tf[] = {"1J", "1D", "8A", "6E", "1J", "1I"};
	fits_create_tbl(f, BINARY_TBL, nrows, 6, const_cast<char **>(tt), const_cast<char **>(tf),
	                nullptr, "EVENTS", &st);
	long dims[] = {3, 2};
	fits_write_tdim(f, 4, 2, dims, &st);
	fits_write_key_str(f, "TUNIT5", "Jy", "flux unit", &st);
	fits_write_key_lng(f, "TNULL5", -99, "no flux", &st);
	fits_set_btblnull(f, 5, -99, &st);
	const long long chunk = 8192;
	for (long long first = 1; first <= nrows && st == 0; first += chunk) {
		long long n = std::min(chunk, nrows - first + 1);
		std::vector<long> id(n), flux(n);
		std::vector<double> en(n);
		std::vector<short> flag(n);
		std::vector<float> img(6 * n);
		std::vector<std::string> lab(n);
		std::vector<char *> lp(n);
		for (long long i = 0; i < n; i++) {
			long long r = first + i;
			id[i] = r;
			en[i] = r * 1.5;
			lab[i] = cell("LABEL", r);
			lp[i] = &lab[i][0];
			for (int k = 0; k < 6; k++)
				img[6 * i + k] = static_cast<float>(r * 10 + k);
			flux[i] = r % 5 == 0 ? -99 : r * 3;
			flag[i] = static_cast<short>(r % 7);
		}
		fits_write_col(f, TLONG, 1, first, 1, n, id.data(), &st);
		fits_write_col(f, TDOUBLE, 2, first, 1, n, en.data(), &st);
		fits_write_col(f, TSTRING, 3, first, 1, n, lp.data(), &st);
		fits_write_col(f, TFLOAT, 4, first, 1, 6 * n, img.data(), &st);
		fits_write_col(f, TLONG, 5, first, 1, n, flux.data(), &st);
		fits_write_col(f, TSHORT, 6, first, 1, n, flag.data(), &st);
	}

	const char *ot[] = {"X"}, *of[] = {"1D"};
	fits_create_tbl(f, BINARY_TBL, 5, 1, const_cast<char **>(ot), const_cast<char **>(of),
	                nullptr, "OTHER", &st);
	double x[] = {1, 2, 3, 4, 5};
	fits_write_col(f, TDOUBLE, 1, 1, 1, 5, x, &st);

	const char *at[] = {"A", "B", "C"}, *af[] = {"I8", "F12.4", "A10"};
	fits_create_tbl(f, ASCII_TBL, nrows, 3, const_cast<char **>(at), const_cast<char **>(af),
	                nullptr, "LIST", &st);
	for (long long first = 1; first <= nrows && st == 0; first += chunk) {
		long long n = std::min(chunk, nrows - first + 1);
		std::vector<long> a(n);
		std::vector<double> b(n);
		std::vector<std::string> c(n);
		std::vector<char *> cp(n);
		for (long long i = 0; i < n; i++) {
			a[i] = first + i;
			b[i] = (first + i) * 0.25;
			c[i] = cell("C", first + i);
			cp[i] = &c[i][0];
		}
		fits_write_col(f, TLONG, 1, first, 1, n, a.data(), &st);
		fits_write_col(f, TDOUBLE, 2, first, 1, n, b.data(), &st);
		fits_write_col(f, TSTRING, 3, first, 1, n, cp.data(), &st);
	}
	if (checksums)
		for (int h = 1; h <= 4; h++) {
			fits_movabs_hdu(f, h, nullptr, &st);
			fits_write_chksum(f, &st);
		}
	fits_close_file(f, &st);
	fitsstatus(st, "making the fixture");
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
	// No bracket: the primary HDU, an image.
	Result r = run({tool("fieldstrip"), fx, "ID"});
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(reports(r.err), 1) << r.err;
	r = run({tool("spanstrip"), fx, "1", "2"});
	EXPECT_EQ(r.status, NOT_TABLE & 0xff);
	EXPECT_NE(r.err.find("FITSIO status = 235"), std::string::npos) << r.err;
	EXPECT_TRUE(readfile(fx) == before);
}

TEST_F(Fits, TruncatedFileIsReported)
{
	makefixture(fx, 2000, false);
	std::string whole = readfile(fx);
	std::string cut = whole.substr(0, 3 * 2880 + 1000);  // headers whole, data cut short
	for (const std::vector<std::string> &argv :
	     {std::vector<std::string>{tool("fieldstrip"), fx + "[1]", "ID"},
	      std::vector<std::string>{tool("spanstrip"), fx + "[1]", "1", "2"}}) {
		writefile(fx, cut);
		Result r = run(argv);
		EXPECT_NE(r.status, 0) << argv[0];
		EXPECT_GE(reports(r.err), 1) << r.err;
	}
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

TEST_F(Fits, SpanstripRefusesNumbersBeyond64Bits)
{
	for (auto args : std::vector<std::vector<std::string>>{
	         {"99999999999999999999", "1"}, {"1", "-99999999999999999999"}}) {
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

// Whether the process has the file open.
bool hasopen(pid_t pid, const std::string &file)
{
	std::string fd = "/proc/" + std::to_string(pid) + "/fd";
	DIR *d = opendir(fd.c_str());
	if (!d)
		return false;
	bool found = false;
	char target[PATH_MAX];
	while (struct dirent *e = readdir(d)) {
		std::string link = fd + "/" + e->d_name;
		ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
		if (n > 0 && std::string(target, n) == file)
			found = true;
	}
	closedir(d);
	return found;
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
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	bool opened = false;
	while (!(opened = hasopen(ch.pid, fx)) && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::microseconds(50));
	kill(ch.pid, c.sig);
	Result r = finish(ch);
	ASSERT_TRUE(opened) << "the tool never opened the file";
	EXPECT_EQ(r.sig, c.sig) << "status " << r.status << " " << r.err;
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
