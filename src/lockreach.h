// How far the lock of filelock.h reaches.  On a local disk it keeps out
// every run on the machine; on NFS with its lock manager (NFSv4, NFSv3
// with lockd), Lustre mounted with flock, CephFS and GPFS, every run on
// every machine that mounts the file.  Some mounts keep it on one machine,
// and there it does not keep out a run on another:
// - NFS mounted with nolock, or with local_lock=all, or local_lock=posix
//   for the fcntl lock or local_lock=flock for flock's;
// - FUSE file systems that do not hand locks on to where the files are
//   (sshfs, s3fs, bindfs even with --enable-lock-forwarding, and most
//   others), where the kernel keeps the lock within the one mount.
//   ceph-fuse, GlusterFS and JuiceFS hand them on, by their documentation.
// A tool that has locked its file on such a mount says so once on
// standard error, and goes on, as it does when it cannot lock at all.
// The mount is found by the file's device in /proc/self/mountinfo, read
// only when the file system's type (fstatfs) is NFS or FUSE.
#ifndef LOCKREACH_H
#define LOCKREACH_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

enum : unsigned long {
	NFSMAGIC = 0x6969,       // NFS_SUPER_MAGIC
	FUSEMAGIC = 0x65735546,  // FUSE_SUPER_MAGIC
};

// The next field of a mountinfo line from *p, space-separated; *p is left
// past it.  Escapes (\040 for a space) are kept as they are.
inline std::string mountfield(const char **p)
{
	while (**p == ' ')
		(*p)++;
	const char *s = *p;
	while (**p && **p != ' ' && **p != '\n')
		(*p)++;
	return std::string(s, *p);
}

// Whether the comma-separated options hold opt.
inline bool hasoption(const std::string &opts, const char *opt)
{
	size_t n = strlen(opt);
	for (size_t i = 0; i <= opts.size();) {
		size_t end = opts.find(',', i);
		if (end == std::string::npos)
			end = opts.size();
		if (end - i == n && opts.compare(i, n, opt) == 0)
			return true;
		i = end + 1;
	}
	return false;
}

// How far the lock reaches, on the mount whose mountinfo line has the
// given type and options (the mount's and the file system's, joined), when
// it stays on one machine or mount: "on this machine only (why)" or
// "through this mount only (why)"; empty when it reaches as far as the
// file does.  useflock: the lock is flock's, not the fcntl lock.
inline std::string locallock(const std::string &type, const std::string &opts, bool useflock)
{
	if (type == "nfs" || type == "nfs4") {
		const char *which[] = {"nolock", "local_lock=all",
		                       useflock ? "local_lock=flock" : "local_lock=posix"};
		for (const char *w : which)
			if (hasoption(opts, w))
				return std::string("on this machine only (an NFS mount with ") + w + ")";
		return "";
	}
	if (type == "fuse" || type.compare(0, 5, "fuse.") == 0) {
		const char *passon[] = {"fuse.ceph-fuse", "fuse.glusterfs", "fuse.juicefs"};
		for (const char *w : passon)
			if (type == w)
				return "";
		if (type == "fuse")  // mounted without a subtype: the program is not named
			return "through this mount only (a FUSE file system)";
		return "through this mount only (a FUSE file system, " + type.substr(5) + ")";
	}
	return "";
}

// The same for the mount of device dev, from the text of a mountinfo
// file: "id parent major:minor root point options [optional...] - type
// source superoptions" a line.  Empty when no line is for dev.
inline std::string mountlocal(const std::string &mountinfo, dev_t dev, bool useflock)
{
	char want[64];
	snprintf(want, sizeof want, "%u:%u", major(dev), minor(dev));
	for (size_t at = 0; at < mountinfo.size();) {
		size_t end = mountinfo.find('\n', at);
		if (end == std::string::npos)
			end = mountinfo.size();
		std::string line = mountinfo.substr(at, end - at);
		at = end + 1;
		const char *p = line.c_str();
		mountfield(&p);
		mountfield(&p);
		if (mountfield(&p) != want)
			continue;
		mountfield(&p);
		mountfield(&p);
		std::string opts = mountfield(&p), f;
		while (!(f = mountfield(&p)).empty() && f != "-")
			;  // the optional fields
		std::string type = mountfield(&p);
		mountfield(&p);
		opts += "," + mountfield(&p);
		return locallock(type, opts, useflock);
	}
	return "";
}

inline bool lockreachsaid;  // saylockreach() has spoken in this run

// Says once on standard error, for the file fd (name as the user named
// it) that this run has locked, when its mount keeps the lock local.
inline void saylockreach(const char *prog, const char *name, int fd, bool useflock)
{
	struct statfs sf;
	struct stat st;
	if (lockreachsaid || fstatfs(fd, &sf) != 0 ||
	    (static_cast<unsigned long>(sf.f_type) != NFSMAGIC &&
	     static_cast<unsigned long>(sf.f_type) != FUSEMAGIC) ||
	    fstat(fd, &st) != 0)
		return;
	int mi = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
	if (mi < 0)
		return;
	std::string text;
	char buf[8192];
	ssize_t n;
	while ((n = read(mi, buf, sizeof buf)) > 0)
		text.append(buf, static_cast<size_t>(n));
	close(mi);
	std::string why = mountlocal(text, st.st_dev, useflock);
	if (why.empty())
		return;
	lockreachsaid = true;
	fflush(stdout);
	fprintf(stderr, "%s: %s: locked against runs %s; going on\n", prog, name, why.c_str());
}

#endif
