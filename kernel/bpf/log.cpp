/*
 * The verifier log: messages into a user buffer in fixed mode (the
 * beginning is kept) or rotating mode (the end is kept). Positions are
 * logical: they count every byte ever written, so the size a buffer would
 * have needed is known however small the buffer was.
 */
#include <kavro/bpf_verifier.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

#include <stdarg.h>

namespace {

bool log_fixed(const struct bpf_verifier_log *log)
{
	return log->level & BPF_LOG_FIXED;
}

bool copy_out(struct bpf_verifier_log *log, u64 pos, const char *src, u64 n)
{
	if (copy_to_user(UserPtr<void>::from_addr(log->ubuf.addr() + pos), src, n)) {
		log->ubuf = UserPtr<char>();
		return false;
	}
	return true;
}

bool copy_in(struct bpf_verifier_log *log, u64 pos, char *dst, u64 n)
{
	if (copy_from_user(dst, UserPtr<const void>::from_addr(log->ubuf.addr() + pos), n)) {
		log->ubuf = UserPtr<char>();
		return false;
	}
	return true;
}

void reverse(char *p, u64 n)
{
	for (u64 i = 0; i < n / 2; i++) {
		char t = p[i];
		p[i] = p[n - 1 - i];
		p[n - 1 - i] = t;
	}
}

/* Reverses [start, end) of the user buffer in place, 512 bytes from each end at a time. */
int reverse_ubuf(struct bpf_verifier_log *log, u64 start, u64 end)
{
	char *lbuf = log->kbuf, *rbuf = log->kbuf + sizeof(log->kbuf) / 2;

	while (end - start > 1) {
		u64 nn = min((u64)sizeof(log->kbuf) / 2, (end - start) / 2);
		if (!copy_in(log, start, lbuf, nn) || !copy_in(log, end - nn, rbuf, nn))
			return -EFAULT;
		reverse(lbuf, nn);
		reverse(rbuf, nn);
		if (!copy_out(log, start, rbuf, nn) || !copy_out(log, end - nn, lbuf, nn))
			return -EFAULT;
		start += nn;
		end -= nn;
	}
	return 0;
}

} // namespace

extern "C" {

int bpf_vlog_init(struct bpf_verifier_log *log, u32 log_level, UserPtr<char> log_buf,
		  u32 log_size)
{
	log->level = log_level;
	log->ubuf = log_buf;
	log->len_total = log_size;
	log->start_pos = log->end_pos = 0;
	log->len_max = 0;
	if (!!log_buf != !!log_size)
		return -EINVAL;
	if (log_buf && !log_level)
		return -EINVAL;
	if (log_level & ~BPF_LOG_MASK)
		return -EINVAL;
	if (log_size > 0x3fffffffU)
		return -EINVAL;
	return 0;
}

void bpf_verifier_vlog(struct bpf_verifier_log *log, const char *fmt, va_list args)
{
	int len = vscnprintf(log->kbuf, BPF_VERIFIER_TMP_LOG_SIZE, fmt, args);

	if (log->level == BPF_LOG_KERNEL) {
		bool newline = len > 0 && log->kbuf[len - 1] == '\n';
		pr_err("BPF: %s%s", log->kbuf, newline ? "" : "\n");
		return;
	}
	u64 n = (u64)len + 1;
	u64 want = log->end_pos + n;
	log->len_max = want > 0xffffffffULL ? 0xffffffffU : max(log->len_max, (u32)want);

	if (log_fixed(log)) {
		if (log->ubuf && log->end_pos < log->len_total) {
			u64 cnt = min((u64)log->len_total - log->end_pos, n);
			log->kbuf[cnt - 1] = 0;
			copy_out(log, log->end_pos, log->kbuf, cnt);
		}
		log->end_pos += n - 1;
		return;
	}

	u64 new_end = log->end_pos + n;
	if (new_end - log->start_pos >= log->len_total)
		log->start_pos = new_end - log->len_total;
	log->end_pos = new_end - 1;
	if (!log->ubuf)
		return;
	/* The last bytes of the message, its zero included, at their ring positions. */
	u64 cnt = min(n, (u64)log->len_total);
	u64 first = new_end - cnt;
	const char *src = log->kbuf + (n - cnt);
	u64 idx = first % log->len_total;
	u64 head = min(cnt, (u64)log->len_total - idx);
	if (copy_out(log, idx, src, head) && cnt > head)
		copy_out(log, 0, src + head, cnt - head);
}

void bpf_log(struct bpf_verifier_log *log, const char *fmt, ...)
{
	va_list args;

	if (!log || !log->level)
		return;
	va_start(args, fmt);
	bpf_verifier_vlog(log, fmt, args);
	va_end(args);
}

void bpf_vlog_reset(struct bpf_verifier_log *log, u64 new_pos)
{
	if (WARN_ON_ONCE(new_pos > log->end_pos))
		return;
	if (!log->level || log->level == BPF_LOG_KERNEL)
		return;
	log->end_pos = new_pos;
	if (new_pos < log->start_pos)
		log->start_pos = new_pos;
	if (!log->ubuf)
		return;
	u64 pos = log_fixed(log) ? log->end_pos : log->end_pos % log->len_total;
	if (pos < log->len_total) {
		char zero = 0;
		copy_out(log, pos, &zero, 1);
	}
}

int bpf_vlog_finalize(struct bpf_verifier_log *log, u32 *log_size_actual)
{
	*log_size_actual = 0;
	if (!log || !log->level || log->level == BPF_LOG_KERNEL)
		return 0;
	if (log->ubuf && log->start_pos) {
		/* Rotate so the buffer starts with its oldest byte. */
		u64 s = log->len_total - (log->start_pos % log->len_total);
		if (!reverse_ubuf(log, 0, log->len_total))
			if (!reverse_ubuf(log, 0, s))
				reverse_ubuf(log, s, log->len_total);
	}
	*log_size_actual = log->len_max;
	if (!!log->ubuf != !!log->len_total)
		return -EFAULT;
	if (log->ubuf && log->len_max > log->len_total)
		return -ENOSPC;
	return 0;
}

} /* extern "C" */
