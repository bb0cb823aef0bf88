#include "fitsfix.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <fitsio.h>

// The value of a cell as the fixture writes it: row r from 1, element k.
std::string cell(const std::string &col, long long r, int k)
{
	// The loops in writefixture repeat these formulas for all but LABEL and C, so the two must
	// change together. Row 5 gives ENERGY 7.5, FLUX -99, FLAG 5 and, for element 2, IMG 52.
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

void writeascii(fitsfile *f, int type, int col, long long first, long long n, void *data, int *st)
{
	// Only a 32-bit address space has a top that the buffer can reach;
	// elsewhere no thread is started (a thread slows all that the
	// process does after it under qemu's user emulation).
	if (sizeof(void *) >= 8) {
		fits_write_col(f, type, col, first, 1, n, data, st);
		return;
	}
	std::thread t([=] { fits_write_col(f, type, col, first, 1, n, data, st); });
	t.join();
}

int writefixture(const std::string &path, long long nrows, bool checksums)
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
		writeascii(f, TLONG, 1, first, n, a.data(), &st);
		writeascii(f, TDOUBLE, 2, first, n, b.data(), &st);
		writeascii(f, TSTRING, 3, first, n, cp.data(), &st);
	}
	if (checksums)
		for (int h = 1; h <= 4; h++) {
			fits_movabs_hdu(f, h, nullptr, &st);
			fits_write_chksum(f, &st);
		}
	fits_close_file(f, &st);
	return st;
}

// The table starts with no rows and grows as they are written. Row r holds r + 1 elements in V, so
// lengths run from 2 to 6, and the 6 is the maximum searched for below.
int writevarfixture(const std::string &path)
{
	fitsfile *f;
	int st = 0;
	std::string name = "!" + path;
	fits_create_file(&f, name.c_str(), &st);
	fits_create_img(f, 16, 0, nullptr, &st);
	const char *tt[] = {"ID", "V", "X"}, *tf[] = {"1J", "QJ", "1E"};
	fits_create_tbl(f, BINARY_TBL, 0, 3, const_cast<char **>(tt), const_cast<char **>(tf),
	                nullptr, "VT", &st);
	for (int r = 1; r <= 5; r++) {
		int v[6] = {1, 2, 3, 4, 5, 6};
		float x = static_cast<float>(r);
		fits_write_col(f, TINT, 1, r, 1, 1, &r, &st);
		fits_write_col(f, TINT, 2, r, 1, r + 1, v, &st);
		fits_write_col(f, TFLOAT, 3, r, 1, 1, &x, &st);
	}
	fits_write_chksum(f, &st);
	fits_close_file(f, &st);
	if (st != 0)
		return st;

	// The library writes the maximum into TFORM2 when it closes the file;
	// a file from elsewhere may lack it, so it is taken out again, and the
	// header's sum made to hold once more.
	std::string bytes = readbytes(path);
	size_t p = bytes.find("'QJ(6)   '");
	if (p == std::string::npos)
		return KEY_NO_EXIST;
	// Both strings are 10 bytes long, so no later card moves. The table's header begins at 2880,
	// after the one-record primary, and the table is last, so its sum runs to the end of the file.
	bytes.replace(p, 10, "'QJ      '");
	resum(bytes, 2880, static_cast<long long>(bytes.size()));
	return writebytes(path, bytes) ? 0 : WRITE_ERROR;
}

// A file that cannot be opened and an empty file both give an empty string.
std::string readbytes(const std::string &path)
{
	std::string s;
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return s;
	char buf[65536];
	for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
		s.append(buf, n);
	fclose(f);
	return s;
}

bool writebytes(const std::string &path, const std::string &bytes)
{
	FILE *f = fopen(path.c_str(), "wb");
	if (!f)
		return false;
	bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
	// Closing comes first so that it happens even after a short write; its result counts because
	// buffered bytes may fail to reach the disk only then.
	return fclose(f) == 0 && ok;
}

int writecompressed(const std::string &path)
{
	fitsfile *f;
	int st = 0;
	std::string name = "!" + path;
	long ax[2] = {50, 40};
	std::vector<short> pix(50 * 40);
	for (size_t i = 0; i < pix.size(); i++)
		pix[i] = static_cast<short>(i % 77);
	fits_create_file(&f, name.c_str(), &st);
	fits_create_img(f, 16, 0, nullptr, &st);
	// The setting applies to images created after it. A compressed image is stored as a binary
	// table, which cannot be the first HDU, hence the empty primary before it.
	fits_set_compression_type(f, RICE_1, &st);
	fits_create_img(f, 16, 2, ax, &st);
	fits_write_img(f, TSHORT, 1, pix.size(), pix.data(), &st);
	fits_close_file(f, &st);
	return st;
}

long long hdustart(const std::string &path, int h)
{
	fitsfile *f;
	int st = 0;
	LONGLONG head = -1, data, end;
	// This call takes the path literally, so brackets in a name are not read as a filter or HDU
	// number.
	fits_open_diskfile(&f, path.c_str(), READONLY, &st);
	fits_movabs_hdu(f, h, nullptr, &st);
	fits_get_hduaddrll(f, &head, &data, &end, &st);
	// A fresh status lets the close run after an earlier error, and keeps a close error from
	// changing the result.
	int cst = 0;
	fits_close_file(f, &cst);
	return st == 0 ? head : -1;
}

// Overwrites the 20-byte value field in columns 11 to 30, right-justified, and leaves the card's
// comment alone. "124" is stored as 17 blanks and the digits; longer values are cut to 20
// characters. The sums are not updated, so resum has to follow.
bool setvalue(std::string &bytes, long long head, const std::string &key, const std::string &value)
{
	char field[21];
	snprintf(field, sizeof field, "%20s", value.c_str());
	for (size_t p = static_cast<size_t>(head); p + 80 <= bytes.size(); p += 80) {
		std::string k = bytes.substr(p, 8);
		// For a blank keyword the search gives npos, and npos + 1 wraps to 0, so the whole string
		// is erased.
		k.erase(k.find_last_not_of(' ') + 1);
		if (k == "END")
			break;
		if (k == key && bytes.compare(p + 8, 2, "= ") == 0) {
			bytes.replace(p + 10, 20, field, 20);
			return true;
		}
	}
	return false;
}

// Recomputes CHECKSUM over the HDU in [head, end), which must be a multiple of four bytes long.
// DATASUM is not recomputed, so a change to the data needs that card updated first. Without a
// CHECKSUM card the bytes stay untouched.
void resum(std::string &bytes, long long head, long long end)
{
	size_t ck = std::string::npos;
	for (size_t p = static_cast<size_t>(head); p + 80 <= bytes.size(); p += 80) {
		if (bytes.compare(p, 8, "CHECKSUM") == 0)
			ck = p;
		if (bytes.compare(p, 8, "END     ") == 0)
			break;
	}
	if (ck == std::string::npos)
		return;
	// The encoding is an offset from ASCII zeros, so the field must hold sixteen of them while the
	// sum is taken; the old value would be counted otherwise.
	bytes.replace(ck + 10, 18, "'0000000000000000'");
	unsigned long long sum = 0;
	for (long long p = head; p + 4 <= end; p += 4) {
		const unsigned char *w = reinterpret_cast<const unsigned char *>(bytes.data()) + p;
		sum += static_cast<unsigned long long>(w[0]) << 24 | w[1] << 16 | w[2] << 8 | w[3];
		// Adds the carry back in, as ones' complement needs: 0xffffffff + 2 gives 0x100000001,
		// which folds to 2. Folding at each step keeps the sum within 32 bits.
		sum = (sum & 0xffffffffu) + (sum >> 32);
	}
	char ascii[17];
	// The 1 asks for the complement, so that the finished HDU sums to all ones.
	fits_encode_chksum(static_cast<unsigned long>(sum), 1, ascii);
	bytes.replace(ck + 11, 16, ascii, 16);
}

int writeheapfixture(const std::string &path)
{
	fitsfile *f;
	int st = 0;
	std::string name = "!" + path;
	fits_create_file(&f, name.c_str(), &st);
	fits_create_img(f, 16, 0, nullptr, &st);

	const char *tt[] = {"ID", "VAR", "I", "X"}, *tf[] = {"1J", "1PJ", "1I", "1E"};
	fits_create_tbl(f, BINARY_TBL, 6, 4, const_cast<char **>(tt), const_cast<char **>(tf), nullptr,
	                "HEAP", &st);
	// Rows of 4 + 8 + 2 + 4 bytes; the heap 40 bytes after the last.
	fits_write_theap(f, 6 * 18 + 40, &st);
	for (int r = 1; r <= 6; r++) {
		int v[6] = {10 * r, 10 * r + 1, 10 * r + 2, 10 * r + 3, 10 * r + 4, 10 * r + 5};
		short i = static_cast<short>(-r);
		float x = r * 0.5f;
		fits_write_col(f, TINT, 1, r, 1, 1, &r, &st);
		// Row r stores the first r values, so row 3 holds 30, 31, 32. The six rows make 21
		// four-byte integers, the 84 bytes of heap.
		fits_write_col(f, TINT, 2, r, 1, r, v, &st);
		fits_write_col(f, TSHORT, 3, r, 1, 1, &i, &st);
		fits_write_col(f, TFLOAT, 4, r, 1, 1, &x, &st);
	}

	long ax[2] = {8, 4};
	short pix[32];
	for (int k = 0; k < 32; k++)
		pix[k] = static_cast<short>(k * 3 - 40);
	fits_create_img(f, 16, 2, ax, &st);
	fits_write_key_str(f, "EXTNAME", "IMAGE", nullptr, &st);
	fits_write_img(f, TSHORT, 1, 32, pix, &st);

	const char *pt[] = {"N", "W", "U"}, *pf[] = {"1J", "1QB", "1PI"};
	fits_create_tbl(f, BINARY_TBL, 0, 3, const_cast<char **>(pt), const_cast<char **>(pf), nullptr,
	                "PAIRS", &st);
	for (int r = 1; r <= 4; r++) {
		unsigned char w[4] = {1, 2, 3, 4};
		short u[3] = {7, 8, 9};
		fits_write_col(f, TINT, 1, r, 1, 1, &r, &st);
		fits_write_col(f, TBYTE, 2, r, 1, r, w, &st);
		// The lengths of U fall from 3 to 0 while those of W rise from 1 to 4, so the last row has
		// an empty U.
		fits_write_col(f, TSHORT, 3, r, 1, 4 - r, u, &st);
	}
	for (int h = 1; h <= 4; h++) {
		fits_movabs_hdu(f, h, nullptr, &st);
		fits_write_chksum(f, &st);
	}
	fits_close_file(f, &st);
	if (st != 0)
		return st;

	// The library leaves the gap out of PCOUNT, which holds the gap and
	// the heap (84 bytes): it is put in, and the header's sum made to hold
	// once more.  The data, and so DATASUM, stay as they are.
	std::string bytes = readbytes(path);
	// 124 is the 40-byte gap plus 84 bytes of heap. The HDU takes one header record and one data
	// record, since 148 + 84 is 232 bytes, so it ends at 3 * 2880.
	if (bytes.size() < 3 * 2880 || !setvalue(bytes, 2880, "PCOUNT", "124"))
		return KEY_NO_EXIST;
	resum(bytes, 2880, 3 * 2880);
	return writebytes(path, bytes) ? 0 : WRITE_ERROR;
}

long long endcard(const std::string &bytes, long long head)
{
	for (size_t p = static_cast<size_t>(head); p + 80 <= bytes.size(); p += 80)
		if (bytes.compare(p, 8, "END     ") == 0)
			return static_cast<long long>(p);
	return -1;
}

long long headerend(const std::string &bytes, long long head)
{
	long long e = endcard(bytes, head);
	// Rounds the length through END up to whole records. With head 0, END at 2800 gives 2880, and
	// END at 2880 gives 5760.
	return e < 0 ? -1 : head + (e - head + 80 + 2879) / 2880 * 2880;
}

bool delcard(std::string &bytes, long long head, const std::string &key)
{
	std::string k = key;
	// Padding to 8 keeps "NAXIS" from matching NAXIS1.
	k.resize(8, ' ');
	long long end = headerend(bytes, head);
	if (end < 0 || end > static_cast<long long>(bytes.size()))
		return false;
	for (long long p = head; p < end; p += 80)
		if (bytes.compare(p, 8, k) == 0) {
			bytes.erase(p, 80);
			// A blank card at the end of the header makes up for the erased one, so the data and
			// later HDUs keep their offsets.
			bytes.insert(end - 80, 80, ' ');
			return true;
		}
	return false;
}

bool addcard(std::string &bytes, long long head, const std::string &card)
{
	long long e = endcard(bytes, head), end = headerend(bytes, head);
	if (e < 0 || end > static_cast<long long>(bytes.size()))
		return false;
	std::string c = card;
	c.resize(80, ' ');
	// With room after END the size stays the same. If END is the last card of its record, 2800
	// blanks and the 80-byte card add exactly one record, and everything after the header moves by
	// 2880.
	if (e + 80 < end) {
		bytes.erase(end - 80, 80);  // a blank card of the last record
	} else {
		bytes.insert(end, 2880 - 80, ' ');
	}
	// Done after the change at the header's end, which lies beyond e and so leaves that offset
	// valid.
	bytes.insert(e, c);
	return true;
}

// Overwrites width bytes in place, most significant first, filling from the last byte back; higher
// bits of v are dropped. 124 in four bytes becomes 00 00 00 7c.
void putbe(std::string &bytes, long long at, unsigned long long v, int width)
{
	for (int k = width - 1; k >= 0; k--, v >>= 8)
		bytes[at + k] = static_cast<char>(v & 0xff);
}

// Lets files written at different times be compared. The library puts the time in both cards'
// comments, and CHECKSUM's value depends on that text, so it is blanked too; DATASUM's value
// depends on the data alone and is kept. Records hold 36 whole cards, so the 80-byte steps stay
// aligned in later HDUs.
std::string untimed(std::string b)
{
	for (size_t p = 0; p + 80 <= b.size(); p += 80)
		if (b.compare(p, 10, "CHECKSUM= ") == 0)
			b.replace(p + 8, 72, 72, ' ');
		else if (b.compare(p, 10, "DATASUM = ") == 0)
			b.replace(p + 30, 50, 50, ' ');
	return b;
}
