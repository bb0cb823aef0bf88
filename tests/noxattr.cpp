// A shim for the tests, loaded into a tool with LD_PRELOAD: a file system
// without extended attributes (FAT, some network file systems, a tmpfs
// before Linux 6.6), which no mount that the tests can make gives on
// demand.  Every call on a file's attributes fails with ENOTSUP.
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

extern "C" ssize_t fgetxattr(int, const char *, void *, size_t)
{
	errno = ENOTSUP;
	return -1;
}

extern "C" int fsetxattr(int, const char *, const void *, size_t, int)
{
	errno = ENOTSUP;
	return -1;
}

extern "C" int fremovexattr(int, const char *)
{
	errno = ENOTSUP;
	return -1;
}
