// Are all TSCs in step? Each starting CPU checks: through IA32_TSC_ADJUST
// where it exists (the CPUs of a package hold one value, the boot CPU
// holds 0), otherwise by a timed warp test against the first online CPU,
// repaired through the register where it can be. A periodic timer and the
// idle path watch the register for firmware that changes it.

#include <kavro/atomic.h>
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/percpu-defs.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/timer.h>
#include <kavro/topology.h>
#include <kavro/workqueue.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/special_insns.h>
#include <asm/tsc.h>
#include <asm/tsc_time.h>

static constexpr u32 MSR_IA32_TSC_ADJUST = 0x3b;

struct tsc_adjust {
	s64 bootval;
	s64 adjusted;
	unsigned long nextcheck;
	bool warned;
};

static DEFINE_PER_CPU(struct tsc_adjust, tsc_adjust);
static struct timer_list tsc_sync_check_timer;
static bool tsc_async_resets;

extern "C" {
void touch_nmi_watchdog(void) __weak;
void touch_softlockup_watchdog(void) __weak;
}

static inline u64 rdtsc_ordered(void)
{
	asm volatile("lfence" ::: "memory");
	return rdtsc();
}

static inline s64 read_tsc_adjust(void)
{
	return (s64)native_read_msr(MSR_IA32_TSC_ADJUST);
}

static inline void write_tsc_adjust(s64 val)
{
	wrmsrl_safe(MSR_IA32_TSC_ADJUST, (u64)val);
}

extern "C" void mark_tsc_async_resets(const char *reason)
{
	if (tsc_async_resets)
		return;
	tsc_async_resets = true;
	pr_info("tsc: Marking TSC async resets true due to %s\n", reason);
}

extern "C" void tsc_verify_tsc_adjust(bool resume)
{
	struct tsc_adjust *adj = this_cpu_ptr(&tsc_adjust);
	s64 curval;

	if (!boot_cpu_has(X86_FEATURE_TSC_ADJUST) || check_tsc_unstable())
		return;
	if (!resume && time_before(jiffies, adj->nextcheck))
		return;
	adj->nextcheck = jiffies + HZ;
	curval = read_tsc_adjust();
	if (adj->adjusted == curval)
		return;
	write_tsc_adjust(adj->adjusted);
	if (!adj->warned || resume) {
		pr_warn("[Firmware Bug]: TSC ADJUST differs: CPU%u %lld --> %lld. Restoring\n",
			smp_processor_id(), (long long)adj->adjusted, (long long)curval);
		adj->warned = true;
	}
}

// The online CPUs take turns: each run checks this CPU and re-arms the
// timer on the next one.
static void tsc_sync_check_timer_fn(struct timer_list *unused)
{
	unsigned int next_cpu;

	tsc_verify_tsc_adjust(false);
	next_cpu = cpumask_next(smp_processor_id(), cpu_online_mask);
	if (next_cpu >= nr_cpu_ids)
		next_cpu = cpumask_first(cpu_online_mask);
	tsc_sync_check_timer.expires += 150000;
	add_timer_on(&tsc_sync_check_timer, (int)next_cpu);
}

static int __init start_sync_check_timer(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC_ADJUST) || tsc_clocksource_reliable)
		return 0;
	timer_setup(&tsc_sync_check_timer, tsc_sync_check_timer_fn, 0);
	tsc_sync_check_timer.expires = jiffies + 150000;
	add_timer(&tsc_sync_check_timer);
	return 0;
}
late_initcall(start_sync_check_timer);

extern "C" bool tsc_store_and_check_tsc_adjust(bool bootcpu)
{
	struct tsc_adjust *ref, *cur = this_cpu_ptr(&tsc_adjust);
	unsigned int refcpu, cpu = (unsigned int)smp_processor_id();
	const struct cpumask *mask;
	s64 bootval;

	if (!boot_cpu_has(X86_FEATURE_TSC_ADJUST))
		return false;

	bootval = read_tsc_adjust();
	cur->bootval = bootval;
	cur->nextcheck = jiffies + HZ;
	cur->warned = false;
	cur->adjusted = bootval;

	mask = topology_core_cpumask(cpu);
	refcpu = cpumask_first(mask);
	if (refcpu == cpu)
		refcpu = cpumask_next((int)cpu, mask);
	if (refcpu >= nr_cpu_ids) {
		// The first CPU of its package: the warp test decides.
		if (bootcpu && bootval != 0) {
			if (!tsc_async_resets) {
				pr_warn("[Firmware Bug]: TSC ADJUST: CPU%u: %lld force to 0\n", cpu,
					(long long)bootval);
				write_tsc_adjust(0);
				bootval = 0;
			} else {
				pr_info("TSC ADJUST: CPU%u: %lld NOT forced to 0\n", cpu, (long long)bootval);
			}
		}
		cur->adjusted = bootval;
		return false;
	}

	ref = per_cpu_ptr(&tsc_adjust, refcpu);
	if (bootval != ref->bootval) {
		static bool warned;
		if (!warned) {
			warned = true;
			printk("[Firmware Bug]: TSC ADJUST differs within socket(s), fixing all errors\n");
		}
	}
	if (bootval != ref->adjusted) {
		cur->adjusted = ref->adjusted;
		write_tsc_adjust(ref->adjusted);
	}
	return true;
}

/* ---- The warp test ---- */

// Taken around one TSC read and the warp bookkeeping, nothing else.
static DEFINE_RAW_SPINLOCK(sync_lock);
static u64 last_tsc;
static u64 max_warp;
static int nr_warps;
static int random_warps;
static atomic_t start_count;
static atomic_t stop_count;
static atomic_t test_runs;

static void tsc_sync_mark_tsc_unstable(struct work_struct *unused)
{
	mark_tsc_unstable("check_tsc_sync_source failed");
}

static struct work_struct tsc_sync_work;
static bool tsc_sync_work_ready;

// Both CPUs read the TSC in turns under one lock; a value older than the
// last one read by either is time going backwards.
static u64 check_tsc_warp(unsigned int timeout)
{
	u64 start, now, end, cur_max_warp = 0;
	int i, cur_warps = 0;

	start = rdtsc_ordered();
	end = start + (u64)tsc_khz * timeout;

	for (i = 0;; i++) {
		u64 prev;

		do_raw_spin_lock(&sync_lock);
		prev = last_tsc;
		now = rdtsc_ordered();
		last_tsc = now;
		do_raw_spin_unlock(&sync_lock);

		if (unlikely(!(i & 7))) {
			if (now > end || i > 10000000)
				break;
			cpu_relax();
			if (touch_nmi_watchdog)
				touch_nmi_watchdog();
			if (touch_softlockup_watchdog)
				touch_softlockup_watchdog();
		}
		if (unlikely(prev > now)) {
			do_raw_spin_lock(&sync_lock);
			max_warp = max(max_warp, prev - now);
			cur_max_warp = max_warp;
			// The other CPU saw a warp in between: they go both ways.
			if (cur_warps != nr_warps)
				random_warps++;
			nr_warps++;
			cur_warps = nr_warps;
			do_raw_spin_unlock(&sync_lock);
		}
	}
	WARN(!(now - start), "Warning: zero tsc calibration delta: %Ld [max: %Ld]\n", 0LL,
	     (long long)(end - start));
	return cur_max_warp;
}

static inline unsigned int loop_timeout(int cpu)
{
	const struct cpumask *mask = topology_core_cpumask((unsigned int)cpu);

	return (mask && cpumask_weight(mask) > 1) ? 2 : 20;
}

static void check_tsc_sync_source(void *__cpu)
{
	unsigned int cpu = (unsigned int)(unsigned long)__cpu;
	int cpus = 2;

	atomic_set(&test_runs, boot_cpu_has(X86_FEATURE_TSC_ADJUST) ? 3 : 1);
retry:
	// Wait for the target to start or to skip the test.
	while (atomic_read(&start_count) != cpus - 1)
		cpu_relax();
	atomic_inc(&start_count);

	check_tsc_warp(loop_timeout((int)cpu));

	while (atomic_read(&stop_count) != cpus - 1)
		cpu_relax();

	if (!nr_warps) {
		atomic_set(&test_runs, 0);
		pr_debug("TSC synchronization [CPU#%d -> CPU#%u]: passed\n", smp_processor_id(), cpu);
	} else if (atomic_dec_and_test(&test_runs) || random_warps) {
		atomic_set(&test_runs, 0);
		pr_warn("TSC synchronization [CPU#%d -> CPU#%u]:\n", smp_processor_id(), cpu);
		pr_warn("Measured %Ld cycles TSC warp between CPUs, turning off TSC clock.\n",
			(long long)max_warp);
		if (random_warps)
			pr_warn("TSC warped randomly between CPUs\n");
		schedule_work(&tsc_sync_work);
	}

	atomic_set(&start_count, 0);
	random_warps = 0;
	nr_warps = 0;
	max_warp = 0;
	last_tsc = 0;
	atomic_inc(&stop_count);

	if (atomic_read(&test_runs) > 0)
		goto retry;
}

extern "C" void check_tsc_sync_target(void)
{
	struct tsc_adjust *cur = this_cpu_ptr(&tsc_adjust);
	unsigned int cpu = (unsigned int)smp_processor_id();
	int cpus = 2;
	u64 cur_max_warp, gbl_max_warp;

	if (unsynchronized_tsc())
		return;
	// The register record and the package alignment come first, even
	// for a TSC known to be reliable.
	if (tsc_store_and_check_tsc_adjust(false) || tsc_clocksource_reliable)
		return;

	if (!tsc_sync_work_ready) {
		INIT_WORK(&tsc_sync_work, tsc_sync_mark_tsc_unstable);
		tsc_sync_work_ready = true;
	}
	smp_call_function_single((int)cpumask_first(cpu_online_mask), check_tsc_sync_source,
				 (void *)(unsigned long)cpu, 0);
retry:
	atomic_inc(&start_count);
	while (atomic_read(&start_count) != cpus)
		cpu_relax();

	cur_max_warp = check_tsc_warp(loop_timeout((int)cpu));
	gbl_max_warp = max_warp;

	atomic_inc(&stop_count);
	while (atomic_read(&stop_count) != cpus)
		cpu_relax();
	atomic_set(&stop_count, 0);

	if (!atomic_read(&test_runs))
		return;

	// This CPU ran behind by its own warp, or ahead by the other's.
	if (!cur_max_warp)
		cur_max_warp = -gbl_max_warp;
	cur->adjusted += (s64)cur_max_warp;
	pr_warn("TSC ADJUST compensate: CPU%u observed %lld warp. Adjust: %lld\n", cpu,
		(long long)cur_max_warp, (long long)cur->adjusted);
	write_tsc_adjust(cur->adjusted);
	goto retry;
}
