// fieldstrip: the keywords that belong to a column, beyond the library's
// own, follow it.  The tables are made as real files carry them: a TESS
// cut-out with an image-array WCS on its image columns, an X-ray event
// list with pixel-list WCS keywords, and an ASCII catalogue with the IVOA
// column descriptions.
//
// Every keyword the tests follow carries a comment that names its owner:
// "@COL TEMPLATE" for a keyword of column COL ("@X,Y ..." for one of two
// columns), where TEMPLATE is the name with n (and k) standing for the
// column number(s); "@- NAME" for one that belongs to no column and must
// stay as it is.  After a run, each is found by its column's name,
// wherever that column now stands.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <fitsio.h>

#include "fitsfix.h"
#include "support.h"

namespace {

// fitsverify finds neither error nor warning; its whole report is shown
// when it does.
void verified(const std::string &path)
{
	Result r = run({"/usr/bin/fitsverify", "-q", path});
	bool ok = r.status == 0 && r.out.rfind("verification OK", 0) == 0 &&
	          r.out.find("warning") == std::string::npos;
	EXPECT_TRUE(ok) << run({"/usr/bin/fitsverify", path}).out << r.err;
}

// ---- making the tables ----

struct Col {
	const char *name, *tform, *tdim;
};

// A keyword written for each column of a set: its template, and its value
// as a string ('S'), a long string that goes on in CONTINUE cards ('L'),
// an integer ('I') or a number ('F').
struct Key {
	const char *tmpl;
	char type;
	const char *value;
};

// The template's name for column numbers n and k.
std::string keyname(const std::string &tmpl, int n, int k)
{
	std::string s;
	for (char c : tmpl)
		s += c == 'n' ? std::to_string(n) : c == 'k' ? std::to_string(k) : std::string(1, c);
	return s;
}

void writekey(fitsfile *f, const std::string &name, char type, const char *value,
              const std::string &comment, int *st)
{
	char *nm = const_cast<char *>(name.c_str()), *cm = const_cast<char *>(comment.c_str());
	if (type == 'S')
		fits_write_key_str(f, nm, value, cm, st);
	else if (type == 'I')
		fits_write_key_lng(f, nm, atol(value), cm, st);
	else if (type == 'L')
		fits_write_key_longstr(f, nm, value, cm, st);
	else
		fits_write_key_dbl(f, nm, atof(value), 10, cm, st);
}

// Writes each key for each of the named columns of the current table.
void colkeys(fitsfile *f, const std::vector<const char *> &cols, const std::vector<Key> &keys,
             int *st)
{
	for (const char *c : cols) {
		int n = 0;
		fits_get_colnum(f, CASESEN, const_cast<char *>(c), &n, st);
		for (const Key &k : keys)
			if (keyname(k.tmpl, n, 0).size() <= 8)
				writekey(f, keyname(k.tmpl, n, 0), k.type, k.value,
				         std::string("@") + c + " " + k.tmpl, st);
	}
}

// A keyword of the pair of columns c1, c2.
void pairkey(fitsfile *f, const char *c1, const char *c2, const char *tmpl, double value, int *st)
{
	int n = 0, k = 0;
	fits_get_colnum(f, CASESEN, const_cast<char *>(c1), &n, st);
	fits_get_colnum(f, CASESEN, const_cast<char *>(c2), &k, st);
	std::string comment = std::string("@") + c1 + "," + c2 + " " + tmpl;
	if (keyname(tmpl, n, k).size() > 8)
		return;
	fits_write_key_dbl(f, const_cast<char *>(keyname(tmpl, n, k).c_str()), value, 6,
	                   const_cast<char *>(comment.c_str()), st);
}

// Keywords of no column, some of which look like column keywords.
void otherkeys(fitsfile *f, const std::vector<Key> &keys, int *st)
{
	for (const Key &k : keys)
		writekey(f, k.tmpl, k.type, k.value, std::string("@- ") + k.tmpl, st);
}

fitsfile *newtable(const std::string &path, int type, const std::vector<Col> &cols,
                   const char *extname, int *st)
{
	fitsfile *f;
	std::vector<char *> tt, tf;
	for (const Col &c : cols) {
		tt.push_back(const_cast<char *>(c.name));
		tf.push_back(const_cast<char *>(c.tform));
	}
	fits_create_file(&f, ("!" + path).c_str(), st);
	fits_create_img(f, 8, 0, nullptr, st);
	fits_create_tbl(f, type, 3, static_cast<int>(cols.size()), tt.data(), tf.data(), nullptr,
	                extname, st);
	for (size_t i = 0; i < cols.size(); i++)
		if (cols[i].tdim) {
			std::string key = "TDIM" + std::to_string(i + 1);
			fits_write_key_str(f, const_cast<char *>(key.c_str()), cols[i].tdim,
			                   const_cast<char *>((std::string("@") + cols[i].name + " TDIMn").c_str()),
			                   st);
		}
	return f;
}

// Fills every cell with a number of its own.
void fillrows(fitsfile *f, const std::vector<Col> &cols, int *st)
{
	for (int c = 1; c <= static_cast<int>(cols.size()); c++) {
		int type = 0;
		long repeat = 0, width = 0;
		fits_get_coltype(f, c, &type, &repeat, &width, st);
		if (type == TSTRING) {
			const char *v[3] = {"alpha", "beta", "gamma"};
			writeascii(f, TSTRING, c, 1, 3, const_cast<char **>(v), st);
			continue;
		}
		std::vector<double> v(3 * repeat);
		for (size_t i = 0; i < v.size(); i++)
			v[i] = c * 1000 + static_cast<double>(i);
		writeascii(f, TDOUBLE, c, 1, v.size(), v.data(), st);
	}
}

const std::vector<Col> TESS = {
	{"TIME", "1D", nullptr},      {"TIMECORR", "1E", nullptr}, {"CADENCENO", "1J", nullptr},
	{"RAW_CNTS", "25J", "(5,5)"}, {"FLUX", "25E", "(5,5)"},    {"FLUX_ERR", "25E", "(5,5)"},
	{"FLUX_BKG", "25E", "(5,5)"}, {"QUALITY", "1J", nullptr},
};

// A TESS cut-out: the image columns carry the image-array WCS, and its
// alternate P set in the forms those files use; every column has TCOMMn
// and TUCDn.
int writetess(const std::string &path)
{
	int st = 0;
	fitsfile *f = newtable(path, BINARY_TBL, TESS, "PIXELS", &st);
	otherkeys(f, {{"TELESCOP", 'S', "TESS"}, {"CTYPE1", 'S', "RA---TAN"}, {"CRVAL1", 'F', "83.5"}, {"CRPIX1", 'F', "3"},
	              {"EQUINOX", 'F', "2000"}, {"RADESYS", 'S', "ICRS"}, {"DATE-OBS", 'S', "2019-01-07"},
	              {"MJD-OBS", 'F', "58490"}, {"LONPOLE", 'F', "180"}, {"OBSGEO-X", 'F', "0"}},
	          &st);
	colkeys(f, {"TIME", "TIMECORR", "CADENCENO"},
	        {{"TCOMMn", 'S', "a time column"}, {"TUCDn", 'S', "time.epoch"}}, &st);
	const std::vector<Key> wcs = {
		{"TCOMMn", 'S', "an image of the target"}, {"TUCDn", 'S', "phot.count"},
		{"WCAXn", 'I', "2"},           {"1CTYPn", 'S', "RA---TAN"},  {"2CTYPn", 'S', "DEC--TAN"},
		{"1CRVALn", 'F', "83.1"},      {"2CRVALn", 'F', "-5.4"},     {"1CUNIn", 'S', "deg"},
		{"2CUNIn", 'S', "deg"},        {"1CDLTn", 'F', "-0.0058"},   {"2CDLTn", 'F', "0.0058"},
		{"1CRPXn", 'F', "3"},          {"2CRPXn", 'F', "3"},         {"11PCn", 'F', "0.7"},
		{"12PCn", 'F', "-0.7"},        {"21PCn", 'F', "0.7"},        {"22PCn", 'F', "0.7"},
		{"WCSNnP", 'S', "PHYSICAL"},   {"WCAXnP", 'I', "2"},         {"1CTYnP", 'S', "RAWX"},
		{"2CTYnP", 'S', "RAWY"},       {"1CUNnP", 'S', "PIXEL"},     {"2CUNnP", 'S', "PIXEL"},
		{"1CRVnP", 'F', "1055"},       {"2CRVnP", 'F', "1207"},      {"1CDLnP", 'F', "1"},
		{"2CDLnP", 'F', "1"},          {"1CRPnP", 'F', "1"},         {"2CRPnP", 'F', "1"},
	};
	colkeys(f, {"RAW_CNTS"}, wcs, &st);
	otherkeys(f, {{"1CTYP0", 'S', "no column 0"}, {"TCOMM04", 'S', "a leading zero"},
	              {"10PC4", 'F', "0"}, {"TUCD4X", 'S', "not a form"}, {"TCOMMENT", 'S', "no number"}},
	          &st);
	colkeys(f, {"FLUX"}, wcs, &st);
	// A description long enough to go on in CONTINUE cards.
	fits_write_key_longwarn(f, &st);
	colkeys(f, {"FLUX"},
	        {{"TUTYPn", 'L',
	          "ivo://example.org/tess#cutout.flux, the calibrated flux of each pixel of the "
	          "cut-out, after the background is taken away"}},
	        &st);
	colkeys(f, {"FLUX_ERR", "FLUX_BKG"}, wcs, &st);
	colkeys(f, {"QUALITY"}, {{"TCOMMn", 'S', "quality flags"}, {"TUCDn", 'S', "meta.code.qual"}},
	        &st);
	otherkeys(f, {{"CHECKED", 'S', "end of the column keywords"}}, &st);
	fillrows(f, TESS, &st);
	fits_close_file(f, &st);
	return st;
}

const std::vector<Col> EVENTS = {
	{"TIME", "1D", nullptr}, {"X", "1J", nullptr},      {"Y", "1J", nullptr},
	{"PHA", "1I", nullptr},  {"ENERGY", "1E", nullptr},
};

// An event list: X and Y are the pixel list's two columns, with the
// library's own TCTYPn ... beside the alternate, long and auxiliary forms
// that it leaves alone; the IVOA keys are written from the last column to
// the first.
int writeevents(const std::string &path)
{
	int st = 0;
	fitsfile *f = newtable(path, BINARY_TBL, EVENTS, "EVENTS", &st);
	otherkeys(f, {{"TELESCOP", 'S', "CHANDRA"}, {"TCOMM6", 'S', "past the last column"}}, &st);
	const std::vector<Key> pix = {
		{"TCTYPn", 'S', "RA---TAN"}, {"TCUNIn", 'S', "deg"},   {"TCRPXn", 'F', "4096.5"},
		{"TCRVLn", 'F', "83.63"},    {"TCDLTn", 'F', "0.0001"}, {"TCTYnA", 'S', "RAWX"},
		{"TCUNnA", 'S', "pixel"},    {"TCRPnA", 'F', "512.5"}, {"TCRVnA", 'F', "1"},
		{"TCDEnA", 'F', "1"},        {"TCTYPnB", 'S', "DETX"}, {"TCRPXnB", 'F', "0.5"},
		{"TCRVLnB", 'F', "0"},       {"TCDLTnB", 'F', "0.024"}, {"TCUNInB", 'S', "mm"},
		{"TWCSn", 'S', "SKY"},       {"TWCSnA", 'S', "RAW"},   {"TCNAn", 'S', "sky"},
		{"TCNAnA", 'S', "chip"},     {"TCRDn", 'F', "0.0001"}, {"TCSYn", 'F', "0.00002"},
		{"EQUIn", 'F', "2000"},      {"RADEn", 'S', "ICRS"},   {"MJDOBn", 'F', "51544"},
		{"DOBSn", 'S', "2000-01-01T00:00:00"},
	};
	colkeys(f, {"X", "Y"}, pix, &st);
	pairkey(f, "X", "X", "TPn_k", 1, &st);
	pairkey(f, "X", "Y", "TPn_k", 0.01, &st);
	pairkey(f, "Y", "X", "TPn_k", -0.01, &st);
	pairkey(f, "Y", "Y", "TPn_k", 1, &st);
	pairkey(f, "X", "Y", "TCn_kA", 0.5, &st);
	pairkey(f, "Y", "X", "TPCn_kB", 0.25, &st);
	colkeys(f, {"Y"}, {{"TVn_1", 'F', "0"}, {"TVn_2", 'F', "90"}, {"TPVn_1B", 'F', "180"}}, &st);
	otherkeys(f, {{"TV3_100", 'F', "0"}, {"TP2_03", 'F', "0"}, {"TP4_0", 'F', "0"}}, &st);
	colkeys(f, {"ENERGY", "PHA", "Y", "X", "TIME"},
	        {{"TCOMMn", 'S', "an event attribute"}, {"TUCDn", 'S', "meta.id"},
	         {"TUTYPn", 'S', "ivo://example.org/event"}},
	        &st);
	fillrows(f, EVENTS, &st);
	fits_close_file(f, &st);
	return st;
}

const std::vector<Col> CATALOGUE = {
	{"NAME", "A10", nullptr}, {"RA", "F12.6", nullptr}, {"DEC", "F12.6", nullptr},
	{"MAG", "F8.3", nullptr},
};

// An ASCII catalogue as STIL writes one: TCOMMn, TUCDn and TUTYPn, one
// description going on in CONTINUE cards.
int writecatalogue(const std::string &path)
{
	int st = 0;
	fitsfile *f = newtable(path, ASCII_TBL, CATALOGUE, "CATALOGUE", &st);
	fits_write_key_longwarn(f, &st);
	colkeys(f, {"NAME"}, {{"TCOMMn", 'S', "source name"}, {"TUCDn", 'S', "meta.id;meta.main"}},
	        &st);
	colkeys(f, {"RA"},
	        {{"TCOMMn", 'L',
	          "Right ascension of the source at the equinox and epoch J2000, from the "
	          "astrometric solution of the whole field"},
	         {"TUCDn", 'S', "pos.eq.ra;meta.main"},
	         {"TUTYPn", 'S', "stc:AstroCoords.Position2D.Value2.C1"}},
	        &st);
	colkeys(f, {"DEC", "MAG"},
	        {{"TCOMMn", 'S', "a measured value"}, {"TUCDn", 'S', "pos.eq.dec"},
	         {"TUTYPn", 'S', "stc:AstroCoords"}},
	        &st);
	fillrows(f, CATALOGUE, &st);
	fits_close_file(f, &st);
	return st;
}

// A table of 101 columns, whose keywords of columns 9 to 11 and 99 to
// 101 change the width of their numbers when renumbered; each has the
// forms that fit in 8 characters with its number.
std::vector<Col> widecols()
{
	static std::vector<std::string> names;
	std::vector<Col> cols;
	for (int c = 1; c <= 101; c++)
		names.push_back("C" + std::to_string(c));
	for (int c = 0; c < 101; c++)
		cols.push_back({names[c].c_str(), "1J", nullptr});
	return cols;
}
const std::vector<Col> WIDE = widecols();

int writewide(const std::string &path)
{
	int st = 0;
	fitsfile *f = newtable(path, BINARY_TBL, WIDE, "WIDE", &st);
	colkeys(f, {"C9", "C10", "C11", "C99", "C100", "C101"},
	        {{"TCOMMn", 'S', "a column"}, {"TUCDn", 'S', "meta.id"}, {"TUTYPn", 'S', "a type"},
	         {"1CTYPn", 'S', "RA---TAN"}, {"1CRVALn", 'F', "10"}, {"11PCn", 'F', "1"},
	         {"WCSNnP", 'S', "PHYSICAL"}, {"1CTYnP", 'S', "RAWX"}, {"TCTYnA", 'S', "RAWX"},
	         {"TCTYPnB", 'S', "DETX"}, {"2Vn_1", 'F', "0"}, {"TVn_12", 'F', "1"}},
	        &st);
	pairkey(f, "C9", "C10", "TPn_k", 0.5, &st);
	pairkey(f, "C10", "C11", "TCn_kA", 0.5, &st);
	pairkey(f, "C11", "C9", "TPCn_kB", 0.5, &st);
	pairkey(f, "C99", "C100", "TPn_k", 0.5, &st);
	pairkey(f, "C100", "C101", "TCn_k", 0.5, &st);
	pairkey(f, "C9", "C101", "TPn_k", 0.5, &st);
	fillrows(f, WIDE, &st);
	fits_close_file(f, &st);
	return st;
}

// ---- reading them back ----

// One keyword of a header: its name, the rest of its card and of the
// CONTINUE cards that follow it, and the comment of the last of them.
struct Card {
	std::string name, rest, comment;
};

// The comment of a card: what follows the '/' after its value.
std::string commentof(const std::string &card)
{
	size_t p = 10;
	while (p < card.size() && card[p] == ' ')
		p++;
	if (p < card.size() && card[p] == '\'')
		for (p++; p < card.size(); p++)
			if (card[p] == '\'') {
				if (p + 1 < card.size() && card[p + 1] == '\'')
					p++;
				else
					break;
			}
	p = card.find('/', p);
	if (p == std::string::npos)
		return "";
	std::string c = card.substr(p + 1);
	c.erase(0, c.find_first_not_of(' '));
	c.erase(c.find_last_not_of(' ') + 1);
	return c;
}

std::vector<Card> readheader(const std::string &path, int hdu, std::vector<std::string> *ttypes)
{
	fitsfile *f;
	int st = 0, nkeys = 0, more = 0, ncols = 0;
	std::vector<Card> cards;
	fits_open_file(&f, path.c_str(), READONLY, &st);
	fits_movabs_hdu(f, hdu, nullptr, &st);
	fits_get_hdrspace(f, &nkeys, &more, &st);
	for (int i = 1; i <= nkeys && st == 0; i++) {
		char card[FLEN_CARD];
		fits_read_record(f, i, card, &st);
		std::string c = card;
		c.resize(80, ' ');
		if (c.compare(0, 8, "CONTINUE") == 0 && !cards.empty()) {
			cards.back().rest += c;
			cards.back().comment = commentof(c);
			continue;
		}
		std::string name = c.substr(0, 8);
		name.erase(name.find_last_not_of(' ') + 1);
		cards.push_back({name, c.substr(8), commentof(c)});
	}
	fits_get_num_cols(f, &ncols, &st);
	for (int c = 1; c <= ncols && st == 0; c++) {
		char key[FLEN_KEYWORD], val[FLEN_VALUE] = "";
		fits_make_keyn("TTYPE", c, key, &st);
		fits_read_key(f, TSTRING, key, val, nullptr, &st);
		ttypes->push_back(val);
	}
	fits_close_file(f, &st);
	fitsstatus(st, "reading the header back");
	return cards;
}

// The columns that a followed keyword's comment names, and its template;
// false for a keyword that is not followed.
bool owner(const std::string &comment, std::vector<std::string> *cols, std::string *tmpl)
{
	if (comment.empty() || comment[0] != '@')
		return false;
	size_t sp = comment.find(' ');
	std::string list = comment.substr(1, sp - 1);
	*tmpl = comment.substr(sp + 1);
	cols->clear();
	for (size_t p = 0, q; p <= list.size(); p = q + 1) {
		q = std::min(list.find(',', p), list.size());
		if (list.compare(p, q - p, "-") != 0)
			cols->push_back(list.substr(p, q - p));
	}
	return true;
}

int numberof(const std::vector<std::string> &ttypes, const std::string &name)
{
	auto it = std::find(ttypes.begin(), ttypes.end(), name);
	return it == ttypes.end() ? 0 : static_cast<int>(it - ttypes.begin()) + 1;
}

// Checks the header of the edited table against the one it had: every
// followed keyword of a column that is left is found under its column's
// present number, with the rest of its cards as they were; those of a
// deleted column are gone; the keywords of no column are as they were;
// and all are in the order they had.
void followed(const std::vector<Card> &before, const std::vector<Card> &after,
              const std::vector<std::string> &ttypes, const std::vector<std::string> &gone)
{
	std::vector<std::string> want, got, cols;
	std::string tmpl;
	for (const Card &b : before) {
		if (!owner(b.comment, &cols, &tmpl))
			continue;
		bool kept = true;
		for (const auto &c : cols)
			kept = kept && std::find(gone.begin(), gone.end(), c) == gone.end();
		if (!kept)
			continue;
		want.push_back(b.comment);
		std::string name = cols.empty() ? tmpl
		                   : keyname(tmpl, numberof(ttypes, cols[0]),
		                             cols.size() > 1 ? numberof(ttypes, cols[1]) : 0);
		int found = 0;
		for (const Card &a : after)
			if (a.name == name) {
				found++;
				EXPECT_EQ(a.rest, b.rest) << name << " (" << b.comment << ")";
			}
		EXPECT_EQ(found, 1) << name << " (" << b.comment << ")";
	}
	for (const Card &a : after)
		if (owner(a.comment, &cols, &tmpl))
			got.push_back(a.comment);
	EXPECT_EQ(got, want);
}

enum Table { TESSCUT, EVENTLIST, CATALOG, WIDETABLE };

struct Case {
	const char *what;
	Table table;
	std::vector<std::string> args;  // after the file's name
	std::vector<std::string> gone;  // the columns deleted
	int status;
};
std::ostream &operator<<(std::ostream &o, const Case &c) { return o << c.what; }

class ColumnKeys : public TmpDir, public ::testing::WithParamInterface<Case> {};

TEST_P(ColumnKeys, FollowTheirColumns)
{
	const Case &c = GetParam();
	const std::string fx = path("t.fits");
	const std::vector<Col> *cols[] = {&TESS, &EVENTS, &CATALOGUE, &WIDE};
	int (*const write[])(const std::string &) = {writetess, writeevents, writecatalogue, writewide};
	int st = write[c.table](fx);
	ASSERT_EQ(fitsstatus(st, "making the table"), 0);
	verified(fx);
	std::vector<std::string> ttbefore, ttafter;
	std::vector<Card> before = readheader(fx, 2, &ttbefore);
	ASSERT_EQ(ttbefore.size(), cols[c.table]->size());

	std::vector<std::string> argv = {tool("fieldstrip"), fx + "[1]"};
	argv.insert(argv.end(), c.args.begin(), c.args.end());
	Result r = run(argv);
	EXPECT_EQ(r.status, c.status) << r.err;
	EXPECT_EQ(r.out, "");
	if (c.status == 0)
		EXPECT_EQ(r.err, "");
	else
		EXPECT_NE(r.err.find("NO_SUCH"), std::string::npos) << r.err;

	std::vector<Card> after = readheader(fx, 2, &ttafter);
	std::vector<std::string> left = ttbefore;
	for (const auto &g : c.gone)
		left.erase(std::find(left.begin(), left.end(), g));
	ASSERT_EQ(ttafter, left);
	followed(before, after, ttafter, c.gone);
	verified(fx);
}

INSTANTIATE_TEST_SUITE_P(Cases, ColumnKeys, ::testing::Values(
	Case{"tess_first_column", TESSCUT, {"TIME"}, {"TIME"}, 0},
	Case{"tess_just_before_the_images", TESSCUT, {"CADENCENO"}, {"CADENCENO"}, 0},
	Case{"tess_first_image", TESSCUT, {"RAW_CNTS"}, {"RAW_CNTS"}, 0},
	Case{"tess_among_the_images", TESSCUT, {"flux"}, {"FLUX"}, 0},
	Case{"tess_last_image", TESSCUT, {"7"}, {"FLUX_BKG"}, 0},
	Case{"tess_after_the_images_and_last", TESSCUT, {"QUALITY"}, {"QUALITY"}, 0},
	Case{"tess_same_index_twice", TESSCUT, {"2", "2"}, {"TIMECORR", "CADENCENO"}, 0},
	Case{"tess_every_image", TESSCUT, {"4", "4", "4", "4"}, {"RAW_CNTS", "FLUX", "FLUX_ERR", "FLUX_BKG"}, 0},
	Case{"tess_images_in_turn_from_the_back", TESSCUT, {"FLUX_ERR", "FLUX", "TIME", "5"},
	     {"FLUX_ERR", "FLUX", "TIME", "QUALITY"}, 0},
	Case{"tess_one_argument_not_found", TESSCUT, {"FLUX", "NO_SUCH", "TIMECORR"}, {"FLUX", "TIMECORR"}, 1},
	Case{"events_before_the_pixel_list", EVENTLIST, {"TIME"}, {"TIME"}, 0},
	Case{"events_first_of_the_pair", EVENTLIST, {"X"}, {"X"}, 0},
	Case{"events_second_of_the_pair", EVENTLIST, {"Y"}, {"Y"}, 0},
	Case{"events_after_the_pixel_list", EVENTLIST, {"PHA"}, {"PHA"}, 0},
	Case{"events_last_column", EVENTLIST, {"ENERGY"}, {"ENERGY"}, 0},
	Case{"events_both_of_the_pair", EVENTLIST, {"2", "2"}, {"X", "Y"}, 0},
	Case{"events_around_the_pair", EVENTLIST, {"ENERGY", "1", "PHA"}, {"ENERGY", "TIME", "PHA"}, 0},
	Case{"catalogue_first_column", CATALOG, {"NAME"}, {"NAME"}, 0},
	Case{"catalogue_the_long_description", CATALOG, {"RA"}, {"RA"}, 0},
	Case{"catalogue_last_column", CATALOG, {"MAG"}, {"MAG"}, 0},
	Case{"catalogue_all_but_one", CATALOG, {"1", "DEC", "MAG"}, {"NAME", "DEC", "MAG"}, 0},
	Case{"wide_first_column", WIDETABLE, {"1"}, {"C1"}, 0},
	Case{"wide_one_digit_to_two", WIDETABLE, {"C9"}, {"C9"}, 0},
	Case{"wide_two_digits_to_one", WIDETABLE, {"C5", "C10"}, {"C5", "C10"}, 0},
	Case{"wide_three_digits_to_two", WIDETABLE, {"C100"}, {"C100"}, 0},
	Case{"wide_last_column", WIDETABLE, {"101"}, {"C101"}, 0}),
	[](const auto &info) { return std::string(info.param.what); });

}  // namespace
