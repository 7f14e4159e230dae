// The HPET: its main counter as clocksource "hpet" and channel 0 in legacy
// replacement mode as the global tick device.

#include <kavro/clockchips.h>
#include <kavro/clocksource.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/string.h>
#include <kavro/hardirq.h>
#include <kavro/hpet.h>
#include <kavro/delay.h>
#include <kavro/errno.h>
#include <kavro/io.h>
#include <kavro/jiffies.h>
#include <kavro/math64.h>
#include <asm/io.h>
#include <asm/tsc.h>
#include <asm/tsc_time.h>
#include <asm/time_cpu.h>
#include <asm/special_insns.h>
#include <asm/cpufeature.h>

extern "C" {

#define HPET_ID 0x000
#define HPET_PERIOD 0x004
#define HPET_CFG 0x010
#define HPET_STATUS 0x020
#define HPET_COUNTER 0x0f0
#define HPET_Tn_CFG(n) (0x100 + 0x20 * (n))
#define HPET_Tn_CMP(n) (0x108 + 0x20 * (n))
#define HPET_ID_NUMBER 0x00001f00
#define HPET_ID_NUMBER_SHIFT 8
#define HPET_ID_LEGSUP 0x00008000
#define HPET_CFG_ENABLE 0x001
#define HPET_CFG_LEGACY 0x002
#define HPET_TN_LEVEL 0x0002
#define HPET_TN_ENABLE 0x0004
#define HPET_TN_PERIODIC 0x0008
#define HPET_TN_SETVAL 0x0040
#define HPET_TN_32BIT 0x0100
#define HPET_TN_ROUTE 0x3e00
#define HPET_TN_FSB 0x4000
#define HPET_MIN_PERIOD 100000UL
#define HPET_MAX_PERIOD 100000000UL
#define HPET_MIN_PROG_DELTA 0xC0

enum hpet_mode {
	HPET_MODE_UNUSED,
	HPET_MODE_LEGACY,
	HPET_MODE_CLOCKEVT,
	HPET_MODE_DEVICE,
};

struct hpet_channel {
	struct clock_event_device evt;
	unsigned int num;
	unsigned int cpu;
	unsigned int irq;
	unsigned int in_use;
	enum hpet_mode mode;
	unsigned int boot_cfg;
	char name[10];
};

struct hpet_base {
	unsigned int nr_channels;
	unsigned int nr_clockevents;
	unsigned int boot_cfg;
	struct hpet_channel *channels;
};

unsigned long hpet_address;
extern struct clock_event_device *global_clock_event;
bool boot_hpet_disable;
bool hpet_force_user;
static bool hpet_verbose;
static bool hpet_legacy_int_enabled;
static void __iomem *hpet_virt_address;
static u64 hpet_freq;
static struct hpet_base hpet_base;

// Register access through the uncached mapping of the block.
u32 hpet_readl(unsigned int a)
{
	return readl((char __iomem *)hpet_virt_address + a);
}

static inline void hpet_writel(u32 d, unsigned int a)
{
	writel(d, (char __iomem *)hpet_virt_address + a);
}

static inline bool is_hpet_capable(void)
{
	return !boot_hpet_disable && hpet_address;
}

int is_hpet_enabled(void)
{
	return is_hpet_capable() && hpet_legacy_int_enabled;
}

static int __init hpet_setup(char *str)
{
	while (str) {
		char *next = strchr(str, ',');

		if (next)
			*next++ = 0;
		if (!strncmp("disable", str, 7))
			boot_hpet_disable = true;
		if (!strncmp("force", str, 5))
			hpet_force_user = true;
		if (!strncmp("verbose", str, 7))
			hpet_verbose = true;
		str = next;
	}
	return 1;
}
__setup("hpet=", hpet_setup);

static int __init disable_hpet(char *str)
{
	boot_hpet_disable = true;
	return 1;
}
__setup("nohpet", disable_hpet);

static void _hpet_print_config(const char *function, int line)
{
	u32 i, id, period, cfg, status, channels, l, h;

	pr_info("hpet: %s(%d):\n", function, line);
	id = hpet_readl(HPET_ID);
	period = hpet_readl(HPET_PERIOD);
	pr_info("hpet: ID: 0x%x, PERIOD: 0x%x\n", id, period);
	cfg = hpet_readl(HPET_CFG);
	status = hpet_readl(HPET_STATUS);
	pr_info("hpet: CFG: 0x%x, STATUS: 0x%x\n", cfg, status);
	l = hpet_readl(HPET_COUNTER);
	h = hpet_readl(HPET_COUNTER + 4);
	pr_info("hpet: COUNTER_l: 0x%x, COUNTER_h: 0x%x\n", l, h);

	channels = ((id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT) + 1;
	for (i = 0; i < channels; i++) {
		l = hpet_readl(HPET_Tn_CFG(i));
		h = hpet_readl(HPET_Tn_CFG(i) + 4);
		pr_info("hpet: T%d: CFG_l: 0x%x, CFG_h: 0x%x\n", i, l, h);
		l = hpet_readl(HPET_Tn_CMP(i));
		h = hpet_readl(HPET_Tn_CMP(i) + 4);
		pr_info("hpet: T%d: CMP_l: 0x%x, CMP_h: 0x%x\n", i, l, h);
		l = hpet_readl(0x110 + 0x20 * i);
		h = hpet_readl(0x110 + 0x20 * i + 4);
		pr_info("hpet: T%d ROUTE_l: 0x%x, ROUTE_h: 0x%x\n", i, l, h);
	}
}

#define hpet_print_config()                                                    \
	do {                                                                   \
		if (hpet_verbose)                                              \
			_hpet_print_config(__func__, __LINE__);                \
	} while (0)

static void hpet_stop_counter(void)
{
	u32 cfg = hpet_readl(HPET_CFG);
	cfg &= ~HPET_CFG_ENABLE;
	hpet_writel(cfg, HPET_CFG);
}

static void hpet_reset_counter(void)
{
	hpet_writel(0, HPET_COUNTER);
	hpet_writel(0, HPET_COUNTER + 4);
}

static void hpet_start_counter(void)
{
	unsigned int cfg = hpet_readl(HPET_CFG);
	cfg |= HPET_CFG_ENABLE;
	hpet_writel(cfg, HPET_CFG);
}

static void hpet_restart_counter(void)
{
	hpet_stop_counter();
	hpet_reset_counter();
	hpet_start_counter();
}

static void hpet_enable_legacy_int(void)
{
	unsigned int cfg = hpet_readl(HPET_CFG);

	cfg |= HPET_CFG_LEGACY;
	hpet_writel(cfg, HPET_CFG);
	hpet_legacy_int_enabled = true;
}

static int hpet_clkevt_set_state_periodic(struct clock_event_device *evt)
{
	unsigned int channel = container_of(evt, struct hpet_channel, evt)->num;
	unsigned int cfg, cmp, now;
	u64 delta;

	hpet_stop_counter();
	delta = ((u64)TICK_NSEC * evt->mult) >> evt->shift;

	now = hpet_readl(HPET_COUNTER);
	cmp = now + (unsigned int)delta;
	cfg = hpet_readl(HPET_Tn_CFG(channel));
	cfg |= HPET_TN_ENABLE | HPET_TN_PERIODIC | HPET_TN_SETVAL | HPET_TN_32BIT;
	hpet_writel(cfg, HPET_Tn_CFG(channel));
	hpet_writel(cmp, HPET_Tn_CMP(channel));
	udelay(1);
	// Some chipsets (AMD 8111) need the period written a second time.
	hpet_writel((unsigned int)delta, HPET_Tn_CMP(channel));
	hpet_start_counter();
	hpet_print_config();
	return 0;
}

static int hpet_clkevt_set_state_oneshot(struct clock_event_device *evt)
{
	unsigned int channel = container_of(evt, struct hpet_channel, evt)->num;
	unsigned int cfg = hpet_readl(HPET_Tn_CFG(channel));

	cfg &= ~HPET_TN_PERIODIC;
	cfg |= HPET_TN_ENABLE | HPET_TN_32BIT;
	hpet_writel(cfg, HPET_Tn_CFG(channel));
	return 0;
}

static int hpet_clkevt_set_state_shutdown(struct clock_event_device *evt)
{
	unsigned int channel = container_of(evt, struct hpet_channel, evt)->num;
	unsigned int cfg = hpet_readl(HPET_Tn_CFG(channel));

	cfg &= ~HPET_TN_ENABLE;
	hpet_writel(cfg, HPET_Tn_CFG(channel));
	return 0;
}

static int hpet_clkevt_legacy_resume(struct clock_event_device *evt)
{
	hpet_enable_legacy_int();
	hpet_print_config();
	return 0;
}

static int hpet_clkevt_set_next_event(unsigned long delta, struct clock_event_device *evt)
{
	unsigned int channel = container_of(evt, struct hpet_channel, evt)->num;
	u32 cnt;
	s32 res;

	cnt = hpet_readl(HPET_COUNTER);
	cnt += (u32)delta;
	hpet_writel(cnt, HPET_Tn_CMP(channel));

	// The counter may already have passed the comparator: then the
	// interrupt never comes.
	res = (s32)(cnt - hpet_readl(HPET_COUNTER));
	return res < HPET_MIN_PROG_DELTA ? -ETIME : 0;
}

static void hpet_legacy_clockevent_register(struct hpet_channel *hc)
{
	hc->cpu = (unsigned int)smp_processor_id();
	strscpy(hc->name, "hpet", sizeof(hc->name));
	hc->evt.name = hc->name;
	hc->evt.rating = 50;
	hc->evt.irq = (int)hc->irq;
	hc->evt.cpumask = cpumask_of(hc->cpu);
	hc->evt.set_state_oneshot = hpet_clkevt_set_state_oneshot;
	hc->evt.set_next_event = hpet_clkevt_set_next_event;
	hc->evt.set_state_shutdown = hpet_clkevt_set_state_shutdown;
	hc->evt.features = CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_PERIODIC;
	hc->evt.set_state_periodic = hpet_clkevt_set_state_periodic;
	hc->evt.tick_resume = hpet_clkevt_legacy_resume;

	hpet_enable_legacy_int();
	clockevents_config_and_register(&hc->evt, (u32)hpet_freq, HPET_MIN_PROG_DELTA, 0x7FFFFFFF);
	global_clock_event = &hc->evt;
	pr_debug("hpet: Clockevent registered\n");
}

// One device read shared by concurrent readers: a lock in the low half,
// the last value in the high half.
static union hpet_lock {
	struct {
		u32 lock;
		u32 value;
	};
	u64 lockval;
} hpet __attribute__((aligned(8)));

static u64 read_hpet(struct clocksource *cs)
{
	unsigned long flags;
	union hpet_lock old, new_;

	if (in_nmi())
		return (u64)hpet_readl(HPET_COUNTER);

	old.lockval = READ_ONCE(hpet.lockval);
	if (old.lock)
		goto contended;

	local_irq_save(flags);
	if (__atomic_compare_exchange_n(&hpet.lock, &old.lock, 1u, false, __ATOMIC_ACQUIRE,
					__ATOMIC_RELAXED)) {
		new_.value = hpet_readl(HPET_COUNTER);
		WRITE_ONCE(hpet.value, new_.value);
		__atomic_store_n(&hpet.lock, 0u, __ATOMIC_RELEASE);
		local_irq_restore(flags);
		return (u64)new_.value;
	}
	local_irq_restore(flags);

contended:
	do {
		cpu_relax();
		new_.lockval = READ_ONCE(hpet.lockval);
	} while (new_.value == old.value && new_.lock);
	return (u64)new_.value;
}

static void hpet_resume_counter(struct clocksource *cs)
{
	hpet_restart_counter();
}

static struct clocksource clocksource_hpet = [] {
	struct clocksource cs = {};
	cs.name = "hpet";
	cs.rating = 250;
	cs.read = read_hpet;
	cs.mask = CLOCKSOURCE_MASK(32);
	cs.flags = CLOCK_SOURCE_IS_CONTINUOUS;
	cs.resume = hpet_resume_counter;
	return cs;
}();

static bool __init hpet_counting(void)
{
	u64 start, now, t1;

	hpet_restart_counter();
	t1 = hpet_readl(HPET_COUNTER);
	start = rdtsc();

	// 200,000 TSC cycles are enough for any working HPET to tick.
	do {
		if (t1 != hpet_readl(HPET_COUNTER))
			return true;
		now = rdtsc();
	} while ((now - start) < 200000UL);
	return false;
}

static bool __init hpet_is_pc10_damaged(void)
{
	struct time_cpu_info ci = time_cpu_read();
	u32 a, b, c, d;
	u64 pcfg;

	if (ci.vendor != TIME_VENDOR_INTEL || !ci.mwait || ci.max_leaf < 5)
		return false;
	time_cpuid(5, 0, &a, &b, &c, &d);
	if ((c & 0x3) != 0x3 || !(d >> 28))
		return false;

	pcfg = native_read_msr(0xe2);
	if ((pcfg & 0xf) < 8)
		return false;

	if (hpet_force_user) {
		pr_warn("hpet: HPET force enabled via command line, but dysfunctional in PC10.\n");
		return false;
	}
	pr_info("hpet: HPET dysfunctional in PC10. Force disabled.\n");
	boot_hpet_disable = true;
	return true;
}

int __init hpet_enable(void)
{
	u32 hpet_period, cfg, id, irq;
	unsigned int i, channels;
	struct hpet_channel *hc;
	u64 freq;

	if (!is_hpet_capable())
		return 0;
	if (hpet_is_pc10_damaged())
		return 0;

	hpet_virt_address = ioremap(hpet_address, 1024);
	if (!hpet_virt_address)
		return 0;

	for (i = 0; hpet_readl(HPET_CFG) == 0xFFFFFFFF; i++) {
		if (i == 1000) {
			pr_warn("hpet: Config register invalid. Disabling HPET\n");
			goto out_nohpet;
		}
	}

	hpet_period = hpet_readl(HPET_PERIOD);
	if (hpet_period < HPET_MIN_PERIOD || hpet_period > HPET_MAX_PERIOD)
		goto out_nohpet;

	freq = FSEC_PER_SEC;
	do_div(freq, hpet_period);
	hpet_freq = freq;

	id = hpet_readl(HPET_ID);
	hpet_print_config();

	channels = ((id & HPET_ID_NUMBER) >> HPET_ID_NUMBER_SHIFT) + 1;
	// Channel 1 is needed for the RTC interrupt emulation.
	if (channels < 2)
		goto out_nohpet;

	hc = static_cast<struct hpet_channel *>(kcalloc(channels, sizeof(*hc), GFP_KERNEL));
	if (!hc) {
		pr_warn("hpet: Disabling HPET.\n");
		goto out_nohpet;
	}
	hpet_base.channels = hc;
	hpet_base.nr_channels = channels;

	cfg = hpet_readl(HPET_CFG);
	hpet_base.boot_cfg = cfg;
	cfg &= ~(HPET_CFG_ENABLE | HPET_CFG_LEGACY);
	hpet_writel(cfg, HPET_CFG);
	if (cfg)
		pr_warn("hpet: Global config: Unknown bits %#x\n", cfg);

	for (i = 0; i < channels; i++, hc++) {
		hc->num = i;
		cfg = hpet_readl(HPET_Tn_CFG(i));
		hc->boot_cfg = cfg;
		irq = (cfg & HPET_TN_ROUTE) >> 9;
		hc->irq = irq;

		cfg &= ~(HPET_TN_ENABLE | HPET_TN_LEVEL | HPET_TN_FSB);
		hpet_writel(cfg, HPET_Tn_CFG(i));

		// Bits 1..5 and 8..15 are the ones this driver knows.
		if (cfg & 0xFFFF00C1)
			pr_warn("hpet: Channel #%u config: Unknown bits %#x\n", i, cfg & 0xFFFF00C1);
	}
	hpet_print_config();

	if (!hpet_counting()) {
		pr_warn("hpet: Counter not counting. HPET disabled\n");
		goto out_nohpet;
	}

	if (tsc_clocksource_watchdog_disabled())
		clocksource_hpet.flags |= CLOCK_SOURCE_MUST_VERIFY;
	clocksource_register_hz(&clocksource_hpet, (u32)hpet_freq);

	if (id & HPET_ID_LEGSUP) {
		hpet_legacy_clockevent_register(&hpet_base.channels[0]);
		hpet_base.channels[0].mode = HPET_MODE_LEGACY;
		hpet_base.channels[1].mode = HPET_MODE_LEGACY;
		return 1;
	}
	return 0;

out_nohpet:
	kfree(hpet_base.channels);
	hpet_base.channels = nullptr;
	hpet_base.nr_channels = 0;
	iounmap(hpet_virt_address);
	hpet_virt_address = nullptr;
	hpet_address = 0;
	return 0;
}

// The spare channels go to the HPET character device; channels 0 and 1
// signal on the IO-APIC pins legacy replacement uses.
static void __init hpet_reserve_platform_timers(void)
{
	struct hpet_data hd = {};

	hd.hd_phys_address = hpet_address;
	hd.hd_address = hpet_virt_address;
	hd.hd_nirqs = (unsigned short)hpet_base.nr_channels;
	hd.hd_irq[0] = 2;
	hd.hd_irq[1] = 8;
	for (unsigned int i = 0; i < hpet_base.nr_channels && i < HPET_MAX_TIMERS; i++) {
		struct hpet_channel *hc = &hpet_base.channels[i];

		if (i >= 2)
			hd.hd_irq[i] = hc->irq;
		switch (hc->mode) {
		case HPET_MODE_UNUSED:
		case HPET_MODE_DEVICE:
			hc->mode = HPET_MODE_DEVICE;
			break;
		case HPET_MODE_CLOCKEVT:
		case HPET_MODE_LEGACY:
			hd.hd_state |= 1u << i;
			break;
		}
	}
	hpet_alloc(&hd);
}

// Per-CPU channels need an MSI domain under the vector domain; there is
// none here, so every spare channel stays with the character device.
bool hpet_msi_disable;

static void __init hpet_select_clockevents(void)
{
	hpet_base.nr_clockevents = 0;
	if (hpet_msi_disable || boot_cpu_has(X86_FEATURE_ARAT))
		return;
	hpet_print_config();
}

static int __init hpet_late_init(void)
{
	if (!hpet_address) {
		if (!force_hpet_address)
			return -ENODEV;
		hpet_address = force_hpet_address;
		hpet_enable();
	}
	if (!hpet_virt_address)
		return -ENODEV;

	// The first free channel goes to the character device.
	for (unsigned int i = 0; i < hpet_base.nr_channels; i++) {
		struct hpet_channel *hc = &hpet_base.channels[i];

		if (hc->mode == HPET_MODE_UNUSED) {
			hc->mode = HPET_MODE_DEVICE;
			break;
		}
	}
	hpet_select_clockevents();
	hpet_reserve_platform_timers();
	hpet_print_config();
	return 0;
}
fs_initcall(hpet_late_init);

// The last access before kexec or power-off: the block is left as the
// firmware set it up, its counter running only if it was then.
void hpet_disable(void)
{
	if (!is_hpet_capable() || !hpet_virt_address)
		return;
	u32 cfg = hpet_base.boot_cfg;
	hpet_writel(cfg & ~HPET_CFG_ENABLE, HPET_CFG);
	for (unsigned int i = 0; i < hpet_base.nr_channels; i++)
		hpet_writel(hpet_base.channels[i].boot_cfg, HPET_Tn_CFG(i));
	if (cfg & HPET_CFG_ENABLE)
		hpet_writel(cfg, HPET_CFG);
}

} // extern "C"
