// In-kernel tests of /dev/kmsg and syslog: a write with a priority prefix
// comes back as one extended record with its facility and level, the
// size and seek rules, and the syslog actions that need no user buffer.
#include <kavro/fs.h>
#include <kavro/ktest.h>
#include <kavro/string.h>
#include <kavro/uio.h>
#include <kavro/user_ptr.h>
#include <uapi/kavro/fcntl.h>

extern const struct file_operations kmsg_fops;
extern "C" int do_syslog(int type, UserPtr<char> buf, int len, int source);
extern "C" u32 log_buf_len_get(void);

namespace {

ssize_t kmsg_io(struct file *f, void *buf, size_t len, bool write)
{
	struct kvec kv = {.iov_base = buf, .iov_len = len};
	struct iov_iter it;
	struct kiocb kiocb = {.ki_filp = f, .ki_pos = 0, .ki_flags = 0};
	iov_iter_kvec(&it, write ? ITER_SOURCE : ITER_DEST, &kv, 1, len);
	return write ? kmsg_fops.write_iter(&kiocb, &it) : kmsg_fops.read_iter(&kiocb, &it);
}

} // namespace

KTEST(devkmsg, prefixed_write_reads_back_as_one_extended_record)
{
	struct file f;
	memset(&f, 0, sizeof(f));
	f.f_flags = O_RDWR | O_NONBLOCK;
	f.f_op = &kmsg_fops;
	KASSERT_EQ(kmsg_fops.open(nullptr, &f), 0);

	// Seeking to the end skips every record already there. Other code may
	// log after the seek, so read until nothing is left: none of it may be
	// the line written before.
	char before[] = "<14>devkmsg: before the end\n";
	KEXPECT_EQ(kmsg_io(&f, before, strlen(before), true), (ssize_t)strlen(before));
	KEXPECT_EQ(kmsg_fops.llseek(&f, 0, 2 /* SEEK_END */), 0);
	char buf[256];
	ssize_t got;
	int records = 0;
	while ((got = kmsg_io(&f, buf, sizeof(buf) - 1, false)) > 0 && records < 256) {
		buf[got] = 0;
		KEXPECT_FALSE(strstr(buf, ";devkmsg: before the end"), "a record before the end: %s", buf);
		records++;
	}
	KEXPECT_EQ(got, -EAGAIN, "after %d records logged since the seek", records);

	char msg[] = "<14>devkmsg: hello\\\n";
	KEXPECT_EQ(kmsg_io(&f, msg, strlen(msg), true), (ssize_t)strlen(msg));

	// Other code may log between the write and the read: skip its records.
	ssize_t n;
	do {
		n = kmsg_io(&f, buf, sizeof(buf) - 1, false);
		KASSERT_TRUE(n > 0, "the written record did not come back: %ld", (long)n);
		buf[n] = 0;
	} while (!strstr(buf, ";devkmsg: hello"));
	KEXPECT_EQ(strncmp(buf, "14,", 3), 0, "facility 1, level 6 expected: %s", buf);
	const char *body = strchr(buf, ';');
	KEXPECT_TRUE(body && strcmp(body, ";devkmsg: hello\\x5c\n") == 0, "record: %s", buf);

	KEXPECT_EQ(kmsg_fops.llseek(&f, 1, 0), -ESPIPE);
	KEXPECT_EQ(kmsg_fops.llseek(&f, 0, 1 /* SEEK_CUR */), -EINVAL);

	static char big[1025];
	memset(big, 'x', sizeof(big));
	KEXPECT_EQ(kmsg_io(&f, big, sizeof(big), true), -EINVAL, "a write over 1024 bytes");

	// From the oldest record: with the log full, other code's lines can
	// overwrite it before the read, which then says so with EPIPE and
	// moves on to the oldest record left.
	KEXPECT_EQ(kmsg_fops.llseek(&f, 0, 0 /* SEEK_SET */), 0);
	ssize_t r;
	int lost = 0;
	while ((r = kmsg_io(&f, buf, 4, false)) == -EPIPE && lost < 10)
		lost++;
	KEXPECT_EQ(r, -EINVAL, "a record longer than the buffer (after %d lost)", lost);
	kmsg_fops.release(nullptr, &f);
}

KTEST(devkmsg, syslog_actions_without_buffers)
{
	UserPtr<char> none;
	KEXPECT_EQ(do_syslog(10, none, 0, 0), (int)log_buf_len_get());
	KEXPECT_EQ(do_syslog(8, none, 9, 0), -EINVAL, "console level 9");
	KEXPECT_EQ(do_syslog(8, none, 0, 0), -EINVAL, "console level 0");
	KEXPECT_EQ(do_syslog(2, none, 10, 0), -EINVAL, "a read without a buffer");
	KEXPECT_EQ(do_syslog(11, none, 0, 0), -EINVAL);
	KEXPECT_TRUE(do_syslog(9, none, 0, 0) > 0, "the log has unread bytes");
	KEXPECT_EQ(do_syslog(5, none, 0, 0), 0);
}
