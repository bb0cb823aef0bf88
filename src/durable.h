// What it takes for a write to be on the disk, and not only in the
// system's memory: a flush of a file's bytes, a flush of the folder that
// holds a name made, renamed or removed in it, and writeback started early
// so that the final flush has little left to wait for.  Each returns 0, or
// the system's reason; a tool reports it as a failed write of that file.
//
// The order that a guarantee needs is the caller's: what must reach the
// disk first is flushed before what depends on it is written.
#ifndef DURABLE_H
#define DURABLE_H

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/types.h>
#include <unistd.h>

// Flushes fd to the disk: with all, everything that the system keeps of
// it (its bytes, its mode, its owner, its extended attributes); without,
// its bytes and what is needed to read them back (its size).  A
// descriptor that cannot be flushed (a pipe, a terminal, a character
// device) has nothing to wait for, and passes.
inline int syncfd(int fd, bool all)
{
	while ((all ? fsync(fd) : fdatasync(fd)) != 0) {
		if (errno == EINTR)
			continue;
		if (errno == EINVAL || errno == EROFS)
			return 0;
		return errno;
	}
	return 0;
}

// Flushes fd's bytes and its size: enough where only the bytes must be
// read back.
inline int syncdata(int fd)
{
	return syncfd(fd, false);
}

// Flushes all of fd, as an extended attribute or a mode change needs.
inline int syncfile(int fd)
{
	return syncfd(fd, true);
}

// The folder that holds path: its name up to the last slash, or ".".
inline std::string folderof(const char *path)
{
	std::string p = path;
	while (p.size() > 1 && p.back() == '/')
		p.pop_back();
	const size_t slash = p.rfind('/');
	if (slash == std::string::npos)
		return ".";
	return slash == 0 ? "/" : p.substr(0, slash);
}

// Flushes the folder that holds path, so that a name made, renamed or
// removed there is on the disk.  A file system that cannot flush a
// folder (EINVAL) keeps its names as it keeps its data, and passes.
inline int syncfolder(const char *path)
{
	const std::string dir = folderof(path);
	const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return errno;
	int err = 0;
	while (fsync(fd) != 0) {
		if (errno == EINTR)
			continue;
		if (errno != EINVAL && errno != EROFS)
			err = errno;
		break;
	}
	close(fd);
	return err;
}

// Asks the system to start writing [from, from + len) of fd to the disk
// now, without waiting for it.  Where the system has no such call, or the
// file cannot take it, nothing is started and the final flush does it
// all.  A failure of the disk that it reports is the write's.
inline int startwriteback(int fd, off_t from, off_t len)
{
#ifdef SYNC_FILE_RANGE_WRITE
	if (sync_file_range(fd, from, len, SYNC_FILE_RANGE_WRITE) != 0 &&
	    (errno == EIO || errno == ENOSPC))
		return errno;
#else
	(void)fd;
	(void)from;
	(void)len;
#endif
	return 0;
}

#endif
