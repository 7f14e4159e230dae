// Open-file references for host tests of code that keeps a file (the tty
// console redirection): counted, released through the file's operations
// when the last reference goes.
#include <kavro/atomic.h>
#include <kavro/fs.h>

extern "C" {

struct file *get_file(struct file *f)
{
	atomic_long_inc(&f->f_count);
	return f;
}

void fput(struct file *file)
{
	if (atomic_long_dec_and_test(&file->f_count) && file->f_op && file->f_op->release)
		file->f_op->release(file->f_inode, file);
}

} // extern "C"
