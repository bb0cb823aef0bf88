// fitsreal - fieldstrip and spanstrip on every table of a FITS file that
// another writer made, each edit made twice: by the tool, and as the plain
// edit through the library alone (fitsfuzz --plain)
//
//   fitsreal [--tooldir DIR] [--plain FITSFUZZ] [--work DIR] [--timeout N]
//            [--only K] FILE
//
// For every table HDU (ASCII, binary, and the binary tables that hold a
// tile-compressed image or table), on copies of FILE: deletes the first
// column, the last, and the two at once; one row in the middle, the last
// row, and every row; then a column that is not there.  Prints a line for
// each table and each edit, and one for each fault, with the command that
// shows it:
//
//   table FILE[H] KIND COLUMNS ROWS
//   edit N VERDICT<TAB>COMMAND
//   fault N KIND: DETAIL<TAB>COMMAND
//
// VERDICT is "made", "made (WHY)" where the tool's result differs from the
// plain edit's only as the tool's documentation says it does, "refused:
// REASON" or "failed". --only K makes the K-th edit alone (from 1) and says
// what the tool printed.  Ends with 1 when a fault was found.
//
// The plain edit is sound when fitsfuzz --plain succeeds (every call, the
// cells kept read as they did, the heap's arrays inside it) and, as the
// fuzzer judges it, writes nothing before the HDU but what the library's
// open and close alone write there, leaves the HDUs after it as they were,
// and leaves fitsverify no worse.  Where it is, the tool must make the same
// edit.  Where the tool refuses, the plain edit must do harm, and the
// refusal must be one of those the documentation lists.  A run that fails
// leaves the file as it was; one that succeeds leaves every other HDU byte
// for byte as it was, fitsverify no worse, the sums true where they held,
// and every kept column's values as the library reads them back.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fitsio.h>

#include "fitsfix.h"
#include "runlimit.h"

namespace {

// The beginnings of the reasons of the tools' refusals, as their
// documentation's tables list them.
const char *const REASONS[] = {
	"a filter, column list, binning or image section in the name would make the library edit a copy",
	"not a file on disk, which could be edited in place",
	"not a regular file",
	"the output file it names is the input file",
	"the library would edit a copy in memory and throw it away",
	"a tile-compressed image: ",
	"a tile-compressed table: ",
	"a header declares more than the 999 columns that FITS allows",
	"the table's heap starts after a gap",
	"the library finds this HDU elsewhere than the headers before it place it",
	"the HDU's data, as its header declares them, run past the end of the file",
	"the file's length is not a whole number of 2880-byte records",
	"the HDU's header runs on into another HDU's header",
	"the HDU's header gives a keyword of its data's layout more than once",
	"a header, of this HDU or one before it, gives its data a length that FITS does not allow",
	"a field of the ASCII table lies outside its rows",
	"the table's THEAP puts its heap outside its data",
	"a variable-length array of the table lies outside its heap",
	"the library failed reading its header",
	"on its way to the HDU the library would cut the file short",
	"its field overlaps another column's",
	"the library would give its heap back by copying the header",
};

// Runs argv with standard output and error to files in work, for at most
// seconds.
Run run(const std::vector<std::string> &argv, const std::string &work, int seconds)
{
	return runlimited("fitsreal", argv, work, seconds);
}

// What fitsverify finds in a file: the count of its warnings and errors,
// -1 when it cannot tell, and each kind of message, its numbers left out
// (a row's number changes as rows go).
struct Verdict {
	int count = -1;
	std::set<std::string> kinds;
};

Verdict problems(const std::string &file, const std::string &work)
{
	Verdict v;
	Run r = run({"fitsverify", file}, work, 120);
	if (r.hung || r.sig != 0)
		return v;
	// The messages go to standard error, the counts to standard output.
	const std::string text = r.err + r.out;
	std::string msg;
	auto flush = [&]() {
		if (msg.empty())
			return;
		std::string k;
		for (char c : msg)
			if (!(c >= '0' && c <= '9') && !(c == ' ' && !k.empty() && k.back() == ' '))
				k += c;
		v.kinds.insert(k);
		msg.clear();
	};
	int w = -1, e = -1;
	for (size_t p = 0; p < text.size();) {
		size_t q = text.find('\n', p);
		std::string line = text.substr(p, q == std::string::npos ? std::string::npos : q - p);
		p = q == std::string::npos ? text.size() : q + 1;
		if (line.rfind("*** Error:", 0) == 0 || line.rfind("*** Warning:", 0) == 0) {
			flush();
			msg = line;
		} else if (!msg.empty() && line.rfind("   ", 0) == 0) {
			msg += line;
		} else {
			flush();
		}
		if (line.rfind("**** Verification found ", 0) == 0)
			sscanf(line.c_str(), "**** Verification found %d warning(s) and %d error(s).", &w, &e);
	}
	flush();
	if (w >= 0 && e >= 0)
		v.count = w + e;
	return v;
}

// Whether fitsverify finds after no more than before, and nothing of a
// kind that it did not find before.
bool noworse(const Verdict &before, const Verdict &after)
{
	if (before.count < 0 || after.count < 0 || after.count > before.count)
		return false;
	for (const auto &k : after.kinds)
		if (before.kinds.count(k) == 0)
			return false;
	return true;
}

// Where an HDU lies: its header, its data and its end, as the library
// places them.
struct Place {
	long long head = -1, data = -1, end = -1;
};

bool place(const std::string &name, Place *p)
{
	fitsfile *f;
	int st = 0;
	fits_write_errmark();
	if (fits_open_file(&f, name.c_str(), READONLY, &st) == 0) {
		fits_get_hduaddrll(f, &p->head, &p->data, &p->end, &st);
		int cst = 0;
		fits_close_file(f, &cst);
	}
	fits_clear_errmark();
	return st == 0;
}

// Whether the HDU's CHECKSUM and DATASUM are there and hold.
bool sumshold(const std::string &name)
{
	fitsfile *f;
	int st = 0, dataok = 0, hduok = 0;
	char card[FLEN_CARD];
	bool held = false;
	fits_write_errmark();
	if (fits_open_file(&f, name.c_str(), READONLY, &st) == 0) {
		held = fits_read_card(f, const_cast<char *>("CHECKSUM"), card, &st) == 0 &&
		       fits_read_card(f, const_cast<char *>("DATASUM"), card, &st) == 0 &&
		       fits_verify_chksum(f, &dataok, &hduok, &st) == 0 && dataok == 1 && hduok == 1;
		st = 0;
		fits_close_file(f, &st);
	}
	fits_clear_errmark();
	return held;
}

uint64_t hashbytes(uint64_t h, const void *p, size_t n)
{
	const unsigned char *b = static_cast<const unsigned char *>(p);
	for (size_t i = 0; i < n; i++)
		h = (h ^ b[i]) * 1099511628211ULL;
	return h;
}

// A table as the library reads it back: for each column, its keywords'
// values and a hash of each row's values.
struct Column {
	std::string keys;
	std::vector<uint64_t> rows;
};

// The value of a column keyword (its number n), or "".
std::string keyval(fitsfile *f, const char *key, int n)
{
	char name[FLEN_KEYWORD], value[FLEN_VALUE] = "";
	int st = 0;
	snprintf(name, sizeof name, "%s%d", key, n);
	fits_read_keyword(f, name, value, nullptr, &st);
	std::string v = st == 0 ? value : "";
	// The largest array length that a variable-length TFORM gives is the
	// library's to rewrite as the arrays change.
	if (strcmp(key, "TFORM") == 0 && v.find('(') != std::string::npos)
		v = v.substr(0, v.find('(')) + "'";
	return v;
}

// Reads the values of column c, nrows rows, into col: numbers as doubles
// (64-bit integers as such), strings, logicals, bits and complex numbers
// as the library gives them; a variable-length array row by row.
void readcolumn(fitsfile *f, int c, long long nrows, Column *col)
{
	int st = 0, type = 0;
	long long repeat = 0, width = 0;
	static const char *const keys[] = {"TTYPE", "TFORM", "TUNIT", "TSCAL", "TZERO", "TNULL", "TDIM", "TDISP"};
	for (const char *k : keys)
		col->keys += std::string(k) + "=" + keyval(f, k, c) + " ";
	fits_get_coltypell(f, c, &type, &repeat, &width, &st);
	col->rows.assign(static_cast<size_t>(nrows), 1469598103934665603ULL);
	if (st != 0) {
		col->keys += "type unread";
		return;
	}
	const bool var = type < 0;
	type = std::abs(type);
	// Bits are read a row at a time.
	const long long chunk = var || type == TBIT ? 1 : std::max(1LL, std::min(nrows, (1LL << 16) / std::max(1LL, repeat)));
	std::vector<char> buf;
	for (long long r = 1; r <= nrows; r += chunk) {
		const long long n = std::min(chunk, nrows - r + 1);
		long long per = repeat, off = 0;
		st = 0;
		if (var)
			fits_read_descriptll(f, c, r, &per, &off, &st);
		int anynul = 0;
		size_t elsize = 8;
		long long nelem = per * n;
		if (st == 0 && nelem > 0) {
			if (type == TSTRING) {
				// One string a row of a variable-length column; repeat
				// over width of them a row otherwise.
				const long long w = var ? per : std::max(1LL, width);
				const long long nstr = var ? 1 : std::max(1LL, per / w);
				nelem = nstr * n;
				elsize = static_cast<size_t>(w + 1);
				buf.assign(static_cast<size_t>(nelem) * elsize, '\0');
				std::vector<char *> ptrs(static_cast<size_t>(nelem));
				for (long long i = 0; i < nelem; i++)
					ptrs[static_cast<size_t>(i)] = &buf[static_cast<size_t>(i) * elsize];
				fits_read_col(f, TSTRING, c, r, 1, nelem, const_cast<char *>(""), ptrs.data(), &anynul, &st);
			} else if (type == TBIT) {
				elsize = 1;
				nelem = per;
				buf.assign(static_cast<size_t>(per), '\0');
				fits_read_col_bit(f, c, r, 1, per, &buf[0], &st);
			} else if (type == TLOGICAL) {
				elsize = 1;
				buf.assign(static_cast<size_t>(nelem), '\0');
				char nul = 0;
				fits_read_col(f, TLOGICAL, c, r, 1, nelem, &nul, &buf[0], &anynul, &st);
			} else if (type == TCOMPLEX || type == TDBLCOMPLEX) {
				elsize = 16;
				buf.assign(static_cast<size_t>(nelem) * 16, '\0');
				fits_read_col(f, TDBLCOMPLEX, c, r, 1, nelem, nullptr, &buf[0], &anynul, &st);
			} else if (type == TLONGLONG) {
				buf.assign(static_cast<size_t>(nelem) * 8, '\0');
				LONGLONG nul = 0;
				fits_read_col(f, TLONGLONG, c, r, 1, nelem, &nul, &buf[0], &anynul, &st);
			} else {
				buf.assign(static_cast<size_t>(nelem) * 8, '\0');
				double nul = 0;
				fits_read_col(f, TDOUBLE, c, r, 1, nelem, &nul, &buf[0], &anynul, &st);
			}
		}
		const size_t rowbytes = static_cast<size_t>(nelem / n) * elsize;
		for (long long i = 0; i < n; i++) {
			uint64_t &h = col->rows[static_cast<size_t>(r - 1 + i)];
			h = hashbytes(h, &st, sizeof st);
			h = hashbytes(h, &per, sizeof per);
			if (st == 0 && nelem > 0)
				h = hashbytes(h, &buf[static_cast<size_t>(i) * rowbytes], rowbytes);
		}
	}
}

// Reads the table of the HDU named into cols; false when it cannot.
bool readtable(const std::string &name, std::vector<Column> *cols, long long *nrows)
{
	fitsfile *f;
	int st = 0, ncols = 0;
	fits_write_errmark();
	if (fits_open_file(&f, name.c_str(), READONLY, &st) == 0) {
		fits_get_num_cols(f, &ncols, &st);
		fits_get_num_rowsll(f, nrows, &st);
		if (st == 0 && *nrows >= 0) {
			cols->assign(static_cast<size_t>(ncols), Column());
			for (int c = 1; c <= ncols; c++)
				readcolumn(f, c, *nrows, &(*cols)[static_cast<size_t>(c - 1)]);
		}
		int cst = 0;
		fits_close_file(f, &cst);
	}
	fits_clear_errmark();
	return st == 0;
}

// The cards of a header, from head to data, blank ones left out.
std::vector<std::string> cards(const std::string &b, long long head, long long data)
{
	std::vector<std::string> v;
	for (long long p = head; p + 80 <= data && p + 80 <= static_cast<long long>(b.size()); p += 80) {
		std::string c = b.substr(static_cast<size_t>(p), 80);
		if (c.find_first_not_of(' ') == std::string::npos)
			continue;
		v.push_back(c);
		if (c.compare(0, 8, "END     ") == 0)
			break;
	}
	return v;
}

// Whether a keyword carries a column's number: the keywords that the tool
// renumbers besides the library's own.
bool columnkey(const std::string &card)
{
	std::string k = card.substr(0, 8);
	return k.find_first_of("0123456789") != std::string::npos && k.compare(0, 5, "NAXIS") != 0;
}

long long cardint(const std::vector<std::string> &v, const char *key)
{
	std::string k = key;
	k.resize(8, ' ');
	for (const auto &c : v)
		if (c.compare(0, 8, k) == 0 && c.compare(8, 2, "= ") == 0)
			return strtoll(c.c_str() + 10, nullptr, 10);
	return -1;
}

// Why the tool's HDU (tool, from its header tp) may differ from the plain
// edit's (plain, from pp) as the documentation says, or "" when it may
// not: the sums made true, the column keywords that the library leaves
// renumbered, the heap given back with the last variable-length column,
// THEAP with it.  *detail says where they differ.
std::string allowed(const std::string &tool, const Place &tp, const std::string &plain, const Place &pp,
                    std::string *detail)
{
	std::vector<std::string> tc = cards(tool, tp.head, tp.data), pc = cards(plain, pp.head, pp.data);
	const std::string td = tool.substr(static_cast<size_t>(tp.data), static_cast<size_t>(tp.end - tp.data)),
	                  pd = plain.substr(static_cast<size_t>(pp.data), static_cast<size_t>(pp.end - pp.data));
	std::vector<std::string> why;
	bool heapgone = false;
	if (td != pd) {
		// The heap given back: the rows the same, PCOUNT 0 and no THEAP.
		const long long rows = cardint(tc, "NAXIS1") * cardint(tc, "NAXIS2");
		if (cardint(tc, "PCOUNT") == 0 && cardint(pc, "PCOUNT") > 0 && rows >= 0 &&
		    rows <= static_cast<long long>(std::min(td.size(), pd.size())) &&
		    td.compare(0, static_cast<size_t>(rows), pd, 0, static_cast<size_t>(rows)) == 0 &&
		    td.find_first_not_of('\0', static_cast<size_t>(rows)) == std::string::npos) {
			heapgone = true;
			why.push_back("the heap given back");
		} else {
			size_t at = 0;
			while (at < td.size() && at < pd.size() && td[at] == pd[at])
				at++;
			*detail = "the data differ from the plain edit's at byte " + std::to_string(at) + " of the HDU's data";
			return "";
		}
	}
	auto keep = [&](const std::string &c, std::vector<std::string> *seen) {
		const std::string k = c.substr(0, 8);
		if (k == "CHECKSUM" || k == "DATASUM ")
			return false;
		if (heapgone && (k == "PCOUNT  " || k == "THEAP   " || k.compare(0, 5, "TFORM") == 0))
			return false;
		if (k == "THEAP   ") {
			seen->push_back("THEAP");
			return false;
		}
		if (columnkey(c)) {
			seen->push_back(k);
			return false;
		}
		return true;
	};
	std::vector<std::string> ts, ps, tk, pk;
	for (const auto &c : tc)
		if (keep(c, &tk))
			ts.push_back(c);
	for (const auto &c : pc)
		if (keep(c, &pk))
			ps.push_back(c);
	if (ts != ps) {
		size_t i = 0;
		while (i < ts.size() && i < ps.size() && ts[i] == ps[i])
			i++;
		*detail = "the header differs from the plain edit's: tool '" +
		          (i < ts.size() ? ts[i].substr(0, ts[i].find_last_not_of(' ') + 1) : "") + "', plain '" +
		          (i < ps.size() ? ps[i].substr(0, ps[i].find_last_not_of(' ') + 1) : "") + "'";
		return "";
	}
	// Column keywords: the same multiset of cards but for their numbers is
	// not asked; the values read back decide whether each kept column
	// keeps its keywords.
	std::vector<std::string> tcol, pcol;
	for (const auto &c : tc)
		if (columnkey(c) || c.compare(0, 8, "THEAP   ") == 0)
			tcol.push_back(c);
	for (const auto &c : pc)
		if (columnkey(c) || c.compare(0, 8, "THEAP   ") == 0)
			pcol.push_back(c);
	if (tcol != pcol) {
		bool theap = false, other = false;
		for (const auto &c : pcol)
			if (std::find(tcol.begin(), tcol.end(), c) == tcol.end())
				(c.compare(0, 8, "THEAP   ") == 0 ? theap : other) = true;
		for (const auto &c : tcol)
			if (std::find(pcol.begin(), pcol.end(), c) == pcol.end())
				(c.compare(0, 8, "THEAP   ") == 0 ? theap : other) = true;
		if (other)
			why.push_back("column keywords renumbered");
		if (theap && !heapgone)
			why.push_back("THEAP gone");
	}
	std::vector<std::string> tsum, psum;
	for (const auto &c : tc)
		if (c.compare(0, 8, "CHECKSUM") == 0 || c.compare(0, 8, "DATASUM ") == 0)
			tsum.push_back(c.substr(0, 30));
	for (const auto &c : pc)
		if (c.compare(0, 8, "CHECKSUM") == 0 || c.compare(0, 8, "DATASUM ") == 0)
			psum.push_back(c.substr(0, 30));
	if (tsum != psum)
		why.push_back("sums made true");
	std::string s;
	for (const auto &w : why)
		s += (s.empty() ? "" : ", ") + w;
	return s.empty() ? "sums' times" : s;
}

// A table HDU of the file and what the library says of it.
struct Table {
	int hdu = 0;
	std::string kind;  // binary, ascii, compressed-image, compressed-table
	long long ncols = 0, nrows = 0;
	std::vector<std::string> names;  // TTYPEn, "" where none
	Place at;
};

// The value of a card of the raw header at head (a tile-compressed HDU,
// whose header the library shows as an image's), or def.
long long rawint(const std::string &b, long long head, const std::string &key, long long def)
{
	std::string k = key;
	k.resize(8, ' ');
	for (long long p = head; p + 80 <= static_cast<long long>(b.size()); p += 80) {
		if (b.compare(static_cast<size_t>(p), 8, "END     ") == 0)
			break;
		if (b.compare(static_cast<size_t>(p), 8, k) == 0 && b.compare(static_cast<size_t>(p + 8), 2, "= ") == 0)
			return strtoll(b.c_str() + p + 10, nullptr, 10);
	}
	return def;
}

std::string rawstr(const std::string &b, long long head, const std::string &key)
{
	std::string k = key;
	k.resize(8, ' ');
	for (long long p = head; p + 80 <= static_cast<long long>(b.size()); p += 80) {
		if (b.compare(static_cast<size_t>(p), 8, "END     ") == 0)
			break;
		if (b.compare(static_cast<size_t>(p), 8, k) == 0 && b.compare(static_cast<size_t>(p + 8), 2, "= ") == 0) {
			std::string v = b.substr(static_cast<size_t>(p + 10), 70);
			size_t q = v.find('\'');
			size_t e = q == std::string::npos ? std::string::npos : v.find('\'', q + 1);
			if (e == std::string::npos)
				return "";
			v = v.substr(q + 1, e - q - 1);
			return v.substr(0, v.find_last_not_of(' ') + 1);
		}
	}
	return "";
}

std::vector<Table> tables(const std::string &file, const std::string &bytes)
{
	std::vector<Table> v;
	fitsfile *f;
	int st = 0, n = 0;
	fits_write_errmark();
	if (fits_open_file(&f, file.c_str(), READONLY, &st) != 0 || fits_get_num_hdus(f, &n, &st) != 0) {
		fits_clear_errmark();
		return v;
	}
	for (int h = 2; h <= n; h++) {
		int type = 0;
		st = 0;
		if (fits_movabs_hdu(f, h, &type, &st) != 0)
			break;
		Table t;
		t.hdu = h - 1;
		fits_get_hduaddrll(f, &t.at.head, &t.at.data, &t.at.end, &st);
		char ztable[FLEN_VALUE] = "";
		int kst = 0, zst = 0;
		fits_read_keyword(f, "ZTABLE", ztable, nullptr, &kst);
		const bool zimage = fits_is_compressed_image(f, &zst) != 0;
		if (zimage || (kst == 0 && ztable[0] == 'T')) {
			t.kind = zimage ? "compressed-image" : "compressed-table";
			t.ncols = rawint(bytes, t.at.head, "TFIELDS", 0);
			t.nrows = rawint(bytes, t.at.head, "NAXIS2", 0);
			for (long long c = 1; c <= t.ncols && c <= 999; c++)
				t.names.push_back(rawstr(bytes, t.at.head, "TTYPE" + std::to_string(c)));
		} else if (type == IMAGE_HDU) {
			continue;
		} else {
			int ncols = 0;
			t.kind = type == ASCII_TBL ? "ascii" : "binary";
			fits_get_num_cols(f, &ncols, &st);
			fits_get_num_rowsll(f, &t.nrows, &st);
			t.ncols = ncols;
			for (int c = 1; c <= ncols; c++)
				t.names.push_back(keyval(f, "TTYPE", c));
			for (auto &s : t.names) {
				// A string value as the library gives it: quoted.
				if (s.size() >= 2 && s[0] == '\'')
					s = s.substr(1, s.size() - 2);
				s = s.substr(0, s.find_last_not_of(' ') + 1);
			}
		}
		v.push_back(t);
	}
	int cst = 0;
	fits_close_file(f, &cst);
	fits_clear_errmark();
	return v;
}

// The argument that names column c (from 1) of the names: its name where
// that names it alone, else its number.
std::string colarg(const std::vector<std::string> &names, size_t c)
{
	const std::string &n = names[c - 1];
	bool plain = !n.empty() && n.find_first_of("*?# \\'\"$") == std::string::npos &&
	             n.find_first_not_of("0123456789") != std::string::npos;
	for (size_t k = 0; plain && k < names.size(); k++)
		plain = k == c - 1 || strcasecmp(names[k].c_str(), n.c_str()) != 0;
	return plain ? n : std::to_string(c);
}

struct Edit {
	std::string tool;
	std::vector<std::string> args;
	std::vector<size_t> gone;  // the columns deleted, by their number before
	long long first = 0, count = 0;
	bool absent = false;  // a column that is not there
};

std::vector<Edit> edits(const Table &t)
{
	std::vector<Edit> v;
	const size_t nc = static_cast<size_t>(t.ncols);
	if (nc >= 1)
		v.push_back({"fieldstrip", {colarg(t.names, 1)}, {1}, 0, 0, false});
	if (nc >= 2) {
		v.push_back({"fieldstrip", {colarg(t.names, nc)}, {nc}, 0, 0, false});
		// Two at once: the second argument is looked up in the table as
		// the first left it.
		std::string last = colarg(t.names, nc);
		if (last == std::to_string(nc))
			last = std::to_string(nc - 1);
		v.push_back({"fieldstrip", {colarg(t.names, 1), last}, {1, nc}, 0, 0, false});
	}
	const long long n = t.nrows;
	if (n >= 3)
		v.push_back({"spanstrip", {std::to_string((n + 1) / 2), "1"}, {}, (n + 1) / 2, 1, false});
	if (n >= 1)
		v.push_back({"spanstrip", {std::to_string(n), "1"}, {}, n, 1, false});
	v.push_back({"spanstrip", {"1", std::to_string(n)}, {}, 1, n, false});
	v.push_back({"fieldstrip", {"NO_SUCH_COLUMN_IN_THIS_TABLE"}, {}, 0, 0, true});
	return v;
}

std::string quoted(const std::string &s)
{
	std::string q = "'";
	for (char c : s)
		q += c == '\'' ? std::string("'\\''") : std::string(1, c);
	return q + "'";
}

// The tool's own refusal in what it said: the reason, or "".
std::string refusal(const std::string &tool, const std::string &err)
{
	for (size_t p = 0; p < err.size();) {
		size_t e = err.find('\n', p);
		std::string line = err.substr(p, e == std::string::npos ? std::string::npos : e - p);
		p = e == std::string::npos ? err.size() : e + 1;
		if (line.rfind(tool + ": ", 0) != 0)
			continue;
		for (const char *end : {"; nothing was changed", "; the column was kept"}) {
			size_t q = line.rfind(end);
			if (q == std::string::npos || q + strlen(end) != line.size())
				continue;
			// TOOL: NAME: REASON, or TOOL: NAME: column ARG: REASON; the
			// name has no ": " of its own here.
			size_t r = line.find(": ", tool.size() + 2);
			if (r == std::string::npos)
				return line;
			std::string why = line.substr(r + 2);
			if (why.rfind("column ", 0) == 0 && why.find(": ") != std::string::npos)
				why = why.substr(why.find(": ") + 2);
			return why;
		}
	}
	return "";
}

bool listed(const std::string &why)
{
	for (const char *r : REASONS)
		if (why.rfind(r, 0) == 0)
			return true;
	return false;
}

struct Checker {
	std::string tooldir, plainbin, work, file;
	int timeout = 60;
	bool verbose = false;
	std::string bytes;
	bool asked = false;
	Verdict before;  // what fitsverify finds in the file, once asked
	int faults = 0;

	const Verdict &verified()
	{
		if (!asked)
			before = problems(file, work);
		asked = true;
		return before;
	}

	void fault(int n, const std::string &kind, const std::string &detail, const std::string &cmd)
	{
		printf("fault %d %s: %s\t%s\n", n, kind.c_str(), detail.c_str(), cmd.c_str());
		faults++;
	}

	// Whether a fieldstrip run that failed left the file as the same run
	// with only some of its columns named, which succeeds, leaves a fresh
	// copy: a column kept or not found does not stop the others.  Each
	// column alone is an edit of its own, checked as such.
	bool inpart(const Edit &e, const std::string &after, const std::string &dir, const std::string &part,
	            const std::string &hdu)
	{
		const size_t na = e.args.size();
		if (e.tool != "fieldstrip" || na < 2 || na > 8)
			return false;
		for (unsigned mask = 1; mask + 1 < (1u << na); mask++) {
			std::vector<std::string> argv = {dir + "/fieldstrip", part + hdu};
			for (size_t a = 0; a < na; a++)
				if (mask & (1u << a))
					argv.push_back(e.args[a]);
			if (!writebytes(part, bytes))
				return false;
			Run r = run(argv, work, timeout);
			if (!r.hung && r.sig == 0 && r.status == 0 && untimed(readbytes(part)) == untimed(after))
				return true;
		}
		return false;
	}

	// The library's own calls, nothing checked first, in a child of its
	// own, on an HDU that the library shows as an image: the
	// tile-compressed ones, which fitsfuzz --plain does not try.  Its
	// status, or -1 when it died.
	int rawplain(const std::string &name, const Edit &e)
	{
		fflush(nullptr);
		pid_t pid = fork();
		if (pid == 0) {
			fitsfile *f;
			int st = 0, colnum = 0, found = 0;
			fits_write_errmark();
			if (fits_open_file(&f, name.c_str(), READWRITE, &st) == 0) {
				if (e.tool == "spanstrip") {
					fits_delete_rows(f, e.first, e.count, &st);
				} else {
					for (const auto &a : e.args) {
						int lst = 0;
						if (fits_get_colnum(f, CASEINSEN, const_cast<char *>(a.c_str()), &colnum, &lst) == 0) {
							fits_delete_col(f, colnum, &st);
							found++;
						}
					}
				}
				fits_close_file(f, &st);
			}
			// No column found: nothing to edit, as the tool reports.
			_exit(st == 0 && (found > 0 || e.tool == "spanstrip") ? 0 : 1);
		}
		int ws = 0;
		if (pid < 0 || waitpid(pid, &ws, 0) != pid || !WIFEXITED(ws))
			return -1;
		return WEXITSTATUS(ws);
	}

	// What the plain edit does: "sound", "harm: WHY", "fails: WHY"
	// (status not 0, the copy as it was).
	std::string plainedit(const Table &t, const Edit &e, const std::string &tidy)
	{
		const std::string copy = work + "/plain.fits", hdu = "[" + std::to_string(t.hdu) + "]";
		if (!writebytes(copy, bytes))
			return "harm: cannot write the copy";
		std::vector<std::string> argv = {plainbin, "--plain", e.tool, copy + hdu};
		argv.insert(argv.end(), e.args.begin(), e.args.end());
		Run r = run(argv, work, timeout);
		std::string out = readbytes(copy);
		const std::string why = r.err.rfind("plain edit: ", 0) == 0
		                                ? r.err.substr(12, r.err.find('\n') - 12)
		                                : r.hung ? "it hangs" : r.sig ? "it dies by a signal" : "status " + std::to_string(r.status);
		if (r.status == 3) {
			// Not a table to the library as it opens it: a tile-compressed
			// image.  The same calls, on a fresh copy.
			if (!writebytes(copy, bytes))
				return "harm: cannot write the copy";
			int st = rawplain(copy + hdu, e);
			out = readbytes(copy);
			if (out == bytes)
				return st == 0 ? "sound: nothing changed" : "fails: the library's calls fail, the file as it was";
			const bool worse = !noworse(verified(), problems(copy, work));
			if (st != 0)
				return "harm: the library's calls fail and change the file" +
				       std::string(worse ? ", which fitsverify then flags" : "");
			return worse ? "harm: fitsverify flags the library's edit"
			             : "harm: the library edits the compressed table";
		}
		long long h0, e0, h1, e1;
		if (r.hung || r.sig != 0 || r.status != 0 ||
		    sscanf(r.out.c_str(), "%lld %lld %lld %lld", &h0, &e0, &h1, &e1) != 4)
			return (out == bytes && !r.hung && r.sig == 0 ? "fails: " : "harm: ") + why;
		const long long nin = static_cast<long long>(bytes.size()), nout = static_cast<long long>(out.size());
		if (h0 != h1 || h0 < 0 || h0 > nin || h1 > nout || e0 < h0 || e1 < h1 ||
		    h0 > static_cast<long long>(tidy.size()))
			return "harm: the library moves the HDU";
		if (untimed(tidy.substr(0, h0)) != untimed(out.substr(0, h1)))
			return "harm: the library writes before the HDU";
		if (untimed(e0 < nin ? bytes.substr(e0) : "") != untimed(e1 < nout ? out.substr(e1) : ""))
			return "harm: the library changes the HDUs after the one edited";
		const std::string spliced = work + "/spliced.fits";
		if (!writebytes(spliced, bytes.substr(0, h0) + out.substr(h1)))
			return "harm: cannot write the copy";
		const Verdict p = problems(spliced, work);
		if (verified().count < 0 || p.count < 0)
			return "harm: fitsverify cannot judge the file";
		if (!noworse(verified(), p))
			return "harm: fitsverify finds more problems after the edit, or new ones";
		return "sound";
	}

	// Compares the table that the tool left against the original's, the
	// deleted columns and rows left out: "" when every kept one reads back
	// as it did.
	std::string values(const Table &t, const Edit &e, const std::string &edited)
	{
		std::vector<Column> a, b;
		long long na = 0, nb = 0;
		const std::string hdu = "[" + std::to_string(t.hdu) + "]";
		if (!readtable(file + hdu, &a, &na))
			return "the original table cannot be read back";
		if (!readtable(edited + hdu, &b, &nb))
			return "the edited table cannot be read back";
		std::vector<size_t> kept;
		for (size_t c = 1; c <= a.size(); c++)
			if (std::find(e.gone.begin(), e.gone.end(), c) == e.gone.end())
				kept.push_back(c);
		if (b.size() != kept.size())
			return std::to_string(b.size()) + " columns left, not " + std::to_string(kept.size());
		const long long want = e.tool == "spanstrip" ? na - e.count : na;
		if (nb != want)
			return std::to_string(nb) + " rows left, not " + std::to_string(want);
		for (size_t k = 0; k < kept.size(); k++) {
			const Column &ca = a[kept[k] - 1], &cb = b[k];
			if (ca.keys != cb.keys)
				return "column " + std::to_string(kept[k]) + "'s keywords: " + ca.keys + "/ now " + cb.keys;
			for (long long r = 0, rb = 0; r < na; r++) {
				if (e.tool == "spanstrip" && r >= e.first - 1 && r < e.first - 1 + e.count)
					continue;
				if (ca.rows[static_cast<size_t>(r)] != cb.rows[static_cast<size_t>(rb)])
					return "column " + std::to_string(kept[k]) + ", row " + std::to_string(r + 1) +
					       " reads back otherwise";
				rb++;
			}
		}
		return "";
	}

	void check(const Table &t, const Edit &e, int n, const std::string &tidy)
	{
		const std::string hdu = "[" + std::to_string(t.hdu) + "]", copy = work + "/tool.fits";
		std::string cmd = e.tool + " " + quoted(file + hdu);
		for (const auto &a : e.args)
			cmd += " " + quoted(a);
		std::string again = "cp " + quoted(file) + " /tmp/t.fits && " + tooldir + "/" + e.tool + " " +
		                    quoted("/tmp/t.fits" + hdu);
		for (const auto &a : e.args)
			again += " " + quoted(a);
		again += "  # fitsreal --only " + std::to_string(n) + " " + quoted(file);
		if (!writebytes(copy, bytes)) {
			fault(n, "setup", "cannot write " + copy, again);
			return;
		}
		std::vector<std::string> argv = {tooldir + "/" + e.tool, copy + hdu};
		argv.insert(argv.end(), e.args.begin(), e.args.end());
		const Run r = run(argv, work, timeout);
		const std::string after = readbytes(copy);
		const bool held = sumshold(file + hdu);
		const std::string plain = plainedit(t, e, tidy);
		const bool sound = plain.rfind("sound", 0) == 0, harm = plain.rfind("harm", 0) == 0;
		if (verbose)
			printf("tool: status %d%s%s\n%splain edit: %s\n", r.status, r.hung ? " (hung)" : "",
			       r.sig ? " (signal)" : "", r.err.c_str(), plain.c_str());
		if (r.hung || r.sig != 0) {
			fault(n, "hang-or-signal", r.hung ? "the tool hangs" : "the tool dies by signal " + std::to_string(r.sig), again);
			return;
		}
		if (r.status != 0) {
			const std::string why = refusal(e.tool, r.err);
			if (after != bytes && !inpart(e, after, tooldir, copy + "-part", hdu))
				fault(n, "failed-changed", "the tool failed (status " + std::to_string(r.status) +
				                                   ") and changed the file", again);
			if (!why.empty() && !listed(why))
				fault(n, "refusal-unlisted", "a refusal that the documentation does not list: " + why, again);
			if (sound)
				fault(n, "refused-sound", (why.empty() ? "the tool failed: " + r.err.substr(0, r.err.find('\n'))
				                                       : "the tool refused: " + why) +
				                                  "; the plain edit is sound", again);
			else if (!why.empty() && !harm && !e.absent)
				fault(n, "refused-harmless", "the tool refused (" + why + "), but the plain edit " + plain, again);
			// Whether fitsverify finds the file clean, for the refusals that
			// meet clean files.
			printf("edit %d %s\t%s\t%s\t%s\n", n, why.empty() ? "failed" : ("refused: " + why).c_str(), cmd.c_str(),
			       why.empty() ? "" : verified().count == 0 ? "clean" : "flagged", plain.c_str());
			return;
		}
		// The tool made the edit.
		if (e.absent) {
			fault(n, "made-absent", "the tool succeeded with a column that is not there", again);
			return;
		}
		if (t.kind.rfind("compressed", 0) == 0)
			fault(n, "made-compressed", "the tool edited a tile-compressed HDU; the plain edit " + plain, again);
		Place tp, pp;
		if (!place(copy + hdu, &tp)) {
			fault(n, "unreadable", "the edited file does not open", again);
			return;
		}
		if (tp.head != t.at.head || after.compare(0, static_cast<size_t>(t.at.head), bytes, 0,
		                                          static_cast<size_t>(t.at.head)) != 0)
			fault(n, "before-changed", "the HDUs before the edited one changed", again);
		if (tp.end > static_cast<long long>(after.size()) ||
		    untimed(bytes.substr(static_cast<size_t>(t.at.end))) != untimed(after.substr(static_cast<size_t>(tp.end))))
			fault(n, "after-changed", "the HDUs after the edited one changed", again);
		const std::string v = values(t, e, copy);
		if (!v.empty())
			fault(n, "values", v, again);
		if (held && !sumshold(copy + hdu))
			fault(n, "sums", "CHECKSUM and DATASUM held before the edit, not after", again);
		std::string note;
		const std::string plaincopy = work + "/plain.fits";
		const std::string pb = readbytes(plaincopy);
		if (sound && place(plaincopy + hdu, &pp) && pp.end <= static_cast<long long>(pb.size())) {
			if (untimed(after.substr(static_cast<size_t>(tp.head))) == untimed(pb.substr(static_cast<size_t>(pp.head)))) {
				// The same bytes as the plain edit's, spliced after the
				// input's: fitsverify has judged them.
			} else {
				std::string detail;
				note = allowed(after, tp, pb, pp, &detail);
				if (note.empty())
					fault(n, "differs", detail, again);
				if (!noworse(verified(), problems(copy, work)))
					fault(n, "worse", "fitsverify finds more problems after the edit, or new ones", again);
			}
		} else {
			note = "judged alone; the plain edit: " + plain;
			if (verified().count >= 0 && !noworse(verified(), problems(copy, work)))
				fault(n, "worse", "fitsverify finds more problems after the edit, or new ones", again);
		}
		printf("edit %d made%s\t%s\n", n, note.empty() ? "" : (" (" + note + ")").c_str(), cmd.c_str());
	}
};

}  // namespace

int main(int argc, char **argv)
{
	Checker k;
	k.tooldir = TOOLDIR;
	k.plainbin = FITSFUZZ;
	k.work = "";
	int only = 0, i = 1;
	for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
		const std::string a = argv[i];
		if (a == "--tooldir")
			k.tooldir = argv[i + 1];
		else if (a == "--plain")
			k.plainbin = argv[i + 1];
		else if (a == "--work")
			k.work = argv[i + 1];
		else if (a == "--timeout")
			k.timeout = atoi(argv[i + 1]);
		else if (a == "--only")
			only = atoi(argv[i + 1]);
		else
			break;
	}
	if (i + 1 != argc) {
		fprintf(stderr, "usage: fitsreal [--tooldir DIR] [--plain FITSFUZZ] [--work DIR] [--timeout N] "
		                "[--only K] FILE\n");
		return 2;
	}
	k.file = argv[i];
	k.verbose = only > 0;
	char tmpl[] = "/tmp/fitsreal-XXXXXX";
	const bool ownwork = k.work.empty();
	if (ownwork) {
		if (!mkdtemp(tmpl)) {
			perror("fitsreal: mkdtemp");
			return 2;
		}
		k.work = tmpl;
	}
	k.bytes = readbytes(k.file);
	if (k.bytes.empty()) {
		fprintf(stderr, "fitsreal: %s: cannot be read\n", k.file.c_str());
		return 2;
	}
	int n = 0;
	for (const Table &t : tables(k.file, k.bytes)) {
		printf("table %s[%d] %s %lld %lld\n", k.file.c_str(), t.hdu, t.kind.c_str(), t.ncols, t.nrows);
		// What the library's open and close alone write, once an HDU.
		const std::string tidy = k.work + "/tidy.fits", hdu = "[" + std::to_string(t.hdu) + "]";
		std::string tidied;
		for (const Edit &e : edits(t)) {
			if (++n != only && only != 0)
				continue;
			if (tidied.empty()) {
				writebytes(tidy, k.bytes);
				run({k.plainbin, "--plain", tidy + hdu}, k.work, k.timeout);
				tidied = readbytes(tidy);
			}
			k.check(t, e, n, tidied);
		}
		fflush(stdout);
	}
	if (ownwork && system(("rm -rf " + quoted(k.work)).c_str()) != 0)
		fprintf(stderr, "fitsreal: cannot remove %s\n", k.work.c_str());
	return k.faults ? 1 : 0;
}
