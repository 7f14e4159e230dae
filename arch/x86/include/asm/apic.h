/* The local APIC: its registers, the installed driver and its operations. */
#pragma once

#include <kavro/types.h>
#include <kavro/cpumask.h>
#include <kavro/printk.h>
#include <asm/fixmap.h>

/* Local APIC registers, by their xAPIC offsets. */
#define APIC_ID 0x20
#define APIC_LVR 0x30
#define APIC_LVR_MASK 0xff00ff
#define APIC_LVR_DIRECTED_EOI (1 << 24)
#define GET_APIC_VERSION(x) ((x) & 0xffu)
#define GET_APIC_MAXLVT(x) (((x) >> 16) & 0xffu)
#define APIC_INTEGRATED(x) ((x) & 0xf0u)
#define APIC_TASKPRI 0x80
#define APIC_TPRI_MASK 0xffu
#define APIC_ARBPRI 0x90
#define APIC_PROCPRI 0xa0
#define APIC_EOI 0xb0
#define APIC_EOI_ACK 0x0
#define APIC_RRR 0xc0
#define APIC_LDR 0xd0
#define APIC_LDR_MASK (0xffu << 24)
#define APIC_DFR 0xe0
#define APIC_DFR_FLAT 0xffffffffu
#define APIC_SPIV 0xf0
#define APIC_SPIV_DIRECTED_EOI (1 << 12)
#define APIC_SPIV_FOCUS_DISABLED (1 << 9)
#define APIC_SPIV_APIC_ENABLED (1 << 8)
#define APIC_ISR 0x100
#define APIC_ISR_NR 0x8
#define APIC_TMR 0x180
#define APIC_IRR 0x200
#define APIC_ESR 0x280
#define APIC_ESR_SEND_CS 0x00001
#define APIC_LVTCMCI 0x2f0
#define APIC_ICR 0x300
#define APIC_DEST_SELF 0x40000
#define APIC_DEST_ALLINC 0x80000
#define APIC_DEST_ALLBUT 0xC0000
#define APIC_ICR_RR_MASK 0x30000
#define APIC_ICR_BUSY 0x01000
#define APIC_DEST_LOGICAL 0x00800
#define APIC_DEST_PHYSICAL 0x00000
#define APIC_DM_FIXED 0x00000
#define APIC_DM_FIXED_MASK 0x00700
#define APIC_DM_LOWEST 0x00100
#define APIC_DM_SMI 0x00200
#define APIC_DM_REMRD 0x00300
#define APIC_DM_NMI 0x00400
#define APIC_DM_INIT 0x00500
#define APIC_DM_STARTUP 0x00600
#define APIC_DM_EXTINT 0x00700
#define APIC_VECTOR_MASK 0x000FF
#define APIC_INT_LEVELTRIG 0x08000
#define APIC_INT_ASSERT 0x04000
#define APIC_ICR2 0x310
#define APIC_LVTT 0x320
#define APIC_LVTTHMR 0x330
#define APIC_LVTPC 0x340
#define APIC_LVT0 0x350
#define APIC_LVT_TIMER_ONESHOT (0 << 17)
#define APIC_LVT_TIMER_PERIODIC (1 << 17)
#define APIC_LVT_TIMER_TSCDEADLINE (2 << 17)
#define APIC_LVT_MASKED (1 << 16)
#define APIC_LVT_LEVEL_TRIGGER (1 << 15)
#define APIC_LVT_REMOTE_IRR (1 << 14)
#define APIC_INPUT_POLARITY (1 << 13)
#define APIC_SEND_PENDING (1 << 12)
#define APIC_MODE_MASK 0x700
#define GET_APIC_DELIVERY_MODE(x) (((x) >> 8) & 0x7)
#define SET_APIC_DELIVERY_MODE(x, y) (((x) & ~0x700) | ((y) << 8))
#define APIC_MODE_FIXED 0x0
#define APIC_MODE_NMI 0x4
#define APIC_MODE_EXTINT 0x7
#define APIC_LVT1 0x360
#define APIC_LVTERR 0x370
#define APIC_TMICT 0x380
#define APIC_TMCCT 0x390
#define APIC_TDCR 0x3E0
#define APIC_SELF_IPI 0x3F0
#define APIC_TDR_DIV_TMBASE (1 << 2)
#define APIC_TDR_DIV_1 0xB
#define APIC_TDR_DIV_2 0x0
#define APIC_TDR_DIV_4 0x1
#define APIC_TDR_DIV_8 0x2
#define APIC_TDR_DIV_16 0x3
#define APIC_TDR_DIV_32 0x8
#define APIC_TDR_DIV_64 0x9
#define APIC_TDR_DIV_128 0xA
#define APIC_EFEAT 0x400
#define APIC_ECTRL 0x410
#define APIC_BASE_MSR 0x800
#define APIC_X2APIC_ID_MSR 0x802
#define APIC_DEFAULT_PHYS_BASE 0xfee00000UL

#define MSR_IA32_APICBASE 0x0000001b
#define MSR_IA32_APICBASE_BSP (1 << 8)
#define MSR_IA32_APICBASE_EXTD (1 << 10)
#define MSR_IA32_APICBASE_ENABLE (1 << 11)
#define MSR_IA32_APICBASE_BASE (0xfffffUL << 12)
#define MSR_IA32_TSC_DEADLINE 0x000006E0

#define BAD_APICID 0xFFFFu
#define XAPIC_DEST_CPUS_SHIFT 4
#define XAPIC_DEST_CPUS_MASK ((1u << XAPIC_DEST_CPUS_SHIFT) - 1)

/* The interrupt delivery modes the boot CPU can run in. */
enum apic_intr_mode_id {
	APIC_PIC,
	APIC_VIRTUAL_WIRE,
	APIC_VIRTUAL_WIRE_NO_CONFIG,
	APIC_SYMMETRIC_IO,
	APIC_SYMMETRIC_IO_NO_ROUTING,
};

/* Where external NMIs on LINT1 go. */
#define APIC_EXTNMI_BSP 0
#define APIC_EXTNMI_ALL 1
#define APIC_EXTNMI_NONE 2

/* How much the APIC code logs: "apic=verbose" or "apic=debug". */
#define APIC_QUIET 0
#define APIC_VERBOSE 1
#define APIC_DEBUG 2

#define apic_printk(v, s, a...)                  \
	do {                                     \
		if ((v) <= apic_verbosity)       \
			printk(s, ##a);          \
	} while (0)

/* One way of driving the local APIC. */
struct apic {
	void (*eoi)(void);
	void (*native_eoi)(void);
	void (*write)(u32 reg, u32 v);
	u32 (*read)(u32 reg);
	void (*wait_icr_idle)(void);
	u32 (*safe_wait_icr_idle)(void);
	void (*send_IPI)(int cpu, int vector);
	void (*send_IPI_mask)(const struct cpumask *mask, int vector);
	void (*send_IPI_mask_allbutself)(const struct cpumask *msk, int vec);
	void (*send_IPI_allbutself)(int vector);
	void (*send_IPI_all)(int vector);
	void (*send_IPI_self)(int vector);

	u32 disable_esr : 1, dest_mode_logical : 1, x2apic_set_max_apicid : 1,
		nmi_to_offline_cpu : 1;

	u32 (*calc_dest_apicid)(unsigned int cpu);
	u64 (*icr_read)(void);
	void (*icr_write)(u32 low, u32 high);

	u32 max_apic_id;

	int (*probe)(void);
	int (*acpi_madt_oem_check)(char *oem_id, char *oem_table_id);

	void (*init_apic_ldr)(void);
	u32 (*cpu_present_to_apicid)(int mps_cpu);
	u32 (*get_apic_id)(u32 id);

	int (*wakeup_secondary_cpu)(u32 apicid, unsigned long start_eip);
	int (*wakeup_secondary_cpu_64)(u32 apicid, unsigned long start_eip);

	const char *name;
};

/* The replaceable callbacks, applied to whichever driver gets installed. */
struct apic_override {
	void (*eoi)(void);
	void (*native_eoi)(void);
	void (*write)(u32 reg, u32 v);
	u32 (*read)(u32 reg);
	void (*send_IPI)(int cpu, int vector);
	void (*send_IPI_mask)(const struct cpumask *mask, int vector);
	void (*send_IPI_mask_allbutself)(const struct cpumask *msk, int vec);
	void (*send_IPI_allbutself)(int vector);
	void (*send_IPI_all)(int vector);
	void (*send_IPI_self)(int vector);
	u64 (*icr_read)(void);
	void (*icr_write)(u32 low, u32 high);
	int (*wakeup_secondary_cpu)(u32 apicid, unsigned long start_eip);
	int (*wakeup_secondary_cpu_64)(u32 apicid, unsigned long start_eip);
};

/* The fifteen hot operations, re-pointed whenever the driver changes. */
struct apic_calls {
	void (*eoi)(void);
	void (*native_eoi)(void);
	void (*write)(u32 reg, u32 v);
	u32 (*read)(u32 reg);
	void (*send_IPI)(int cpu, int vector);
	void (*send_IPI_mask)(const struct cpumask *mask, int vector);
	void (*send_IPI_mask_allbutself)(const struct cpumask *msk, int vec);
	void (*send_IPI_allbutself)(int vector);
	void (*send_IPI_all)(int vector);
	void (*send_IPI_self)(int vector);
	u64 (*icr_read)(void);
	void (*icr_write)(u32 low, u32 high);
	void (*wait_icr_idle)(void);
	int (*wakeup_secondary_cpu)(u32 apicid, unsigned long start_eip);
	int (*wakeup_secondary_cpu_64)(u32 apicid, unsigned long start_eip);
};

extern "C" {
extern struct apic *apic;
extern bool apic_is_disabled;
extern struct apic_calls apic_calls;
extern struct apic apic_physflat, apic_x2apic_phys, apic_x2apic_cluster, apic_noop;
extern int apic_verbosity;
extern unsigned long mp_lapic_addr;
extern int disable_apic;
extern int x2apic_mode;
extern int x2apic_phys;
extern bool virt_ext_dest_id;
extern u32 x2apic_max_apicid;
extern unsigned int boot_cpu_physical_apicid;
extern unsigned int lapic_timer_period;
extern int pic_mode;

void apic_install_driver(struct apic *driver);
void apic_setup_apic_calls(void);
int default_acpi_madt_oem_check(char *oem_id, char *oem_table_id);
void x86_64_probe_apic(void);
void apic_smt_update(void);
void x2apic_set_max_apicid(u32 apicid);
u32 default_cpu_present_to_apicid(int mps_cpu);

void register_lapic_address(unsigned long address);
bool apic_from_smp_config(void);
void lapic_update_legacy_vectors(void);
void setup_local_APIC(void);
void clear_local_APIC(void);
void disable_local_APIC(void);
void lapic_setup_esr(void);
void init_bsp_APIC(void);
int lapic_get_maxlvt(void);
void disconnect_bsp_APIC(int virt_wire_setup);
void apic_intr_mode_select(void);
void apic_intr_mode_init(void);
void x2apic_setup(void);
extern enum apic_intr_mode_id apic_intr_mode;
extern int apic_extnmi;
void init_apic_mappings(void);
void check_x2apic(void);
void enable_IR_x2apic(void);
int x2apic_enabled(void);
u32 read_apic_id(void);

u32 native_apic_mem_read(u32 reg);
void native_apic_mem_write(u32 reg, u32 v);
u32 native_apic_msr_read(u32 reg);
void native_apic_msr_write(u32 reg, u32 v);
}

static inline u32 apic_read(u32 reg)
{
	return apic_calls.read ? apic_calls.read(reg) : 0;
}
static inline void apic_write(u32 reg, u32 val)
{
	if (apic_calls.write)
		apic_calls.write(reg, val);
}
static inline void apic_eoi(void)
{
	if (apic_calls.eoi)
		apic_calls.eoi();
}
static inline void apic_native_eoi(void)
{
	if (apic_calls.native_eoi)
		apic_calls.native_eoi();
}
static inline u64 apic_icr_read(void)
{
	return apic_calls.icr_read ? apic_calls.icr_read() : 0;
}
static inline void apic_icr_write(u32 low, u32 high)
{
	if (apic_calls.icr_write)
		apic_calls.icr_write(low, high);
}
static inline void apic_wait_icr_idle(void)
{
	if (apic_calls.wait_icr_idle)
		apic_calls.wait_icr_idle();
}
static inline void __apic_send_IPI(int cpu, int vector)
{
	if (apic_calls.send_IPI)
		apic_calls.send_IPI(cpu, vector);
}
static inline void __apic_send_IPI_mask(const struct cpumask *mask, int vector)
{
	if (apic_calls.send_IPI_mask)
		apic_calls.send_IPI_mask(mask, vector);
}
static inline void __apic_send_IPI_mask_allbutself(const struct cpumask *mask, int vector)
{
	if (apic_calls.send_IPI_mask_allbutself)
		apic_calls.send_IPI_mask_allbutself(mask, vector);
}
static inline void __apic_send_IPI_allbutself(int vector)
{
	if (apic_calls.send_IPI_allbutself)
		apic_calls.send_IPI_allbutself(vector);
}
static inline void __apic_send_IPI_all(int vector)
{
	if (apic_calls.send_IPI_all)
		apic_calls.send_IPI_all(vector);
}
static inline void __apic_send_IPI_self(int vector)
{
	if (apic_calls.send_IPI_self)
		apic_calls.send_IPI_self(vector);
}
