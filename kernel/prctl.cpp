/*
 * prctl: the per-thread and per-process settings that have no call of
 * their own. The capability options are answered by the capability rules
 * first; every option this kernel does not know is -EINVAL.
 */
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/mm_types_vm.h>
#include <kavro/process.h>
#include <kavro/sched.h>
#include <kavro/sched/signal.h>
#include <kavro/sched/task.h>
#include <kavro/string.h>
#include <kavro/syscalls.h>
#include <kavro/uaccess.h>

namespace {

enum : int {
	PR_SET_PDEATHSIG = 1,
	PR_GET_PDEATHSIG = 2,
	PR_GET_DUMPABLE = 3,
	PR_SET_DUMPABLE = 4,
	PR_GET_KEEPCAPS = 7,
	PR_SET_KEEPCAPS = 8,
	PR_GET_TIMING = 13,
	PR_SET_TIMING = 14,
	PR_SET_NAME = 15,
	PR_GET_NAME = 16,
	PR_GET_SECCOMP = 21,
	PR_CAPBSET_READ = 23,
	PR_GET_TSC = 25,
	PR_GET_SECUREBITS = 27,
	PR_SET_CHILD_SUBREAPER = 36,
	PR_GET_CHILD_SUBREAPER = 37,
	PR_SET_NO_NEW_PRIVS = 38,
	PR_GET_NO_NEW_PRIVS = 39,
	PR_GET_TID_ADDRESS = 40,
	PR_SET_THP_DISABLE = 41,
	PR_GET_THP_DISABLE = 42,
	PR_CAP_AMBIENT = 47,
	PR_SET_MDWE = 65,
	PR_GET_MDWE = 66,
};

constexpr u32 SECBIT_KEEP_CAPS = 1u << 4;
constexpr u32 SECBIT_KEEP_CAPS_LOCKED = 1u << 5;
constexpr int PR_CAP_AMBIENT_IS_SET = 1;
constexpr int PR_CAP_AMBIENT_CLEAR_ALL = 4;

// Bits of the address space's flag word above the two dumpability bits.
constexpr unsigned int MMF_DISABLE_THP = 24;
constexpr unsigned int MMF_HAS_MDWE = 28;
constexpr unsigned int MMF_HAS_MDWE_NO_INHERIT = 29;
constexpr int PR_MDWE_REFUSE_EXEC_GAIN = 1;
constexpr int PR_MDWE_NO_INHERIT = 2;

bool mm_flag(struct mm_struct *mm, unsigned int bit) { return (READ_ONCE(mm->flags) >> bit) & 1; }

void mm_flag_set(struct mm_struct *mm, unsigned int bit, bool on)
{
	if (on)
		__atomic_fetch_or(&mm->flags, 1UL << bit, __ATOMIC_RELAXED);
	else
		__atomic_fetch_and(&mm->flags, ~(1UL << bit), __ATOMIC_RELAXED);
}

// The capability rules' share of prctl: -ENOSYS for options they leave
// to the rest.
long cap_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	const struct cred *old = current_cred();
	switch (option) {
	case PR_CAPBSET_READ:
		if (arg2 > CAP_LAST_CAP)
			return -EINVAL;
		return cap_raised(old->cap_bset, (int)arg2);
	case PR_GET_KEEPCAPS:
		return !!(old->securebits & SECBIT_KEEP_CAPS);
	case PR_SET_KEEPCAPS: {
		if (arg2 > 1 || arg3 || arg4 || arg5)
			return -EINVAL;
		if (old->securebits & SECBIT_KEEP_CAPS_LOCKED)
			return -EPERM;
		struct cred *nw = prepare_creds();
		if (!nw)
			return -ENOMEM;
		if (arg2)
			nw->securebits |= SECBIT_KEEP_CAPS;
		else
			nw->securebits &= ~SECBIT_KEEP_CAPS;
		return commit_creds(nw);
	}
	case PR_GET_SECUREBITS:
		return old->securebits;
	case PR_CAP_AMBIENT:
		if (arg2 == PR_CAP_AMBIENT_CLEAR_ALL) {
			if (arg3 || arg4 || arg5)
				return -EINVAL;
			struct cred *nw = prepare_creds();
			if (!nw)
				return -ENOMEM;
			nw->cap_ambient = CAP_EMPTY_SET;
			return commit_creds(nw);
		}
		if (arg2 == PR_CAP_AMBIENT_IS_SET) {
			if (arg3 > CAP_LAST_CAP || arg4 || arg5)
				return -EINVAL;
			return cap_raised(old->cap_ambient, (int)arg3);
		}
		// Raising and lowering ambient capabilities is not built.
		return -EINVAL;
	default:
		return -ENOSYS;
	}
}

} // namespace

SYSCALL_DEFINE5(prctl, int, option, unsigned long, arg2, unsigned long, arg3, unsigned long, arg4,
		unsigned long, arg5)
{
	struct task_struct *me = current;
	long error = cap_prctl(option, arg2, arg3, arg4, arg5);
	if (error != -ENOSYS)
		return error;

	error = 0;
	switch (option) {
	case PR_SET_PDEATHSIG:
		if (arg2 > _NSIG)
			return -EINVAL;
		me->pdeath_signal = (int)arg2;
		break;
	case PR_GET_PDEATHSIG:
		error = put_user(me->pdeath_signal, UserPtr<int>::from_addr(arg2)) ? -EFAULT : 0;
		break;
	case PR_GET_DUMPABLE:
		error = me->mm ? get_dumpable(me->mm) : 0;
		break;
	case PR_SET_DUMPABLE:
		if (arg2 > 1)
			return -EINVAL;
		if (me->mm)
			set_dumpable(me->mm, (int)arg2);
		break;
	case PR_GET_TIMING:
		break;
	case PR_SET_TIMING:
		if (arg2)
			return -EINVAL;
		break;
	case PR_SET_NAME: {
		char comm[TASK_COMM_LEN] = {};
		if (strncpy_from_user(comm, UserPtr<const char>::from_addr(arg2), sizeof(comm) - 1) < 0)
			return -EFAULT;
		set_task_comm(me, comm);
		break;
	}
	case PR_GET_NAME: {
		char comm[TASK_COMM_LEN];
		task_lock(me);
		memcpy(comm, me->comm, sizeof(comm));
		task_unlock(me);
		error = copy_to_user(UserPtr<char>::from_addr(arg2), comm, sizeof(comm)) ? -EFAULT : 0;
		break;
	}
	case PR_GET_SECCOMP:
		// No filter can be installed: every task runs unrestricted.
		break;
	case PR_GET_TSC:
		error = put_user(1, UserPtr<int>::from_addr(arg2)) ? -EFAULT : 0;
		break;
	case PR_SET_CHILD_SUBREAPER:
		me->signal->is_child_subreaper = !!arg2;
		break;
	case PR_GET_CHILD_SUBREAPER:
		error = put_user((int)me->signal->is_child_subreaper, UserPtr<int>::from_addr(arg2)) ? -EFAULT : 0;
		break;
	case PR_SET_NO_NEW_PRIVS:
		if (arg2 != 1 || arg3 || arg4 || arg5)
			return -EINVAL;
		me->no_new_privs = 1;
		break;
	case PR_GET_NO_NEW_PRIVS:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		error = me->no_new_privs;
		break;
	case PR_GET_TID_ADDRESS:
		error = put_user((u64)me->clear_child_tid.addr(), UserPtr<u64>::from_addr(arg2)) ? -EFAULT : 0;
		break;
	case PR_SET_THP_DISABLE:
		if (arg3 || arg4 || arg5)
			return -EINVAL;
		if (me->mm)
			mm_flag_set(me->mm, MMF_DISABLE_THP, arg2);
		break;
	case PR_GET_THP_DISABLE:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		error = me->mm ? mm_flag(me->mm, MMF_DISABLE_THP) : 0;
		break;
	case PR_SET_MDWE: {
		if (arg3 || arg4 || arg5)
			return -EINVAL;
		if (arg2 & ~(unsigned long)(PR_MDWE_REFUSE_EXEC_GAIN | PR_MDWE_NO_INHERIT))
			return -EINVAL;
		if ((arg2 & PR_MDWE_NO_INHERIT) && !(arg2 & PR_MDWE_REFUSE_EXEC_GAIN))
			return -EINVAL;
		if (!me->mm)
			return -EINVAL;
		unsigned long now = (mm_flag(me->mm, MMF_HAS_MDWE) ? PR_MDWE_REFUSE_EXEC_GAIN : 0) |
				    (mm_flag(me->mm, MMF_HAS_MDWE_NO_INHERIT) ? PR_MDWE_NO_INHERIT : 0);
		// Once set, the setting can only be repeated, never changed.
		if (now && now != arg2)
			return -EPERM;
		if (arg2 & PR_MDWE_NO_INHERIT)
			mm_flag_set(me->mm, MMF_HAS_MDWE_NO_INHERIT, true);
		if (arg2 & PR_MDWE_REFUSE_EXEC_GAIN)
			mm_flag_set(me->mm, MMF_HAS_MDWE, true);
		break;
	}
	case PR_GET_MDWE:
		if (arg2 || arg3 || arg4 || arg5)
			return -EINVAL;
		if (me->mm)
			error = (mm_flag(me->mm, MMF_HAS_MDWE) ? PR_MDWE_REFUSE_EXEC_GAIN : 0) |
				(mm_flag(me->mm, MMF_HAS_MDWE_NO_INHERIT) ? PR_MDWE_NO_INHERIT : 0);
		break;
	default:
		error = -EINVAL;
		break;
	}
	return error;
}
