// A shim for the tests, loaded into a tool with LD_PRELOAD: the tool is
// killed (SIGKILL, by itself) at a chosen step of its writing, so that a
// test can stop an edit, or the undoing of one, at every point in turn.
// A step is a call that changes a file or puts it on the disk: pwrite,
// pwritev, ftruncate, fdatasync and fsync.  With KILLSTEP_AFTER=n in the
// environment, the first n steps are made and the tool dies before the
// next.  With KILLSTEP_COUNT=file, the count of steps made is written
// there as the tool exits, for a test to learn how many an edit takes.
//
// Each name is caught with its own offset type: the build's 64-bit
// offsets would make the one the other.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

long steps;

// Counts a step, first dying if it is the one after the last to make.
void step()
{
	const char *after = getenv("KILLSTEP_AFTER");
	if (after && steps >= atol(after))
		raise(SIGKILL);
	steps++;
}

struct Count {
	~Count()
	{
		if (const char *f = getenv("KILLSTEP_COUNT"))
			if (FILE *fp = fopen(f, "w")) {
				fprintf(fp, "%ld\n", steps);
				fclose(fp);
			}
	}
} count;

template <typename F> F real(const char *name)
{
	return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t pwrite(int fd, const void *buf, size_t n, off_t off)
{
	static auto fn = real<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
	step();
	return fn(fd, buf, n, off);
}

extern "C" ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t off)
{
	static auto fn = real<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
	step();
	return fn(fd, buf, n, off);
}

extern "C" ssize_t pwritev(int fd, const struct iovec *iov, int cnt, off_t off)
{
	static auto fn = real<ssize_t (*)(int, const struct iovec *, int, off_t)>("pwritev");
	step();
	return fn(fd, iov, cnt, off);
}

extern "C" ssize_t pwritev64(int fd, const struct iovec *iov, int cnt, off64_t off)
{
	static auto fn = real<ssize_t (*)(int, const struct iovec *, int, off64_t)>("pwritev64");
	step();
	return fn(fd, iov, cnt, off);
}

extern "C" int ftruncate(int fd, off_t len)
{
	static auto fn = real<int (*)(int, off_t)>("ftruncate");
	step();
	return fn(fd, len);
}

extern "C" int ftruncate64(int fd, off64_t len)
{
	static auto fn = real<int (*)(int, off64_t)>("ftruncate64");
	step();
	return fn(fd, len);
}

extern "C" int fdatasync(int fd)
{
	static auto fn = real<int (*)(int)>("fdatasync");
	step();
	return fn(fd);
}

extern "C" int fsync(int fd)
{
	static auto fn = real<int (*)(int)>("fsync");
	step();
	return fn(fd);
}
