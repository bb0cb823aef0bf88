// A shim for the tests, loaded into a tool with LD_PRELOAD: a write that
// fails part way through an edit, for a reason that no file system gives
// on demand.  With FAILWRITE_AFTER=n in the environment, the first n
// pwrite calls are made, and every one after them fails with the errno
// FAILWRITE_ERRNO (EIO where it is not set), writing nothing.  With
// FAILWRITE_CUT=size as well, the write after the first n is made, and
// those after it, but first the file is cut to size bytes, as another
// process that takes no lock might cut it while the edit runs.
//
// Both names are caught, each with its own offset type: the build's
// 64-bit offsets would make the one the other.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

long made;

bool fails(int fd)
{
	const char *after = getenv("FAILWRITE_AFTER"), *cut = getenv("FAILWRITE_CUT");
	if (!after || made++ < atol(after))
		return false;
	if (cut) {
		if (made == atol(after) + 1 && ftruncate(fd, atoll(cut)) != 0)
			return true;
		return false;
	}
	const char *e = getenv("FAILWRITE_ERRNO");
	errno = e ? atoi(e) : EIO;
	return true;
}

}  // namespace

extern "C" ssize_t pwrite(int fd, const void *buf, size_t n, off_t off)
{
	using fn = ssize_t (*)(int, const void *, size_t, off_t);
	static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "pwrite"));
	return fails(fd) ? -1 : real(fd, buf, n, off);
}

extern "C" ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t off)
{
	using fn = ssize_t (*)(int, const void *, size_t, off64_t);
	static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "pwrite64"));
	return fails(fd) ? -1 : real(fd, buf, n, off);
}
