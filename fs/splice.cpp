// Splice: data move between files and pipes as page references handed
// through the pipe's ring; tee and vmsplice; sendfile and copy_file_range,
// which still move their data through a kernel bounce buffer.

#include <kavro/fs.h>
#include <kavro/fdtable.h>
#include <kavro/fs_syscalls.h>
#include <kavro/pipe_fs_i.h>
#include <kavro/splice.h>
#include <kavro/pagemap.h>
#include <kavro/slab.h>
#include <kavro/uaccess.h>
#include <kavro/errno.h>
#include <kavro/mm.h>
#include <kavro/gfp.h>
#include <kavro/uio.h>
#include <kavro/bvec.h>
#include <kavro/sched.h>
#include <kavro/printk.h>
#include <kavro/bug.h>
#include <uapi/kavro/fcntl.h>
#include "internal.h"

#define SIGPIPE 13
extern "C" int send_sig(int sig, struct task_struct *p, int priv);

// --- Buffer operations of spliced pages ---

// A page-cache page lent to a pipe may have been truncated or failed to
// read since.
static int page_cache_pipe_buf_confirm(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	struct folio *folio = page_folio(buf->page);
	if (folio_test_uptodate(folio))
		return 0;
	folio_lock(folio);
	int err = 0;
	if (!folio->mapping)
		err = -ENODATA;
	else if (!folio_test_uptodate(folio))
		err = -EIO;
	folio_unlock(folio);
	return err;
}

static void page_cache_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *buf)
{
	put_page(buf->page);
	buf->flags &= ~PBUF_STOLEN;
}

// Page-cache pages stay with their file: stealing one would need the page
// taken off its mapping, which nothing here asks for.
static bool page_cache_pipe_buf_try_steal(struct pipe_inode_info *, struct pipe_buffer *)
{
	return false;
}

const struct pipe_buf_operations page_cache_pipe_buf_ops = {
	.confirm = page_cache_pipe_buf_confirm,
	.release = page_cache_pipe_buf_release,
	.try_steal = page_cache_pipe_buf_try_steal,
	.get = generic_pipe_buf_get,
};

// User pages may only be taken over when they were given away.
static bool user_page_pipe_buf_try_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	if (!(buf->flags & PBUF_GIFT))
		return false;
	buf->flags |= PBUF_STOLEN;
	return generic_pipe_buf_try_steal(pipe, buf);
}

static const struct pipe_buf_operations user_page_pipe_buf_ops = {
	.release = page_cache_pipe_buf_release,
	.try_steal = user_page_pipe_buf_try_steal,
	.get = generic_pipe_buf_get,
};

const struct pipe_buf_operations default_pipe_buf_ops = {
	.release = generic_pipe_buf_release,
	.try_steal = generic_pipe_buf_try_steal,
	.get = generic_pipe_buf_get,
};

const struct pipe_buf_operations nosteal_pipe_buf_ops = {
	.release = generic_pipe_buf_release,
	.get = generic_pipe_buf_get,
};

static void wakeup_pipe_readers(struct pipe_inode_info *pipe) { wake_up(&pipe->rd_wait); }
static void wakeup_pipe_writers(struct pipe_inode_info *pipe) { wake_up(&pipe->wr_wait); }

// --- Filling a pipe ---

extern "C" ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd)
{
	unsigned int spd_pages = spd->nr_pages;
	unsigned int page_nr = 0;
	ssize_t ret = 0;
	if (!spd_pages)
		return 0;
	if (!pipe->readers) {
		send_sig(SIGPIPE, current, 0);
		ret = -EPIPE;
		goto out;
	}
	while (!pipe_full(pipe->head, pipe->tail, pipe->max_usage)) {
		struct pipe_buffer *buf = pipe_buf(pipe, pipe->head);
		buf->page = spd->pages[page_nr];
		buf->offset = spd->partial[page_nr].offset;
		buf->len = spd->partial[page_nr].len;
		buf->private_ = spd->partial[page_nr].private_;
		buf->ops = spd->ops;
		// Never appended to by a later write.
		buf->flags = 0;
		pipe->head++;
		page_nr++;
		ret += buf->len;
		if (!--spd->nr_pages)
			break;
	}
	if (!ret)
		ret = -EAGAIN;
out:
	while (page_nr < spd_pages)
		spd->spd_release(spd, page_nr++);
	return ret;
}

extern "C" ssize_t add_to_pipe(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	ssize_t ret;
	if (!pipe->readers) {
		send_sig(SIGPIPE, current, 0);
		ret = -EPIPE;
	} else if (pipe_full(pipe->head, pipe->tail, pipe->max_usage)) {
		ret = -EAGAIN;
	} else {
		*pipe_buf(pipe, pipe->head) = *buf;
		pipe->head++;
		return buf->len;
	}
	buf->ops->release(pipe, buf);
	return ret;
}

// For files read only through read_iter: into fresh private pages.
extern "C" ssize_t copy_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
				    size_t len, unsigned int)
{
	size_t npages = pipe_free_slots(pipe);
	if (len > npages * PAGE_SIZE)
		len = npages * PAGE_SIZE;
	npages = DIV_ROUND_UP(len, PAGE_SIZE);
	if (!npages)
		return 0;
	struct bio_vec *bv = static_cast<struct bio_vec *>(
		kzalloc(npages * (sizeof(struct bio_vec) + sizeof(struct page *)), GFP_KERNEL));
	if (!bv)
		return -ENOMEM;
	struct page **pages = reinterpret_cast<struct page **>(bv + npages);
	npages = alloc_pages_bulk(GFP_USER, npages, pages);
	if (!npages) {
		kfree(bv);
		return -ENOMEM;
	}
	if (len > npages * PAGE_SIZE)
		len = npages * PAGE_SIZE;
	size_t remain = len;
	for (size_t i = 0; i < npages; i++) {
		size_t chunk = remain < PAGE_SIZE ? remain : PAGE_SIZE;
		bv[i].bv_page = pages[i];
		bv[i].bv_offset = 0;
		bv[i].bv_len = (unsigned int)chunk;
		remain -= chunk;
	}
	struct iov_iter to;
	iov_iter_bvec(&to, ITER_DEST, bv, npages, len);
	struct kiocb kiocb = {.ki_filp = in, .ki_pos = *ppos, .ki_flags = 0};
	ssize_t ret = in->f_op->read_iter(&kiocb, &to);
	size_t keep = 0;
	if (ret > 0) {
		keep = DIV_ROUND_UP((size_t)ret, PAGE_SIZE);
		*ppos = kiocb.ki_pos;
	}
	// Callers take -EAGAIN as "nothing could be put into the pipe".
	if (ret == -EFAULT)
		ret = -EAGAIN;
	for (size_t i = keep; i < npages; i++)
		put_page(pages[i]);
	remain = ret > 0 ? (size_t)ret : 0;
	for (size_t i = 0; i < keep; i++) {
		struct pipe_buffer *buf = pipe_buf(pipe, pipe->head);
		size_t chunk = remain < PAGE_SIZE ? remain : PAGE_SIZE;
		*buf = (struct pipe_buffer){.page = pages[i], .offset = 0, .len = (unsigned int)chunk,
					    .ops = &default_pipe_buf_ops, .flags = 0, .private_ = 0};
		pipe->head++;
		remain -= chunk;
	}
	kfree(bv);
	return ret;
}

static ssize_t do_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
			      size_t len, unsigned int flags)
{
	if (!(in->f_mode & FMODE_READ))
		return -EBADF;
	if (!len)
		return 0;
	size_t room = (size_t)pipe_free_slots(pipe) * PAGE_SIZE;
	if (len > room)
		len = room;
	if (len > (size_t)MAX_RW_COUNT)
		len = MAX_RW_COUNT;
	if (!in->f_op->splice_read) {
		pr_debug("splice read not supported for file %s\n", in->f_path.dentry->d_name.name);
		return -EINVAL;
	}
	if (in->f_flags & O_DIRECT)
		return copy_splice_read(in, ppos, pipe, len, flags);
	return in->f_op->splice_read(in, ppos, pipe, len, flags);
}

extern "C" ssize_t vfs_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
				   size_t len, unsigned int flags)
{
	int ret = rw_verify_area(in, ppos, len);
	if (ret < 0)
		return ret;
	return do_splice_read(in, ppos, pipe, len, flags);
}

static int wait_for_space(struct pipe_inode_info *pipe, unsigned int flags)
{
	for (;;) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			return -EPIPE;
		}
		if (!pipe_full(pipe->head, pipe->tail, pipe->max_usage))
			return 0;
		if (flags & SPLICE_F_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(current))
			return -ERESTARTSYS;
		pipe_wait_writable(pipe);
	}
}

extern "C" ssize_t splice_file_to_pipe(struct file *in, struct pipe_inode_info *opipe,
				       loff_t *offset, size_t len, unsigned int flags)
{
	pipe_lock(opipe);
	ssize_t ret = wait_for_space(opipe, flags);
	if (!ret)
		ret = do_splice_read(in, offset, opipe, len, flags);
	pipe_unlock(opipe);
	if (ret > 0)
		wakeup_pipe_readers(opipe);
	return ret;
}

// --- Draining a pipe ---

static int splice_from_pipe_next(struct pipe_inode_info *pipe, struct splice_desc *sd)
{
	if (signal_pending(current))
		return -ERESTARTSYS;
	for (;;) {
		while (pipe_empty(pipe->head, pipe->tail)) {
			if (!pipe->writers)
				return 0;
			if (sd->num_spliced)
				return 0;
			if (sd->flags & SPLICE_F_NONBLOCK)
				return -EAGAIN;
			if (signal_pending(current))
				return -ERESTARTSYS;
			if (sd->need_wakeup) {
				wakeup_pipe_writers(pipe);
				sd->need_wakeup = false;
			}
			pipe_wait_readable(pipe);
		}
		// An empty buffer at the tail is dropped and the wait repeats.
		struct pipe_buffer *buf = pipe_buf(pipe, pipe->tail);
		if (buf->len)
			return 1;
		pipe_buf_release(pipe, buf);
		pipe->tail++;
		if (pipe->files)
			sd->need_wakeup = true;
	}
}

static int splice_from_pipe_feed(struct pipe_inode_info *pipe, struct splice_desc *sd,
				 splice_actor *actor)
{
	while (!pipe_empty(pipe->head, pipe->tail)) {
		struct pipe_buffer *buf = pipe_buf(pipe, pipe->tail);
		sd->len = buf->len;
		if (sd->len > sd->total_len)
			sd->len = (unsigned int)sd->total_len;
		int ret = pipe_buf_confirm(pipe, buf);
		if (unlikely(ret)) {
			if (ret == -ENODATA)
				ret = 0;
			return ret;
		}
		ret = actor(pipe, buf, sd);
		if (ret <= 0)
			return ret;
		buf->offset += ret;
		buf->len -= ret;
		sd->num_spliced += ret;
		sd->len -= ret;
		sd->pos += ret;
		sd->total_len -= ret;
		if (!buf->len) {
			pipe_buf_release(pipe, buf);
			pipe->tail++;
			if (pipe->files)
				sd->need_wakeup = true;
		}
		if (!sd->total_len)
			return 0;
	}
	return 1;
}

extern "C" ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd,
				      splice_actor *actor)
{
	int ret;
	sd->num_spliced = 0;
	sd->need_wakeup = false;
	do {
		cond_resched();
		ret = splice_from_pipe_next(pipe, sd);
		if (ret > 0)
			ret = splice_from_pipe_feed(pipe, sd, actor);
	} while (ret > 0);
	if (sd->need_wakeup) {
		wakeup_pipe_writers(pipe);
		sd->need_wakeup = false;
	}
	return sd->num_spliced ? (ssize_t)sd->num_spliced : ret;
}

extern "C" ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
				    size_t len, unsigned int flags, splice_actor *actor)
{
	struct splice_desc sd = {};
	sd.total_len = len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.file = out;
	pipe_lock(pipe);
	ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
	pipe_unlock(pipe);
	return ret;
}

extern "C" ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out,
					  loff_t *ppos, size_t len, unsigned int flags)
{
	if (!out->f_op->write_iter)
		return -EINVAL;
	struct splice_desc sd = {};
	sd.total_len = len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.u.file = out;
	unsigned int nbufs = pipe->max_usage;
	struct bio_vec *array =
		static_cast<struct bio_vec *>(kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL));
	if (!array)
		return -ENOMEM;
	ssize_t ret = 0;
	pipe_lock(pipe);
	while (sd.total_len) {
		ret = splice_from_pipe_next(pipe, &sd);
		if (ret <= 0)
			break;
		if (unlikely(nbufs < pipe->max_usage)) {
			kfree(array);
			nbufs = pipe->max_usage;
			array = static_cast<struct bio_vec *>(
				kcalloc(nbufs, sizeof(struct bio_vec), GFP_KERNEL));
			if (!array) {
				ret = -ENOMEM;
				break;
			}
		}
		unsigned int head = pipe->head, tail = pipe->tail;
		size_t left = sd.total_len;
		unsigned int n = 0;
		for (; !pipe_empty(head, tail) && left && n < nbufs; tail++) {
			struct pipe_buffer *buf = pipe_buf(pipe, tail);
			if (!buf->len)
				continue;
			size_t this_len = buf->len < left ? buf->len : left;
			ret = pipe_buf_confirm(pipe, buf);
			if (unlikely(ret)) {
				if (ret == -ENODATA)
					ret = 0;
				goto done;
			}
			array[n].bv_page = buf->page;
			array[n].bv_len = (unsigned int)this_len;
			array[n].bv_offset = buf->offset;
			left -= this_len;
			n++;
		}
		size_t offered = sd.total_len - left;
		struct iov_iter from;
		iov_iter_bvec(&from, ITER_SOURCE, array, n, offered);
		struct kiocb kiocb = {.ki_filp = out, .ki_pos = sd.pos, .ki_flags = 0};
		ret = out->f_op->write_iter(&kiocb, &from);
		if (ret <= 0)
			break;
		if ((size_t)ret > offered) {
			// Never walk the ring past what was offered.
			WARN_ONCE(1, "Splice Exceeded! ret=%zd tot=%zu left=%zu\n", ret, sd.total_len,
				  left);
			ret = (ssize_t)offered;
		}
		sd.num_spliced += ret;
		sd.total_len -= ret;
		sd.pos = kiocb.ki_pos;
		*ppos = sd.pos;
		// Release what was written whole; shorten a partly written buffer.
		size_t written = (size_t)ret;
		tail = pipe->tail;
		while (written) {
			struct pipe_buffer *buf = pipe_buf(pipe, tail);
			if (written >= buf->len) {
				written -= buf->len;
				buf->len = 0;
				pipe_buf_release(pipe, buf);
				tail++;
				pipe->tail = tail;
				if (pipe->files)
					sd.need_wakeup = true;
			} else {
				buf->offset += (unsigned int)written;
				buf->len -= (unsigned int)written;
				written = 0;
			}
		}
	}
done:
	kfree(array);
	if (sd.need_wakeup)
		wakeup_pipe_writers(pipe);
	pipe_unlock(pipe);
	return sd.num_spliced ? (ssize_t)sd.num_spliced : ret;
}

static ssize_t do_splice_from(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
			      size_t len, unsigned int flags)
{
	if (unlikely(!out->f_op->splice_write)) {
		pr_debug("splice write not supported for file %s\n", out->f_path.dentry->d_name.name);
		return -EINVAL;
	}
	return out->f_op->splice_write(pipe, out, ppos, len, flags);
}

// --- Pipe to pipe and tee ---

// Waits until the input pipe has data or no writers left.
static int ipipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
	if (!pipe_empty(READ_ONCE(pipe->head), READ_ONCE(pipe->tail)))
		return 0;
	int ret = 0;
	pipe_lock(pipe);
	while (pipe_empty(pipe->head, pipe->tail)) {
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		if (!pipe->writers)
			break;
		if (flags & SPLICE_F_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		pipe_wait_readable(pipe);
	}
	pipe_unlock(pipe);
	return ret;
}

// Waits until the output pipe has room.
static int opipe_prep(struct pipe_inode_info *pipe, unsigned int flags)
{
	if (!pipe_full(READ_ONCE(pipe->head), READ_ONCE(pipe->tail), READ_ONCE(pipe->max_usage)))
		return 0;
	int ret = 0;
	pipe_lock(pipe);
	while (pipe_full(pipe->head, pipe->tail, pipe->max_usage)) {
		if (!pipe->readers) {
			send_sig(SIGPIPE, current, 0);
			ret = -EPIPE;
			break;
		}
		if (flags & SPLICE_F_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		pipe_wait_writable(pipe);
	}
	pipe_unlock(pipe);
	return ret;
}

static void pipe_double_unlock(struct pipe_inode_info *a, struct pipe_inode_info *b)
{
	pipe_unlock(a);
	pipe_unlock(b);
}

// An output pipe that lost its readers ends a transfer between pipes:
// SIGPIPE, and -EPIPE unless something already moved.
static bool opipe_lost_readers(struct pipe_inode_info *opipe, ssize_t *ret)
{
	if (opipe->readers)
		return false;
	send_sig(SIGPIPE, current, 0);
	if (!*ret)
		*ret = -EPIPE;
	return true;
}

// Puts a second reference to ibuf's page at opipe's head, at most len
// bytes of it; a copy is never merged into or given away. False (and
// -EFAULT unless something already moved) when the page cannot be shared.
static bool share_pipe_buf(struct pipe_inode_info *ipipe, struct pipe_buffer *ibuf,
			   struct pipe_inode_info *opipe, size_t len, ssize_t *ret)
{
	if (!pipe_buf_get(ipipe, ibuf)) {
		if (!*ret)
			*ret = -EFAULT;
		return false;
	}
	struct pipe_buffer *obuf = pipe_buf(opipe, opipe->head);
	*obuf = *ibuf;
	obuf->flags &= ~(PBUF_GIFT | PBUF_CAN_MERGE);
	if (obuf->len > len)
		obuf->len = (unsigned int)len;
	opipe->head++;
	*ret += obuf->len;
	return true;
}

static ssize_t splice_pipe_to_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe,
				   size_t len, unsigned int flags)
{
	ssize_t ret = 0;
	bool input_wakeup = false;
retry:
	ret = ipipe_prep(ipipe, flags);
	if (ret)
		return ret;
	ret = opipe_prep(opipe, flags);
	if (ret)
		return ret;
	pipe_double_lock(ipipe, opipe);
	do {
		if (opipe_lost_readers(opipe, &ret))
			break;
		unsigned int i_head = ipipe->head, i_tail = ipipe->tail;
		unsigned int o_head = opipe->head;
		if (pipe_empty(i_head, i_tail) && !ipipe->writers)
			break;
		if (pipe_empty(i_head, i_tail) || pipe_full(o_head, opipe->tail, opipe->max_usage)) {
			if (ret)
				break;
			if (flags & SPLICE_F_NONBLOCK) {
				ret = -EAGAIN;
				break;
			}
			// Another reader or writer got there first: wait again.
			pipe_double_unlock(ipipe, opipe);
			goto retry;
		}
		struct pipe_buffer *ibuf = pipe_buf(ipipe, i_tail);
		if (len >= ibuf->len) {
			// The whole buffer moves.
			*pipe_buf(opipe, o_head) = *ibuf;
			ibuf->ops = nullptr;
			ipipe->tail = i_tail + 1;
			input_wakeup = true;
			opipe->head = o_head + 1;
			ret += ibuf->len;
			len -= ibuf->len;
		} else {
			// Part of it: the page is shared.
			if (!share_pipe_buf(ipipe, ibuf, opipe, len, &ret))
				break;
			ibuf->offset += (unsigned int)len;
			ibuf->len -= (unsigned int)len;
			len = 0;
		}
	} while (len);
	pipe_double_unlock(ipipe, opipe);
	if (ret > 0)
		wakeup_pipe_readers(opipe);
	if (input_wakeup)
		wakeup_pipe_writers(ipipe);
	return ret;
}

// Copies buffer references from one pipe to another without consuming
// the input.
static ssize_t link_pipe(struct pipe_inode_info *ipipe, struct pipe_inode_info *opipe, size_t len)
{
	ssize_t ret = 0;
	pipe_double_lock(ipipe, opipe);
	unsigned int i_tail = ipipe->tail;
	do {
		if (opipe_lost_readers(opipe, &ret))
			break;
		if (i_tail == ipipe->head || pipe_full(opipe->head, opipe->tail, opipe->max_usage))
			break;
		ssize_t before = ret;
		if (!share_pipe_buf(ipipe, pipe_buf(ipipe, i_tail), opipe, len, &ret))
			break;
		i_tail++;
		len -= ret - before;
	} while (len);
	pipe_double_unlock(ipipe, opipe);
	if (ret > 0)
		wakeup_pipe_readers(opipe);
	return ret;
}

extern "C" long do_tee(struct file *in, struct file *out, size_t len, unsigned int flags)
{
	if (!(in->f_mode & FMODE_READ) || !(out->f_mode & FMODE_WRITE))
		return -EBADF;
	struct pipe_inode_info *ipipe = get_pipe_info(in, true);
	struct pipe_inode_info *opipe = get_pipe_info(out, true);
	if (!ipipe || !opipe || ipipe == opipe)
		return -EINVAL;
	if ((in->f_flags | out->f_flags) & O_NONBLOCK)
		flags |= SPLICE_F_NONBLOCK;
	long ret = ipipe_prep(ipipe, flags);
	if (!ret) {
		ret = opipe_prep(opipe, flags);
		if (!ret)
			ret = link_pipe(ipipe, opipe, len);
	}
	return ret;
}

// --- The splice entry ---

// The position a splice uses in the file end: the caller's offset, which
// needs positional access, or the file's own.
static int splice_file_pos(struct file *file, const loff_t *off, fmode_t positional, loff_t *pos)
{
	if (!off) {
		*pos = file->f_pos;
		return 0;
	}
	if (!(file->f_mode & positional))
		return -EINVAL;
	*pos = *off;
	return 0;
}

// The position moves on whatever the result.
static void splice_store_pos(struct file *file, loff_t *off, loff_t pos)
{
	if (off)
		*off = pos;
	else
		file->f_pos = pos;
}

extern "C" ssize_t do_splice(struct file *in, loff_t *off_in, struct file *out, loff_t *off_out,
			     size_t len, unsigned int flags)
{
	if (unlikely(!(in->f_mode & FMODE_READ) || !(out->f_mode & FMODE_WRITE)))
		return -EBADF;
	struct pipe_inode_info *ipipe = get_pipe_info(in, true);
	struct pipe_inode_info *opipe = get_pipe_info(out, true);
	loff_t offset;
	ssize_t ret;
	if (ipipe && opipe) {
		if (off_in || off_out)
			return -ESPIPE;
		if (ipipe == opipe)
			return -EINVAL;
		if ((in->f_flags | out->f_flags) & O_NONBLOCK)
			flags |= SPLICE_F_NONBLOCK;
		return splice_pipe_to_pipe(ipipe, opipe, len, flags);
	}
	if (ipipe) {
		if (off_in)
			return -ESPIPE;
		ret = splice_file_pos(out, off_out, FMODE_PWRITE, &offset);
		if (ret)
			return ret;
		if (unlikely(out->f_flags & O_APPEND))
			return -EINVAL;
		ret = rw_verify_area(out, &offset, len);
		if (unlikely(ret < 0))
			return ret;
		if (in->f_flags & O_NONBLOCK)
			flags |= SPLICE_F_NONBLOCK;
		file_start_write(out);
		ret = do_splice_from(ipipe, out, &offset, len, flags);
		file_end_write(out);
		splice_store_pos(out, off_out, offset);
		return ret;
	}
	if (opipe) {
		if (off_out)
			return -ESPIPE;
		ret = splice_file_pos(in, off_in, FMODE_PREAD, &offset);
		if (ret)
			return ret;
		ret = rw_verify_area(in, &offset, len);
		if (unlikely(ret < 0))
			return ret;
		if (out->f_flags & O_NONBLOCK)
			flags |= SPLICE_F_NONBLOCK;
		ret = splice_file_to_pipe(in, opipe, &offset, len, flags);
		splice_store_pos(in, off_in, offset);
		return ret;
	}
	return -EINVAL;
}

static struct pipe_inode_info *pipe_end_for_splice(struct file *file)
{
	struct pipe_inode_info *pipe = get_pipe_info(file, true);
	// Spliced pipe ends fall back to blocking semantics for non-blocking I/O.
	if (pipe)
		file->f_mode &= ~FMODE_NOWAIT;
	return pipe;
}

extern "C" long ksys_splice(int fd_in, UserPtr<loff_t> off_in, int fd_out, UserPtr<loff_t> off_out,
			    size_t len, unsigned int flags)
{
	if (unlikely(!len))
		return 0;
	if (unlikely(flags & ~SPLICE_F_ALL))
		return -EINVAL;
	struct file *in = fget(fd_in);
	if (!in)
		return -EBADF;
	struct file *out = fget(fd_out);
	long ret = -EBADF;
	loff_t offset_in = 0, offset_out = 0;
	loff_t *p_in = nullptr, *p_out = nullptr;
	if (!out)
		goto put_in;
	ret = -ESPIPE;
	if (pipe_end_for_splice(in) && off_in)
		goto put_out;
	if (pipe_end_for_splice(out) && off_out)
		goto put_out;
	ret = -EFAULT;
	if (off_in) {
		if (copy_from_user(&offset_in, off_in, sizeof(loff_t)))
			goto put_out;
		p_in = &offset_in;
	}
	if (off_out) {
		if (copy_from_user(&offset_out, off_out, sizeof(loff_t)))
			goto put_out;
		p_out = &offset_out;
	}
	ret = do_splice(in, p_in, out, p_out, len, flags);
	if (ret >= 0) {
		if (off_out && copy_to_user(off_out, &offset_out, sizeof(loff_t)))
			ret = -EFAULT;
		if (off_in && copy_to_user(off_in, &offset_in, sizeof(loff_t)))
			ret = -EFAULT;
	}
put_out:
	fput(out);
put_in:
	fput(in);
	return ret;
}

extern "C" long ksys_tee(int fdin, int fdout, size_t len, unsigned int flags)
{
	if (unlikely(flags & ~SPLICE_F_ALL))
		return -EINVAL;
	if (unlikely(!len))
		return 0;
	struct file *in = fget(fdin);
	if (!in)
		return -EBADF;
	struct file *out = fget(fdout);
	long ret = -EBADF;
	if (out) {
		ret = do_tee(in, out, len, flags);
		fput(out);
	}
	fput(in);
	return ret;
}

// --- vmsplice ---

static int pipe_to_user(struct pipe_inode_info *, struct pipe_buffer *buf, struct splice_desc *sd)
{
	struct iov_iter *iter = static_cast<struct iov_iter *>(sd->u.data);
	size_t n = copy_page_to_iter(buf->page, buf->offset, sd->len, iter);
	return n == sd->len ? (int)n : -EFAULT;
}

static ssize_t vmsplice_to_user(struct file *file, struct iov_iter *iter, unsigned int flags)
{
	struct pipe_inode_info *pipe = pipe_end_for_splice(file);
	if (!pipe)
		return -EBADF;
	struct splice_desc sd = {};
	sd.total_len = iov_iter_count(iter);
	sd.flags = flags;
	sd.u.data = iter;
	if (!sd.total_len)
		return 0;
	pipe_lock(pipe);
	ssize_t ret = __splice_from_pipe(pipe, &sd, pipe_to_user);
	pipe_unlock(pipe);
	return ret;
}

static ssize_t vmsplice_to_pipe(struct file *file, struct iov_iter *iter, unsigned int flags)
{
	struct pipe_inode_info *pipe = pipe_end_for_splice(file);
	if (!pipe)
		return -EBADF;
	unsigned int buf_flag = (flags & SPLICE_F_GIFT) ? PBUF_GIFT : 0;
	ssize_t ret = 0, total = 0;
	pipe_lock(pipe);
	ret = wait_for_space(pipe, flags);
	while (!ret && iov_iter_count(iter)) {
		struct page *pages[16];
		size_t start;
		ssize_t copied = iov_iter_get_pages2(iter, pages, iov_iter_count(iter), 16, &start);
		if (copied <= 0) {
			ret = copied;
			break;
		}
		size_t npages = DIV_ROUND_UP(start + (size_t)copied, PAGE_SIZE);
		size_t left = (size_t)copied;
		for (size_t n = 0; left; n++, start = 0) {
			size_t size = PAGE_SIZE - start < left ? PAGE_SIZE - start : left;
			struct pipe_buffer buf = {.page = pages[n], .offset = (unsigned int)start,
						  .len = (unsigned int)size, .ops = &user_page_pipe_buf_ops,
						  .flags = buf_flag, .private_ = 0};
			ssize_t added = add_to_pipe(pipe, &buf);
			if (added < 0) {
				// add_to_pipe released this page: give back the
				// bytes that did not fit and the pages after it.
				iov_iter_revert(iter, left);
				while (++n < npages)
					put_page(pages[n]);
				ret = added;
				break;
			}
			total += added;
			left -= size;
		}
	}
	pipe_unlock(pipe);
	if (total)
		wakeup_pipe_readers(pipe);
	return total ? total : ret;
}

extern "C" long ksys_vmsplice(int fd, UserPtr<const struct iovec> uiov, unsigned long nr_segs,
			      unsigned int flags)
{
	if (unlikely(flags & ~SPLICE_F_ALL))
		return -EINVAL;
	struct file *file = fget(fd);
	if (!file)
		return -EBADF;
	int type;
	long error;
	if (file->f_mode & FMODE_WRITE) {
		type = ITER_SOURCE;
	} else if (file->f_mode & FMODE_READ) {
		type = ITER_DEST;
	} else {
		fput(file);
		return -EBADF;
	}
	struct iovec iovstack[UIO_FASTIOV];
	struct iovec *iov = iovstack;
	struct iov_iter iter;
	error = import_iovec(type, uiov, (unsigned int)nr_segs, UIO_FASTIOV, &iov, &iter);
	if (error >= 0) {
		if (!iov_iter_count(&iter))
			error = 0;
		else if (type == ITER_SOURCE)
			error = vmsplice_to_pipe(file, &iter, flags);
		else
			error = vmsplice_to_user(file, &iter, flags);
		kfree(iov);
	}
	fput(file);
	return error;
}

static constexpr size_t SPLICE_CHUNK = 16 * PAGE_SIZE;

// Copies up to len bytes from in at *ppos to out at *out_pos (out_pos
// NULL: the output's own position, as for pipes). Returns the bytes moved,
// or the first error when none moved.
extern "C" ssize_t do_splice_direct(struct file *in, loff_t *ppos, struct file *out,
				    loff_t *out_pos, size_t len, unsigned int)
{
	if (!len)
		return 0;
	size_t bufsize = len < SPLICE_CHUNK ? len : SPLICE_CHUNK;
	char *buf = static_cast<char *>(kvmalloc(bufsize, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	ssize_t done = 0;
	ssize_t err = 0;
	while ((size_t)done < len) {
		size_t want = len - done < bufsize ? len - done : bufsize;
		loff_t rpos = *ppos;
		ssize_t got = kernel_read(in, buf, want, &rpos);
		if (got <= 0) {
			err = got;
			break;
		}
		ssize_t put = 0;
		while (put < got) {
			loff_t wpos = out_pos ? *out_pos : out->f_pos;
			ssize_t n = kernel_write(out, buf + put, got - put, &wpos);
			if (n <= 0) {
				err = n ? n : -EIO;
				break;
			}
			if (out_pos)
				*out_pos = wpos;
			else
				out->f_pos = wpos;
			put += n;
		}
		// Only what reached the output counts as read.
		*ppos += put;
		done += put;
		if (put < got || got < (ssize_t)want)
			break;
		if (fatal_signal_pending(current)) {
			err = -EINTR;
			break;
		}
	}
	kvfree(buf);
	return done ? done : err;
}

extern "C" long do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max)
{
	struct file *in = fget(in_fd);
	if (!in)
		return -EBADF;
	long retval = -EBADF;
	struct file *out = nullptr;
	loff_t pos, out_pos;
	if (!(in->f_mode & FMODE_READ))
		goto fput_in;
	retval = -ESPIPE;
	if (!ppos) {
		pos = in->f_pos;
	} else {
		pos = *ppos;
		if (!(in->f_mode & FMODE_PREAD))
			goto fput_in;
	}
	retval = -EINVAL;
	if ((ssize_t)count < 0 || pos < 0)
		goto fput_in;
	if (count > (size_t)MAX_RW_COUNT)
		count = MAX_RW_COUNT;

	retval = -EBADF;
	out = fget(out_fd);
	if (!out)
		goto fput_in;
	if (!(out->f_mode & FMODE_WRITE))
		goto fput_out;
	out_pos = out->f_pos;

	if (!max) {
		max = file_inode(in)->i_sb->s_maxbytes;
		if (file_inode(out)->i_sb->s_maxbytes < max)
			max = file_inode(out)->i_sb->s_maxbytes;
	}
	if ((u64)pos + count > (u64)max) {
		retval = -EOVERFLOW;
		if (pos >= max)
			goto fput_out;
		count = max - pos;
	}
	if (get_pipe_info(out, true)) {
		// A pipe takes the data at its own end; its O_NONBLOCK decides
		// whether a full pipe makes us wait.
		retval = do_splice_direct(in, &pos, out, nullptr, count, 0);
	} else {
		retval = -EINVAL;
		if (out_pos < 0)
			goto fput_out;
		retval = do_splice_direct(in, &pos, out, &out_pos, count, 0);
	}
	if (retval > 0) {
		if (!get_pipe_info(out, true))
			out->f_pos = out_pos;
		if (ppos)
			*ppos = pos;
		else
			in->f_pos = pos;
	}
	if (pos > max)
		retval = -EOVERFLOW;
fput_out:
	fput(out);
fput_in:
	fput(in);
	return retval;
}

extern "C" long ksys_sendfile64(int out_fd, int in_fd, UserPtr<loff_t> offset, size_t count)
{
	if (offset) {
		loff_t pos;
		if (copy_from_user(&pos, offset, sizeof(loff_t)))
			return -EFAULT;
		long ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
		if (copy_to_user(offset, &pos, sizeof(loff_t)))
			return -EFAULT;
		return ret;
	}
	return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

static int generic_copy_file_checks(struct file *in, loff_t pos_in, struct file *out,
				    loff_t pos_out, size_t *req_count, unsigned int flags)
{
	struct inode *inode_in = file_inode(in);
	struct inode *inode_out = file_inode(out);
	size_t count = *req_count;
	if (S_ISDIR(inode_in->i_mode) || S_ISDIR(inode_out->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode_in->i_mode) || !S_ISREG(inode_out->i_mode))
		return -EINVAL;
	if (!(in->f_mode & FMODE_READ) || !(out->f_mode & FMODE_WRITE) ||
	    (out->f_flags & O_APPEND))
		return -EBADF;
	// Without a copy method of their own, only files of one file system
	// copy, unless the caller asked for a splice copy.
	if (!(flags & 0x1) && inode_in->i_sb != inode_out->i_sb)
		return -EXDEV;
	if (IS_IMMUTABLE(inode_out))
		return -EPERM;
	if ((u64)pos_in + count < (u64)pos_in || (u64)pos_out + count < (u64)pos_out)
		return -EOVERFLOW;
	loff_t size_in = i_size_read(inode_in);
	if (pos_in >= size_in)
		count = 0;
	else if ((loff_t)count > size_in - pos_in)
		count = size_in - pos_in;
	loff_t limit = inode_out->i_sb->s_maxbytes;
	if (pos_out >= limit)
		return -EFBIG;
	if ((loff_t)count > limit - pos_out)
		count = limit - pos_out;
	if (inode_in == inode_out && (u64)pos_out + count > (u64)pos_in &&
	    (u64)pos_out < (u64)pos_in + count)
		return -EINVAL;
	*req_count = count;
	return 0;
}

extern "C" ssize_t vfs_copy_file_range(struct file *in, loff_t pos_in, struct file *out,
				       loff_t pos_out, size_t len, unsigned int flags)
{
	if (flags & ~0x1U)
		return -EINVAL;
	int ret = generic_copy_file_checks(in, pos_in, out, pos_out, &len, flags);
	if (ret)
		return ret;
	if (pos_in < 0 || pos_out < 0)
		return -EINVAL;
	if (len == 0)
		return 0;
	if (len > (size_t)MAX_RW_COUNT)
		len = MAX_RW_COUNT;
	return do_splice_direct(in, &pos_in, out, &pos_out, len, 0);
}

extern "C" long ksys_copy_file_range(int fd_in, UserPtr<loff_t> off_in, int fd_out,
				     UserPtr<loff_t> off_out, size_t len, unsigned int flags)
{
	struct file *in = fget(fd_in);
	if (!in)
		return -EBADF;
	struct file *out = fget(fd_out);
	long ret = -EBADF;
	loff_t pos_in, pos_out;
	if (!out)
		goto out_in;
	ret = -EFAULT;
	if (off_in) {
		if (copy_from_user(&pos_in, off_in, sizeof(loff_t)))
			goto out;
	} else {
		pos_in = in->f_pos;
	}
	if (off_out) {
		if (copy_from_user(&pos_out, off_out, sizeof(loff_t)))
			goto out;
	} else {
		pos_out = out->f_pos;
	}
	ret = -EINVAL;
	if (flags != 0)
		goto out;
	ret = vfs_copy_file_range(in, pos_in, out, pos_out, len, flags);
	if (ret > 0) {
		pos_in += ret;
		pos_out += ret;
		if (off_in) {
			if (copy_to_user(off_in, &pos_in, sizeof(loff_t)))
				ret = -EFAULT;
		} else {
			in->f_pos = pos_in;
		}
		if (off_out) {
			if (copy_to_user(off_out, &pos_out, sizeof(loff_t)))
				ret = -EFAULT;
		} else {
			out->f_pos = pos_out;
		}
	}
out:
	fput(out);
out_in:
	fput(in);
	return ret;
}
