// Where a new output is written until it is whole: a temporary beside the
// result, named for the result and the tool (".NAME.tool-part"), that is
// renamed over the result once it is flushed, so that the result's name
// never holds a part of an output, even after SIGKILL or a power cut.
// The name is fixed by the result's, so that the next run finds a
// temporary that a killed run left, and removes it; a name that is not a
// regular file of one link, made by the tool, is never touched.
#ifndef PARTFILE_H
#define PARTFILE_H

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "filelock.h"

// What partmake() gives when the temporary cannot be had in that folder
// (the user may not write there, the name would be too long, or something
// that is not this tool's temporary has its name): the output is then
// written in place, as before.
enum { PARTNONE = -2 };

// The path that a result written through name is renamed to: name itself,
// or, for a symbolic link, the file that it leads to, so that the link
// stays.  "" when a link leads nowhere: that output is written in place.
inline std::string parttarget(const char *name)
{
	struct stat st;
	if (lstat(name, &st) != 0 || !S_ISLNK(st.st_mode))
		return name;
	char *real = realpath(name, nullptr);
	if (!real)
		return "";
	std::string t = real;
	free(real);
	return t;
}

// The temporary's path for a result at target.
inline std::string partname(const char *prog, const std::string &target)
{
	const size_t slash = target.rfind('/');
	const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
	const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
	return dir + "." + base + "." + prog + "-part";
}

// Makes the temporary at part, empty, and locks it (filelock.h) when lock
// is set (a file system that cannot lock the result cannot lock this
// either): a run that finds another writing it waits, and a temporary
// left by a run that was killed is removed first.  name is the result as
// the user named it, for what the wait says.  Returns the descriptor;
// PARTNONE; or -1 with errno set (EINTR when a trapped signal, which sets
// *stop, ended the wait).
inline int partmake(const char *prog, const char *name, const char *part, int flags, bool lock,
                    const volatile sig_atomic_t *stop)
{
	for (;;) {
		bool made = true;
		int fd = open(part, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
		if (fd < 0) {
			if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ENAMETOOLONG)
				return PARTNONE;
			if (errno != EEXIST)
				return -1;
			// Another run's temporary, or one that a killed run left.
			struct stat st;
			if (lstat(part, &st) != 0) {
				if (errno == ENOENT)
					continue;
				return -1;
			}
			if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
				return PARTNONE;
			made = false;
			if ((fd = open(part, O_WRONLY | O_NOFOLLOW | O_CLOEXEC)) < 0) {
				if (errno == ENOENT)
					continue;
				return errno == EACCES || errno == EPERM ? PARTNONE : -1;
			}
		}
		if (lock && lockwait(fd, true, prog, name, stop) == LOCKSTOP) {
			close(fd);
			errno = EINTR;
			return -1;
		}
		// Still under its name once locked: this run's if made here;
		// else left by a run that was killed (a run that ends renames or
		// removes it), and removed while it is locked.  (A run that found
		// it before the lock was taken may have taken it for a killed
		// run's and removed it: it is then made afresh.)
		const bool named = stillnamed(fd, part);
		if (named && made)
			return fd;
		if (named && unlink(part) != 0 && errno != ENOENT) {
			// Another user's, in a folder with the sticky bit: left.
			int err = errno;
			close(fd);
			errno = err;
			return err == EACCES || err == EPERM ? PARTNONE : -1;
		}
		close(fd);
	}
}

// Gives the temporary the mode and, where this run may, the owner of the
// result it replaces (st), as an output emptied in place keeps them.
inline void partlike(int fd, const struct stat *st)
{
	if (fchown(fd, st->st_uid, st->st_gid) != 0 &&
	    fchown(fd, static_cast<uid_t>(-1), st->st_gid) != 0) {
		// Not this user's to give: the run's own, as a file it makes.
	}
	if (fchmod(fd, st->st_mode & 07777) != 0) {
		// As above.
	}
}

#endif
