// Socket-level control messages: the descriptors and credentials a sender
// attaches, checked and gathered into a cookie; descriptors installed in
// the receiver's table.
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/socket_compat.h>
#include <kavro/fs.h>
#include <kavro/sched.h>
#include <kavro/scm.h>
#include <kavro/slab.h>
#include <kavro/sock.h>
#include <kavro/string.h>
#include <uapi/kavro/fcntl.h>

extern "C" {
bool capable(int cap);
kuid_t current_fsuid(void);
kgid_t current_fsgid(void);
}

namespace {

constexpr int CAP_SETUID = 7;
constexpr int CAP_SETGID = 6;
constexpr int CAP_SYS_ADMIN = 21;

int scm_fp_copy(const struct cmsghdr *cmsg, struct scm_fp_list **fplp)
{
	const int *fdp = reinterpret_cast<const int *>(cmsg + 1);
	int num = (int)((cmsg->cmsg_len - sizeof(struct cmsghdr)) / sizeof(int));
	if (num <= 0)
		return 0;
	if (num > SCM_MAX_FD)
		return -EINVAL;
	struct scm_fp_list *fpl = *fplp;
	if (!fpl) {
		fpl = static_cast<struct scm_fp_list *>(kzalloc(sizeof(*fpl), GFP_KERNEL));
		if (!fpl)
			return -ENOMEM;
		*fplp = fpl;
		fpl->max = SCM_MAX_FD;
		INIT_LIST_HEAD(&fpl->vertices);
	}
	if (fpl->count + num > fpl->max)
		return -EINVAL;
	for (int i = 0; i < num; i++) {
		struct file *file = fget((unsigned int)fdp[i]);
		if (!file)
			return -EBADF;
		// Only local sockets can be kept alive by their own messages.
		struct socket *sock = sock_from_file(file);
		if (sock && sock->sk && sock->ops && sock->ops->family == PF_UNIX &&
		    !(file->f_mode & FMODE_PATH))
			fpl->count_unix++;
		fpl->fp[fpl->count++] = file;
	}
	return num;
}

} // namespace

extern "C" {

void scm_fp_destroy(struct scm_fp_list *fpl)
{
	if (!fpl)
		return;
	for (int i = 0; i < fpl->count; i++)
		if (fpl->fp[i])
			fput(fpl->fp[i]);
	kfree(fpl);
}

void __scm_destroy(struct scm_cookie *scm)
{
	scm_fp_destroy(scm->fp);
	scm->fp = nullptr;
}

struct scm_fp_list *scm_fp_dup(struct scm_fp_list *fpl)
{
	if (!fpl)
		return nullptr;
	struct scm_fp_list *n = static_cast<struct scm_fp_list *>(kmalloc(sizeof(*n), GFP_KERNEL));
	if (!n)
		return nullptr;
	memcpy(n, fpl, sizeof(*n));
	n->inflight = false;
	n->dead = false;
	INIT_LIST_HEAD(&n->vertices);
	n->edges = nullptr;
	n->user = nullptr;
	for (int i = 0; i < fpl->count; i++)
		get_file(fpl->fp[i]);
	return n;
}

int __scm_send(struct socket *sock, struct msghdr *msg, struct scm_cookie *p)
{
	memset(p, 0, sizeof(*p));
	p->creds.pid = (u32)-1;
	if (!msg->msg_controllen)
		return 0;
	if (msg->msg_control_is_user)
		return -EINVAL;
	const unsigned char *ctl = static_cast<const unsigned char *>(msg->msg_control);
	size_t left = msg->msg_controllen;
	int err = 0;

	while (left >= sizeof(struct cmsghdr)) {
		const struct cmsghdr *cmsg = reinterpret_cast<const struct cmsghdr *>(ctl);
		// A length shorter than the header or past the buffer is malformed.
		if (cmsg->cmsg_len < sizeof(struct cmsghdr) || cmsg->cmsg_len > left) {
			err = -EINVAL;
			goto error;
		}
		if (cmsg->cmsg_level == SOL_SOCKET) {
			switch (cmsg->cmsg_type) {
			case SCM_RIGHTS:
				if (!sock->ops || sock->ops->family != PF_UNIX) {
					err = -EINVAL;
					goto error;
				}
				err = scm_fp_copy(cmsg, &p->fp);
				if (err < 0)
					goto error;
				break;
			case SCM_CREDENTIALS: {
				if (cmsg->cmsg_len != CMSG_LEN(sizeof(struct ucred))) {
					err = -EINVAL;
					goto error;
				}
				struct ucred creds;
				memcpy(&creds, cmsg + 1, sizeof(creds));
				// Only one's own identity, unless privileged to claim another.
				u32 pid = current ? (u32)current->pid : 0;
				if ((creds.pid != pid && !capable(CAP_SYS_ADMIN)) ||
				    (creds.uid != __kuid_val(current_fsuid()) && !capable(CAP_SETUID)) ||
				    (creds.gid != __kgid_val(current_fsgid()) && !capable(CAP_SETGID))) {
					err = -EPERM;
					goto error;
				}
				p->creds = creds;
				break;
			}
			default:
				err = -EINVAL;
				goto error;
			}
		}
		size_t step = CMSG_ALIGN(cmsg->cmsg_len);
		if (step >= left)
			break;
		ctl += step;
		left -= step;
	}
	if (p->fp && !p->fp->count) {
		kfree(p->fp);
		p->fp = nullptr;
	}
	return 0;
error:
	__scm_destroy(p);
	return err;
}

void scm_detach_fds(struct msghdr *msg, struct scm_fp_list *fpl, int flags)
{
	// A 32-bit receiver's control header is shorter; put_cmsg writes its layout.
	size_t hdr = (msg->msg_flags & MSGF_CMSG_COMPAT) ? sizeof(struct compat_cmsghdr)
							 : sizeof(struct cmsghdr);
	int fdmax = 0;
	if (msg->msg_controllen > hdr)
		fdmax = (int)((msg->msg_controllen - hdr) / sizeof(int));
	if (fdmax > fpl->count)
		fdmax = fpl->count;
	int fds[SCM_MAX_FD];
	int i;
	for (i = 0; i < fdmax; i++) {
		int fd = get_unused_fd_flags((flags & MSGF_CMSG_CLOEXEC) ? O_CLOEXEC : 0);
		if (fd < 0)
			break;
		fd_install((unsigned int)fd, get_file(fpl->fp[i]));
		fds[i] = fd;
	}
	if (i > 0)
		put_cmsg(msg, SOL_SOCKET, SCM_RIGHTS, (int)(i * sizeof(int)), fds);
	// Descriptors that did not fit are closed with the list.
	if (i < fpl->count)
		msg->msg_flags |= MSGF_CTRUNC;
}

} // extern "C"
