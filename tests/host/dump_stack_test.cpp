#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "kavro_host.h"

#include <kavro/bitmap.h>
#include <kavro/dump_stack.h>
#include <kavro/nmi.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/string.h>
#include <kavro/utsname.h>
#include <asm/ptrace.h>

// The neighbours the information block asks, with values a test can set.
namespace {
bool crash_loaded;
unsigned long taint;
std::atomic<unsigned long> idle_ip{0};
std::atomic<long> delay_rounds{0};
} // namespace

extern "C" {
struct uts_namespace init_uts_ns = {};

bool kexec_crash_loaded(void)
{
	return crash_loaded;
}

unsigned long get_taint(void)
{
	return taint;
}

const char *print_tainted(void)
{
	return taint ? "G        W" : "Not tainted";
}

const char *print_tainted_verbose(void)
{
	return "[W]=WARN";
}

void print_worker_info(const char *log_lvl, struct task_struct *task)
{
	printk("%sWorkqueue: events work_fn\n", log_lvl);
}

bool cpu_in_idle(unsigned long pc)
{
	return pc == idle_ip.load();
}

// The wait for answers is counted, and shortened to a brief pause that
// still lets the answering thread run.
void mdelay(unsigned long msecs)
{
	delay_rounds++;
	std::this_thread::sleep_for(std::chrono::microseconds(20));
}
}

namespace {

// Host copy: the kernel's word-at-a-time strscpy reads past string literals.
template <size_t N> void set(char (&dst)[N], const char *src)
{
	size_t n = __builtin_strlen(src);
	ASSERT_LT(n, N);
	__builtin_memcpy(dst, src, n + 1);
}

struct DumpStack : ::testing::Test {
	void SetUp() override
	{
		set(init_uts_ns.name.release, "6.12.57+qel13-amd64");
		set(init_uts_ns.name.version, "#1 SMP PREEMPT_DYNAMIC SuvaloOS 6.12.57-1 (2025-12-03)");
		current->pid = 42;
		set(current->comm, "modprobe");
		crash_loaded = false;
		taint = 0;
		dump_stack_arch_desc_str[0] = '\0';
		// Flush what an earlier test left deferred.
		printk(KERN_INFO "-- start --\n");
		hosted_take_log();
	}

	static std::string info_line(const char *tail)
	{
		return "CPU: " + std::to_string(smp_processor_id()) + " UID: 0 PID: 42 Comm: modprobe " +
		       tail;
	}
};

/*
 * Lines printed under the printk CPU lock reach the console with the next
 * message printed outside it.
 */
std::string take_log()
{
	printk(KERN_INFO "-- end --\n");
	return hosted_take_log();
}

bool has(const std::string &log, const std::string &line)
{
	return log.find(line) != std::string::npos;
}

TEST_F(DumpStack, InformationBlockLines)
{
	struct {
		bool crash;
		unsigned long taint;
		const char *arch_desc;
		const char *line;
		const char *more;
	} cases[] = {
		{false, 0, "", "Not tainted 6.12.57+qel13-amd64 #1  SuvaloOS 6.12.57-1\n", nullptr},
		{true, 0, "", "Kdump: loaded Not tainted 6.12.57+qel13-amd64 #1  SuvaloOS 6.12.57-1\n",
		 nullptr},
		{false, 1, "", "G        W 6.12.57+qel13-amd64 #1  SuvaloOS 6.12.57-1\n", "[W]=WARN\n"},
		{false, 0, "QEMU Standard PC (Q35 + ICH9, 2009)", nullptr,
		 "Hardware name: QEMU Standard PC (Q35 + ICH9, 2009)\n"},
	};
	for (const auto &c : cases) {
		crash_loaded = c.crash;
		taint = c.taint;
		dump_stack_set_arch_desc("%s", c.arch_desc);
		dump_stack();
		std::string log = take_log();
		if (c.line)
			EXPECT_TRUE(has(log, info_line(c.line))) << log;
		if (c.more)
			EXPECT_TRUE(has(log, c.more)) << log;
		EXPECT_EQ(has(log, "Hardware name: "), c.arch_desc[0] != '\0') << log;
		EXPECT_EQ(has(log, "[W]=WARN"), c.taint != 0) << log;
		EXPECT_TRUE(has(log, "Workqueue: events work_fn\n")) << log;
		EXPECT_TRUE(has(log, "Call Trace:\n")) << log;
	}
}

TEST_F(DumpStack, RegisterDumpsShareTheBlock)
{
	show_regs_print_info(KERN_INFO);
	EXPECT_TRUE(has(take_log(), info_line("Not tainted")));
}

TEST_F(DumpStack, HardwareDescriptionIsCutAt127)
{
	std::string longer(200, 'x');
	dump_stack_set_arch_desc("%s", longer.c_str());
	EXPECT_EQ(strlen(dump_stack_arch_desc_str), 127u);
	dump_stack_set_arch_desc("%s %d", "board", 7);
	EXPECT_STREQ(dump_stack_arch_desc_str, "board 7");
}

// A second host thread stands for another CPU that answers from its NMI
// handler once the requester has raised it.
struct OtherCpu {
	OtherCpu()
	{
		th = std::thread([this] {
			cpu = smp_processor_id();
			ready = true;
			while (!raised && !quit)
				std::this_thread::yield();
			if (raised && answer) {
				struct pt_regs regs = {};
				regs.ip = ip;
				answered = nmi_cpu_backtrace(&regs);
			}
		});
		while (!ready)
			std::this_thread::yield();
	}
	~OtherCpu()
	{
		quit = true;
		th.join();
	}
	std::thread th;
	std::atomic<int> cpu{-1};
	std::atomic<bool> ready{false}, raised{false}, quit{false}, answered{false};
	bool answer = true;
	unsigned long ip = 0x1000;
};

OtherCpu *target;
int raise_calls;

void raise_nmi(struct cpumask *mask)
{
	raise_calls++;
	if (target && test_bit(target->cpu, reinterpret_cast<unsigned long *>(mask)))
		target->raised = true;
}

struct NmiBacktrace : DumpStack {
	void SetUp() override
	{
		DumpStack::SetUp();
		bitmap_zero(mask, NR_CPUS);
		raise_calls = 0;
		delay_rounds = 0;
		idle_ip = 0;
		backtrace_idle = false;
	}
	void TearDown() override { target = nullptr; }
	const struct cpumask *cpus() { return reinterpret_cast<const struct cpumask *>(mask); }
	unsigned long mask[BITS_TO_LONGS(NR_CPUS)];
};

TEST_F(NmiBacktrace, OwnCpuPrintsDirectlyWithoutAnNmi)
{
	int me = smp_processor_id();
	set_bit(me, mask);
	nmi_trigger_cpumask_backtrace(cpus(), -1, raise_nmi);
	std::string log = take_log();
	EXPECT_TRUE(has(log, "NMI backtrace for cpu " + std::to_string(me) + "\n")) << log;
	EXPECT_TRUE(has(log, info_line("Not tainted"))) << "a dump_stack without registers: " << log;
	EXPECT_FALSE(has(log, "Sending NMI")) << log;
	EXPECT_EQ(raise_calls, 0);
	EXPECT_FALSE(nmi_cpu_backtrace(nullptr)) << "the bit was cleared";
}

TEST_F(NmiBacktrace, ExcludedCpuIsNotAsked)
{
	int me = smp_processor_id();
	set_bit(me, mask);
	nmi_trigger_cpumask_backtrace(cpus(), me, raise_nmi);
	EXPECT_EQ(take_log().find("NMI"), std::string::npos);
	EXPECT_EQ(raise_calls, 0);
}

TEST_F(NmiBacktrace, OtherCpuAnswersWithItsRegisters)
{
	OtherCpu other;
	target = &other;
	int me = smp_processor_id();
	set_bit(me, mask);
	set_bit(other.cpu, mask);
	nmi_trigger_cpumask_backtrace(cpus(), -1, raise_nmi);
	EXPECT_TRUE(other.answered);
	std::string log = take_log();
	std::string sending = "Sending NMI from CPU " + std::to_string(me) + " to CPUs " +
			      std::to_string(other.cpu) + ":\n";
	EXPECT_TRUE(has(log, sending)) << "our own bit is gone by then: " << log;
	EXPECT_TRUE(has(log, "NMI backtrace for cpu " + std::to_string(other.cpu) + "\n")) << log;
	EXPECT_TRUE(has(log, "<registers>")) << log;
	EXPECT_EQ(raise_calls, 1);
	EXPECT_LT(delay_rounds, 10000);
}

TEST_F(NmiBacktrace, IdleCpuPrintsOneLine)
{
	OtherCpu other;
	other.ip = 0xffffffff81001234UL;
	idle_ip = other.ip;
	target = &other;
	set_bit(other.cpu, mask);
	nmi_trigger_cpumask_backtrace(cpus(), -1, raise_nmi);
	std::string log = take_log();
	EXPECT_TRUE(has(log, "NMI backtrace for cpu " + std::to_string(other.cpu) +
				     " skipped: idling at 0xffffffff81001234\n"))
		<< log;
	EXPECT_FALSE(has(log, "<registers>")) << log;
}

TEST_F(NmiBacktrace, SilentCpuIsWaitedForAboutTenSeconds)
{
	OtherCpu other;
	other.answer = false;
	target = &other;
	set_bit(other.cpu, mask);
	nmi_trigger_cpumask_backtrace(cpus(), -1, raise_nmi);
	EXPECT_EQ(delay_rounds, 10000) << "10000 rounds of 1 ms";
	EXPECT_FALSE(other.answered);
	hosted_take_log();

	// The next request starts afresh from its own mask.
	bitmap_zero(mask, NR_CPUS);
	target = nullptr;
	delay_rounds = 0;
	nmi_trigger_cpumask_backtrace(cpus(), -1, raise_nmi);
	EXPECT_EQ(delay_rounds, 0);
	EXPECT_EQ(raise_calls, 1);
}

void raise_again(struct cpumask *mask)
{
	raise_calls++;
	// A request while one is in progress returns at once, printing nothing.
	hosted_take_log();
	nmi_trigger_cpumask_backtrace(mask, -1, raise_nmi);
	EXPECT_EQ(hosted_take_log(), "");
	if (target)
		target->raised = true;
}

TEST_F(NmiBacktrace, SecondRequestWhileOneRunsDoesNothing)
{
	OtherCpu other;
	target = &other;
	set_bit(other.cpu, mask);
	nmi_trigger_cpumask_backtrace(cpus(), -1, raise_again);
	EXPECT_EQ(raise_calls, 1) << "the nested request raised nobody";
	EXPECT_TRUE(other.answered);
}

} // namespace
