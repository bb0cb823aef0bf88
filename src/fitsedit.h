// The edit itself: the file opened for writing, the hint for an HDU that
// is no table, and the checksums kept true, but never over damage.
#ifndef FITSEDIT_H
#define FITSEDIT_H

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fitsio.h>

#include "fitscheck.h"
#include "fitsdrv.h"
#include "fitsjournal.h"
#include "fitskey.h"
#include "fitswalk.h"
#include "util.h"

// After a read-write open failed: says why the system would not let the
// file be written, when that is the reason (the library's report alone
// reads as if the file were missing).
inline void whynotwritable(const char *prog, const char *name, const struct fitstarget *t)
{
	if (t->file.empty())
		return;
	int fd = open(t->file.c_str(), O_RDWR);
	if (fd >= 0) {
		close(fd);
		return;
	}
	if (errno != ENOENT)
		fail(prog, name, errno);
}

// Whether the system lets the file on disk be opened for writing.
inline bool writable(const std::string &file)
{
	int fd = file.empty() ? -1 : open(file.c_str(), O_RDWR);
	if (fd < 0)
		return false;
	close(fd);
	return true;
}

// Whether the file system could give the file, edited from offset head
// on, the blocks that the edit may write, from the HDU's header to the
// end of the file and a record past it (for a header that gains a card):
// they are reserved now, for a write into a hole of the file (left by
// cp --sparse, say) takes new blocks, and one that found none would stop
// the edit part way.  Where the file already has them this costs
// nothing.  Returns the refusal's reason, or null; a file system that
// cannot reserve (EOPNOTSUPP) lets the edit go on as it would.  Sets
// *past where the record past the end was reserved, to be given back.
inline const char *reservewhy(int fd, LONGLONG head, bool *past)
{
	struct stat st;
	int r;
	*past = false;
	if (fstat(fd, &st) != 0 || st.st_size <= head)
		return nullptr;
	const off_t size = st.st_size;
	struct rlimit rl;
	// Not past the run's file-size limit, though: the system would stop
	// the run there.
	if (getrlimit(RLIMIT_FSIZE, &rl) == 0 &&
	    (rl.rlim_cur == RLIM_INFINITY || static_cast<unsigned long long>(size) + RECORD <= rl.rlim_cur)) {
		do
			r = fallocate(fd, FALLOC_FL_KEEP_SIZE, head, size + RECORD - head);
		while (r != 0 && errno == EINTR);
		if (r == 0) {
			*past = true;
			return nullptr;
		}
		if (errno != ENOSPC && errno != EDQUOT)
			return nullptr;
	}
	// No room past the end: the span within the file says whether it
	// has holes there.
	do
		r = fallocate(fd, FALLOC_FL_KEEP_SIZE, head, size - head);
	while (r != 0 && errno == EINTR);
	if (r == 0 || (errno != ENOSPC && errno != EDQUOT))
		return nullptr;
	return errno == EDQUOT ? "the file has holes that the edit would fill, and the disk quota "
	                         "has no room for them; nothing was changed"
	                       : "the file has holes that the edit would fill, and its file system "
	                         "has no room for them; nothing was changed";
}

// Whether the run's file-size limit (ulimit -f) falls within the file:
// the edit, which rewrites it from the HDU on, could not write past it,
// and would stop part way.
inline bool pastlimit(int fd)
{
	struct rlimit rl;
	struct stat st;
	return getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
	       fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_size) > rl.rlim_cur;
}

// The bytes past the file's end that the edit's journal was given.
inline LONGLONG journalgiven;

// The journal's size, as the tools name it: megabytes, rounded up.
inline std::string journalmb(LONGLONG room)
{
	return "(" + std::to_string((room + (1 << 20) - 1) >> 20) + " MB)";
}

// Why the file could not hold the journal of an edit from head on, or
// empty: the run's file-size limit falls within it, or the file system
// has no room for it.  The room is reserved now, so that the journal
// never stops the edit part way; a file system that cannot reserve lets
// the edit go on with it, as it would.
inline std::string journalwhy(int fd, LONGLONG head)
{
	struct stat st;
	struct rlimit rl;
	int r;
	if (fstat(fd, &st) != 0 || st.st_size <= head)
		return "";
	const LONGLONG room = journalroom(st.st_size, head);
	if (getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
	    static_cast<unsigned long long>(st.st_size + room) > rl.rlim_cur)
		return "the journal that would let this edit be undone if it were stopped " +
		       journalmb(room) + " would reach past the file-size limit (ulimit -f)";
	const LONGLONG start = journalstart(st.st_size);
	do
		r = fallocate(fd, FALLOC_FL_KEEP_SIZE, start, st.st_size + room - start);
	while (r != 0 && errno == EINTR);
	if (r == 0)
		journalgiven = room;
	if (r == 0 || (errno != ENOSPC && errno != EDQUOT))
		return "";
	const int err = errno;
	// What the file system took before it found no more is given back.
	if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, start,
	              st.st_size + room - start) != 0) {
		// It stays taken past the end, until the file next shrinks.
	}
	return std::string(err == EDQUOT ? "the disk quota" : "the file system") +
	       " has no room for the journal that would let this edit be undone if it were stopped " +
	       journalmb(room);
}

// Before the file is opened for writing: reserves the blocks that the
// edit may write (reservewhy), and refuses where it could not write them
// all.  Where the file could not hold the edit's journal (journalwhy),
// the edit goes on without it, as the tools made it before they kept
// one: *nojournal is then the line that says so, else empty.  Returns
// 0, or the status of a refusal.  *past as for reservewhy.
inline int fitsreserve(const char *prog, const char *name, const struct fitstarget *t, bool *past,
                       std::string *nojournal)
{
	nojournal->clear();
	if (t->file.empty() || t->copy)
		return 0;
	// A file that cannot be opened for writing is the library's to report.
	int fd = open(t->file.c_str(), O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return 0;
	const char *why = pastlimit(fd) ? "the file reaches past the file-size limit (ulimit -f), beyond "
	                                  "which the edit could not write; nothing was changed"
	                                : reservewhy(fd, t->head, past);
	if (!why && !(*nojournal = journalwhy(fd, t->head)).empty())
		*nojournal += "; the edit goes on without it, and a run killed part way would leave it "
		              "half done";
	close(fd);
	return why ? refuse(prog, name, why) : 0;
}

// After the edit's close: gives back what was reserved past the file's
// end that it did not take: all the blocks from the end to a megabyte
// past it, as a file system's blocks may be larger than a record.
enum { PASTEND = (1 << 20) + 2 * RECORD };

inline void fitsunreserve(const struct fitstarget *t)
{
	struct stat st;
	int fd;
	if (!t->reserved || (fd = open(t->file.c_str(), O_WRONLY | O_CLOEXEC)) < 0)
		return;
	if (fstat(fd, &st) == 0 &&
	    fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, st.st_size,
	              PASTEND + journalgiven) != 0) {
		// Only the blocks past the end stay taken, until it next shrinks.
	}
	close(fd);
}

// Opens the file that the check passed, for the edit, and reports what
// stops it.  Through the driver nothing before the HDU's header changes:
// what the library writes there, closing out the HDUs that it passes,
// never reaches the file (fitsdrv.h).  Those writes come when its buffers
// are flushed, here, before the edit begins.  Before the open, the blocks
// that the edit may write are reserved (fitsreserve), and what was
// reserved past the end is given back after the close (fitsunreserve);
// an edit whose journal the file could not hold is opened without one,
// and says so in one line once the open has passed.  n is name as the
// check parsed it.  Returns 0 with the file open in *fptr; otherwise the
// library's status, or 1 for a refusal.
inline int fitseditopen(const char *prog, const char *name, const struct fitsname *n,
                        struct fitstarget *t, fitsfile **fptr)
{
	int status = 0;
	std::string nojournal;
	if ((status = fitsreserve(prog, name, t, &t->reserved, &nojournal)) != 0)
		return status;
	drvfloor = t->head;
	drvbelow = false;
	drvjournal = nojournal.empty();
	drvabandon = false;
	const bool opened = fitsopen(fptr, name, n, READWRITE, &status) == 0;
	drvfloor = 0;
	drvjournal = false;
	if (opened)
		fits_flush_buffer(*fptr, 0, &status);
	if (status == 0 && !drvbelow) {
		if (!nojournal.empty())
			report(prog, name, nojournal.c_str());
		return 0;
	}
	if (!drvbelow) {
		fits_report_error(stderr, status);
		drvreason(prog, name);
		whynotwritable(prog, name, t);
	}
	if (opened) {
		int cst = 0;
		drvabandon = true;
		fits_write_errmark();
		fits_close_file(*fptr, &cst);
		fits_clear_errmark();
	}
	fitsunreserve(t);
	if (!drvbelow)
		return status;
	fits_clear_errmsg();
	drverr = 0;
	return refuse(prog, name, "on its way to the HDU the library would cut the file short "
	                          "before it, losing the HDUs that the edit must leave as they are; "
	                          "nothing was changed");
}

// Whether an HDU of the file starts with the mark of an edit that a run
// left unfinished (fitsjournal.h).
inline bool markedfile(const std::string &path)
{
	bool toomany;
	std::vector<LONGLONG> starts;
	walkheaders(path, LLONG_MAX, &toomany, &starts);
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool marked = false;
	char m[MARKLEN];
	for (size_t i = 0; i < starts.size() && !marked; i++)
		marked = pread(fd, m, MARKLEN, static_cast<off_t>(starts[i])) == MARKLEN &&
		         memcmp(m, JMARK, MARKLEN) == 0;
	close(fd);
	return marked;
}

// Before the check, under the lock: puts the file that name (parsed in n)
// gives back as it was, where a run stopped part way through an edit of
// it and left its journal, and says so in one line.  A journal that
// cannot be trusted, or a mark with no journal, is refused with the
// reason, and the file left as it is.  A name the library cannot parse
// is left for the check to report.  Returns 0 (the run goes on), or the
// exit status.
inline int fitsrecover(const char *prog, const char *name, const struct fitsname *n)
{
	struct stat st;
	struct jfound j;
	if (n->status != 0 || n->urltype != "file://" || stat(n->infile.c_str(), &st) != 0 ||
	    !S_ISREG(st.st_mode))
		return 0;
	int fd = open(n->infile.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	const int found = journalfind(fd, &j);
	close(fd);
	switch (found) {
	case JNONE:
		if (!markedfile(n->infile))
			return 0;
		return refuse(prog, name, "an HDU of the file is marked as left part way through an edit, "
		                          "and the file has no journal to undo it (it was cut short, or "
		                          "the journal was removed); nothing was changed");
	case JFORMAT: {
		const std::string why = "the file ends in the journal of an unfinished edit, of another "
		                        "format (version " + std::to_string(j.version) +
		                        ") than this one undoes; nothing was changed";
		return refuse(prog, name, why.c_str());
	}
	case JDAMAGED:
		return refuse(prog, name, "the file ends in the journal of an unfinished edit, but the "
		                          "journal is damaged and cannot undo it; nothing was changed");
	case JFOREIGN:
		return refuse(prog, name, "the file ends in the journal of an unfinished edit that does "
		                          "not fit it (another file's, or the file changed since); nothing "
		                          "was changed");
	default:
		break;
	}
	if ((fd = open(n->infile.c_str(), O_RDWR | O_CLOEXEC)) < 0) {
		fail(prog, name, errno);
		return refuse(prog, name, "the file ends in the journal of an unfinished edit, which "
		                          "cannot be undone where the file cannot be written");
	}
	const int err = journalundo(fd, &j);
	if (close(fd) != 0 && err == 0 && errno != EINTR) {
		fail(prog, name, errno);
		return 1;
	}
	if (err < 0)
		return refuse(prog, name, "the file ends in the journal of an unfinished edit, but the "
		                          "journal is damaged and cannot undo it; nothing was changed");
	if (err > 0) {
		fail(prog, name, err);
		return refuse(prog, name, "the unfinished edit that the file's journal keeps could not be "
		                          "undone; the journal is left for the next run");
	}
	fflush(stdout);
	fprintf(stderr, "%s: %s: rolled back an edit that a stopped run left unfinished; the file is "
	                "as it was before that run\n", prog, name);
	return 0;
}

// Whether a failure of the edit is one of reading or writing the file
// (the driver's, or the library's own), after which it cannot go on.
inline bool iofailed(int status)
{
	return drverr != 0 || status == WRITE_ERROR || status == READ_ERROR || status == END_OF_FILE;
}

// Whether the file open in fptr goes through the driver, which knows
// whether it changed the file.
inline bool viadriver(fitsfile *fptr)
{
	char ut[FLEN_FILENAME] = "";
	int st = 0;
	return fits_url_type(fptr, ut, &st) == 0 && strcmp(ut, DRVPREFIX) == 0;
}

// After an edit that failed once the file was open for writing, and its
// close: says what it left of the file, where the driver can tell.
inline void whatleft(const char *prog, const char *name, bool driven)
{
	if (!driven)
		return;
	fflush(stdout);
	if (drvchanged)
		fprintf(stderr, "%s: %s: the edit stopped part way, and left the file changed from the "
		                "edited HDU on; the HDUs before it are as they were\n", prog, name);
	else
		fprintf(stderr, "%s: %s: the edit stopped before its first write; nothing was changed\n",
		        prog, name);
}

// Closes the file after the edit stopped on a failure to read or write
// it, which has been reported: the close could only fail again, and says
// nothing more.  Then says what the edit left.
inline void stopedit(const char *prog, const char *name, fitsfile *fptr)
{
	const bool driven = viadriver(fptr);
	int st = 0;
	// The journal stays, for the next run to undo what was done.
	drvabandon = true;
	fits_write_errmark();
	fits_close_file(fptr, &st);
	fits_clear_errmark();
	drverr = 0;
	whatleft(prog, name, driven);
}

// The hint for an HDU that is an image, with how to name a table: the
// file's first, or, where it has none, that it has none.  Moves fptr.
inline void imagehint(const char *prog, const char *name, fitsfile *fptr, int hdunum)
{
	std::string file = name;
	file = file.substr(0, file.find('['));
	int st = 0, nhdus = 0, type = IMAGE_HDU, table = 0;
	fits_write_errmark();
	fits_get_num_hdus(fptr, &nhdus, &st);
	for (int h = 1; h <= nhdus && st == 0 && table == 0; h++)
		if (fits_movabs_hdu(fptr, h, &type, &st) == 0 && type != IMAGE_HDU)
			table = h;
	fits_clear_errmark();
	fflush(stdout);
	if (table > 0)
		fprintf(stderr, "%s: %s: HDU %d is an image, not a table; name a table, as in %s[%d]\n",
		        prog, name, hdunum - 1, file.c_str(), table - 1);
	else
		fprintf(stderr, "%s: %s: HDU %d is an image, not a table, and the file has no table\n",
		        prog, name, hdunum - 1);
}

// Takes away a THEAP that no heap is left for (PCOUNT 0), as the library
// leaves it when it gives a heap back.
inline int theapgone(fitsfile *fptr, int *status)
{
	LONGLONG pcount = 0, theap;
	if (*status == 0 && keyll(fptr, "PCOUNT", &pcount) && pcount == 0 && keyll(fptr, "THEAP", &theap))
		fits_delete_key(fptr, "THEAP", status);
	return *status;
}

// What the current HDU's CHECKSUM and DATASUM say of it, read whole,
// and so which of them an edit may make true again: only sums that held,
// for new sums over data that failed them would hide the damage.
enum {
	SUMSBAD = -1,  // the data's sum fails, or the header's with no other
	SUMSNONE = 0,  // neither is there
	SUMSHOLD = 1,  // those there hold: both are made true again
	SUMSDATA = 2,  // the data's holds, the header's fails: DATASUM only
};

// Leaves the library's message stack as it was.
inline int sumstate(fitsfile *fptr)
{
	char card[FLEN_CARD];
	int st = 0, dataok = 0, hduok = 0;
	fits_write_errmark();
	bool has = fits_read_card(fptr, const_cast<char *>("CHECKSUM"), card, &st) == 0;
	st = 0;
	has = fits_read_card(fptr, const_cast<char *>("DATASUM"), card, &st) == 0 || has;
	st = 0;
	if (has)
		fits_verify_chksum(fptr, &dataok, &hduok, &st);
	fits_clear_errmark();
	if (!has)
		return SUMSNONE;
	if (st != 0 || dataok < 0 || (hduok < 0 && dataok == 0))
		return SUMSBAD;
	return hduok < 0 ? SUMSDATA : SUMSHOLD;
}

// Makes true again, after an edit, the sums that held before it.
inline int remakesums(fitsfile *fptr, int state, int *status)
{
	if (state == SUMSHOLD) {
		fits_write_chksum(fptr, status);
	} else if (state == SUMSDATA) {
		// The library makes both true; the header's sum then gets back
		// its card as it was, whose value still fails.
		char old[FLEN_CARD];
		if (fits_read_card(fptr, const_cast<char *>("CHECKSUM"), old, status) == 0 &&
		    fits_write_chksum(fptr, status) == 0)
			fits_update_card(fptr, const_cast<char *>("CHECKSUM"), old, status);
	}
	return *status;
}

#endif
