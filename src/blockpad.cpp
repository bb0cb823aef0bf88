// blockpad - append copies of a file's first multibeam block to a raw
// multibeam file, standing in for blocks that are unusable
//
// The append is all or nothing: when a write or the close fails, or the
// run is interrupted, the tape file is cut back to the length it had.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "filelock.h"
#include "progress.h"
#include "util.h"
#include "waiting.h"

enum {
	BLOCKSZ = 49792,
	NVEC = 64,  // copies handed to the kernel per write
};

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
// standard error what became of it.
static void cutback(int fd, const char *name, off_t len)
{
	struct stat st;
	int rc = fd >= 0 ? fstat(fd, &st) : stat(name, &st);
	fflush(stdout);
	if (rc != 0) {
		fprintf(stderr, "%s: %s: cannot cut back to %lld bytes: %s\n",
		        prog, name, static_cast<long long>(len), strerror(errno));
		return;
	}
	if (!S_ISREG(st.st_mode)) {
		// A device or a FIFO keeps what reached it.
		fprintf(stderr, "%s: %s: not appended to whole, and not a file that can be cut back\n",
		        prog, name);
		return;
	}
	if (st.st_size == len) {
		fprintf(stderr, "%s: %s: nothing was appended\n", prog, name);
		return;
	}
	rc = fd >= 0 ? ftruncate(fd, len) : truncate(name, len);
	if (rc != 0)
		fprintf(stderr, "%s: %s: cannot cut back to %lld bytes: %s\n",
		        prog, name, static_cast<long long>(len), strerror(errno));
	else
		fprintf(stderr, "%s: %s: not appended to whole, so cut back to its %lld bytes from "
		        "before the run\n", prog, name, static_cast<long long>(len));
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
	}
	progressclear();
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
	cutback(rawfile, argv[2], origlen);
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
