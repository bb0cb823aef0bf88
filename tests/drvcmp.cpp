// The positional driver against the library's own disk driver: the same
// edit, made with the same calls through each, and by the tools, which
// open files through the positional driver, leaves the same bytes.
#include <unistd.h>

#include <string>
#include <vector>

#include <fitsio.h>

#include "fitsdrv.h"
#include "fitsfix.h"
#include "support.h"

namespace {

const long long NROWS = 3000;

// A table of rows wider than the library's buffers, which it reads and
// writes with requests of their own: 40 rows of ID (1J), POWER (3000E)
// and T (1D).
int writewide(const std::string &path)
{
	fitsfile *f;
	int st = 0;
	std::string name = "!" + path;
	fits_create_file(&f, name.c_str(), &st);
	fits_create_img(f, 8, 0, nullptr, &st);
	const char *tt[] = {"ID", "POWER", "T"}, *tf[] = {"1J", "3000E", "1D"};
	fits_create_tbl(f, BINARY_TBL, 40, 3, const_cast<char **>(tt), const_cast<char **>(tf),
	                nullptr, "WIDE", &st);
	std::vector<float> power(3000);
	for (int r = 1; r <= 40; r++) {
		double t = r * 0.5;
		for (int k = 0; k < 3000; k++)
			power[k] = static_cast<float>(r * 10000 + k);
		fits_write_col(f, TINT, 1, r, 1, 1, &r, &st);
		fits_write_col(f, TFLOAT, 2, r, 1, 3000, power.data(), &st);
		fits_write_col(f, TDOUBLE, 3, r, 1, 1, &t, &st);
	}
	fits_close_file(f, &st);
	return st;
}

int makefixture(const std::string &kind, const std::string &path)
{
	if (kind == "events")
		return writefixture(path, NROWS, false);
	if (kind == "events_checksums")
		return writefixture(path, NROWS, true);
	if (kind == "heap")
		return writevarfixture(path);
	if (kind == "wide")
		return writewide(path);
	return BAD_FILEPTR;
}

struct Edit {
	const char *what;
	const char *fixture;  // for makefixture
	const char *tool;
	const char *hdu;      // appended to the file's name
	std::vector<std::string> args;
	int ncols;            // the edited table's after the edit
	long long nrows;
};
std::ostream &operator<<(std::ostream &o, const Edit &e) { return o << e.what; }

// The calls that the tool makes, in its order, on the file opened as
// name; through the positional driver or the library's own.
int edit(const Edit &e, const std::string &name, bool positional, std::string *urltype)
{
	fitsfile *f;
	int st = 0, colnum, type;
	LONGLONG repeat, width;
	if (positional)
		fitsopen(&f, name.c_str(), READWRITE, &st);
	else
		fits_open_file(&f, name.c_str(), READWRITE, &st);
	if (st != 0)
		return st;
	char ut[FLEN_FILENAME] = "";
	fits_url_type(f, ut, &st);
	*urltype = ut;
	char card[FLEN_CARD];
	fits_write_errmark();
	int cst = 0;
	bool sums = fits_read_card(f, const_cast<char *>("CHECKSUM"), card, &cst) == 0;
	fits_clear_errmark();
	if (std::string(e.tool) == "fieldstrip") {
		bool varcol = false;
		for (const std::string &a : e.args) {
			fits_get_colnum(f, CASEINSEN, const_cast<char *>(a.c_str()), &colnum, &st);
			if (fits_get_coltypell(f, colnum, &type, &repeat, &width, &st) == 0 && type < 0)
				varcol = true;
			fits_delete_col(f, colnum, &st);
		}
		int ncols = 0;
		bool left = false;
		fits_get_num_cols(f, &ncols, &st);
		for (int c = 1; c <= ncols && st == 0; c++)
			if (fits_get_coltypell(f, c, &type, &repeat, &width, &st) == 0 && type < 0)
				left = true;
		if (varcol && !left)
			fits_compress_heap(f, &st);
	} else {
		fits_delete_rows(f, std::stoll(e.args[0]), std::stoll(e.args[1]), &st);
	}
	if (sums)
		fits_write_chksum(f, &st);
	fits_close_file(f, &st);
	return st;
}

// The bytes of a file with the times that the library writes into the
// comments of CHECKSUM and DATASUM blanked, and CHECKSUM, which sums
// them, with them.
std::string untimed(std::string b)
{
	for (size_t p = 0; p + 80 <= b.size(); p += 80) {
		if (b.compare(p, 10, "CHECKSUM= ") == 0)
			b.replace(p + 10, 70, 70, ' ');
		else if (b.compare(p, 10, "DATASUM = ") == 0)
			b.replace(p + 30, 50, 50, ' ');
	}
	return b;
}

void shape(const std::string &name, int *ncols, long long *nrows)
{
	fitsfile *f;
	int st = 0;
	LONGLONG n = -1;
	*ncols = -1;
	fits_open_file(&f, name.c_str(), READONLY, &st);
	fits_get_num_cols(f, ncols, &st);
	fits_get_num_rowsll(f, &n, &st);
	fits_close_file(f, &st);
	EXPECT_EQ(st, 0) << "reading back " << name;
	*nrows = n;
}

// Every HDU's CHECKSUM and DATASUM hold where it has them.
void sumshold(const std::string &path)
{
	fitsfile *f;
	int st = 0, nhdu = 0;
	fits_open_file(&f, path.c_str(), READONLY, &st);
	fits_get_num_hdus(f, &nhdu, &st);
	for (int h = 1; h <= nhdu && st == 0; h++) {
		int dataok = 0, hduok = 0;
		fits_movabs_hdu(f, h, nullptr, &st);
		fits_verify_chksum(f, &dataok, &hduok, &st);
		EXPECT_NE(dataok, -1) << path << " DATASUM of HDU " << h;
		EXPECT_NE(hduok, -1) << path << " CHECKSUM of HDU " << h;
	}
	fits_close_file(f, &st);
	EXPECT_EQ(st, 0) << "verifying the checksums of " << path;
}

class SameBytes : public TmpDir, public ::testing::WithParamInterface<Edit> {
protected:
	void SetUp() override
	{
		TmpDir::SetUp();
		fitsdrvregister();
		ASSERT_TRUE(drvready);
	}
};

TEST_P(SameBytes, AsTheLibrarysOwnDriverMakes)
{
	const Edit &e = GetParam();
	const std::string lib = path("lib.fits"), drv = path("drv.fits"), byt = path("tool.fits");
	ASSERT_EQ(makefixture(e.fixture, lib), 0);
	const std::string orig = readbytes(lib);
	ASSERT_TRUE(writebytes(drv, orig));
	ASSERT_TRUE(writebytes(byt, orig));

	std::string ut;
	ASSERT_EQ(edit(e, lib + e.hdu, false, &ut), 0) << "through the library's driver";
	EXPECT_EQ(ut, "file://");
	ASSERT_EQ(edit(e, drv + e.hdu, true, &ut), 0) << "through the positional driver";
	EXPECT_EQ(ut, DRVPREFIX);

	std::vector<std::string> argv = {tool(e.tool), byt + e.hdu};
	argv.insert(argv.end(), e.args.begin(), e.args.end());
	Result r = run(argv);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");

	const std::string want = readbytes(lib);
	ASSERT_FALSE(want == orig) << "the edit changed nothing";
	EXPECT_TRUE(untimed(readbytes(drv)) == untimed(want)) << "the positional driver's bytes differ";
	EXPECT_TRUE(untimed(readbytes(byt)) == untimed(want)) << "the tool's bytes differ";

	int ncols;
	long long nrows;
	shape(byt + e.hdu, &ncols, &nrows);
	EXPECT_EQ(ncols, e.ncols);
	EXPECT_EQ(nrows, e.nrows);
	for (const std::string &p : {lib, drv, byt})
		sumshold(p);
	Result v = run({"/usr/bin/fitsverify", "-q", byt});
	EXPECT_EQ(v.status, 0) << v.out << v.err;
	EXPECT_EQ(v.out.rfind("verification OK", 0), 0u) << v.out;
}

INSTANTIATE_TEST_SUITE_P(Edits, SameBytes, ::testing::Values(
	Edit{"column_by_name", "events", "fieldstrip", "[1]", {"ENERGY"}, 5, NROWS},
	Edit{"column_by_index", "events", "fieldstrip", "[1]", {"2"}, 5, NROWS},
	Edit{"first_column", "events", "fieldstrip", "[EVENTS]", {"1"}, 5, NROWS},
	Edit{"several_columns", "events", "fieldstrip", "[1]", {"ID", "img", "FLAG"}, 3, NROWS},
	Edit{"every_column", "events", "fieldstrip", "[1]", {"1", "1", "1", "1", "1", "1"}, 0, NROWS},
	Edit{"rows_at_the_start", "events", "spanstrip", "[1]", {"1", "7"}, 6, NROWS - 7},
	Edit{"rows_in_the_middle", "events", "spanstrip", "[1]", {"1200", "700"}, 6, NROWS - 700},
	Edit{"rows_at_the_end", "events", "spanstrip", "[1]", {"2990", "11"}, 6, NROWS - 11},
	Edit{"the_whole_table", "events", "spanstrip", "[1]", {"1", "3000"}, 6, 0},
	Edit{"small_table_before_another", "events", "spanstrip", "[2]", {"2", "2"}, 1, 3},
	Edit{"ascii_table_column", "events", "fieldstrip", "[3]", {"B"}, 2, NROWS},
	Edit{"ascii_table_rows", "events", "spanstrip", "[LIST]", {"100", "50"}, 3, NROWS - 50},
	Edit{"column_with_checksums", "events_checksums", "fieldstrip", "[1]", {"LABEL"}, 5, NROWS},
	Edit{"rows_with_checksums", "events_checksums", "spanstrip", "[3]", {"2", "5"}, 3, NROWS - 5},
	Edit{"heap_kept", "heap", "fieldstrip", "[1]", {"ID"}, 2, 5},
	Edit{"heap_given_back", "heap", "fieldstrip", "[1]", {"V"}, 2, 5},
	Edit{"rows_of_a_table_with_a_heap", "heap", "spanstrip", "[1]", {"2", "2"}, 3, 3},
	Edit{"wide_rows_column", "wide", "fieldstrip", "[1]", {"ID"}, 2, 40},
	Edit{"wide_rows_middle_column", "wide", "fieldstrip", "[1]", {"POWER"}, 2, 40},
	Edit{"wide_rows", "wide", "spanstrip", "[1]", {"3", "30"}, 3, 10}),
	[](const auto &info) { return std::string(info.param.what); });

}  // namespace
