/*
 * Host names and uname: the calls that report the system's
 * identification strings and set the host and domain names. Every access
 * to the strings goes through uts_sem; user copies happen outside it.
 */
#include <kavro/cred.h>
#include <kavro/lock_guard.h>
#include <kavro/rwsem.h>
#include <kavro/string.h>
#include <kavro/syscalls.h>
#include <kavro/uaccess.h>
#include <kavro/utsname.h>

DECLARE_RWSEM(uts_sem);

SYSCALL_DEFINE1(newuname, UserPtr<struct new_utsname>, name)
{
	struct new_utsname tmp;
	{
		ReadSemGuard g(&uts_sem);
		memcpy(&tmp, utsname(), sizeof(tmp));
	}
	if (copy_to_user(name, &tmp, sizeof(tmp)))
		return -EFAULT;
	return 0;
}

// Host and domain names share their rules: sys_admin, at most 64 bytes,
// no check of the bytes themselves.
static long set_uts_field(UserPtr<const char> name, int len, size_t field_off, enum uts_proc proc)
{
	char tmp[__NEW_UTS_LEN];

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (len < 0 || len > __NEW_UTS_LEN)
		return -EINVAL;
	if (copy_from_user(tmp, name, len))
		return -EFAULT;

	{
		WriteSemGuard g(&uts_sem);
		char *field = (char *)utsname() + field_off;
		memcpy(field, tmp, len);
		memset(field + len, 0, sizeof(utsname()->nodename) - len);
	}
	uts_proc_notify(proc);
	return 0;
}

SYSCALL_DEFINE2(sethostname, UserPtr<const char>, name, int, len)
{
	return set_uts_field(name, len, offsetof(struct new_utsname, nodename), UTS_PROC_HOSTNAME);
}

SYSCALL_DEFINE2(setdomainname, UserPtr<const char>, name, int, len)
{
	return set_uts_field(name, len, offsetof(struct new_utsname, domainname), UTS_PROC_DOMAINNAME);
}
