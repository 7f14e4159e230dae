// In-kernel tests of pseudo-terminals over a devpts mount: mount options
// and their listing, pairs opened through the instance's ptmx node with
// the slave locked until unlocked, data both ways through the flip
// buffers and N_TTY, stopped output, packet-mode flow status, the
// instance's index limit, the peer open, and what each end sees when the
// other closes. Without a scheduler nothing may wait: files are opened
// non-blocking and the flip buffers are pushed by hand where a worker
// would push them.

#include <kavro/ktest.h>
#include <kavro/devpts_fs.h>
#include <kavro/err.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/kstrtox.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/poll.h>
#include <kavro/seq_file.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/tty.h>
#include <kavro/tty_port.h>
#include <uapi/asm/signal.h>
#include "tty_internal.h"

extern "C" {
int init_devpts_fs(void);
int ptm_open_peer(struct file *master, struct tty_struct *tty, int flags);
int close_fd(unsigned int fd);
}

namespace {

constexpr int MS_REMOUNT_FLAG = 32;

// The start-up routines are initcalls, which this image may not run.
bool ptys_ready()
{
	static bool done;
	if (!done) {
		if (!get_fs_type("devpts")) {
			init_devpts_fs();
			pty_init();
		}
		init_mkdir("/ktest-pts-proc", 0755);
		done = !init_mount("proc", "/ktest-pts-proc", "proc", 0, nullptr);
	}
	return done;
}

int mount_pts(const char *dir, const char *opts)
{
	init_mkdir(dir, 0755);
	return ktest_mount("devpts", dir, "devpts", 0, opts);
}

// The options the mount listing shows for the devpts instance at dir.
bool mount_options(const char *dir, char *out, size_t len)
{
	struct path path;
	if (kern_path(dir, 0, &path))
		return false;
	struct super_block *sb = path.mnt->mnt_sb;
	struct seq_file m = {};
	m.buf = out;
	m.size = len - 1;
	bool ok = sb->s_magic == DEVPTS_SUPER_MAGIC && !sb->s_op->show_options(&m, path.dentry);
	out[m.count] = 0;
	path_put(&path);
	return ok;
}

struct pair {
	struct file *master;
	struct tty_struct *ptm;
	int index;
};

bool open_pair(const char *dir, struct pair *p, long *err)
{
	char path[64];
	snprintf(path, sizeof(path), "%s/ptmx", dir);
	p->master = filp_open(path, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
	if (IS_ERR(p->master)) {
		*err = PTR_ERR(p->master);
		return false;
	}
	p->ptm = tty_file_tty(p->master);
	p->index = p->ptm->index;
	return true;
}

struct file *open_slave(const char *dir, int index)
{
	char path[64];
	snprintf(path, sizeof(path), "%s/%d", dir, index);
	return filp_open(path, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
}

// What a flip-buffer worker would do: hand the tty's input to N_TTY.
void push_input(struct tty_struct *tty)
{
	tty_flip_buffer_run(tty->port);
}

ssize_t read_str(struct file *f, char *buf, size_t len)
{
	loff_t pos = 0;
	ssize_t n = kernel_read(f, buf, len - 1, &pos);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

} // namespace

KTEST(pty, devpts_options_are_parsed_listed_and_reset_by_remount)
{
	KASSERT_TRUE(ptys_ready(), "devpts or proc is missing");
	KASSERT_EQ(mount_pts("/ktest-pts-a", "gid=5,mode=620,max=2,newinstance"), 0);
	char opts[256];
	KASSERT_TRUE(mount_options("/ktest-pts-a", opts, sizeof(opts)), "no listing line");
	KEXPECT_EQ(strcmp(opts, ",gid=5,mode=620,ptmxmode=000,max=2"), 0, "listed as \"%s\"", opts);

	struct kstat st;
	KASSERT_EQ(init_stat("/ktest-pts-a/ptmx", &st, 0), 0, "no ptmx node");
	KEXPECT_EQ(st.mode, (umode_t)(S_IFCHR | 0));
	KEXPECT_EQ(st.rdev, MKDEV(5, 2));
	KEXPECT_EQ(st.ino, 2ULL);

	// A remount with new options; the defaults come back for the rest.
	KEXPECT_EQ(ktest_mount(nullptr, "/ktest-pts-a", nullptr, MS_REMOUNT_FLAG, "ptmxmode=666"),
		   0);
	KEXPECT_EQ(init_stat("/ktest-pts-a/ptmx", &st, 0), 0);
	KEXPECT_EQ(st.mode, (umode_t)(S_IFCHR | 0666));
	KASSERT_TRUE(mount_options("/ktest-pts-a", opts, sizeof(opts)));
	KEXPECT_EQ(strcmp(opts, ",mode=600,ptmxmode=666"), 0, "after remount: \"%s\"", opts);
	// A bad item fails the remount but the ptmx mode is still reset.
	KEXPECT_EQ(ktest_mount(nullptr, "/ktest-pts-a", nullptr, MS_REMOUNT_FLAG, "bogus"),
		   -EINVAL);
	KEXPECT_EQ(init_stat("/ktest-pts-a/ptmx", &st, 0), 0);
	KEXPECT_EQ(st.mode, (umode_t)(S_IFCHR | 0));
	KEXPECT_EQ(init_umount("/ktest-pts-a", 0), 0);

	static const char *const bad[] = {"max=1048577", "max=-1", "mode=9", "uid=x", "bogus", "uid"};
	for (const char *o : bad)
		KEXPECT_EQ(mount_pts("/ktest-pts-b", o), -EINVAL, "\"%s\" was accepted", o);
}

KTEST(pty, pair_is_locked_until_unlocked_then_carries_data_both_ways)
{
	KASSERT_TRUE(ptys_ready());
	KASSERT_EQ(mount_pts("/ktest-pts-c", "mode=620,gid=5"), 0);
	struct pair p;
	long err = 0;
	KASSERT_TRUE(open_pair("/ktest-pts-c", &p, &err), "open ptmx: %ld", err);

	char path[64];
	snprintf(path, sizeof(path), "/ktest-pts-c/%d", p.index);
	struct kstat st;
	KASSERT_EQ(init_stat(path, &st, 0), 0, "no slave node %s", path);
	KEXPECT_EQ(st.mode, (umode_t)(S_IFCHR | 0620));
	KEXPECT_EQ(__kgid_val(st.gid), 5U);
	KEXPECT_EQ(st.rdev, MKDEV(136, p.index));
	KEXPECT_EQ(st.ino, (u64)p.index + 3);
	char buf[256];
	KEXPECT_GT(ktest_read_file("/ktest-pts-proc/sys/kernel/pty/nr", buf, sizeof(buf)), 0L);
	KEXPECT_NE(simple_strtol(buf, nullptr, 10), 0L, "kernel/pty/nr counts no pty");

	// Locked at birth.
	KEXPECT_TRUE(tty_test_flag(p.ptm, TTY_FLAG_PTY_LOCKED));
	struct file *slave = open_slave("/ktest-pts-c", p.index);
	KEXPECT_EQ(PTR_ERR(slave), (long)-EIO, "a locked slave opened");
	if (!IS_ERR(slave))
		fput(slave);
	clear_bit(TTY_FLAG_PTY_LOCKED, &p.ptm->flags);
	slave = open_slave("/ktest-pts-c", p.index);
	KASSERT_FALSE(IS_ERR(slave), "open slave: %ld", PTR_ERR(slave));
	struct tty_struct *pts = tty_file_tty(slave);
	KEXPECT_TRUE(pts == p.ptm->link);

	// The master writes a line: the slave reads it and echoes it back,
	// with its output processing turning the newline into CR LF.
	loff_t pos = 0;
	KEXPECT_EQ(kernel_write(p.master, "hi\n", 3, &pos), 3L);
	push_input(pts);
	KEXPECT_EQ(read_str(slave, buf, sizeof(buf)), 3L);
	KEXPECT_EQ(strcmp(buf, "hi\n"), 0, "the slave read \"%s\"", buf);
	push_input(p.ptm);
	KEXPECT_EQ(read_str(p.master, buf, sizeof(buf)), 4L);
	KEXPECT_EQ(strcmp(buf, "hi\r\n"), 0, "the master read \"%s\"", buf);

	// Stopped output writes nothing and has no room.
	p.ptm->flow.stopped = true;
	KEXPECT_EQ(p.ptm->ops->write(p.ptm, (const u8 *)"x", 1), 0L);
	KEXPECT_EQ(p.ptm->ops->write_room(p.ptm), 0U);
	p.ptm->flow.stopped = false;
	KEXPECT_GT(p.ptm->ops->write_room(p.ptm), 0U);

	// Only three signals may be sent to the slave's group.
	KEXPECT_EQ(tty_ioctl(p.master, TTYIOC_PTY_SIGNAL, SIGKILL), -EINVAL);
	KEXPECT_EQ(tty_ioctl(p.master, TTYIOC_PTY_SIGNAL, SIGINT), 0L);

	// The slave's last close: the master reads -EIO and polls hang-up.
	fput(slave);
	KEXPECT_TRUE(tty_test_flag(p.ptm, TTY_FLAG_OTHER_CLOSED));
	KEXPECT_EQ(read_str(p.master, buf, sizeof(buf)), (ssize_t)-EIO);
	KEXPECT_TRUE(p.master->f_op->poll(p.master, nullptr) & POLLHUP, "no hang-up on the master");
	fput(p.master);
	KEXPECT_NE(init_stat(path, &st, 0), 0, "the slave node stayed after the master closed");
	KEXPECT_EQ(init_umount("/ktest-pts-c", 0), 0);
}

KTEST(pty, master_close_hangs_up_the_slave_and_frees_the_index)
{
	KASSERT_TRUE(ptys_ready());
	KASSERT_EQ(mount_pts("/ktest-pts-d", "max=2"), 0);
	struct pair a, b, c;
	long err = 0;
	KASSERT_TRUE(open_pair("/ktest-pts-d", &a, &err), "open ptmx: %ld", err);
	KASSERT_TRUE(open_pair("/ktest-pts-d", &b, &err), "open ptmx: %ld", err);
	KEXPECT_EQ(a.index, 0);
	KEXPECT_EQ(b.index, 1);
	KEXPECT_FALSE(open_pair("/ktest-pts-d", &c, &err), "a third pty past max=2");
	KEXPECT_EQ(err, (long)-ENOSPC);

	clear_bit(TTY_FLAG_PTY_LOCKED, &a.ptm->flags);
	struct file *slave = open_slave("/ktest-pts-d", a.index);
	KASSERT_FALSE(IS_ERR(slave), "open slave: %ld", PTR_ERR(slave));

	// Packet mode reports the slave's flow-control switch.
	a.ptm->ctrl.packet = true;
	struct tty_struct *pts = a.ptm->link;
	struct ktermios t = pts->termios;
	t.c_iflag &= ~IXON;
	KEXPECT_EQ(tty_set_termios(pts, &t), 0);
	KEXPECT_TRUE(pts->ctrl.pktstatus & TTYPKT_NOSTOP, "no NOSTOP status");
	t.c_iflag |= IXON;
	KEXPECT_EQ(tty_set_termios(pts, &t), 0);
	KEXPECT_TRUE(pts->ctrl.pktstatus & TTYPKT_DOSTOP, "no DOSTOP status");
	KEXPECT_FALSE(pts->ctrl.pktstatus & TTYPKT_NOSTOP);
	KEXPECT_EQ(pts->termios.c_cflag & (CSIZE | PARENB | CREAD), (tcflag_t)(CS8 | CREAD),
		   "the slave's character format is not forced to 8 bits");

	// The master's last close hangs the slave up and removes its node.
	fput(a.master);
	char buf[16];
	KEXPECT_EQ(read_str(slave, buf, sizeof(buf)), 0L, "a hung-up slave reads end of file");
	KEXPECT_TRUE(slave->f_op->poll(slave, nullptr) & POLLHUP, "no hang-up on the slave");
	struct kstat st;
	KEXPECT_NE(init_stat("/ktest-pts-d/0", &st, 0), 0, "the slave node stayed");
	fput(slave);

	// Its index is free again.
	KASSERT_TRUE(open_pair("/ktest-pts-d", &c, &err), "open ptmx: %ld", err);
	KEXPECT_EQ(c.index, 0);
	fput(c.master);
	fput(b.master);
	KEXPECT_EQ(init_umount("/ktest-pts-d", 0), 0);
}

KTEST(pty, peer_open_and_a_ptmx_node_outside_devpts)
{
	KASSERT_TRUE(ptys_ready());
	// A ptmx node elsewhere finds the instance mounted on "pts" beside it.
	init_mkdir("/ktest-pts-e", 0755);
	KASSERT_EQ(mount_pts("/ktest-pts-e/pts", "ptmxmode=666"), 0);
	KASSERT_EQ(init_mknod("/ktest-pts-e/ptmx", S_IFCHR | 0666, new_encode_dev(MKDEV(5, 2))), 0);
	struct pair p;
	long err = 0;
	KASSERT_TRUE(open_pair("/ktest-pts-e", &p, &err), "open ptmx beside pts: %ld", err);
	struct kstat st;
	char path[64];
	snprintf(path, sizeof(path), "/ktest-pts-e/pts/%d", p.index);
	KEXPECT_EQ(init_stat(path, &st, 0), 0, "the slave is not in the instance on pts");

	clear_bit(TTY_FLAG_PTY_LOCKED, &p.ptm->flags);
	int fd = ptm_open_peer(p.master, p.ptm, O_RDWR | O_NOCTTY);
	KEXPECT_GE(fd, 0, "peer open: %d", fd);
	if (fd >= 0) {
		struct file *peer = fget(fd);
		KEXPECT_TRUE(peer && tty_file_tty(peer) == p.ptm->link, "the peer is not the slave");
		if (peer)
			fput(peer);
		close_fd(fd);
	}
	fput(p.master);

	// Without a "pts" beside it a ptmx node has no instance.
	init_mkdir("/ktest-pts-f", 0755);
	KASSERT_EQ(init_mknod("/ktest-pts-f/ptmx", S_IFCHR | 0666, new_encode_dev(MKDEV(5, 2))), 0);
	KEXPECT_FALSE(open_pair("/ktest-pts-f", &p, &err));
	KEXPECT_EQ(err, (long)-ENOENT);
	KEXPECT_EQ(init_umount("/ktest-pts-e/pts", 0), 0);
}
