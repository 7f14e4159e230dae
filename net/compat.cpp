// The 32-bit forms of control messages: control data a 32-bit sender
// wrote, converted to the 64-bit layout; control messages and passed
// descriptors written for a 32-bit receiver.
#include <kavro/errno.h>
#include <kavro/net.h>
#include <kavro/scm.h>
#include <kavro/sock.h>
#include <kavro/socket_compat.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

namespace {

// The next 32-bit header's offset in the control area, or past its end.
bool compat_cmsg_read(const struct msghdr *kmsg, size_t off, struct compat_cmsghdr *h, int *err)
{
	auto at = UserPtr<const void>::from_addr((unsigned long)kmsg->msg_control_user_ptr + off);
	if (copy_from_user(h, at, sizeof(*h))) {
		*err = -EFAULT;
		return false;
	}
	if (h->cmsg_len < sizeof(*h) || h->cmsg_len > kmsg->msg_controllen - off) {
		*err = -EINVAL;
		return false;
	}
	return true;
}

size_t kern_cmsg_space(u32 compat_len)
{
	// The header grows by four bytes; the whole is aligned to eight.
	return CMSG_ALIGN((size_t)compat_len + (sizeof(struct cmsghdr) - sizeof(struct compat_cmsghdr)));
}

} // namespace

extern "C" {

int cmsghdr_from_user_compat_to_kern(struct msghdr *kmsg, struct sock *sk, unsigned char *stackbuf,
				     int stackbuf_size)
{
	int err = 0;
	size_t total = 0;
	struct compat_cmsghdr h;
	// First pass: the size the converted messages need.
	for (size_t off = 0; off + sizeof(h) <= kmsg->msg_controllen;) {
		if (!compat_cmsg_read(kmsg, off, &h, &err))
			return err;
		total += kern_cmsg_space(h.cmsg_len);
		off += COMPAT_CMSG_ALIGN(h.cmsg_len);
	}
	if (!total)
		return -EINVAL;
	unsigned char *kbuf = stackbuf;
	if (total > (size_t)stackbuf_size) {
		kbuf = static_cast<unsigned char *>(sock_kmalloc(sk, (int)total, GFP_KERNEL));
		if (!kbuf)
			return -ENOMEM;
	}
	memset(kbuf, 0, total);
	// Second pass: the user may have changed the data meanwhile.
	size_t written = 0;
	for (size_t off = 0; off + sizeof(h) <= kmsg->msg_controllen;) {
		if (!compat_cmsg_read(kmsg, off, &h, &err))
			goto fail;
		size_t space = kern_cmsg_space(h.cmsg_len);
		err = -EINVAL;
		if (written + space > total)
			goto fail;
		struct cmsghdr *k = reinterpret_cast<struct cmsghdr *>(kbuf + written);
		size_t data_len = h.cmsg_len - sizeof(h);
		k->cmsg_len = data_len + sizeof(struct cmsghdr);
		k->cmsg_level = h.cmsg_level;
		k->cmsg_type = h.cmsg_type;
		err = -EFAULT;
		if (copy_from_user(k + 1, UserPtr<const void>::from_addr((unsigned long)kmsg->msg_control_user_ptr + off + sizeof(h)),
				   data_len))
			goto fail;
		written += space;
		off += COMPAT_CMSG_ALIGN(h.cmsg_len);
	}
	err = -EINVAL;
	if (written != total)
		goto fail;
	kmsg->msg_control = kbuf;
	kmsg->msg_control_is_user = false;
	kmsg->msg_controllen = total;
	return 0;
fail:
	if (kbuf != stackbuf)
		sock_kfree_s(sk, kbuf, (int)total);
	return err;
}

int put_cmsg_compat(struct msghdr *kmsg, int level, int type, int len, void *data)
{
	if (!kmsg->msg_control_user_ptr || kmsg->msg_controllen < sizeof(struct compat_cmsghdr)) {
		kmsg->msg_flags |= MSGF_CTRUNC;
		return 0;
	}
	// x32 tasks use the 64-bit time records: nothing to narrow.
	struct compat_cmsghdr h;
	size_t cmlen = sizeof(h) + (size_t)len;
	if (kmsg->msg_controllen < cmlen) {
		kmsg->msg_flags |= MSGF_CTRUNC;
		cmlen = kmsg->msg_controllen;
	}
	h.cmsg_level = level;
	h.cmsg_type = type;
	h.cmsg_len = (u32)cmlen;
	auto dst = UserPtr<char>::from_addr((unsigned long)kmsg->msg_control_user_ptr);
	if (copy_to_user(dst, &h, sizeof(h)) || copy_to_user(dst + sizeof(h), data, cmlen - sizeof(h)))
		return -EFAULT;
	size_t used = COMPAT_CMSG_ALIGN(sizeof(h) + (size_t)len);
	if (used > kmsg->msg_controllen)
		used = kmsg->msg_controllen;
	kmsg->msg_control_user_ptr = static_cast<char *>(kmsg->msg_control_user_ptr) + used;
	kmsg->msg_controllen -= used;
	return 0;
}

void scm_detach_fds_compat(struct msghdr *kmsg, struct scm_fp_list *fpl, int flags)
{
	kmsg->msg_flags |= MSGF_CMSG_COMPAT;
	scm_detach_fds(kmsg, fpl, flags);
}

} // extern "C"
