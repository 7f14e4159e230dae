/*
 * Splice: data move between files and pipes as page references handed
 * through the pipe's ring instead of copies through user memory.
 */
#pragma once

#include <kavro/types.h>
#include <kavro/pipe_fs_i.h>

#define SPLICE_F_MOVE 0x01     /* accepted, no effect */
#define SPLICE_F_NONBLOCK 0x02 /* do not wait on the pipes */
#define SPLICE_F_MORE 0x04     /* more data will follow */
#define SPLICE_F_GIFT 0x08     /* vmsplice: the pages are given away */
#define SPLICE_F_ALL (SPLICE_F_MOVE | SPLICE_F_NONBLOCK | SPLICE_F_MORE | SPLICE_F_GIFT)

struct file;
struct page;

/* The state of one transfer out of a pipe. */
struct splice_desc {
	size_t total_len;
	unsigned int len;
	unsigned int flags;
	union {
		void *data;
		struct file *file;
	} u;
	void (*splice_eof)(struct splice_desc *sd);
	loff_t pos;
	loff_t *opos;
	size_t num_spliced;
	bool need_wakeup;
};

struct partial_page {
	unsigned int offset;
	unsigned int len;
	unsigned long private_;
};

/* Pages a splice_read wants to put into a pipe. */
struct splice_pipe_desc {
	struct page **pages;
	struct partial_page *partial;
	int nr_pages;
	unsigned int nr_pages_max;
	const struct pipe_buf_operations *ops;
	void (*spd_release)(struct splice_pipe_desc *, unsigned int);
};

typedef int(splice_actor)(struct pipe_inode_info *, struct pipe_buffer *, struct splice_desc *);
typedef int(splice_direct_actor)(struct pipe_inode_info *, struct splice_desc *);

extern "C" {
extern const struct pipe_buf_operations page_cache_pipe_buf_ops;
extern const struct pipe_buf_operations default_pipe_buf_ops;
extern const struct pipe_buf_operations nosteal_pipe_buf_ops;

ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
ssize_t add_to_pipe(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
ssize_t copy_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			 unsigned int flags);
ssize_t vfs_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			unsigned int flags);
ssize_t splice_file_to_pipe(struct file *in, struct pipe_inode_info *opipe, loff_t *offset,
			    size_t len, unsigned int flags);
ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd,
			   splice_actor *actor);
ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			 unsigned int flags, splice_actor *actor);
ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
			       size_t len, unsigned int flags);
ssize_t filemap_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
			    size_t len, unsigned int flags);
size_t splice_folio_into_pipe(struct pipe_inode_info *pipe, struct folio *folio, loff_t fpos,
			      size_t size);
ssize_t do_splice(struct file *in, loff_t *off_in, struct file *out, loff_t *off_out, size_t len,
		  unsigned int flags);
long do_tee(struct file *in, struct file *out, size_t len, unsigned int flags);
}
