// The nice call, which only the 32-bit table reaches, and the nice value
// of a real-time task, which waits until the task returns to a fair
// policy.

#include <kavro/cred.h>
#include <kavro/ktest.h>
#include <kavro/process.h>
#include <kavro/sched.h>
#include <kavro/syscalls.h>
#include <asm/ptrace.h>
#include "sched.h"

extern "C" long __x64_sys_nice(const struct pt_regs *regs);

namespace {

long call_nice(long increment)
{
	struct pt_regs regs = {};
	regs.di = (unsigned long)increment;
	return __x64_sys_nice(&regs);
}

// Runs fn with the nice capability dropped from the caller's credentials.
template <typename Fn> void without_cap_sys_nice(Fn fn)
{
	struct cred *nw = prepare_creds();
	nw->cap_effective.val &= ~(1ULL << CAP_SYS_NICE);
	const struct cred *old = override_creds(nw);
	fn();
	revert_creds(old);
	put_cred(nw);
}

} // namespace

KTEST(sched_calls, nice_clamps_and_lowering_needs_the_limit_or_the_capability)
{
	long saved = task_nice(current);
	unsigned long saved_limit = current->signal->rlim[RLIMIT_NICE].rlim_cur;

	set_user_nice(current, 0);
	KEXPECT_EQ(call_nice(100), 0);
	KEXPECT_EQ(task_nice(current), MAX_NICE);
	KEXPECT_EQ(call_nice(-100), 0);
	KEXPECT_EQ(task_nice(current), MIN_NICE);

	// A nice limit of 20 allows nice 0 and above.
	current->signal->rlim[RLIMIT_NICE].rlim_cur = 20;
	set_user_nice(current, 0);
	without_cap_sys_nice([&] {
		KEXPECT_EQ(call_nice(-1), -EPERM);
		KEXPECT_EQ(task_nice(current), 0);
		KEXPECT_EQ(call_nice(5), 0);
		KEXPECT_EQ(call_nice(-1), 0);
		KEXPECT_EQ(task_nice(current), 4);
		KEXPECT_EQ(call_nice(-10), -EPERM);
		KEXPECT_EQ(task_nice(current), 4);
	});
	current->signal->rlim[RLIMIT_NICE].rlim_cur = saved_limit;
	set_user_nice(current, saved);
}

KTEST(sched_calls, nice_of_a_fifo_task_takes_effect_back_in_the_fair_class)
{
	long saved = task_nice(current);
	struct sched_param sp = {7};

	KEXPECT_EQ(sched_setscheduler_nocheck(current, SCHED_FIFO, &sp), 0);
	KEXPECT_EQ(current->prio, MAX_RT_PRIO - 1 - 7);
	set_user_nice(current, 6);
	KEXPECT_EQ(current->static_prio, NICE_TO_PRIO(6));
	KEXPECT_EQ(current->prio, MAX_RT_PRIO - 1 - 7);
	KEXPECT_TRUE(current->sched_class == &rt_sched_class);
	// Out of range: nothing happens.
	set_user_nice(current, 25);
	KEXPECT_EQ(current->static_prio, NICE_TO_PRIO(6));

	sp.sched_priority = 0;
	KEXPECT_EQ(sched_setscheduler_nocheck(current, SCHED_NORMAL, &sp), 0);
	KEXPECT_EQ(current->prio, NICE_TO_PRIO(6));
	KEXPECT_TRUE(current->sched_class == &fair_sched_class);
	sched_set_normal(current, (int)saved);
	KEXPECT_EQ(task_nice(current), saved);
}
