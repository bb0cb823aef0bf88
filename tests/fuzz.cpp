// fitsfuzz - a bounded mutation campaign on fieldstrip and spanstrip
//
//   fitsfuzz [--seconds N] [--seed S] [--runs N] [--out DIR] [--timeout N]
//            [--tooldir DIR]
//   fitsfuzz --again KEPT [--timeout N] [--tooldir DIR]   (a kept case, once more)
//   fitsfuzz --plain TOOL NAME ARGS...    (the plain edit; see plainedit)
//   fitsfuzz --plain NAME                 (the library's open and close alone)
//
// Starts from the FITS files that the tests make, mutates them (header
// values, TFORMs, cards added and taken out, variable-length descriptors,
// bytes, length, and the shapes that real archives hold: see archival),
// runs a tool on each with random arguments, and flags what LEGEND below
// says.  Each flagged case is kept in DIR/KIND-N/ (the input, the command
// and what the tool said).  Ends with a table of counts and the legend;
// the status is 1 when a flag points at the tools' own code (all but the
// two -library ones and refused-faulty), 0 otherwise.  The tools are
// those of this build, or of --tooldir.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fitsio.h>

#include "fitsfix.h"
#include "runlimit.h"

namespace {

// The campaign's outcomes, in the order the table shows them: the first
// three are not flagged.
const char *const LEGEND[][2] = {
	{"exit 0", "the tool ended with status 0, and fitsverify finds no more problems than before"},
	{"refused (ours)", "the tool's own refusal (\"; nothing was changed\"), the file byte for byte as it was"},
	{"library error", "another non-zero status, the file as it was or as the deletions that succeeded leave it"},
	{"hang", "still running after the time limit, while the library alone opens the file in time"},
	{"hang-library", "a hang in which the library's own read-only open takes half the limit or more"},
	{"growth", "the file grew past 4 times its size plus 1 MiB (the run is stopped there)"},
	{"memory", "a peak resident size over 1 GiB, or an allocation over 1 GiB (and up to 64 GiB) asked for"},
	{"san-own", "a sanitizer report from the tools' own code"},
	{"san-library", "a sanitizer report inside the library, or a death by signal"},
	{"refusal", "the tool's own refusal, but the file's bytes changed"},
	{"changed", "a non-zero status that changed the file other than as a run of some of its deletions that succeeds"},
	{"refused-sound", "a non-zero status, the file as it was, though fitsverify finds it clean and the same calls through the library alone edit a copy soundly"},
	{"refused-faulty", "the same, for a file in which fitsverify finds problems: it may name a real danger (not counted in the status)"},
	{"worse", "status 0, after which fitsverify finds more problems than before, or the table's arrays,\n"
	          "                 inside its heap as FITS lays it out before, are not after"},
};

// The limit of a run's memory: a sanitizer build is told to report an
// allocation over it; any other build gets twice it as its address space.
const long long MEMCAP = 1LL << 30;
bool sanitized = false;
// This program, when it runs itself (the library alone, for slowopen and
// the plain edit): built with AddressSanitizer, it needs more address
// space than the limit gives.
std::string self;
#if defined(__SANITIZE_ADDRESS__)
const bool selfsanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const bool selfsanitized = true;
#else
const bool selfsanitized = false;
#endif
#else
const bool selfsanitized = false;
#endif

// Runs argv with standard output and error to files in work, under a
// file-size limit (when cap > 0), a time limit in seconds and, but for
// sanitized programs, which reserve far more address space than they use,
// an address-space limit.
Run run(const std::vector<std::string> &argv, const std::string &work, long long cap, int seconds)
{
	const bool limitas = !sanitized && !(selfsanitized && argv[0] == self);
	return runlimited("fitsfuzz", argv, work, seconds, cap, limitas ? 2 * MEMCAP : 0);
}

// The count of problems that fitsverify finds, or -1 when it could not
// tell (it crashed, hung, or said something else).
int problems(const std::string &file, const std::string &work)
{
	Run r = run({"fitsverify", "-q", file}, work, 0, 30);
	if (r.hung || r.sig != 0)
		return -1;
	if (r.out.rfind("verification OK", 0) == 0)
		return 0;
	size_t p = r.out.find(", ");
	int w = 0, e = 0;
	if (r.out.rfind("verification FAILED", 0) == 0 && p != std::string::npos &&
	    sscanf(r.out.c_str() + p, ", %d warnings and %d errors", &w, &e) == 2)
		return w + e;
	return -1;
}

// The options of the sanitizers for the tools' runs.  An allocation over
// the cap gives a null pointer, as an allocation that cannot be had does
// without them, for the library to report; the sanitizer says so.
const char ASANOPTS[] = "detect_leaks=1:exitcode=86:abort_on_error=0:allocator_may_return_null=1:"
                        "max_allocation_size_mb=1024:hard_rss_limit_mb=2048";

// Whether a run took more memory than the cap, or would have: a peak
// resident size over it, the sanitizers' limit on it reached, or an
// allocation over it that a machine could grant (64 GiB or less), which
// without the cap would take that memory.  One that no machine grants
// fails at once anywhere, and is the library's to report.
bool hungry(const Run &r)
{
	if (r.rss > MEMCAP || r.err.find("rss limit exhausted") != std::string::npos)
		return true;
	const char warn[] = "AddressSanitizer failed to allocate 0x";
	for (size_t p = 0; (p = r.err.find(warn, p)) != std::string::npos; p++) {
		unsigned long long size = strtoull(r.err.c_str() + p + strlen(warn), nullptr, 16);
		if (size > static_cast<unsigned long long>(MEMCAP) && size <= (64ULL << 30))
			return true;
	}
	return false;
}

// Whose code a sanitizer report blames: the first frame of the stack that
// is not the sanitizer's own, or where UndefinedBehaviorSanitizer found
// the fault (in the library only when it is built instrumented).  Returns
// "", "own" or "library".
std::string blame(const std::string &err)
{
	size_t p = err.find("ERROR: AddressSanitizer");
	if (p == std::string::npos)
		p = err.find("ERROR: LeakSanitizer");
	if (p == std::string::npos) {
		size_t u = err.find(": runtime error:");
		if (u == std::string::npos)
			return "";
		size_t line = err.rfind('\n', u);
		std::string where = err.substr(line == std::string::npos ? 0 : line + 1, u);
		return where.find("/src/") != std::string::npos ? "own" : "library";
	}
	for (size_t q = p; (q = err.find("\n    #", q)) != std::string::npos; q++) {
		size_t end = err.find('\n', q + 1);
		std::string frame = err.substr(q + 1, end == std::string::npos ? std::string::npos : end - q - 1);
		if (frame.find("libasan") != std::string::npos ||
		    frame.find("libubsan") != std::string::npos ||
		    frame.find("sanitizer_common") != std::string::npos ||
		    frame.find("asan_") != std::string::npos)
			continue;
		if (frame.find("/src/") != std::string::npos)
			return "own";
		return "library";
	}
	return "library";
}

// Whether the tool refused the run itself, before it opened the file for
// writing.
bool refused(const std::string &tool, const std::string &err)
{
	std::string head = tool + ": ";
	bool ours = err.rfind(head, 0) == 0 || err.find("\n" + head) != std::string::npos;
	return ours && (err.find("; nothing was changed\n") != std::string::npos ||
	                err.find(": row number out of range: ") != std::string::npos);
}

// Whether the library alone, opening the file to read it, takes half the
// limit or more: the tools open it twice (to read, then to write), so a
// hang is then the library's.
bool slowopen(const std::string &self, const std::string &name, const std::string &work, int seconds)
{
	return run({self, "--open", name}, work, 0, (seconds + 1) / 2).hung;
}

struct Rng {
	std::mt19937_64 g;
	long long upto(long long n) { return static_cast<long long>(g() % static_cast<unsigned long long>(n)); }
	template <class T> const T &pick(const std::vector<T> &v) { return v[upto(v.size())]; }
};

const std::vector<std::string> NUMKEYS = {"NAXIS", "NAXIS1", "NAXIS2", "PCOUNT", "GCOUNT", "TFIELDS",
                                          "THEAP", "BITPIX", "ZNAXIS1", "ZNAXIS2", "ZTILE1", "ZTILE2",
                                          "ZVAL1", "ZVAL2", "ZBITPIX", "TBCOL1", "TBCOL2", "TBCOL3"};
const std::vector<std::string> NUMS = {"0", "1", "-1", "2", "3", "8", "16", "-32", "2880", "4294967297",
                                       "2147483647", "2147483648", "-2147483648", "9223372036854775807",
                                       "-9223372036854775808", "4611686018427387904", "100000000", "999",
                                       "1000", "7", "148", "152"};
const std::vector<std::string> FORMS = {"'1J'", "'QJ'", "'PJ(3)'", "'1PB(0)'", "'100A'", "'0E'", "'2147483647J'",
                                        "'QD(99999999)'", "'1X'", "'I8'", "'F12.4'", "'A0'", "'E99.9'", "'9999B'",
                                        "'1PJ(2000000000)'", "'1QB'"};
const std::vector<std::string> BIGKEYS = {"TFIELDS", "TFIELDS", "NAXIS1", "NAXIS2", "PCOUNT", "ZNAXIS1"};
const std::vector<std::string> BIGNUMS = {"1000", "100000000", "2147483647", "16777216"};
// Cards taken out of a header, and cards put in.
const std::vector<std::string> DELKEYS = {"END", "END", "THEAP", "THEAP", "PCOUNT", "NAXIS2", "TFIELDS",
                                          "TFORM2", "TTYPE1", "CHECKSUM", "DATASUM", "XTENSION", "ZTILE2",
                                          "ZVAL1", "GCOUNT"};
const std::vector<std::string> ADDKEYS = {"THEAP", "THEAP", "END", "XTENSION", "TFIELDS", "PCOUNT",
                                          "NAXIS2", "TFORM9", "ZVAL1", "ZTILE2"};

// The offsets of the headers in a file's bytes: every record that starts
// like one.
std::vector<long long> headers(const std::string &b)
{
	std::vector<long long> heads;
	for (long long h = 0; h + 2880 <= static_cast<long long>(b.size()); h += 2880)
		if (b.compare(h, 8, "SIMPLE  ") == 0 || b.compare(h, 8, "XTENSION") == 0)
			heads.push_back(h);
	return heads;
}

// The integer value of a card of the header at head, or def.
long long keyvalue(const std::string &b, long long head, const char *key, long long def)
{
	std::string k = key;
	k.resize(8, ' ');
	long long end = headerend(b, head);
	for (long long p = head; end > 0 && p + 80 <= end; p += 80)
		if (b.compare(p, 8, k) == 0 && b.compare(p + 8, 2, "= ") == 0)
			return strtoll(b.substr(p + 10, 20).c_str(), nullptr, 10);
	return def;
}

// Puts cards (80 bytes each) into the header at head, at offset at, no
// later than its END card, and keeps the header a whole number of records:
// fill after END is taken out, or a record of blanks added.
void insertcards(std::string &b, long long head, long long at, const std::string &cards)
{
	long long e = endcard(b, head), rec = headerend(b, head);
	if (e < 0 || at > e || rec > static_cast<long long>(b.size()))
		return;
	const long long n = static_cast<long long>(cards.size());
	b.insert(at, cards);
	long long want = head + (e + n + 80 - head + 2879) / 2880 * 2880, have = rec + n;
	if (want < have)
		b.erase(want, have - want);
	else if (want > have)
		b.insert(have, want - have, ' ');
}

// The byte count of the data of the HDU at head, by its header, or -1.
long long databytes(const std::string &b, long long head)
{
	long long bitpix = keyvalue(b, head, "BITPIX", 0), naxis = keyvalue(b, head, "NAXIS", -1);
	if (bitpix == 0 || naxis < 0 || naxis > 9)
		return -1;
	long long n = naxis == 0 ? 0 : 1;
	for (int k = 1; k <= naxis; k++) {
		long long v = keyvalue(b, head, ("NAXIS" + std::to_string(k)).c_str(), -1);
		if (v < 0 || (v > 0 && n > (1LL << 40) / v))
			return -1;
		n *= v;
	}
	bool primary = b.compare(head, 8, "SIMPLE  ") == 0;
	long long pcount = primary ? 0 : keyvalue(b, head, "PCOUNT", 0);
	long long gcount = primary ? 1 : keyvalue(b, head, "GCOUNT", 1);
	if (pcount < 0 || gcount < 0 || pcount > (1LL << 40) || gcount > 1000)
		return -1;
	return (bitpix < 0 ? -bitpix : bitpix) / 8 * gcount * (pcount + n);
}

// Shapes that real archives hold, most of them in files that are sound:
// blank cards before END; header fill that is not blanks; a blanked
// EXTNAME, EXTEND or CHECKSUM card; a CHECKSUM that fails; a stray
// XTENSION card among the cards, where no HDU can start; data fill that
// is not zeros; and ASCII tables whose fields overlap or have no width.
void archival(std::string &b, Rng &rng)
{
	std::vector<long long> heads = headers(b);
	if (heads.empty())
		return;
	// The primary header, before the tables that the runs name, half the
	// time.
	long long h = rng.upto(2) == 0 ? heads[0] : rng.pick(heads);
	long long e = endcard(b, h), end = headerend(b, h);
	if (e < 0 || end > static_cast<long long>(b.size()))
		return;
	switch (rng.upto(8)) {
	case 0: {  // blank cards before END, as AIPS wrote them
		static const std::vector<long long> counts = {1, 1, 2, 3, 35, 36, 74};
		insertcards(b, h, e, std::string(80 * rng.pick(counts), ' '));
		break;
	}
	case 1:  // a newline that ends each header's last record, or each
		 // card of its fill
		for (long long hh : heads) {
			long long ee = endcard(b, hh), rec = headerend(b, hh);
			if (ee < 0 || rec > static_cast<long long>(b.size()))
				continue;
			if (rng.upto(2) == 0) {
				if (rec - 1 >= ee + 80)
					b[rec - 1] = '\n';
			} else {
				for (long long p = ee + 80; p + 80 <= rec; p += 80)
					b[p + 79] = '\n';
			}
		}
		break;
	case 2: {  // a card blanked
		static const std::vector<std::string> keys = {"EXTNAME ", "EXTEND  ", "CHECKSUM", "DATASUM "};
		const std::string &k = rng.pick(keys);
		for (long long p = h; p < e; p += 80)
			if (b.compare(p, 8, k) == 0) {
				b.replace(p, 80, 80, ' ');
				break;
			}
		break;
	}
	case 3:  // a CHECKSUM that fails
		for (long long p = h; p < e; p += 80)
			if (b.compare(p, 10, "CHECKSUM= ") == 0) {
				b[p + 11 + rng.upto(16)] ^= 1;
				break;
			}
		break;
	case 4:  // a stray XTENSION card, not at the start of a record
		if (e > h + 80) {
			long long at = h + 80 * (1 + rng.upto((e - h) / 80));
			if ((at - h) % 2880 == 0)
				at -= 80;
			if (at > h) {
				std::string c = rng.upto(2) ? "XTENSION= 'BINTABLE'" : "XTENSION= 'IMAGE   '";
				c.resize(80, ' ');
				insertcards(b, h, at, c);
			}
		}
		break;
	case 5: {  // data fill that is not zeros
		long long n = databytes(b, h);
		if (n < 0 || end + n > static_cast<long long>(b.size()))
			break;
		long long fillend = end + (n + 2879) / 2880 * 2880;
		for (long long p = end + n; p < fillend && p < static_cast<long long>(b.size()); p++)
			b[p] = rng.upto(2) ? ' ' : static_cast<char>(1 + rng.upto(255));
		break;
	}
	default: {  // ASCII fields that overlap, or have no width
		std::vector<long long> ascii;
		for (long long hh : heads)
			if (b.compare(hh, 20, "XTENSION= 'TABLE   '") == 0)
				ascii.push_back(hh);
		if (ascii.empty())
			break;
		h = rng.pick(ascii);
		e = endcard(b, h);
		long long tfields = keyvalue(b, h, "TFIELDS", 0);
		if (tfields < 2 || tfields > 999)
			break;
		long long c = 2 + rng.upto(tfields - 1);
		std::string prev = "TBCOL" + std::to_string(c - 1), cur = "TBCOL" + std::to_string(c);
		long long at = keyvalue(b, h, prev.c_str(), 0);
		if (rng.upto(2) == 0 && at > 0) {
			// Field c starts inside, or at the start of, field c - 1.
			setvalue(b, h, cur, std::to_string(at + rng.upto(3)));
		} else if (rng.upto(2) == 0) {
			setvalue(b, h, "NAXIS1", "0");
		} else {
			// Field c has no width: its format is of width 0, or it
			// starts where the row ends.
			size_t p = b.find("TFORM" + std::to_string(c) + " ", static_cast<size_t>(h));
			if (p != std::string::npos && static_cast<long long>(p) < e && p % 80 == 0) {
				std::string v = rng.upto(2) ? "'A0'" : "'I0'";
				v.resize(20, ' ');
				b.replace(p + 10, 20, v);
			} else {
				setvalue(b, h, cur, std::to_string(keyvalue(b, h, "NAXIS1", 0) + 1));
			}
		}
		break;
	}
	}
}

std::string mutate(std::string b, Rng &rng)
{
	// A quarter of the time, only what real archives hold: a file that
	// may well be sound, for the refusals of sound files.
	if (rng.upto(4) == 0) {
		for (int m = 1 + static_cast<int>(rng.upto(2)); m > 0; m--)
			archival(b, rng);
		return b;
	}
	int n = rng.upto(4) == 0 ? 2 + static_cast<int>(rng.upto(2)) : 1;
	for (int m = 0; m < n && !b.empty(); m++) {
		std::vector<long long> heads = headers(b);
		switch (rng.upto(12)) {
		case 9:
		case 10:
		case 11:  // what real archives hold
			archival(b, rng);
			break;
		case 0:  // a count that the library allocates for, large
			if (!heads.empty())
				setvalue(b, rng.pick(heads), rng.pick(BIGKEYS), rng.pick(BIGNUMS));
			break;
		case 1:  // a numeric header value, in the header of some HDU
			if (!heads.empty())
				setvalue(b, rng.pick(heads), rng.pick(NUMKEYS), rng.pick(NUMS));
			break;
		case 2: {  // a TFORM
			size_t p = b.find("TFORM" + std::to_string(1 + rng.upto(6)));
			if (p != std::string::npos && p % 80 == 0) {
				std::string v = rng.pick(FORMS);
				v.resize(20, ' ');
				b.replace(p + 10, 20, v);
			}
			break;
		}
		case 3:  // a card taken out
			if (!heads.empty()) {
				long long h = rng.pick(heads);
				const std::string &k = rng.pick(DELKEYS);
				if (k == "END") {
					long long e = endcard(b, h);
					if (e >= 0)
						b.replace(e, 3, "   ");  // a blank card where END was
				} else {
					delcard(b, h, k);
				}
			}
			break;
		case 4:  // a card put in
			if (!heads.empty()) {
				char card[81];
				const std::string &k = rng.pick(ADDKEYS);
				if (k == "END" || k == "XTENSION") {
					snprintf(card, sizeof card, "%s", k == "END" ? "END" : "XTENSION= 'IMAGE   '");
				} else {
					snprintf(card, sizeof card, "%-8s= %20s", k.c_str(), rng.pick(NUMS).c_str());
				}
				long long h = rng.pick(heads);
				long long e = endcard(b, h);
				if (e >= 0 && rng.upto(3) == 0 && e > h + 80) {
					// Among the cards, not only at the end.
					long long at = h + 80 * (1 + rng.upto((e - h) / 80));
					std::string c = card;
					c.resize(80, ' ');
					b.insert(at, c);
					// One blank card fewer after END, or a new record.
					long long rec = h + (e - h + 80 + 2879) / 2880 * 2880;
					if (e + 160 <= rec)
						b.erase(rec, 80);
					else
						b.insert(rec + 80, 2880 - 80, ' ');
				} else {
					addcard(b, h, card);
				}
			}
			break;
		case 5:  // a variable-length descriptor of a binary table: its
			 // count or its offset, at a heap's edges or past them
			if (!heads.empty()) {
				long long h = rng.pick(heads), data = headerend(b, h);
				long long rowlen = keyvalue(b, h, "NAXIS1", 0), nrows = keyvalue(b, h, "NAXIS2", 0);
				long long pcount = keyvalue(b, h, "PCOUNT", 0);
				const long long size = static_cast<long long>(b.size());
				if (data > 0 && data < size && rowlen > 0 && nrows > 0 && rowlen <= size && nrows <= size &&
				    rowlen * nrows <= size - data) {
					long long at = data + rowlen * rng.upto(nrows) + 4 * rng.upto(rowlen / 4 > 0 ? rowlen / 4 : 1);
					const unsigned long long vals[] = {0, 1, static_cast<unsigned long long>(pcount),
					                                   static_cast<unsigned long long>(pcount) + 1, 2000000000,
					                                   0x7fffffff, 0xffffffff, 0x80000000};
					if (at + 4 <= data + rowlen * nrows)
						putbe(b, at, vals[rng.upto(8)], 4);
				}
			}
			break;
		case 6:  // bytes
			for (int k = 0; k < 1 + rng.upto(8); k++)
				b[rng.upto(b.size())] = static_cast<char>(rng.upto(256));
			break;
		case 7:  // cut short
			b.resize(static_cast<size_t>(rng.upto(b.size())));
			break;
		case 8:  // longer
			b.append(static_cast<size_t>(rng.upto(3 * 2880)), static_cast<char>(rng.upto(256)));
			break;
		}
	}
	return b;
}

std::vector<std::string> command(const std::string &tooldir, const std::string &file, Rng &rng)
{
	static const std::vector<std::string> hdus = {"[1]", "[1]", "[2]", "[3]", "[EVENTS]", "[VT]",
	                                              "[HEAP]", "[PAIRS]", "[LIST]", ""};
	static const std::vector<std::string> cols = {"1", "1", "2", "2", "3", "6", "0", "9", "ID", "V",
	                                              "FLUX", "flag", "NOPE", "*", "COMPRESSED_DATA", "X",
	                                              "B", "VAR", "I", "W", "U", "A", "C"};
	static const std::vector<std::string> rows = {"1", "1", "2", "5", "0", "-1", "19", "20", "21", "7",
	                                              "4294967297", "9223372036854775807", "abc", "3x"};
	std::string name = file + rng.pick(hdus);
	if (rng.upto(2) == 0) {
		std::vector<std::string> argv = {tooldir + "/fieldstrip", name};
		for (int k = 0; k < 1 + rng.upto(2); k++)
			argv.push_back(rng.pick(cols));
		return argv;
	}
	return {tooldir + "/spanstrip", name, rng.pick(rows), rng.pick(rows)};
}

// Whether a failed fieldstrip or spanstrip left the file as some of its
// deletions alone would: as it was, or (fieldstrip) as the same run with
// only some of its columns named leaves a fresh copy of the input, but
// for the times in its checksum cards, when that run succeeds: status 0,
// and fitsverify no worse than before (before, its count for the input).
// A run that fails as well is no excuse, for it may give the same damage.
bool explained(const std::vector<std::string> &cmd, const std::string &input, const std::string &after,
               int before, const std::string &work)
{
	if (after == input)
		return true;
	const std::string tool = cmd[0].substr(cmd[0].rfind('/') + 1);
	if (tool != "fieldstrip" || cmd.size() < 4)
		return false;
	const std::string file = cmd[1].substr(0, cmd[1].find(".fits") + 5), copy = work + "/subset.fits";
	const size_t ncols = cmd.size() - 2;
	const std::string want = untimed(after);
	for (unsigned mask = 1; mask + 1 < (1u << ncols); mask++) {
		std::vector<std::string> sub = {cmd[0], copy + cmd[1].substr(file.size())};
		for (size_t c = 0; c < ncols; c++)
			if (mask & (1u << c))
				sub.push_back(cmd[2 + c]);
		if (!writebytes(copy, input))
			return false;
		Run r = run(sub, work, 0, 30);
		if (r.hung || r.sig != 0 || r.status != 0 || untimed(readbytes(copy)) != want)
			continue;
		// Where fitsverify cannot judge the input (it aborts on some), the
		// subset's own run is the whole measure.
		int p = problems(copy, work);
		if (before < 0 || (p >= 0 && p <= before))
			return true;
	}
	return false;
}

// The bytes of each cell of the table open at f that a plain edit must
// keep: the table's rows (NAXIS1 bytes each), and where each column lies
// in a row.
struct Cells {
	long long rowlen = 0, nrows = 0;
	std::vector<long long> col, width;  // offset and width of each column
	std::string rows;
};

// Reads the cells of the current HDU, a table, into c; false when it is
// not a table or they cannot be read (or are too many to hold).
bool readcells(fitsfile *f, Cells *c)
{
	int st = 0, type = 0, ncols = 0;
	fits_get_hdu_type(f, &type, &st);
	if (st != 0 || type == IMAGE_HDU)
		return false;
	fits_get_num_rowsll(f, &c->nrows, &st);
	fits_get_num_cols(f, &ncols, &st);
	fits_read_key(f, TLONGLONG, "NAXIS1", &c->rowlen, nullptr, &st);
	if (st != 0 || c->rowlen < 0 || c->nrows < 0 || (c->rowlen > 0 && c->nrows > (64LL << 20) / c->rowlen))
		return false;
	const tcolumn *t = f->Fptr->tableptr;
	for (int k = 0; k < ncols; k++) {
		long long w = type == ASCII_TBL ? t[k].twidth
		                                : (k + 1 < ncols ? t[k + 1].tbcol : c->rowlen) - t[k].tbcol;
		if (t[k].tbcol < 0 || w < 0 || t[k].tbcol + w > c->rowlen)
			return false;
		c->col.push_back(t[k].tbcol);
		c->width.push_back(w);
	}
	c->rows.assign(static_cast<size_t>(c->rowlen * c->nrows), '\0');
	if (c->rowlen > 0 && c->nrows > 0)
		fits_read_tblbytes(f, 1, 1, c->rowlen * c->nrows, reinterpret_cast<unsigned char *>(&c->rows[0]), &st);
	return st == 0;
}

// Whether every variable-length array of the binary table open at f lies
// in its heap as FITS lays it out: from THEAP (or the end of the rows) to
// the end of the PCOUNT bytes after the rows.  The library's own reading
// takes the heap to run PCOUNT bytes from THEAP, so a heap that runs past
// the data reads back whole through it, and fitsverify, which reads
// through it, finds nothing; a reader that keeps to FITS loses its end.
bool heapholds(fitsfile *f)
{
	int st = 0, type = 0, ncols = 0;
	long long n1 = 0, n2 = 0, pc = 0, theap = -1;
	fits_get_hdu_type(f, &type, &st);
	if (st != 0 || type != BINARY_TBL)
		return true;
	fits_read_key(f, TLONGLONG, "NAXIS1", &n1, nullptr, &st);
	fits_read_key(f, TLONGLONG, "NAXIS2", &n2, nullptr, &st);
	fits_read_key(f, TLONGLONG, "PCOUNT", &pc, nullptr, &st);
	int kst = 0;
	long long rows = 0, heap = 0;
	if (st != 0 || n1 < 0 || n2 < 0 || __builtin_mul_overflow(n1, n2, &rows))
		return false;
	if (n2 > (1LL << 20))
		return true;  // too many rows to read here: not judged
	if (fits_read_key(f, TLONGLONG, "THEAP", &theap, nullptr, &kst) != 0)
		theap = rows;
	fits_get_num_cols(f, &ncols, &st);
	if (st != 0 || __builtin_add_overflow(rows, pc, &heap) || __builtin_sub_overflow(heap, theap, &heap))
		return false;
	for (int c = 1; c <= ncols; c++) {
		char ttype[FLEN_VALUE], tunit[FLEN_VALUE], tform[FLEN_VALUE], tdisp[FLEN_VALUE];
		long nul;
		double scale, zero;
		fits_get_bcolparms(f, c, ttype, tunit, tform, nullptr, &scale, &zero, &nul, tdisp, &st);
		const char *p = strpbrk(tform, "PQ");
		if (st != 0)
			return false;
		if (!p)
			continue;
		const char e = p[1];
		const long long size = strchr("LXBA", e) ? 1 : e == 'I' ? 2 : strchr("JE", e) ? 4 : e == 'M' ? 16 : 8;
		for (long long r = 1; r <= n2; r++) {
			long long len = 0, off = 0;
			if (fits_read_descriptll(f, c, r, &len, &off, &st) != 0)
				return false;
			long long bytes = 0;
			if (heap < 0 || off < 0 || len < 0 || len > LLONG_MAX / 16)
				return false;
			bytes = e == 'X' ? (len + 7) / 8 : len * size;
			if (__builtin_add_overflow(off, bytes, &bytes) || bytes > heap)
				return false;
		}
	}
	return true;
}

// Says on standard error why the plain edit is not taken as sound.
int unsound(const char *why)
{
	fprintf(stderr, "plain edit: %s\n", why);
	return 1;
}

// The plain edit, for the refused-sound outcome: fitsfuzz --plain TOOL
// NAME ARGS... makes on NAME the calls that TOOL would, through the
// library alone, with nothing checked first (the sums made true again
// where they held, as the tool does).  Deletes the columns that the
// library finds (fieldstrip), or the rows.  Prints the offsets of the
// edited HDU's header and of its end, before and after, and ends with 0
// when every call that edits succeeded, at least one column went, and
// the cells that the edit keeps read as they did; 3 when the run is not
// one to try (not a table, or arguments that no tool takes).  With
// --tidy NAME, only opens NAME read-write and closes it: what the library
// writes before the HDU on its way there, which the tools pass over.
int plainedit(int argc, char **argv)
{
	fitsfile *f;
	int st = 0, dataok = 0, hduok = 0, deleted = 0;
	if (argc == 1) {
		fits_open_file(&f, argv[0], READWRITE, &st);
		if (st == 0)
			fits_close_file(f, &st);
		return st != 0;
	}
	if (argc < 3)
		return 2;
	const std::string tool = argv[0];
	const char *name = argv[1];
	long long h0 = 0, d0 = 0, e0 = 0, h1 = 0, d1 = 0, e1 = 0;
	Cells before, after;
	std::vector<int> kept;  // the columns, by their number before, that are left
	if (fits_open_file(&f, name, READONLY, &st) != 0)
		return 3;
	fits_get_hduaddrll(f, &h0, &d0, &e0, &st);
	bool table = readcells(f, &before);
	fits_close_file(f, &st);
	if (st != 0 || !table)
		return 3;
	for (size_t k = 0; k < before.col.size(); k++)
		kept.push_back(static_cast<int>(k));
	long long first = 0, nrows = 0;
	if (tool == "spanstrip") {
		char *e1p = argv[2], *e2p = argv[2];
		errno = 0;
		first = strtoll(argv[2], &e1p, 10);
		nrows = argc > 3 ? strtoll(argv[3], &e2p, 10) : 0;
		if (argc != 4 || errno != 0 || *e1p != '\0' || *e2p != '\0' || first < 1 || nrows < 0 ||
		    first > LLONG_MAX - nrows)
			return 3;
	}

	if (fits_open_file(&f, name, READWRITE, &st) != 0)
		return unsound("the read-write open failed");
	char card[FLEN_CARD];
	int kst = 0;
	bool sums = fits_read_card(f, const_cast<char *>("CHECKSUM"), card, &kst) == 0;
	kst = 0;
	sums = fits_read_card(f, const_cast<char *>("DATASUM"), card, &kst) == 0 && sums;
	kst = 0;
	sums = sums && fits_verify_chksum(f, &dataok, &hduok, &kst) == 0 && dataok == 1 && hduok == 1;
	if (tool == "fieldstrip") {
		for (int i = 2; i < argc && st == 0; i++) {
			int colnum = 0, lst = 0;
			fits_write_errmark();
			fits_get_colnum(f, CASEINSEN, argv[i], &colnum, &lst);
			fits_clear_errmark();
			if (lst != 0)
				continue;  // reported and skipped, as the tool does
			if (fits_delete_col(f, colnum, &st) == 0) {
				kept.erase(kept.begin() + (colnum - 1));
				deleted++;
			}
		}
	} else {
		fits_delete_rows(f, first, nrows, &st);
	}
	if (sums)
		fits_write_chksum(f, &st);
	fits_close_file(f, &st);
	if (st != 0)
		return unsound("a call failed");
	if (tool == "fieldstrip" && deleted == 0)
		return unsound("no column was found");

	if (fits_open_file(&f, name, READONLY, &st) != 0)
		return unsound("the edited file does not open");
	fits_get_hduaddrll(f, &h1, &d1, &e1, &st);
	table = readcells(f, &after);
	const bool holds = table && heapholds(f);
	fits_close_file(f, &st);
	printf("%lld %lld %lld %lld\n", h0, e0, h1, e1);
	if (st != 0 || !table)
		return unsound("the edited table cannot be read");
	if (after.col.size() != kept.size())
		return unsound("the edited table has other columns than those left");
	if (!holds)
		return unsound("an array of the edited table lies outside its heap as FITS lays it out");
	// The rows that stay, and in them the columns that stay, as they were.
	for (long long r = 0, ra = 0; r < before.nrows; r++) {
		if (tool == "spanstrip" && r >= first - 1 && r < first - 1 + nrows)
			continue;
		if (ra >= after.nrows)
			return unsound("rows that stay are gone");
		for (size_t k = 0; k < kept.size(); k++) {
			const size_t was = static_cast<size_t>(kept[k]);
			if (after.width[k] != before.width[was] ||
			    after.rows.compare(static_cast<size_t>(ra * after.rowlen + after.col[k]),
			                       static_cast<size_t>(after.width[k]), before.rows,
			                       static_cast<size_t>(r * before.rowlen + before.col[was]),
			                       static_cast<size_t>(before.width[was])) != 0)
				return unsound("a cell that stays changed");
		}
		ra++;
	}
	if (after.nrows != before.nrows - (tool == "spanstrip" ? nrows : 0))
		return unsound("the table has another number of rows than it should");
	return 0;
}

// Whether a run that left the file as it was refused a sound edit.  The
// plain edit is made on a fresh copy of the same input, and the library's
// open and close alone on another.  Sound when the plain edit succeeds;
// writes nothing before the edited HDU's header but what the open and
// close alone write there (the library's tidying of the HDUs it passes,
// which the tools pass over); leaves the HDUs after it as they were, as
// moved; and the file that a tool passing over that tidying would leave
// (the input's bytes before the header, the plain edit's from there on)
// has no more problems for fitsverify than the input (before, its count).
// The times in checksum cards are not compared.
bool soundedit(const std::string &self, const std::vector<std::string> &cmd, const std::string &input,
               int before, long long cap, int seconds, const std::string &work, std::string *why)
{
	if (before < 0)
		return false;
	const std::string file = cmd[1].substr(0, cmd[1].find(".fits") + 5), copy = work + "/plain.fits",
	                  tidy = work + "/tidy.fits", spliced = work + "/spliced.fits";
	const std::string hdu = cmd[1].substr(file.size());
	std::vector<std::string> argv = {self, "--plain", cmd[0].substr(cmd[0].rfind('/') + 1), copy + hdu};
	argv.insert(argv.end(), cmd.begin() + 2, cmd.end());
	if (!writebytes(copy, input) || !writebytes(tidy, input))
		return false;
	Run r = run(argv, work, cap, seconds);
	long long h0, e0, h1, e1;
	if (r.hung || r.sig != 0 || r.status != 0 ||
	    sscanf(r.out.c_str(), "%lld %lld %lld %lld", &h0, &e0, &h1, &e1) != 4)
		return false;
	Run t = run({self, "--plain", tidy + hdu}, work, cap, seconds);
	if (t.hung || t.sig != 0 || t.status != 0)
		return false;
	const std::string out = readbytes(copy), tidied = readbytes(tidy);
	const long long nin = static_cast<long long>(input.size()), nout = static_cast<long long>(out.size());
	if (h0 != h1 || h0 < 0 || h0 > nin || h1 > nout || e0 < h0 || e1 < h1 ||
	    h0 > static_cast<long long>(tidied.size()))
		return false;
	if (untimed(tidied.substr(0, h0)) != untimed(out.substr(0, h1)))
		return false;
	if (untimed(e0 < nin ? input.substr(e0) : "") != untimed(e1 < nout ? out.substr(e1) : ""))
		return false;
	if (!writebytes(spliced, input.substr(0, h0) + out.substr(h1)))
		return false;
	int p = problems(spliced, work);
	if (p < 0 || p > before)
		return false;
	*why = input.substr(0, h0) == tidied.substr(0, h0)
	               ? "the library alone writes nothing before the HDU"
	               : "the library alone tidies an HDU before it, which the tools pass over";
	return true;
}

void keep(const std::string &outdir, const std::string &kind, int n, const std::string &input,
          const std::vector<std::string> &argv, const Run &r, const std::string &note)
{
	std::string d = outdir + "/" + kind + "-" + std::to_string(n);
	mkdir(d.c_str(), 0755);
	writebytes(d + "/input.fits", input);
	std::string cmd;
	for (size_t i = 0; i < argv.size(); i++)
		cmd += (i ? " '" : "'") + (i == 1 ? "input.fits" + argv[i].substr(argv[i].find(".fits") + 5)
		                                  : argv[i].substr(argv[i].rfind('/') + 1)) + "'";
	writebytes(d + "/command", cmd + "\n");
	writebytes(d + "/stderr", r.err);
	if (!note.empty())
		writebytes(d + "/note", note + "\n");
}

}  // namespace

// The outcome of a run that is not flagged.
std::string outcome(const std::string &tool, const Run &r)
{
	return r.status == 0 ? "exit 0" : refused(tool, r.err) ? "refused (ours)" : "library error";
}

// Runs cmd on file, which holds input, and says what is flagged: one of
// the kinds of LEGEND, or "" for a run that is not (r is the run; why,
// for refused-*, what the library alone writes before the HDU).
std::string judge(const std::string &self, const std::vector<std::string> &cmd, const std::string &input,
                  const std::string &file, const std::string &work, long timeout, Run *rp, std::string *why)
{
	const std::string tool = cmd[0].substr(cmd[0].rfind('/') + 1);
	int before = problems(file, work);
	const long long cap = 4 * static_cast<long long>(input.size()) + (1 << 20);
	const Run held = run({self, "--holds", cmd[1]}, work, cap, static_cast<int>(timeout));
	Run r = run(cmd, work, cap, static_cast<int>(timeout));
	struct stat sb;
	long long size = stat(file.c_str(), &sb) == 0 ? sb.st_size : -1;
	const std::string after = readbytes(file);
	std::string who = blame(r.err), kind;
	if (r.hung)
		kind = slowopen(self, cmd[1], work, static_cast<int>(timeout)) ? "hang-library" : "hang";
	else if (r.sig == SIGXFSZ || size > cap)
		kind = "growth";
	else if (hungry(r))
		kind = "memory";
	else if (who == "own")
		kind = "san-own";
	else if (who == "library" || r.sig != 0)
		kind = "san-library";
	else if (r.status == 1 && refused(tool, r.err) && after != input)
		kind = "refusal";
	else if (r.status != 0 && !explained(cmd, input, after, before, work))
		kind = "changed";
	else if (r.status == 0 && before >= 0 && problems(file, work) > before)  // file is as the run left it
		kind = "worse";
	else if (r.status == 0 && !held.hung && held.sig == 0 && held.status == 0 &&
	         run({self, "--holds", cmd[1]}, work, cap, static_cast<int>(timeout)).status == 1)
		kind = "worse";
	else if (r.status != 0 && after == input &&
	         soundedit(self, cmd, input, before, cap, static_cast<int>(timeout), work, why))
		kind = before == 0 ? "refused-sound" : "refused-faulty";
	*rp = r;
	return kind;
}

// Runs a kept case (DIR/input.fits and DIR/command) again, on a copy in
// work, with the tools of tooldir, and says what it comes to.  Ends with
// 1 when it is flagged as it would be in a campaign, 0 otherwise.
int rerun(const std::string &self, const std::string &dir, const std::string &tooldir,
          const std::string &work, long timeout)
{
	const std::string input = readbytes(dir + "/input.fits"), line = readbytes(dir + "/command");
	std::vector<std::string> cmd;
	for (size_t p = line.find('\''); p != std::string::npos; p = line.find('\'', p + 1)) {
		size_t q = line.find('\'', p + 1);
		if (q == std::string::npos)
			break;
		cmd.push_back(line.substr(p + 1, q - p - 1));
		p = q;
	}
	if (input.empty() || cmd.size() < 3 || cmd[1].rfind("input.fits", 0) != 0) {
		fprintf(stderr, "fitsfuzz: %s: no input.fits and command to run\n", dir.c_str());
		return 2;
	}
	const std::string file = work + "/case.fits";
	cmd[0] = tooldir + "/" + cmd[0];
	cmd[1] = file + cmd[1].substr(strlen("input.fits"));
	if (!writebytes(file, input)) {
		fprintf(stderr, "fitsfuzz: cannot write %s\n", file.c_str());
		return 2;
	}
	Run r;
	std::string why;
	const std::string kind = judge(self, cmd, input, file, work, timeout, &r, &why);
	const std::string tool = cmd[0].substr(cmd[0].rfind('/') + 1);
	printf("%s: %s%s%s\n", dir.c_str(), kind.empty() ? outcome(tool, r).c_str() : kind.c_str(),
	       why.empty() ? "" : ": ", why.c_str());
	printf("%s", r.err.c_str());
	return kind.empty() || kind.find("library") != std::string::npos || kind == "refused-faulty" ? 0 : 1;
}

const char USAGE[] = "usage: fitsfuzz [--seconds N] [--seed S] [--runs N] [--out DIR] [--timeout N]\n"
                     "                [--tooldir DIR]\n"
                     "       fitsfuzz --again KEPT [--timeout N] [--tooldir DIR]\n";

int main(int argc, char **argv)
{
	long seconds = 60, timeout = 10, maxruns = 0;
	if (argc == 3 && strcmp(argv[1], "--open") == 0) {
		// Only the library's own open, for slowopen.
		fitsfile *f;
		int st = 0;
		if (fits_open_file(&f, argv[2], READONLY, &st) == 0)
			fits_close_file(f, &st);
		return st != 0;
	}
	if (argc == 3 && strcmp(argv[1], "--holds") == 0) {
		// Whether the table's arrays lie in its heap, for judge.
		fitsfile *f;
		int st = 0;
		if (fits_open_file(&f, argv[2], READONLY, &st) != 0)
			return 2;
		const bool holds = heapholds(f);
		fits_close_file(f, &st);
		return holds ? 0 : 1;
	}
	if (argc >= 2 && strcmp(argv[1], "--plain") == 0)
		return plainedit(argc - 2, argv + 2);
	self = argv[0];
	unsigned long long seed = static_cast<unsigned long long>(time(nullptr));
	std::string outdir = "fuzz-out", tooldir = TOOLDIR, again;
	for (int i = 1; i + 1 < argc; i += 2) {
		std::string a = argv[i];
		if (a == "--seconds")
			seconds = atol(argv[i + 1]);
		else if (a == "--seed")
			seed = strtoull(argv[i + 1], nullptr, 10);
		else if (a == "--runs")
			maxruns = atol(argv[i + 1]);
		else if (a == "--out")
			outdir = argv[i + 1];
		else if (a == "--timeout")
			timeout = atol(argv[i + 1]);
		else if (a == "--tooldir")
			tooldir = argv[i + 1];
		else if (a == "--again")
			again = argv[i + 1];
		else {
			fprintf(stderr, "%s", USAGE);
			return 2;
		}
	}
	if (argc % 2 == 0) {
		fprintf(stderr, "%s", USAGE);
		return 2;
	}
	if (!again.empty())
		outdir = again + "/again";
	std::string work = outdir + "/work";
	if (system(("rm -rf '" + outdir + "' && mkdir -p '" + work + "'").c_str()) != 0) {
		fprintf(stderr, "fitsfuzz: cannot make %s\n", work.c_str());
		return 2;
	}
	// The sanitizers report and end the run with a status of their own.
	// Memory is bounded: an allocation over the cap is reported as one.
	sanitized = readbytes(tooldir + "/fieldstrip").find("__asan_init") != std::string::npos;
	setenv("ASAN_OPTIONS", ASANOPTS, 1);
	setenv("UBSAN_OPTIONS", "print_stacktrace=1:exitcode=86:halt_on_error=1", 1);
	if (!again.empty())
		return rerun(argv[0], again, tooldir, work, timeout);

	// The seeds: the files that the tests make.
	std::vector<std::string> seeds;
	std::string s = work + "/seed.fits";
	int st = writefixture(s, 20, false);
	seeds.push_back(readbytes(s));
	st |= writefixture(s, 20, true);
	seeds.push_back(readbytes(s));
	st |= writevarfixture(s);
	seeds.push_back(readbytes(s));
	st |= writecompressed(s);
	seeds.push_back(readbytes(s));
	st |= writeheapfixture(s);
	seeds.push_back(readbytes(s));
	seeds.push_back(readbytes(s));  // drawn twice as often: the heap is where faults hide
	if (st != 0) {
		fprintf(stderr, "fitsfuzz: cannot make the seed files (status %d)\n", st);
		return 2;
	}

	Rng rng{std::mt19937_64(seed)};
	printf("fitsfuzz: seed %llu, %ld s, time limit %ld s a run, tools in %s%s\n", seed, seconds, timeout,
	       tooldir.c_str(), sanitized ? " (sanitizer build)" : "");
	fflush(stdout);
	std::map<std::string, int> count;
	const std::vector<std::string> kinds = {"hang", "hang-library", "growth", "memory", "san-own",
	                                        "san-library", "refusal", "changed", "worse",
	                                        "refused-sound", "refused-faulty"};
	const std::string file = work + "/case.fits";
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
	int runs = 0;
	std::vector<std::string> flagged;
	while (std::chrono::steady_clock::now() < end && (maxruns == 0 || runs < maxruns)) {
		// Now and then a seed as it is: a sound file meets the arguments too.
		std::string input = rng.upto(8) == 0 ? rng.pick(seeds) : mutate(rng.pick(seeds), rng);
		if (!writebytes(file, input)) {
			fprintf(stderr, "fitsfuzz: cannot write %s\n", file.c_str());
			return 2;
		}
		std::vector<std::string> cmd = command(tooldir, file, rng);
		const std::string tool = cmd[0].substr(cmd[0].rfind('/') + 1);
		Run r;
		std::string why;
		const std::string kind = judge(argv[0], cmd, input, file, work, timeout, &r, &why);
		runs++;
		if (!kind.empty()) {
			keep(outdir, kind, ++count[kind], input, cmd, r, why);
			if (kind.find("library") == std::string::npos && kind != "refused-faulty") {
				std::string line = kind + "-" + std::to_string(count[kind]) + " (run " +
				                   std::to_string(runs) + "): " + tool;
				for (size_t i = 1; i < cmd.size(); i++)
					line += " '" + (i == 1 ? cmd[i].substr(cmd[i].rfind('/') + 1) : cmd[i]) + "'";
				const std::string err = r.err.substr(0, r.err.find('\n'));
				flagged.push_back(line + (err.empty() ? "" : "\n         " + err.substr(0, 300)));
			}
		} else {
			count[outcome(tool, r)]++;
		}
	}
	unlink(file.c_str());

	printf("\n%-16s %8s  %s\n", "outcome", "runs", "flagged cases");
	for (const char *k : {"exit 0", "refused (ours)", "library error"})
		printf("%-16s %8d\n", k, count[k]);
	int ours = 0;
	for (const auto &k : kinds) {
		printf("%-16s %8d  %s\n", k.c_str(), count[k],
		       count[k] ? (outdir + "/" + k + "-*").c_str() : "");
		if (k.find("library") == std::string::npos && k != "refused-faulty")
			ours += count[k];
	}
	printf("%-16s %8d\n", "all", runs);
	printf("\n");
	for (const auto &l : LEGEND)
		printf("%-16s %s\n", l[0], l[1]);
	printf("A flagged case is kept in %s/KIND-N/: input.fits as it was before the run, command (run it\n"
	       "in that folder), and stderr, what the tool said; for refused-*, note says what the library\n"
	       "alone writes before the HDU.\n", outdir.c_str());
	// Last, where a log's tail shows it: what was flagged, and how to make
	// the same inputs again.
	for (const auto &f : flagged)
		printf("flagged: %s\n", f.c_str());
	printf("fitsfuzz: seed %llu, %d runs%s\n", seed, runs,
	       ours ? ": the same inputs come again with --seed and as many runs (--runs)" : "");
	return ours ? 1 : 0;
}
