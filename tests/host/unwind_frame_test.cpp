// The frame-pointer unwinder over stacks built in memory: call frames
// chained through saved frame pointers, register frames left by entry code
// (a saved frame pointer with bit 0 set), jumps to another stack, and the
// corrupt chains that must end a walk instead of faulting.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kavro_host.h"

#include <asm/unwind.h>

namespace {

constexpr unsigned long text_start = 0x10000, text_end = 0x20000;
constexpr size_t stack_words = 512;

// Two stacks the walk may use: the task's and one exception stack.
alignas(4096) unsigned long task_stack[stack_words];
alignas(4096) unsigned long exc_stack[stack_words];

bool within(unsigned long *p, unsigned long *s)
{
	return p >= s && p < s + stack_words;
}

} // namespace

extern "C" {
char init_thread_union[16384];

bool __kernel_text_address(unsigned long addr)
{
	return addr >= text_start && addr < text_end;
}

// The test's stacks in place of the CPU's.
int get_stack_info(unsigned long *stack, struct task_struct *task, struct stack_info *info,
		   unsigned long *visit_mask)
{
	if (within(stack, task_stack)) {
		*info = {STACK_TYPE_TASK, task_stack, task_stack + stack_words, nullptr};
	} else if (within(stack, exc_stack)) {
		*info = {STACK_TYPE_EXCEPTION, exc_stack, exc_stack + stack_words, nullptr};
	} else {
		info->type = STACK_TYPE_UNKNOWN;
		return -EINVAL;
	}
	if (visit_mask) {
		if (*visit_mask & (1UL << info->type)) {
			info->type = STACK_TYPE_UNKNOWN;
			return -EINVAL;
		}
		*visit_mask |= 1UL << info->type;
	}
	return 0;
}
}

namespace {

// Lays out a frame at stack[slot]: saved frame pointer, return address.
unsigned long *frame(unsigned long *stack, size_t slot, unsigned long saved_bp, unsigned long ret)
{
	stack[slot] = saved_bp;
	stack[slot + 1] = ret;
	return &stack[slot];
}

std::vector<unsigned long> walk(struct pt_regs *regs, bool *error = nullptr)
{
	struct unwind_state state;
	std::vector<unsigned long> ips;

	for (unwind_start(&state, nullptr, regs, (unsigned long *)regs->sp); !unwind_done(&state);
	     unwind_next_frame(&state))
		ips.push_back(unwind_get_return_address(&state));
	if (error)
		*error = unwind_error(&state);
	return ips;
}

class UnwindFrame : public ::testing::Test {
protected:
	void SetUp() override
	{
		for (auto &w : task_stack)
			w = 0;
		for (auto &w : exc_stack)
			w = 0;
	}
};

TEST_F(UnwindFrame, call_frames_are_followed_to_the_end_of_the_chain)
{
	// Innermost frame at slot 10, callers further up; the outermost has no caller.
	unsigned long *f2 = frame(task_stack, 60, 0, text_start + 0x300);
	unsigned long *f1 = frame(task_stack, 40, (unsigned long)f2, text_start + 0x200);
	unsigned long *f0 = frame(task_stack, 10, (unsigned long)f1, text_start + 0x100);
	struct pt_regs regs = {};
	regs.ip = text_start + 0x50;
	regs.sp = (unsigned long)&task_stack[8];
	regs.bp = (unsigned long)f0;

	bool error = true;
	auto ips = walk(&regs, &error);
	std::vector<unsigned long> want = {text_start + 0x100, text_start + 0x200, text_start + 0x300};
	EXPECT_EQ(ips, want) << "each return address once, innermost first";
	EXPECT_FALSE(error) << "a chain ending in a zero frame pointer is a clean end";
}

TEST_F(UnwindFrame, register_frame_continues_from_the_interrupted_context)
{
	// The interrupted function's frame and its caller.
	unsigned long *g1 = frame(task_stack, 200, 0, text_start + 0x900);
	unsigned long *g0 = frame(task_stack, 180, (unsigned long)g1, text_start + 0x800);
	// A register frame entry code saved below them, and the handler's frame
	// whose saved frame pointer names it with bit 0 set.
	auto *entry_regs = reinterpret_cast<struct pt_regs *>(&task_stack[140]);
	*entry_regs = {};
	entry_regs->ip = text_start + 0x7f0; // the interrupted instruction
	entry_regs->sp = (unsigned long)&task_stack[178];
	entry_regs->bp = (unsigned long)g0;
	entry_regs->cs = 0x10;
	unsigned long *h0 = frame(task_stack, 120, (unsigned long)entry_regs | 1,
				  text_start + 0x4000 /* into the entry stub */);

	struct pt_regs regs = {};
	regs.ip = text_start + 0x10;
	regs.sp = (unsigned long)&task_stack[118];
	regs.bp = (unsigned long)h0;

	struct unwind_state state;
	std::vector<unsigned long> ips;
	std::vector<bool> on_regs;
	for (unwind_start(&state, nullptr, &regs, (unsigned long *)regs.sp); !unwind_done(&state);
	     unwind_next_frame(&state)) {
		ips.push_back(unwind_get_return_address(&state));
		on_regs.push_back(unwind_get_entry_regs(&state, nullptr) == entry_regs);
	}
	std::vector<unsigned long> want = {text_start + 0x7f0, text_start + 0x800, text_start + 0x900};
	EXPECT_EQ(ips, want) << "the stub's return address is skipped, the interrupted ip reported";
	ASSERT_EQ(on_regs.size(), 3u);
	EXPECT_TRUE(on_regs[0]) << "the walk stands on the register frame at the interrupted ip";
	EXPECT_FALSE(on_regs[1]);
}

TEST_F(UnwindFrame, walk_crosses_from_an_exception_stack_to_the_task_stack)
{
	unsigned long *t0 = frame(task_stack, 300, 0, text_start + 0xb00);
	auto *entry_regs = reinterpret_cast<struct pt_regs *>(&exc_stack[stack_words - 21]);
	*entry_regs = {};
	entry_regs->ip = text_start + 0xa00;
	entry_regs->sp = (unsigned long)&task_stack[290];
	entry_regs->bp = (unsigned long)t0;
	unsigned long *e0 = frame(exc_stack, 400, (unsigned long)entry_regs | 1, text_start + 0x4000);

	struct pt_regs regs = {};
	regs.ip = text_start + 0x20;
	regs.sp = (unsigned long)&exc_stack[398];
	regs.bp = (unsigned long)e0;

	bool error = true;
	auto ips = walk(&regs, &error);
	std::vector<unsigned long> want = {text_start + 0xa00, text_start + 0xb00};
	EXPECT_EQ(ips, want);
	EXPECT_FALSE(error);
}

TEST_F(UnwindFrame, corrupt_chains_end_the_walk_with_an_error)
{
	struct corrupt_case {
		const char *what;
		void (*build)(struct pt_regs *regs);
		size_t frames_before_end;
	} cases[] = {
		{"frame pointer outside every known stack",
		 [](struct pt_regs *regs) {
			 static unsigned long elsewhere[4];
			 unsigned long *f0 = frame(task_stack, 10, (unsigned long)elsewhere,
						   text_start + 0x100);
			 regs->bp = (unsigned long)f0;
		 },
		 1},
		{"frame pointer going down the stack",
		 [](struct pt_regs *regs) {
			 unsigned long *lower = frame(task_stack, 4, 0, text_start + 0x300);
			 unsigned long *f0 = frame(task_stack, 10, (unsigned long)lower,
						   text_start + 0x100);
			 regs->bp = (unsigned long)f0;
		 },
		 1},
		{"register frame running off the stack's end",
		 [](struct pt_regs *regs) {
			 unsigned long *f0 = frame(task_stack, 10,
						   (unsigned long)&task_stack[stack_words - 3] | 1,
						   text_start + 0x100);
			 regs->bp = (unsigned long)f0;
		 },
		 0},
		{"back to a stack already walked",
		 [](struct pt_regs *regs) {
			 // Task stack -> exception stack -> task stack again.
			 auto *r2 = reinterpret_cast<struct pt_regs *>(&exc_stack[100]);
			 *r2 = {};
			 r2->ip = text_start + 0x600;
			 r2->bp = (unsigned long)&task_stack[50];
			 frame(task_stack, 50, 0, text_start + 0x700);
			 unsigned long *e0 = frame(exc_stack, 80, (unsigned long)r2 | 1,
						   text_start + 0x4000);
			 unsigned long *f0 = frame(task_stack, 10, (unsigned long)e0,
						   text_start + 0x100);
			 regs->bp = (unsigned long)f0;
		 },
		 2},
	};
	for (const auto &c : cases) {
		SetUp();
		struct pt_regs regs = {};
		regs.ip = text_start + 0x10;
		regs.sp = (unsigned long)&task_stack[8];
		c.build(&regs);
		bool error = false;
		auto ips = walk(&regs, &error);
		EXPECT_TRUE(error) << c.what << ": the walk must say it stopped early";
		EXPECT_EQ(ips.size(), c.frames_before_end) << c.what;
	}
}

TEST_F(UnwindFrame, stack_walk_reports_the_interrupted_ip_first_and_stops_on_request)
{
	unsigned long *f1 = frame(task_stack, 40, 0, text_start + 0x200);
	unsigned long *f0 = frame(task_stack, 10, (unsigned long)f1, text_start + 0x100);
	struct pt_regs regs = {};
	regs.ip = text_start + 0x50;
	regs.sp = (unsigned long)&task_stack[8];
	regs.bp = (unsigned long)f0;

	struct collected {
		std::vector<unsigned long> v;
		size_t limit;
	} all{{}, 100}, two{{}, 2};
	auto consume = [](void *cookie, unsigned long addr) {
		auto *c = static_cast<collected *>(cookie);
		c->v.push_back(addr);
		return c->v.size() < c->limit;
	};
	arch_stack_walk(consume, &all, nullptr, &regs);
	std::vector<unsigned long> want = {text_start + 0x50, text_start + 0x100, text_start + 0x200};
	EXPECT_EQ(all.v, want);
	arch_stack_walk(consume, &two, nullptr, &regs);
	EXPECT_EQ(two.v.size(), 2u) << "a refusal by the consumer ends the walk";
}

} // namespace
