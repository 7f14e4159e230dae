// Pipes and FIFOs: a ring of page-sized buffers with a reading and a
// writing end. Anonymous pipes live on the internal pipe file system;
// FIFOs are inodes of any file system whose pipe exists while open.

#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/mount.h>
#include <kavro/pipe_fs_i.h>
#include <kavro/poll.h>
#include <kavro/fdtable.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/gfp.h>
#include <kavro/mm.h>
#include <kavro/pagemap.h>
#include <kavro/uio.h>
#include <kavro/uaccess.h>
#include <kavro/sched.h>
#include <kavro/standin.h>
#include <kavro/fs_syscalls.h>
#include <kavro/printk.h>
#include "internal.h"

#define PIPEFS_MAGIC 0x50495045
#define SIGPIPE 13

extern "C" int send_sig(int sig, struct task_struct *p, int priv);

unsigned int pipe_max_size = 1048576;
unsigned long pipe_user_pages_hard;
unsigned long pipe_user_pages_soft = PIPE_DEF_BUFFERS * 1024;

static struct vfsmount *pipe_mnt;

extern "C" void pipe_lock(struct pipe_inode_info *pipe)
{
	if (pipe->files)
		mutex_lock(&pipe->mutex);
}

extern "C" void pipe_unlock(struct pipe_inode_info *pipe)
{
	if (pipe->files)
		mutex_unlock(&pipe->mutex);
}

static void anon_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	// Keep one page for the next write when nobody else holds it.
	if (page_count(page) == 1 && !pipe->tmp_page)
		pipe->tmp_page = page;
	else
		put_page(page);
}

extern "C" bool generic_pipe_buf_get(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	if (page_count(buf->page) <= 0)
		return false;
	get_page(buf->page);
	return true;
}

extern "C" void generic_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	put_page(buf->page);
}

// A page only the pipe holds can be taken over by the reader, locked.
extern "C" bool generic_pipe_buf_try_steal(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	struct page *page = buf->page;
	if (page_count(page) != 1)
		return false;
	folio_lock(page_folio(page));
	return true;
}

static const struct pipe_buf_operations anon_pipe_buf_ops = {
	.release = anon_pipe_buf_release,
	.get = generic_pipe_buf_get,
};


static bool pipe_is_unprivileged_user(void)
{
	return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN);
}

extern "C" struct pipe_inode_info *alloc_pipe_info(void)
{
	struct pipe_inode_info *pipe =
		static_cast<struct pipe_inode_info *>(kzalloc(sizeof(*pipe), GFP_KERNEL_ACCOUNT));
	if (!pipe)
		return nullptr;
	unsigned int slots = PIPE_DEF_BUFFERS;
	if (slots * PAGE_SIZE > pipe_max_size && !capable(CAP_SYS_RESOURCE))
		slots = pipe_max_size / PAGE_SIZE;
	// Per-user accounting of slots needs user records, which do not exist
	// yet: the soft and hard limits are not enforced.
	pipe->bufs = static_cast<struct pipe_buffer *>(
		kcalloc(slots, sizeof(struct pipe_buffer), GFP_KERNEL_ACCOUNT));
	if (!pipe->bufs) {
		kfree(pipe);
		return nullptr;
	}
	init_waitqueue_head(&pipe->rd_wait);
	init_waitqueue_head(&pipe->wr_wait);
	pipe->r_counter = pipe->w_counter = 1;
	pipe->max_usage = pipe->ring_size = pipe->nr_accounted = slots;
	mutex_init(&pipe->mutex);
	return pipe;
}

extern "C" void free_pipe_info(struct pipe_inode_info *pipe)
{
	for (unsigned int i = 0; i < pipe->ring_size; i++) {
		struct pipe_buffer *buf = pipe->bufs + i;
		if (buf->ops)
			pipe_buf_release(pipe, buf);
	}
	if (pipe->tmp_page)
		__free_page(pipe->tmp_page);
	kfree(pipe->bufs);
	kfree(pipe);
}

static bool pipe_readable(const struct pipe_inode_info *pipe)
{
	return !pipe_empty(READ_ONCE(pipe->head), READ_ONCE(pipe->tail)) || !READ_ONCE(pipe->writers);
}

static bool pipe_writable(const struct pipe_inode_info *pipe)
{
	return !pipe_full(READ_ONCE(pipe->head), READ_ONCE(pipe->tail), READ_ONCE(pipe->max_usage)) ||
	       !READ_ONCE(pipe->readers);
}

// Sleeps until cond holds or a signal comes; -ERESTARTSYS on a signal.
template <typename Cond>
static int wait_exclusive(wait_queue_head_t *wq, Cond cond)
{
	struct wait_queue_entry entry;
	init_wait_entry(&entry, 0);
	int ret = 0;
	for (;;) {
		prepare_to_wait_exclusive(wq, &entry, TASK_INTERRUPTIBLE);
		if (cond())
			break;
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		schedule();
	}
	finish_wait(wq, &entry);
	return ret;
}

// Waiting with the pipe locked: the lock is dropped while asleep.
extern "C" int pipe_wait_readable(struct pipe_inode_info *pipe)
{
	pipe_unlock(pipe);
	int ret = wait_exclusive(&pipe->rd_wait, [pipe] { return pipe_readable(pipe); });
	pipe_lock(pipe);
	return ret;
}

extern "C" int pipe_wait_writable(struct pipe_inode_info *pipe)
{
	pipe_unlock(pipe);
	int ret = wait_exclusive(&pipe->wr_wait, [pipe] { return pipe_writable(pipe); });
	pipe_lock(pipe);
	return ret;
}

// Two pipes are always locked lower address first.
extern "C" void pipe_double_lock(struct pipe_inode_info *pipe1, struct pipe_inode_info *pipe2)
{
	if (pipe1 < pipe2) {
		pipe_lock(pipe1);
		pipe_lock(pipe2);
	} else {
		pipe_lock(pipe2);
		pipe_lock(pipe1);
	}
}

static ssize_t pipe_read(struct kiocb *iocb, struct iov_iter *to)
{
	size_t total_len = iov_iter_count(to);
	struct file *filp = iocb->ki_filp;
	struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
	bool wake_next_reader = false;
	ssize_t ret = 0;
	if (!total_len)
		return 0;
	mutex_lock(&pipe->mutex);
	bool was_full = pipe_full(pipe->head, pipe->tail, pipe->max_usage);
	for (;;) {
		unsigned int head = pipe->head, tail = pipe->tail, mask = pipe->ring_size - 1;
		if (!pipe_empty(head, tail)) {
			struct pipe_buffer *buf = &pipe->bufs[tail & mask];
			size_t chars = buf->len;
			if (chars > total_len) {
				if (buf->flags & PBUF_WHOLE) {
					if (ret == 0)
						ret = -ENOBUFS;
					break;
				}
				chars = total_len;
			}
			if (buf->ops->confirm) {
				int error = buf->ops->confirm(pipe, buf);
				if (error) {
					if (!ret)
						ret = error;
					break;
				}
			}
			size_t written = copy_to_iter(
				static_cast<char *>(page_address(buf->page)) + buf->offset, chars, to);
			if (written < chars) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ret += chars;
			buf->offset += chars;
			buf->len -= chars;
			// A packet is consumed whole.
			if (buf->flags & PBUF_PACKET) {
				total_len = chars;
				buf->len = 0;
			}
			if (!buf->len) {
				pipe_buf_release(pipe, buf);
				tail++;
				pipe->tail = tail;
			}
			total_len -= chars;
			if (!total_len)
				break;
			if (!pipe_empty(head, tail))
				continue;
		}
		if (!pipe->writers)
			break;
		if (ret)
			break;
		if (filp->f_flags & O_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		mutex_unlock(&pipe->mutex);
		if (was_full)
			wake_up(&pipe->wr_wait);
		if (wait_exclusive(&pipe->rd_wait, [pipe] { return pipe_readable(pipe); }) < 0)
			return -ERESTARTSYS;
		mutex_lock(&pipe->mutex);
		was_full = pipe_full(pipe->head, pipe->tail, pipe->max_usage);
		wake_next_reader = true;
	}
	if (pipe_empty(pipe->head, pipe->tail))
		wake_next_reader = false;
	mutex_unlock(&pipe->mutex);
	if (was_full)
		wake_up(&pipe->wr_wait);
	if (wake_next_reader)
		wake_up(&pipe->rd_wait);
	if (ret > 0)
		touch_atime(&filp->f_path);
	return ret;
}

static bool is_packetized(struct file *file) { return file->f_flags & O_DIRECT; }

static ssize_t pipe_write(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *filp = iocb->ki_filp;
	struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
	ssize_t ret = 0;
	size_t total_len = iov_iter_count(from);
	bool was_empty = false, wake_next_writer = false;
	if (!total_len)
		return 0;
	mutex_lock(&pipe->mutex);
	if (!pipe->readers) {
		send_sig(SIGPIPE, current, 0);
		ret = -EPIPE;
		goto out;
	}
	{
		// Merge a small write into the last page when it fits.
		unsigned int head = pipe->head;
		was_empty = pipe_empty(head, pipe->tail);
		size_t chars = total_len & (PAGE_SIZE - 1);
		if (chars && !was_empty) {
			unsigned int mask = pipe->ring_size - 1;
			struct pipe_buffer *buf = &pipe->bufs[(head - 1) & mask];
			size_t offset = buf->offset + buf->len;
			if ((buf->flags & PBUF_CAN_MERGE) && offset + chars <= PAGE_SIZE) {
				size_t copied = copy_from_iter(
					static_cast<char *>(page_address(buf->page)) + offset, chars, from);
				if (copied < chars) {
					ret = -EFAULT;
					goto out;
				}
				buf->len += chars;
				ret = chars;
				if (!iov_iter_count(from))
					goto out;
			}
		}
	}
	for (;;) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		unsigned int head = pipe->head;
		if (!pipe_full(head, pipe->tail, pipe->max_usage)) {
			unsigned int mask = pipe->ring_size - 1;
			struct page *page = pipe->tmp_page;
			if (!page) {
				page = alloc_page(GFP_HIGHUSER | __GFP_ACCOUNT);
				if (!page) {
					if (!ret)
						ret = -ENOMEM;
					break;
				}
			}
			pipe->head = head + 1;
			struct pipe_buffer *buf = &pipe->bufs[head & mask];
			buf->page = page;
			buf->ops = &anon_pipe_buf_ops;
			buf->offset = 0;
			buf->len = 0;
			buf->flags = is_packetized(filp) ? PBUF_PACKET : PBUF_CAN_MERGE;
			pipe->tmp_page = nullptr;
			size_t want = iov_iter_count(from) < PAGE_SIZE ? iov_iter_count(from) : PAGE_SIZE;
			size_t copied = copy_from_iter(page_address(page), want, from);
			if (copied < want) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ret += copied;
			buf->len = copied;
			if (!iov_iter_count(from))
				break;
		}
		if (!pipe_full(pipe->head, pipe->tail, pipe->max_usage))
			continue;
		if (filp->f_flags & O_NONBLOCK) {
			if (!ret)
				ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		mutex_unlock(&pipe->mutex);
		if (was_empty)
			wake_up(&pipe->rd_wait);
		wait_exclusive(&pipe->wr_wait, [pipe] { return pipe_writable(pipe); });
		mutex_lock(&pipe->mutex);
		was_empty = pipe_empty(pipe->head, pipe->tail);
		wake_next_writer = true;
	}
out:
	if (pipe_full(pipe->head, pipe->tail, pipe->max_usage))
		wake_next_writer = false;
	mutex_unlock(&pipe->mutex);
	if (was_empty || pipe->poll_usage)
		wake_up(&pipe->rd_wait);
	if (wake_next_writer)
		wake_up(&pipe->wr_wait);
	if (ret > 0)
		file_update_time(filp);
	return ret;
}

static void put_pipe_info(struct inode *inode, struct pipe_inode_info *pipe)
{
	bool kill = false;
	spin_lock(&inode->i_lock);
	if (!--pipe->files) {
		inode->i_pipe = nullptr;
		kill = true;
	}
	spin_unlock(&inode->i_lock);
	if (kill)
		free_pipe_info(pipe);
}

static int pipe_release(struct inode *inode, struct file *file)
{
	struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(file->private_data);
	mutex_lock(&pipe->mutex);
	if (file->f_mode & FMODE_READ)
		pipe->readers--;
	if (file->f_mode & FMODE_WRITE)
		pipe->writers--;
	// Exactly one side gone: the other learns of it.
	if (!pipe->readers != !pipe->writers) {
		wake_up_all(&pipe->rd_wait);
		wake_up_all(&pipe->wr_wait);
	}
	mutex_unlock(&pipe->mutex);
	put_pipe_info(inode, pipe);
	return 0;
}

// Waits until counter moves (a partner opened the other end).
static int wait_for_partner(struct pipe_inode_info *pipe, unsigned int *cnt)
{
	unsigned int cur = *cnt;
	while (cur == *cnt) {
		mutex_unlock(&pipe->mutex);
		int r = wait_exclusive(&pipe->rd_wait, [&] { return cur != READ_ONCE(*cnt); });
		mutex_lock(&pipe->mutex);
		if (r)
			break;
	}
	return cur == *cnt ? -ERESTARTSYS : 0;
}

static void wake_up_partner(struct pipe_inode_info *pipe) { wake_up_all(&pipe->rd_wait); }

static int fifo_open(struct inode *inode, struct file *filp)
{
	bool is_pipe = inode->i_sb->s_magic == PIPEFS_MAGIC;
	filp->f_pipe = 0;
	spin_lock(&inode->i_lock);
	struct pipe_inode_info *pipe = inode->i_pipe;
	if (pipe) {
		pipe->files++;
		spin_unlock(&inode->i_lock);
	} else {
		spin_unlock(&inode->i_lock);
		pipe = alloc_pipe_info();
		if (!pipe)
			return -ENOMEM;
		pipe->files = 1;
		spin_lock(&inode->i_lock);
		if (inode->i_pipe) {
			inode->i_pipe->files++;
			spin_unlock(&inode->i_lock);
			free_pipe_info(pipe);
			pipe = inode->i_pipe;
		} else {
			inode->i_pipe = pipe;
			spin_unlock(&inode->i_lock);
		}
	}
	filp->private_data = pipe;
	mutex_lock(&pipe->mutex);
	filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
	int ret = 0;
	switch (filp->f_mode & (FMODE_READ | FMODE_WRITE)) {
	case FMODE_READ:
		pipe->r_counter++;
		if (pipe->readers++ == 0)
			wake_up_partner(pipe);
		if (!is_pipe && !pipe->writers) {
			if (filp->f_flags & O_NONBLOCK) {
				filp->f_pipe = pipe->w_counter;
			} else if (wait_for_partner(pipe, &pipe->w_counter)) {
				if (!--pipe->readers)
					wake_up_all(&pipe->wr_wait);
				ret = -ERESTARTSYS;
			}
		}
		break;
	case FMODE_WRITE:
		if (!is_pipe && (filp->f_flags & O_NONBLOCK) && !pipe->readers) {
			ret = -ENXIO;
			break;
		}
		pipe->w_counter++;
		if (!pipe->writers++)
			wake_up_partner(pipe);
		if (!is_pipe && !pipe->readers) {
			if (wait_for_partner(pipe, &pipe->r_counter)) {
				if (!--pipe->writers)
					wake_up_all(&pipe->rd_wait);
				ret = -ERESTARTSYS;
			}
		}
		break;
	case FMODE_READ | FMODE_WRITE:
		// Never blocks: this file is its own partner.
		pipe->readers++;
		pipe->writers++;
		pipe->r_counter++;
		pipe->w_counter++;
		if (pipe->readers == 1 || pipe->writers == 1)
			wake_up_partner(pipe);
		break;
	default:
		ret = -EINVAL;
		break;
	}
	mutex_unlock(&pipe->mutex);
	if (ret)
		put_pipe_info(inode, pipe);
	return ret;
}

// Readiness of a pipe end; a reader sees a hang-up once every writer is
// gone, except a FIFO reader that never saw this generation of writers.
static unsigned int pipe_poll(struct file *filp, struct poll_table_struct *wait)
{
	struct pipe_inode_info *pipe = static_cast<struct pipe_inode_info *>(filp->private_data);
	unsigned int mask = 0;

	poll_wait(filp, &pipe->rd_wait, wait);
	poll_wait(filp, &pipe->wr_wait, wait);

	unsigned int head = READ_ONCE(pipe->head), tail = READ_ONCE(pipe->tail);
	if (filp->f_mode & FMODE_READ) {
		if (!pipe_empty(head, tail))
			mask |= POLLIN | POLLRDNORM;
		if (!READ_ONCE(pipe->writers) && filp->f_pipe != pipe->w_counter)
			mask |= POLLHUP;
	}
	if (filp->f_mode & FMODE_WRITE) {
		if (!pipe_full(head, tail, READ_ONCE(pipe->max_usage)))
			mask |= POLLOUT | POLLWRNORM;
		if (!READ_ONCE(pipe->readers))
			mask |= POLLERR;
	}
	return mask;
}

const struct file_operations pipefifo_fops = {
	.llseek = no_llseek,
	.read_iter = pipe_read,
	.write_iter = pipe_write,
	.open = fifo_open,
	.release = pipe_release,
	.poll = pipe_poll,
};

extern "C" struct pipe_inode_info *get_pipe_info(struct file *file, bool)
{
	if (file->f_op != &pipefifo_fops)
		return nullptr;
	return static_cast<struct pipe_inode_info *>(file->private_data);
}

extern "C" long pipe_ioctl_nread(struct file *file, unsigned int *nread)
{
	struct pipe_inode_info *pipe = get_pipe_info(file, false);
	if (!pipe)
		return -ENOTTY;
	mutex_lock(&pipe->mutex);
	unsigned int count = 0, mask = pipe->ring_size - 1;
	for (unsigned int t = pipe->tail; t != pipe->head; t++)
		count += pipe->bufs[t & mask].len;
	mutex_unlock(&pipe->mutex);
	*nread = count;
	return 0;
}

extern "C" unsigned int round_pipe_size(unsigned int size)
{
	if (size > (1U << 31))
		return 0;
	if (size < PAGE_SIZE)
		return PAGE_SIZE;
	unsigned int r = PAGE_SIZE;
	while (r < size)
		r <<= 1;
	return r;
}

extern "C" int pipe_resize_ring(struct pipe_inode_info *pipe, unsigned int nr_slots)
{
	struct pipe_buffer *bufs = static_cast<struct pipe_buffer *>(
		kcalloc(nr_slots, sizeof(*bufs), GFP_KERNEL_ACCOUNT | __GFP_NOWARN));
	if (!bufs)
		return -ENOMEM;
	unsigned int head = pipe->head, tail = pipe->tail, mask = pipe->ring_size - 1;
	unsigned int n = pipe_occupancy(head, tail);
	if (nr_slots < n) {
		kfree(bufs);
		return -EBUSY;
	}
	for (unsigned int i = 0; i < n; i++)
		bufs[i] = pipe->bufs[(tail + i) & mask];
	kfree(pipe->bufs);
	pipe->bufs = bufs;
	pipe->ring_size = pipe->max_usage = pipe->nr_accounted = nr_slots;
	pipe->tail = 0;
	pipe->head = n;
	wake_up(&pipe->wr_wait);
	return 0;
}

static long pipe_set_size(struct pipe_inode_info *pipe, unsigned int arg)
{
	unsigned int size = round_pipe_size(arg);
	unsigned int nr_slots = size >> PAGE_SHIFT;
	if (!nr_slots)
		return -EINVAL;
	if (nr_slots > pipe->max_usage && size > pipe_max_size && !capable(CAP_SYS_RESOURCE))
		return -EPERM;
	(void)pipe_is_unprivileged_user; // the per-user limits need user records
	int ret = pipe_resize_ring(pipe, nr_slots);
	if (ret < 0)
		return ret;
	return pipe->max_usage * PAGE_SIZE;
}

extern "C" long pipe_fcntl(struct file *file, unsigned int cmd, unsigned int arg)
{
	struct pipe_inode_info *pipe = get_pipe_info(file, false);
	if (!pipe)
		return -EBADF;
	mutex_lock(&pipe->mutex);
	long ret;
	switch (cmd) {
	case F_SETPIPE_SZ:
		ret = pipe_set_size(pipe, arg);
		break;
	case F_GETPIPE_SZ:
		ret = pipe->max_usage * PAGE_SIZE;
		break;
	default:
		ret = -EINVAL;
		break;
	}
	mutex_unlock(&pipe->mutex);
	return ret;
}

// --- Anonymous pipes ---

static struct inode *get_pipe_inode(void)
{
	struct inode *inode = new_inode_pseudo(pipe_mnt->mnt_sb);
	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	struct pipe_inode_info *pipe = alloc_pipe_info();
	if (!pipe) {
		iput(inode);
		return nullptr;
	}
	inode->i_pipe = pipe;
	pipe->files = 2;
	pipe->readers = pipe->writers = 1;
	inode->i_fop = &pipefifo_fops;
	inode->i_mode = S_IFIFO | S_IRUSR | S_IWUSR;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	return inode;
}

// An open file on an unnamed entry of the pipe file system.
static struct file *alloc_pipe_file(struct dentry *dentry, int flags)
{
	struct file *f = alloc_empty_file(flags);
	if (IS_ERR(f))
		return f;
	f->f_path.mnt = mntget(pipe_mnt);
	f->f_path.dentry = dget(dentry);
	f->f_inode = dentry->d_inode;
	f->f_mapping = dentry->d_inode->i_mapping;
	f->f_op = &pipefifo_fops;
	f->f_mode |= FMODE_OPENED;
	if (f->f_mode & FMODE_READ)
		f->f_mode |= FMODE_CAN_READ;
	if (f->f_mode & FMODE_WRITE)
		f->f_mode |= FMODE_CAN_WRITE;
	f->private_data = dentry->d_inode->i_pipe;
	f->f_pipe = 0;
	return f;
}

extern "C" int create_pipe_files(struct file **res, int flags)
{
	struct inode *inode = get_pipe_inode();
	if (!inode)
		return -ENFILE;
	if (flags & 0x80 /* O_NOTIFICATION_PIPE */) {
		free_pipe_info(inode->i_pipe);
		inode->i_pipe = nullptr;
		iput(inode);
		return -ENOPKG;
	}
	struct dentry *dentry = d_alloc_anon(pipe_mnt->mnt_sb);
	if (!dentry) {
		free_pipe_info(inode->i_pipe);
		inode->i_pipe = nullptr;
		iput(inode);
		return -ENFILE;
	}
	d_instantiate(dentry, inode);
	struct file *w = alloc_pipe_file(dentry, O_WRONLY | (flags & (O_NONBLOCK | O_DIRECT)));
	if (IS_ERR(w)) {
		free_pipe_info(inode->i_pipe);
		inode->i_pipe = nullptr;
		dput(dentry);
		return PTR_ERR(w);
	}
	struct file *r = alloc_pipe_file(dentry, O_RDONLY | (flags & O_NONBLOCK));
	dput(dentry);
	if (IS_ERR(r)) {
		// The write end's release frees the pipe with its last file.
		inode->i_pipe->files--;
		inode->i_pipe->readers = 0;
		fput(w);
		return PTR_ERR(r);
	}
	res[0] = r;
	res[1] = w;
	return 0;
}

static int __do_pipe_flags(int *fd, struct file **files, int flags)
{
	if (flags & ~(O_CLOEXEC | O_NONBLOCK | O_DIRECT | 0x80))
		return -EINVAL;
	int error = create_pipe_files(files, flags);
	if (error)
		return error;
	error = get_unused_fd_flags(flags);
	if (error < 0)
		goto err_read_pipe;
	fd[0] = error;
	error = get_unused_fd_flags(flags);
	if (error < 0)
		goto err_fdr;
	fd[1] = error;
	return 0;
err_fdr:
	put_unused_fd(fd[0]);
err_read_pipe:
	fput(files[0]);
	fput(files[1]);
	return error;
}

extern "C" int do_pipe_flags(int *fd, int flags)
{
	struct file *files[2];
	int error = __do_pipe_flags(fd, files, flags);
	if (!error) {
		fd_install(fd[0], files[0]);
		fd_install(fd[1], files[1]);
	}
	return error;
}

extern "C" long ksys_pipe2(UserPtr<int> fildes, int flags)
{
	struct file *files[2];
	int fd[2];
	int error = __do_pipe_flags(fd, files, flags);
	if (!error) {
		if (copy_to_user(fildes, fd, sizeof(fd))) {
			fput(files[0]);
			fput(files[1]);
			put_unused_fd(fd[0]);
			put_unused_fd(fd[1]);
			error = -EFAULT;
		} else {
			fd_install(fd[0], files[0]);
			fd_install(fd[1], files[1]);
		}
	}
	return error;
}

// --- The pipe file system ---

static const struct super_operations pipefs_ops = {
	.statfs = simple_statfs,
};

static int pipefs_fill_super(struct super_block *sb, struct fs_context *)
{
	sb->s_magic = PIPEFS_MAGIC;
	sb->s_op = &pipefs_ops;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_time_gran = 1;
	struct inode *root = new_inode(sb);
	if (!root)
		return -ENOMEM;
	root->i_ino = 1;
	root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
	root->i_atime = root->i_mtime = root->i_ctime = current_time(root);
	sb->s_root = d_make_root(root);
	return sb->s_root ? 0 : -ENOMEM;
}

static int pipefs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, pipefs_fill_super); }

static const struct fs_context_operations pipefs_context_ops = {
	.get_tree = pipefs_get_tree,
};

static int pipefs_init_fs_context(struct fs_context *fc)
{
	fc->ops = &pipefs_context_ops;
	return 0;
}

static struct file_system_type pipe_fs_type = {
	.name = "pipefs",
	.fs_flags = 0,
	.init_fs_context = pipefs_init_fs_context,
	.kill_sb = kill_anon_super,
};

extern "C" void pipe_init(void)
{
	int err = register_filesystem(&pipe_fs_type);
	if (!err) {
		pipe_mnt = kern_mount(&pipe_fs_type);
		if (IS_ERR(pipe_mnt)) {
			err = PTR_ERR(pipe_mnt);
			unregister_filesystem(&pipe_fs_type);
			pipe_mnt = nullptr;
		}
	}
	if (err)
		pr_err("pipefs: cannot mount the pipe file system: %d\n", err);
}
