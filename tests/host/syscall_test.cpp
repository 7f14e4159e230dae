#include <gtest/gtest.h>

#include <cstring>

#include "kavro_host.h"

#include <kavro/errno.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/syscall_info.h>
#include <asm/ptrace.h>

// The process and scheduler services the snapshot needs, for one fake task.
namespace {
struct FakeTask {
	bool has_stack = true;
	bool has_regs = true;
	bool compat = false;
	int stack_refs = 0;
	// Context-switch counts that successive waits report.
	unsigned long switches[2] = {5, 5};
	int waits = 0;
	struct pt_regs regs = {};
} fake;
} // namespace

extern "C" {
void *try_get_task_stack(struct task_struct *tsk)
{
	if (!fake.has_stack)
		return nullptr;
	fake.stack_refs++;
	return &fake;
}

void put_task_stack(struct task_struct *tsk)
{
	fake.stack_refs--;
}

struct pt_regs *task_pt_regs(struct task_struct *tsk)
{
	return fake.has_regs ? &fake.regs : nullptr;
}

bool task_in_compat_syscall(struct task_struct *tsk)
{
	return fake.compat;
}

unsigned long wait_task_inactive(struct task_struct *p, unsigned int match_state)
{
	return fake.switches[fake.waits++ % 2];
}
}

namespace {

struct TaskSyscall : ::testing::Test {
	void SetUp() override
	{
		fake = FakeTask();
		fake.regs.orig_ax = 0; // read
		fake.regs.di = 3;
		fake.regs.si = 0x7fff0000;
		fake.regs.dx = 4096;
		fake.regs.r10 = 10;
		fake.regs.r8 = 8;
		fake.regs.r9 = 9;
		fake.regs.bx = 0x1111111122222222UL;
		fake.regs.cx = 0xc;
		fake.regs.bp = 0xb;
		fake.regs.sp = 0x7ffd1000;
		fake.regs.ip = 0x401000;
		memset(&other, 0, sizeof(other));
		other.__state = TASK_INTERRUPTIBLE;
		memset(&info, 0xa5, sizeof(info));
	}
	struct task_struct other;
	struct syscall_info info;
};

TEST_F(TaskSyscall, BlockedTaskReportsCallArgumentsAndPointers)
{
	ASSERT_EQ(task_current_syscall(&other, &info), 0);
	EXPECT_EQ(info.data.nr, 0);
	EXPECT_EQ(info.sp, 0x7ffd1000u);
	EXPECT_EQ(info.data.instruction_pointer, 0x401000u);
	const u64 want[6] = {3, 0x7fff0000, 4096, 10, 8, 9};
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(info.data.args[i], want[i]) << "argument " << i;
	EXPECT_EQ(fake.stack_refs, 0) << "the stack reference is dropped";
	EXPECT_EQ(fake.waits, 2);
}

TEST_F(TaskSyscall, CompatCallUsesTheThirtyTwoBitRegisters)
{
	fake.compat = true;
	ASSERT_EQ(task_current_syscall(&other, &info), 0);
	const u64 want[6] = {0x22222222, 0xc, 4096, 0x7fff0000, 3, 0xb};
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(info.data.args[i], want[i]) << "argument " << i;
}

TEST_F(TaskSyscall, OutsideAnyCallArgumentsAreZeroButPointersStay)
{
	fake.regs.orig_ax = -1UL;
	ASSERT_EQ(task_current_syscall(&other, &info), 0);
	EXPECT_EQ(info.data.nr, -1);
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(info.data.args[i], 0u) << "argument " << i;
	EXPECT_EQ(info.sp, 0x7ffd1000u);
	EXPECT_EQ(info.data.instruction_pointer, 0x401000u);
}

TEST_F(TaskSyscall, ExitedTaskWithoutAStack)
{
	fake.has_stack = false;
	ASSERT_EQ(task_current_syscall(&other, &info), 0);
	EXPECT_EQ(info.data.nr, -1);
	EXPECT_EQ(info.sp, 0u);
	EXPECT_EQ(info.data.instruction_pointer, 0u);
	EXPECT_EQ(info.data.arch, 0u);
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(info.data.args[i], 0u);
}

TEST_F(TaskSyscall, InconsistentSnapshotsGiveEagain)
{
	struct {
		const char *what;
		unsigned int state;
		unsigned long first, second;
		bool has_regs;
	} cases[] = {
		{"running task", TASK_RUNNING, 5, 5, true},
		{"state changed before the first wait", TASK_INTERRUPTIBLE, 0, 0, true},
		{"woke up between the waits", TASK_INTERRUPTIBLE, 5, 6, true},
		{"no register record", TASK_INTERRUPTIBLE, 5, 5, false},
	};
	for (const auto &c : cases) {
		fake.waits = 0;
		fake.switches[0] = c.first;
		fake.switches[1] = c.second;
		fake.has_regs = c.has_regs;
		other.__state = c.state;
		EXPECT_EQ(task_current_syscall(&other, &info), -EAGAIN) << c.what;
		EXPECT_EQ(fake.stack_refs, 0) << c.what;
	}
}

TEST_F(TaskSyscall, OwnTaskNeedsNoWaiting)
{
	ASSERT_EQ(task_current_syscall(current, &info), 0);
	EXPECT_EQ(info.data.nr, 0);
	EXPECT_EQ(fake.waits, 0);
}

} // namespace
