// A shim for the tests, loaded into a tool with LD_PRELOAD: a run killed
// part way, as SIGKILL, the OOM killer or a node's end kill it, with no
// chance to clean up.  With KILLWRITE_AFTER=n in the environment, the
// first n writev calls to a file (not standard output or error) are made;
// the next one writes half of its first vector, and the process is then
// killed with SIGKILL.  With KILLWRITE_AT=fsync, fdatasync or rename
// instead, the process is killed as soon as the first such call has
// returned.
#include <dlfcn.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long made;

bool killat(const char *call)
{
	const char *at = getenv("KILLWRITE_AT");
	return at && strcmp(at, call) == 0;
}

}  // namespace

extern "C" ssize_t writev(int fd, const struct iovec *iov, int cnt)
{
	using fn = ssize_t (*)(int, const struct iovec *, int);
	static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "writev"));
	const char *after = getenv("KILLWRITE_AFTER");
	if (fd > 2 && after && made++ >= atol(after)) {
		if (cnt > 0 && write(fd, iov[0].iov_base, iov[0].iov_len / 2) < 0) {
			// Killed all the same.
		}
		raise(SIGKILL);
	}
	return real(fd, iov, cnt);
}

extern "C" int fdatasync(int fd)
{
	using fn = int (*)(int);
	static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "fdatasync"));
	int rc = real(fd);
	if (killat("fdatasync"))
		raise(SIGKILL);
	return rc;
}

extern "C" int fsync(int fd)
{
	using fn = int (*)(int);
	static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "fsync"));
	int rc = real(fd);
	if (killat("fsync"))
		raise(SIGKILL);
	return rc;
}

extern "C" int rename(const char *from, const char *to)
{
	using fn = int (*)(const char *, const char *);
	static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "rename"));
	int rc = real(from, to);
	if (killat("rename"))
		raise(SIGKILL);
	return rc;
}
