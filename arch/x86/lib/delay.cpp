// Busy-wait delays.
//
// The raw delay starts as a calibrated decrement loop and switches to the
// time-stamp counter once that is known to be usable, or to a timed wait
// instruction (TPAUSE, MWAITX) where the CPU has one. The method is chosen
// during boot only, so readers need no locking.

#include <kavro/delay.h>
#include <kavro/kernel.h>
#include <kavro/percpu.h>
#include <kavro/preempt.h>
#include <kavro/smp.h>
#include <asm/cpuinfo.h>
#include <asm/processor.h>
#include <asm/tsc.h>

#define HZ 250

extern "C" unsigned long loops_per_jiffy;
DECLARE_PER_CPU_READ_MOSTLY(struct cpuinfo_x86, cpu_info);

namespace {

// LFENCE keeps the read from moving ahead of earlier loads.
inline u64 rdtsc_ordered()
{
	unsigned int lo, hi;
	asm volatile("lfence; rdtsc" : "=a"(lo), "=d"(hi) : : "memory");
	return ((u64)hi << 32) | lo;
}

// One "loop" is one iteration of this decrement-and-branch pair; the pair
// sits on a 16-byte boundary so its cost does not depend on where the
// function happened to be placed.
void delay_loop(u64 loops)
{
	if (!loops)
		return;
	asm volatile("\tjmp 1f\n"
		     "\t.p2align 4\n"
		     "1:\tjmp 2f\n"
		     "\t.p2align 4\n"
		     "2:\tdec %0\n"
		     "\tjnz 2b\n"
		     : "+a"(loops)
		     :
		     : "cc");
}

// At least `cycles` TSC cycles. TSCs of different CPUs are never compared:
// after a migration the wait restarts on the new CPU with what is left.
void delay_tsc(u64 cycles)
{
	u64 bclock, now;
	int cpu;

	preempt_disable();
	cpu = smp_processor_id();
	bclock = rdtsc_ordered();
	for (;;) {
		now = rdtsc_ordered();
		if ((now - bclock) >= cycles)
			break;

		// Let a higher-priority task run while we wait.
		preempt_enable();
		asm volatile("pause");
		preempt_disable();

		if (unlikely(cpu != smp_processor_id())) {
			cycles -= (now - bclock);
			cpu = smp_processor_id();
			bclock = rdtsc_ordered();
		}
	}
	preempt_enable();
}

// TPAUSE until the deadline, in the lighter C0.2 state (ECX bit 0 clear).
void delay_halt_tpause(u64 start, u64 cycles)
{
	u64 until = start + cycles;
	u32 eax = (u32)until, edx = (u32)(until >> 32);

	asm volatile(".byte 0x66, 0x0f, 0xae, 0xf1" /* tpause %ecx */
		     : : "c"(0), "d"(edx), "a"(eax));
}

// MONITORX needs a line to watch; this one is never written, so only the
// timer ends the wait.
struct alignas(64) quiet_line {
	char bytes[64];
};
quiet_line monitorx_line;

void delay_halt_mwaitx(u64 unused, u64 cycles)
{
	u64 delay = cycles > 0xffffffffULL ? 0xffffffffULL : cycles;

	asm volatile(".byte 0x0f, 0x01, 0xfa" /* monitorx %rax, %ecx, %edx */
		     : : "a"(&monitorx_line), "c"(0), "d"(0));
	// EAX 0xf0: no deeper C-state; ECX 2: the EBX timer is armed.
	asm volatile(".byte 0x0f, 0x01, 0xfb" /* mwaitx %eax, %ecx, %ebx */
		     : : "a"(0xf0), "b"(delay), "c"(2));
}

void (*delay_halt_fn)(u64 start, u64 cycles);

// Wait in the halt primitive until `cycles` have passed; it may return
// early, so the remainder is waited for again.
void delay_halt(u64 cycles)
{
	u64 start, end;

	// A zero timer would make MWAITX wait without end.
	if (!cycles)
		return;
	start = rdtsc_ordered();
	for (;;) {
		delay_halt_fn(start, cycles);
		end = rdtsc_ordered();
		if (cycles <= end - start)
			break;
		cycles -= end - start;
		start = end;
	}
}

void (*delay_fn)(u64) = delay_loop;

} // namespace

extern "C" {

void use_tsc_delay(void)
{
	if (delay_fn == delay_loop)
		delay_fn = delay_tsc;
}

void use_tpause_delay(void)
{
	delay_halt_fn = delay_halt_tpause;
	delay_fn = delay_halt;
}

void use_mwaitx_delay(void)
{
	delay_halt_fn = delay_halt_mwaitx;
	delay_fn = delay_halt;
}

int read_current_timer(unsigned long *timer_val)
{
	if (delay_fn == delay_tsc) {
		*timer_val = rdtsc();
		return 0;
	}
	return -1;
}

void __delay(unsigned long loops)
{
	delay_fn(loops);
}

/*
 * xloops is microseconds times 2^32 / 10^6. Both factors are cut to 32 bits
 * and 62 is 250 / 4, so the result is exact only for delays well below a
 * quarter second; callers use this for short waits.
 */
void __const_udelay(unsigned long xloops)
{
	// Each CPU was calibrated on its own; the global count is only the
	// last calibration, which may be another CPU's (or a poor one).
	unsigned long lpj = this_cpu_read(cpu_info.loops_per_jiffy);
	if (!lpj)
		lpj = loops_per_jiffy;
	u32 a = (u32)(xloops * 4);
	u32 b = (u32)(lpj * (HZ / 4));
	u64 loops = ((u64)a * b) >> 32;

	__delay(loops + 1);
}

void __udelay(unsigned long usecs)
{
	__const_udelay(usecs * 0x000010c7); // 2^32 / 10^6, rounded up
}

void __ndelay(unsigned long nsecs)
{
	__const_udelay(nsecs * 0x00005); // 2^32 / 10^9, rounded up
}

void udelay(unsigned long usecs)
{
	__udelay(usecs);
}

void ndelay(unsigned long nsecs)
{
	__ndelay(nsecs);
}

void mdelay(unsigned long msecs)
{
	while (msecs--)
		__udelay(1000);
}

} // extern "C"
