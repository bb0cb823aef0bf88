// blockpad - append copies of a file's first multibeam block to a raw
// multibeam file, standing in for blocks that are unusable
//
// The append is all or nothing: when a write or the close fails, or the
// run is interrupted, the tape file is cut back to the length it had.
// A run that dies without a word (SIGKILL, a power cut) cannot do that, so
// the length is recorded on the disk before the first block is appended:
// in an extended attribute of the tape, or, where its file system has
// none, in a small file beside it.  The next run on the tape cuts it back
// to that length first.  The record goes once the append is on the disk.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "durable.h"
#include "filelock.h"
#include "progress.h"
#include "util.h"
#include "waiting.h"

enum {
	BLOCKSZ = 49792,
	NVEC = 64,  // copies handed to the kernel per write
	WRITEBACK = 8 << 20,  // bytes appended between starts of their writeback
};

// The tape's length before an append, while the append runs.
static const char lengthattr[] = "user.blockpad.length";

static const char prog[] = "blockpad";
static const int trapped[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};
static volatile sig_atomic_t caught;

static void onsignal(int sig)
{
	caught = sig;
}

static void usage(void)
{
	printf("\nusage:  blockpad blockfile tapefile number\n\n");
	printf("    'blockfile' is the file where we will steal the 1st block to tape\n");
	printf("    'tapefile' is the file where we will append the block\n");
	printf("    'number' is the number of times we will tape the block\n\n");
	printf("  This routine appends substitute blocks onto the end of a\n");
	printf("  raw Parkes Multibeam data file.  This is useful for\n");
	printf("  replacing a small number of blocks that are unusable\n");
	printf("  for one reason or another.\n\n");
}

// Gives the tape file back its length from before the run: through the
// descriptor while it is open, by name once it is closed; and says on
// standard error what became of it.  Returns whether the tape is a file
// of that length now.
static bool cutback(int fd, const char *name, off_t len)
{
	struct stat st;
	int rc = fd >= 0 ? fstat(fd, &st) : stat(name, &st);
	fflush(stdout);
	if (rc != 0) {
		fprintf(stderr, "%s: %s: cannot cut back to %lld bytes: %s\n",
		        prog, name, static_cast<long long>(len), strerror(errno));
		return false;
	}
	if (!S_ISREG(st.st_mode)) {
		// A device or a FIFO keeps what reached it.
		fprintf(stderr, "%s: %s: not appended to whole, and not a file that can be cut back\n",
		        prog, name);
		return false;
	}
	if (st.st_size == len) {
		fprintf(stderr, "%s: %s: nothing was appended\n", prog, name);
		return true;
	}
	rc = fd >= 0 ? ftruncate(fd, len) : truncate(name, len);
	if (rc != 0) {
		fprintf(stderr, "%s: %s: cannot cut back to %lld bytes: %s\n",
		        prog, name, static_cast<long long>(len), strerror(errno));
		return false;
	}
	fprintf(stderr, "%s: %s: not appended to whole, so cut back to its %lld bytes from "
	        "before the run\n", prog, name, static_cast<long long>(len));
	return true;
}

// Where the record of the tape's length is kept on a file system without
// extended attributes: ".NAME.blockpad-length" beside the file that the
// name leads to.
static std::string recordfile(const char *tape)
{
	char *real = realpath(tape, nullptr);
	std::string t = real ? real : tape;
	free(real);
	const size_t slash = t.rfind('/');
	if (slash == std::string::npos)
		return "." + t + ".blockpad-length";
	return t.substr(0, slash + 1) + "." + t.substr(slash + 1) + ".blockpad-length";
}

// Reads the record of a length that a run left: 1 with *len set, 0 when
// there is none, 2 when it holds no length, or -1 with errno set.  *inattr
// tells where it was.
static int recordread(int fd, const std::string &file, long long *len, bool *inattr)
{
	char text[32];
	ssize_t n = fgetxattr(fd, lengthattr, text, sizeof text - 1);
	*inattr = n >= 0;
	// None there, no attributes on this file system, or none that this
	// user may read (a tape that is not readable): the record file, then.
	if (n < 0 && errno != ENODATA && errno != ENOTSUP && errno != EACCES && errno != EPERM)
		return -1;
	if (n < 0) {
		int rfd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
		if (rfd < 0)
			return errno == ENOENT ? 0 : -1;
		n = readfull(rfd, text, sizeof text - 1);
		int err = errno;
		close(rfd);
		if (n < 0) {
			errno = err;
			return -1;
		}
	}
	text[n] = '\0';
	char *end;
	errno = 0;
	*len = strtoll(text, &end, 10);
	// Whole only with its newline: a record file cut short as it was
	// written, before the append began, gives no length.
	if (end == text || *end != '\n' || end[1] != '\0' || errno != 0 || *len < 0)
		return 2;
	return 1;
}

// Records len, the tape's length, on the disk before the append: in the
// tape's attribute, flushed with the tape, or else in the record file,
// flushed with its folder.  Returns 0, or the system's reason.
static int recordwrite(int fd, const std::string &file, long long len, bool *inattr)
{
	char text[32];
	int n = snprintf(text, sizeof text, "%lld\n", len), err;
	*inattr = fsetxattr(fd, lengthattr, text, static_cast<size_t>(n), 0) == 0;
	if (*inattr)
		return syncfile(fd);
	if (errno != ENOTSUP && errno != EPERM)
		return errno;
	int rfd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
	if (rfd < 0)
		return errno;
	err = writeall(rfd, text, static_cast<size_t>(n)) != 0 ? errno : syncfile(rfd);
	if (close(rfd) != 0 && err == 0)
		err = errno;
	if (err == 0)
		err = syncfolder(file.c_str());
	return err;
}

// Removes the record, and flushes the removal: a record left on the disk
// would have the next run cut back an append that is whole.  Returns 0,
// or the system's reason.
static int recordremove(int fd, const std::string &file, bool inattr)
{
	if (inattr)
		return fremovexattr(fd, lengthattr) != 0 && errno != ENODATA ? errno : syncfile(fd);
	if (unlink(file.c_str()) != 0)
		return errno == ENOENT ? 0 : errno;
	return syncfolder(file.c_str());
}

// Whether the tape's file system has room for count more blocks, so that
// a count too large for it is refused before a byte is written, and does
// not fill a disk that others share until the append fails.  Where the
// free space cannot be known (not a regular file, or a file system that
// does not say) the append goes on, and is still cut back if it fails.
static bool roomfor(int fd, const struct stat *st, long long count, const char *name)
{
	struct statvfs vfs;
	unsigned long long need, avail;
	if (!S_ISREG(st->st_mode) || count <= 0 || fstatvfs(fd, &vfs) != 0 || vfs.f_frsize == 0 ||
	    vfs.f_blocks == 0)
		return true;
	if (__builtin_mul_overflow(static_cast<unsigned long long>(vfs.f_bavail),
	                           static_cast<unsigned long long>(vfs.f_frsize), &avail))
		return true;
	need = static_cast<unsigned long long>(count) * BLOCKSZ;
	if (need <= avail)
		return true;
	fflush(stdout);
	fprintf(stderr, "%s: %s: %lld %s %llu bytes, but its file system has only %llu "
	        "free; nothing was appended\n", prog, name, count,
	        count == 1 ? "block needs" : "blocks need", need, avail);
	return false;
}

int main(int argc, char **argv)
{
	static char block[BLOCKSZ];  // zero beyond a short first block
	struct iovec iov[NVEC];
	struct sigaction sa, old[sizeof trapped / sizeof trapped[0]];
	struct stat st, bst;  // the tape, the block file
	long long count;
	int numwrite, ii, rawfile, blockfile, err;
	off_t appended = 0, started = 0;  // bytes; writeback started up to
	std::string record;  // the record file, where there are no attributes
	bool inattr = false, recorded = false;

	if (argc != 4) {
		usage();
		return flushout(prog);
	}
	if (!readcount(argv[3], INT32_MIN, INT32_MAX, &count)) {
		fprintf(stderr, "%s: count out of range: %s\n", prog, argv[3]);
		return 1;
	}
	numwrite = static_cast<int>(count);
	printf("\nReading block from '%s' and appending it %d times to '%s'...\n\n",
	       argv[1], numwrite, argv[2]);
	// A message that cannot be written fails the run before anything is
	// appended, so that status 1 always means the tape is as it was.
	if (flushout(prog) != 0) {
		fprintf(stderr, "%s: %s: nothing was appended\n", prog, argv[2]);
		return 1;
	}

	if ((blockfile = openwait(prog, argv[1], O_RDONLY, 0, nullptr)) < 0 ||
	    fstat(blockfile, &bst) != 0 || readfull(blockfile, block, BLOCKSZ) < 0) {
		fail(prog, argv[1], errno);
		return 1;
	}

	// A tape that this run makes has its name flushed too, with its folder.
	const bool made = lstat(argv[2], &st) != 0 && errno == ENOENT;
	if ((rawfile = openwait(prog, argv[2], O_WRONLY | O_CREAT | O_APPEND, 0666, nullptr)) < 0) {
		fail(prog, argv[2], errno);
		return 1;
	}
	// Only the tape is locked (filelock.h), until the run ends; a run
	// that finds another appending to it waits.  Its length, and its first
	// block when it is the block file too, are read once the lock is held.
	if (fstat(rawfile, &st) != 0) {
		fail(prog, argv[2], errno);
		return 1;
	}
	if (S_ISREG(st.st_mode))
		lockwait(rawfile, true, prog, argv[2], nullptr);
	if (fstat(rawfile, &st) != 0) {
		fail(prog, argv[2], errno);
		return 1;
	}
	// A record left by a run that died part way: the tape is cut back to
	// the length that it gives, and said so, before anything else is read
	// from it.  A record that a copy of the tape took along (cp -a) is
	// the copy's, with the same blocks of the same append past it.
	if (S_ISREG(st.st_mode)) {
		long long was;
		record = recordfile(argv[2]);
		int rc = recordread(rawfile, record, &was, &inattr);
		if (rc < 0) {
			fail(prog, argv[2], errno);
			return 1;
		}
		fflush(stdout);
		if (rc == 2) {
			fprintf(stderr, "%s: %s: the record of an append cut short holds no length; "
			        "nothing was cut back\n", prog, argv[2]);
		} else if (rc == 1 && was > st.st_size) {
			// Cut shorter since by something else: nothing of the
			// append is left to cut.
			fprintf(stderr, "%s: %s: the record of an append cut short gives %lld bytes, "
			        "more than the tape's %lld; nothing was cut back\n", prog, argv[2], was,
			        static_cast<long long>(st.st_size));
		} else if (rc == 1 && was < st.st_size) {
			if (ftruncate(rawfile, was) != 0 || (errno = syncdata(rawfile)) != 0) {
				fail(prog, argv[2], errno);
				return 1;
			}
			fprintf(stderr, "%s: %s: cut back to its %lld bytes from before an append that "
			        "was cut short\n", prog, argv[2], was);
			st.st_size = was;
		}
		if (rc > 0 && (err = recordremove(rawfile, record, inattr)) != 0) {
			fail(prog, argv[2], err);
			return 1;
		}
	}
	if (samefile(&st, &bst)) {
		memset(block, 0, BLOCKSZ);
		if (lseek(blockfile, 0, SEEK_SET) != 0 || readfull(blockfile, block, BLOCKSZ) < 0) {
			fail(prog, argv[1], errno);
			return 1;
		}
	}
	if (close(blockfile) != 0) {
		fail(prog, argv[1], errno);
		return 1;
	}
	const off_t origlen = st.st_size;
	if (!roomfor(rawfile, &st, count, argv[2]))
		return 1;

	// From here on a signal only marks the run as interrupted; the loop
	// stops, the file is cut back, and then the signal takes its course.
	// Signals the caller ignores stay ignored.
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = onsignal;
	sigemptyset(&sa.sa_mask);
	for (size_t i = 0; i < sizeof trapped / sizeof trapped[0]; i++) {
		sigaction(trapped[i], nullptr, &old[i]);
		if (old[i].sa_handler != SIG_IGN)
			sigaction(trapped[i], &sa, nullptr);
	}

	// The length from before the append, on the disk before the first
	// block is appended.  Where it cannot be kept, the run goes on, as
	// before, and says what a run killed part way would then leave.
	if (S_ISREG(st.st_mode) && numwrite > 0 && !caught) {
		if ((err = recordwrite(rawfile, record, origlen, &inattr)) == 0) {
			recorded = true;
		} else {
			fflush(stdout);
			fprintf(stderr, "%s: %s: its length cannot be recorded before the append (%s), so "
			        "a run killed part way would leave its blocks\n", prog, argv[2], strerror(err));
		}
	}

	err = 0;
	progressstart(prog, "appending to", argv[2]);
	for (ii = 0; ii < numwrite && !caught; ) {
		int k = numwrite - ii < NVEC ? numwrite - ii : NVEC;
		for (int i = 0; i < k; i++)
			iov[i] = {block, BLOCKSZ};
		if (writevall(rawfile, iov, k) != 0) {
			err = errno;
			break;
		}
		ii += k;
		progressstep(static_cast<long long>(ii) * BLOCKSZ, count * BLOCKSZ);
		appended += static_cast<off_t>(k) * BLOCKSZ;
		if (appended - started >= WRITEBACK) {
			if ((err = startwriteback(rawfile, origlen + started, appended - started)) != 0)
				break;
			started = appended;
		}
	}
	progressclear();
	// The blocks on the disk before the record goes, and the record's
	// removal on the disk before the run says that it is done.
	if (err == 0 && !caught)
		err = syncdata(rawfile);
	// The tape is closed, and the closing message written, through a second
	// descriptor kept open, so that either failure can still cut it back.
	if (err == 0 && !caught) {
		int keep = dup(rawfile);
		if (keep < 0) {
			err = errno;
		} else {
			int rc = close(rawfile);
			rawfile = keep;
			if (rc != 0)
				err = errno;
		}
	}
	if (err == 0 && !caught && recorded) {
		err = recordremove(rawfile, record, inattr);
		recorded = err != 0;
	}
	if (err == 0 && !caught && made && S_ISREG(st.st_mode))
		err = syncfolder(argv[2]);
	if (err == 0 && !caught) {
		printf("Done.\n\n");
		if (flushout(prog) == 0) {
			// The append is whole and said so; a signal that came
			// since then has nothing left to stop.
			close(rawfile);
			return 0;
		}
		err = -1;  // reported
	}

	if (err > 0)
		fail(prog, argv[2], err);
	// Cut back, the record has nothing left to tell; one that cannot be
	// cut back keeps it, for the next run.
	if (cutback(rawfile, argv[2], origlen) && recorded &&
	    ((err = syncdata(rawfile)) != 0 || (err = recordremove(rawfile, record, inattr)) != 0))
		fail(prog, argv[2], err);
	if (rawfile >= 0)
		close(rawfile);
	if (caught) {
		fflush(stdout);
		for (size_t i = 0; i < sizeof trapped / sizeof trapped[0]; i++)
			sigaction(trapped[i], &old[i], nullptr);
		raise(caught);
	}
	return 1;
}
