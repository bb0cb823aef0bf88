// How far the lock reaches: the mounts that keep it on one machine, told
// from their lines of /proc/self/mountinfo; and a tool that has locked its
// file on a FUSE mount, which says so.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fitsfix.h"
#include "lockreach.h"
#include "support.h"

namespace {

struct ReachCase {
	const char *what;
	const char *line;  // a mountinfo line, for the device 0:53
	bool useflock;     // the lock taken is flock's, not the fcntl lock
	const char *said;  // how far the lock reaches, or "" for as far as the file
};
std::ostream &operator<<(std::ostream &o, const ReachCase &c) { return o << c.what; }

class LockReach : public ::testing::TestWithParam<ReachCase> {};

TEST_P(LockReach, FromTheMountLine)
{
	const ReachCase &c = GetParam();
	// Lines for other devices around it, which must not be taken for it.
	const std::string text =
		"22 28 0:21 / /proc rw,relatime - proc proc rw\n"
		"40 28 0:5 / /mnt/a rw,relatime - nfs srv:/a rw,vers=3,nolock,local_lock=all\n" +
		std::string(c.line) + "\n" +
		"41 28 0:530 / /mnt/b rw - fuse.sshfs u@h:/ rw,user_id=0,group_id=0\n";
	EXPECT_EQ(mountlocal(text, makedev(0, 53), c.useflock), c.said);
}

#define NFS3 "300 28 0:53 / /data rw,relatime shared:120 - nfs srv:/export rw,vers=3,rsize=1048576,"
#define NFS4 "300 28 0:53 / /data rw,relatime - nfs4 srv:/export rw,vers=4.2,rsize=1048576,"
INSTANTIATE_TEST_SUITE_P(Cases, LockReach, ::testing::Values(
	ReachCase{"nfs3_lockd", NFS3 "proto=tcp,local_lock=none,addr=10.0.0.1", false, ""},
	ReachCase{"nfs3_nolock", NFS3 "nolock,proto=tcp,local_lock=all,addr=10.0.0.1", false,
	          "on this machine only (an NFS mount with nolock)"},
	ReachCase{"nfs3_nolock_flock", NFS3 "nolock,proto=tcp,local_lock=all,addr=10.0.0.1", true,
	          "on this machine only (an NFS mount with nolock)"},
	ReachCase{"nfs3_local_lock_all", NFS3 "proto=tcp,local_lock=all,addr=10.0.0.1", false,
	          "on this machine only (an NFS mount with local_lock=all)"},
	ReachCase{"nfs3_local_posix_fcntl", NFS3 "local_lock=posix,addr=10.0.0.1", false,
	          "on this machine only (an NFS mount with local_lock=posix)"},
	ReachCase{"nfs3_local_posix_flock", NFS3 "local_lock=posix,addr=10.0.0.1", true, ""},
	ReachCase{"nfs3_local_flock_fcntl", NFS3 "local_lock=flock,addr=10.0.0.1", false, ""},
	ReachCase{"nfs3_local_flock_flock", NFS3 "local_lock=flock,addr=10.0.0.1", true,
	          "on this machine only (an NFS mount with local_lock=flock)"},
	ReachCase{"nfs4", NFS4 "hard,proto=tcp,clientaddr=10.0.0.2,local_lock=none", false, ""},
	ReachCase{"nfs4_nolock_in_mount_options", "300 28 0:53 / /data rw,nolock - nfs4 srv:/ rw,vers=4.2",
	          false, "on this machine only (an NFS mount with nolock)"},
	ReachCase{"nfs_option_as_part_of_another", NFS3 "xnolock,local_lock=allx", false, ""},
	ReachCase{"sshfs", "300 28 0:53 / /mnt/my\\040data rw,nosuid,nodev - fuse.sshfs u@h:/d rw,user_id=0",
	          false, "through this mount only (a FUSE file system, sshfs)"},
	ReachCase{"bindfs", "300 28 0:53 / /mnt/b rw - fuse.bindfs /srv/b rw,user_id=0,allow_other", true,
	          "through this mount only (a FUSE file system, bindfs)"},
	ReachCase{"fuse_without_subtype", "300 28 0:53 / /mnt/f rw - fuse /dev/fuse rw,user_id=0", false,
	          "through this mount only (a FUSE file system)"},
	ReachCase{"ceph_fuse", "300 28 0:53 / /ceph rw - fuse.ceph-fuse ceph-fuse rw,user_id=0", false, ""},
	ReachCase{"glusterfs", "300 28 0:53 / /gl rw - fuse.glusterfs srv:/vol rw,user_id=0", false, ""},
	ReachCase{"fuseblk", "300 28 8:1 / /win rw - fuseblk /dev/sdb1 rw,user_id=0", false, ""},
	ReachCase{"ext4", "300 28 0:53 / / rw,relatime - ext4 /dev/root rw", false, ""},
	ReachCase{"no_line_for_the_device", "300 28 0:54 / /x rw - nfs s:/ rw,nolock", false, ""}),
	[](const auto &info) { return std::string(info.param.what); });

// A file on a FUSE mount of a folder (bindfs, as root), edited by a raw
// tool and by a FITS tool: the run says once that its lock reaches only through this
// mount, and does what it does elsewhere.
class FuseLock : public TmpDir {
protected:
	std::string mnt;
	pid_t daemon = -1;  // bindfs, run in the foreground

	// The type of the mount on the folder, by the mount table ("fuse",
	// or "fuse.NAME" where the program names its subtype); "" when
	// nothing is mounted there.
	static std::string mounttype(const std::string &dir)
	{
		const std::string table = readfile("/proc/self/mountinfo");
		std::string type;
		for (size_t at = 0; at < table.size();) {
			size_t end = table.find('\n', at);
			if (end == std::string::npos)
				end = table.size();
			const std::string line = table.substr(at, end - at);
			at = end + 1;
			// "id parent major:minor root point ... - type source ...":
			// the fifth field, and the first after the dash.
			size_t f = 0;
			for (int k = 0; k < 4 && f != std::string::npos; k++)
				f = line.find(' ', f) == std::string::npos ? std::string::npos : line.find(' ', f) + 1;
			size_t dash = line.find(" - ");
			if (f == std::string::npos || line.compare(f, dir.size() + 1, dir + " ") != 0 ||
			    dash == std::string::npos)
				continue;
			// The last mount on the folder is the one that is seen.
			type = line.substr(dash + 3, line.find(' ', dash + 3) - (dash + 3));
		}
		return type;
	}

	// Whether pid ended within seconds; its wait status in *ws.
	static bool ended(pid_t pid, int seconds, int *ws)
	{
		for (int i = 0; i < seconds * 20; i++) {
			if (waitpid(pid, ws, WNOHANG) == pid)
				return true;
			usleep(50000);
		}
		return false;
	}

	// Ends bindfs, and with it the mount's connection: a request that
	// waits on it fails then.
	void stopdaemon()
	{
		if (daemon > 0) {
			kill(daemon, SIGKILL);
			waitpid(daemon, nullptr, 0);
			daemon = -1;
		}
	}

	void SetUp() override
	{
		TmpDir::SetUp();
		if (geteuid() != 0)
			GTEST_SKIP() << "mounting a FUSE file system here needs root";
		if (access("/dev/fuse", R_OK | W_OK) != 0)
			GTEST_SKIP() << "no /dev/fuse: " << strerror(errno);
		ASSERT_EQ(mkdir(path("under").c_str(), 0755), 0);
		ASSERT_EQ(mkdir(path("mnt").c_str(), 0755), 0);
		const std::string errnm = path("bindfs.err");
		daemon = fork();
		ASSERT_GE(daemon, 0) << strerror(errno);
		if (daemon == 0) {
			if (!freopen(errnm.c_str(), "w", stderr))
				_exit(126);
			execlp("bindfs", "bindfs", "-f", path("under").c_str(), path("mnt").c_str(),
			       static_cast<char *>(nullptr));
			_exit(127);
		}
		// Mounted once the mount table has it; the folder itself is not
		// looked at, which would wait on the daemon.
		int ws = 0;
		bool mounted = false;
		for (int i = 0; i < 200 && !mounted; i++) {
			if (waitpid(daemon, &ws, WNOHANG) == daemon) {
				daemon = -1;
				if (WIFEXITED(ws) && WEXITSTATUS(ws) == 127)
					GTEST_SKIP() << "no bindfs (scripts/setup installs it)";
				GTEST_SKIP() << "bindfs cannot mount here: " << readfile(errnm);
			}
			mounted = !mounttype(path("mnt")).empty();
			if (!mounted)
				usleep(50000);
		}
		if (!mounted) {
			stopdaemon();
			GTEST_SKIP() << "bindfs did not mount within 10 s: " << readfile(errnm);
		}
		mnt = path("mnt");
		// A write through the mount, which a FUSE daemon that does not
		// answer here (bindfs under qemu's user emulation, for one) would
		// hold for ever.
		pid_t probe = fork();
		ASSERT_GE(probe, 0) << strerror(errno);
		if (probe == 0) {
			int fd = open((mnt + "/probe").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			_exit(fd >= 0 && write(fd, "x", 1) == 1 && close(fd) == 0 &&
			      unlink((mnt + "/probe").c_str()) == 0 ? 0 : 1);
		}
		if (!ended(probe, 10, &ws)) {
			stopdaemon();
			waitpid(probe, &ws, 0);
			umount2(mnt.c_str(), MNT_DETACH);
			mnt.clear();
			GTEST_SKIP() << "bindfs mounted, but a write through the mount did not end within 10 s: "
			                "its FUSE daemon does not answer here (under emulation, for one)";
		}
		ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "a write through the bindfs mount failed";
	}
	void TearDown() override
	{
		if (!mnt.empty()) {
			EXPECT_EQ(umount2(mnt.c_str(), MNT_DETACH), 0) << strerror(errno);
		}
		stopdaemon();
		TmpDir::TearDown();
	}
};

TEST_F(FuseLock, RawToolsSaySoOnceAndGoOn)
{
	// bindfs before 1.18 gives no subtype, and the tools do not name the
	// program; from 1.18 on it names itself, and so do they.
	const std::string type = mounttype(mnt);
	ASSERT_TRUE(type == "fuse" || type == "fuse.bindfs") << "mounted as " << type;
	const std::string said = std::string(": locked against runs through this mount only (a FUSE file ") +
	                         (type == "fuse" ? "system)" : "system, bindfs)") + "; going on\n";
	const std::string blk = pattern(49792, 1);
	writefile(mnt + "/tape", blk);
	Result r = run({tool("blockpad"), mnt + "/tape", mnt + "/tape", "2"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "blockpad: " + mnt + "/tape" + said);
	EXPECT_TRUE(readfile(path("under/tape")) == blk + blk + blk);

	writefile(mnt + "/w", "\001\002\003\004");
	r = run({tool("byteflip"), mnt + "/w"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "byteflip: " + mnt + "/w_swapped" + said);
	EXPECT_EQ(readfile(path("under/w_swapped")), "\004\003\002\001");

	ASSERT_EQ(writefixture(mnt + "/t.fits", 10, false), 0);
	r = run({tool("fieldstrip"), mnt + "/t.fits[1]", "ID"});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "fieldstrip: " + mnt + "/t.fits[1]" + said);
	EXPECT_EQ(problems(path("under/t.fits")), 0);

	// The same file, reached past the mount: nothing to say.
	r = run({tool("byteflip"), path("under/w")});
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.err, "");
}

}  // namespace
