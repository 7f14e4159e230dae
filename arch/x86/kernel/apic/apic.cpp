// The local APIC: finding and mapping it, x2APIC mode, the boot-time
// choice of interrupt delivery mode, per-CPU set-up, error reporting and
// the error and spurious vectors, and the options that switch it off.

#define pr_fmt(fmt) fmt

#include <kavro/bitmap.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/ioport.h>
#include <kavro/irqflags.h>
#include <kavro/kernel.h>
#include <kavro/percpu-defs.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <kavro/string.h>
#include <kavro/acpi.h>
#include <asm/apic.h>
#include <asm/arch_init.h>
#include <asm/page.h>
#include <asm/sections.h>
#include <kavro/pfn.h>
#include <asm/cpufeature.h>
#include <asm/hardirq.h>
#include <asm/io_apic.h>
#include <asm/irq_vectors.h>
#include <asm/i8259.h>
#include <asm/mpspec.h>
#include <asm/special_insns.h>
#include <asm/topology.h>
#include <asm/x86_init.h>

extern "C" {
int x2apic_mode;
void *apic_mmio_base;
unsigned long mp_lapic_addr;
int disable_apic;
int apic_verbosity;
unsigned int boot_cpu_physical_apicid = BAD_APICID;
u8 boot_cpu_apic_version;
int apic_extnmi;
enum apic_intr_mode_id apic_intr_mode;
int irq_err_count;
DEFINE_PER_CPU(irq_cpustat_t, irq_stat);
extern unsigned int setup_max_cpus;
}

extern "C" {
bool apic_is_disabled;
}

enum {
	X2APIC_OFF,
	X2APIC_DISABLED,
	X2APIC_ON,
	X2APIC_ON_LOCKED,
};
static int x2apic_state;

static struct resource lapic_resource = {
	.start = 0, .end = 0, .name = "Local APIC", .flags = IORESOURCE_MEM | IORESOURCE_BUSY,
	.desc = IORES_DESC_NONE, .parent = nullptr, .sibling = nullptr, .child = nullptr};

static inline bool apic_accessible(void)
{
	return x2apic_mode || apic_mmio_base;
}

extern "C" int lapic_get_maxlvt(void)
{
	return GET_APIC_MAXLVT(apic_read(APIC_LVR));
}

// Identification and mapping.

static void apic_read_boot_cpu_id(bool x2apic)
{
	if (x2apic) {
		boot_cpu_physical_apicid = (u32)native_read_msr(APIC_X2APIC_ID_MSR);
		boot_cpu_apic_version = GET_APIC_VERSION((u32)native_read_msr(APIC_BASE_MSR + (APIC_LVR >> 4)));
	} else {
		boot_cpu_physical_apicid = apic->get_apic_id(apic_read(APIC_ID));
		boot_cpu_apic_version = GET_APIC_VERSION(apic_read(APIC_LVR));
	}
	topology_register_boot_apic(boot_cpu_physical_apicid);
}

static void apic_set_fixmap(bool read_apic)
{
	set_fixmap_nocache(FIX_APIC_BASE, mp_lapic_addr);
	apic_mmio_base = reinterpret_cast<void *>(__fix_to_virt(FIX_APIC_BASE));
	apic_printk(APIC_VERBOSE, "Mapped APIC to %16lx (%16lx)\n", (unsigned long)apic_mmio_base,
		    mp_lapic_addr);
	if (read_apic)
		apic_read_boot_cpu_id(false);
}

// The fixmap's page tables sit in the kernel image and are reached
// through the direct map; an image outside mapped RAM (a broken memory
// map) leaves them unreachable until the boot has stopped on its own.
static bool fixmap_tables_reachable(void)
{
	return pfn_range_is_mapped(PFN_DOWN(__pa_symbol(_text)), PFN_UP(__pa_symbol(_end)));
}

extern "C" void __init register_lapic_address(unsigned long address)
{
	WARN_ON_ONCE(mp_lapic_addr);
	mp_lapic_addr = address;
	if (!x2apic_mode && fixmap_tables_reachable())
		apic_set_fixmap(true);
}

extern "C" u64 topology_read_apicbase(void)
{
	return native_read_msr(MSR_IA32_APICBASE);
}

extern "C" u32 topology_read_apic_id(u32 initial_apicid)
{
	if (!apic_accessible())
		return initial_apicid;
	return read_apic_id();
}

extern "C" u32 read_apic_id(void)
{
	return apic->get_apic_id(apic_read(APIC_ID));
}

extern "C" void __init init_apic_mappings(void)
{
	if (boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER))
		pr_info("TSC deadline timer available\n");

	if (x2apic_mode)
		return;
	if (smp_found_config) {
		// Registered while the image was not mapped: map it now.
		if (mp_lapic_addr && !apic_mmio_base)
			apic_set_fixmap(true);
		return;
	}

	if (!boot_cpu_has(X86_FEATURE_APIC)) {
		pr_info("No local APIC present\n");
		pr_info("APIC: disable apic facility\n");
		apic_install_driver(&apic_noop);
		return;
	}
	WARN_ON_ONCE(mp_lapic_addr);
	mp_lapic_addr = APIC_DEFAULT_PHYS_BASE;
	apic_set_fixmap(true);
}

// x2APIC mode.

static bool x2apic_hw_enabled(void)
{
	if (!boot_cpu_has(X86_FEATURE_X2APIC))
		return false;
	return native_read_msr(MSR_IA32_APICBASE) & MSR_IA32_APICBASE_EXTD;
}

// The x2APIC is locked on when firmware says so; reading the lock needs
// the architecture capabilities register.
static bool x2apic_hw_locked(void)
{
	if (!boot_cpu_has(X86_FEATURE_ARCH_CAPABILITIES))
		return false;
	u64 caps = native_read_msr(0x10a);
	if (!(caps & (1ull << 21)))
		return false;
	return native_read_msr(0xbd) & 1;
}

extern "C" int x2apic_enabled(void)
{
	return x2apic_hw_enabled();
}

extern "C" void __x2apic_enable(void)
{
	static bool logged;
	u64 msr = native_read_msr(MSR_IA32_APICBASE);
	if (msr & MSR_IA32_APICBASE_EXTD)
		return;
	native_write_msr(MSR_IA32_APICBASE, msr | MSR_IA32_APICBASE_EXTD);
	if (!logged) {
		logged = true;
		pr_info("x2apic enabled\n");
	}
}

extern "C" void __x2apic_disable(void)
{
	static bool logged;
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return;
	u64 msr = native_read_msr(MSR_IA32_APICBASE);
	if (!(msr & MSR_IA32_APICBASE_EXTD))
		return;
	// Leaving x2APIC mode goes through the disabled state.
	native_write_msr(MSR_IA32_APICBASE, msr & ~(MSR_IA32_APICBASE_EXTD | MSR_IA32_APICBASE_ENABLE));
	native_write_msr(MSR_IA32_APICBASE, msr & ~MSR_IA32_APICBASE_EXTD);
	if (!logged) {
		logged = true;
		pr_info("x2apic disabled\n");
	}
}

static int __init setup_nox2apic(char *str)
{
	if (x2apic_hw_enabled()) {
		u32 apicid = (u32)native_read_msr(APIC_X2APIC_ID_MSR);
		if (apicid >= 255) {
			pr_warn("Apicid: %08x, cannot enforce nox2apic\n", apicid);
			return 0;
		}
		if (x2apic_hw_locked()) {
			pr_warn("APIC locked in x2apic mode, can't disable\n");
			return 0;
		}
		pr_warn("x2apic already enabled.\n");
		__x2apic_disable();
	}
	setup_clear_cpu_cap(X86_FEATURE_X2APIC);
	x2apic_state = X2APIC_DISABLED;
	x2apic_mode = 0;
	return 0;
}
early_param("nox2apic", setup_nox2apic);

extern "C" void __init check_x2apic(void)
{
	if (x2apic_hw_enabled()) {
		pr_info("x2apic: enabled by BIOS, switching to x2apic ops\n");
		x2apic_mode = 1;
		x2apic_state = x2apic_hw_locked() ? X2APIC_ON_LOCKED : X2APIC_ON;
		apic_read_boot_cpu_id(true);
	} else if (!boot_cpu_has(X86_FEATURE_X2APIC)) {
		x2apic_state = X2APIC_DISABLED;
	}
}

static void x2apic_disable(void)
{
	if (x2apic_state != X2APIC_ON && x2apic_state != X2APIC_ON_LOCKED)
		return;
	u32 x2apic_id = read_apic_id();
	if (x2apic_id >= 255)
		panic("Cannot disable x2apic, id: %08x\n", x2apic_id);
	if (x2apic_hw_locked()) {
		pr_warn("Cannot disable locked x2apic, id: %08x\n", x2apic_id);
		return;
	}
	__x2apic_disable();
	x2apic_mode = 0;
	x2apic_state = X2APIC_DISABLED;
	apic_set_fixmap(false);
}

static void x2apic_enable(void)
{
	if (x2apic_state != X2APIC_OFF)
		return;
	x2apic_mode = 1;
	x2apic_state = X2APIC_ON;
	__x2apic_enable();
}

static void try_to_enable_x2apic(int remap_mode)
{
	if (x2apic_state == X2APIC_DISABLED)
		return;

	// No interrupt remapping here: x2APIC is usable only where the
	// hypervisor delivers to 8-bit (or extended) IDs without it.
	if (remap_mode != 1) {
		u32 apic_limit = 255;
		if (!x86_init.hyper.x2apic_available()) {
			pr_info("x2apic: IRQ remapping doesn't support X2APIC mode\n");
			x2apic_disable();
			return;
		}
		if (x86_init.hyper.msi_ext_dest_id()) {
			virt_ext_dest_id = 1;
			apic_limit = 32767;
		}
		x2apic_set_max_apicid(apic_limit);
		x2apic_phys = 1;
	}
	x2apic_enable();
}

extern "C" void __init enable_IR_x2apic(void)
{
	unsigned long flags;

	if (ioapic_is_disabled) {
		pr_info("Not enabling interrupt remapping due to skipped IO-APIC setup\n");
		return;
	}
	// There is no interrupt remapping: the preparation always fails.
	int ir_stat = -ENODEV;
	if (!boot_cpu_has(X86_FEATURE_X2APIC))
		return;

	local_irq_save(flags);
	legacy_pic->mask_all();
	mask_ioapic_entries();
	try_to_enable_x2apic(ir_stat);
	legacy_pic->restore_mask();
	local_irq_restore(flags);
}

extern "C" void x2apic_setup(void)
{
	if (x2apic_state == X2APIC_ON_LOCKED) {
		__x2apic_enable();
		return;
	}
	if (x2apic_hw_locked())
		pr_warn("x2apic lock mismatch between BSP and AP.\n");
	if (x2apic_state == X2APIC_ON)
		__x2apic_enable();
	else
		__x2apic_disable();
}

// Per-CPU set-up.

extern "C" void clear_local_APIC(void)
{
	if (!apic_accessible())
		return;

	int maxlvt = lapic_get_maxlvt();
	u32 v;

	// Masking an entry whose vector is 0 can raise an APIC error: mask
	// the error entry first.
	if (maxlvt >= 3)
		apic_write(APIC_LVTERR, ERROR_APIC_VECTOR | APIC_LVT_MASKED);
	v = apic_read(APIC_LVTT);
	apic_write(APIC_LVTT, v | APIC_LVT_MASKED);
	v = apic_read(APIC_LVT0);
	apic_write(APIC_LVT0, v | APIC_LVT_MASKED);
	v = apic_read(APIC_LVT1);
	apic_write(APIC_LVT1, v | APIC_LVT_MASKED);
	if (maxlvt >= 4) {
		v = apic_read(APIC_LVTPC);
		apic_write(APIC_LVTPC, v | APIC_LVT_MASKED);
	}
	if (maxlvt >= 5) {
		v = apic_read(APIC_LVTTHMR);
		apic_write(APIC_LVTTHMR, v | APIC_LVT_MASKED);
	}
	if (maxlvt >= 6) {
		v = apic_read(APIC_LVTCMCI);
		if (!(v & APIC_LVT_MASKED))
			apic_write(APIC_LVTCMCI, v | APIC_LVT_MASKED);
	}

	apic_write(APIC_LVTT, APIC_LVT_MASKED);
	apic_write(APIC_LVT0, APIC_LVT_MASKED);
	apic_write(APIC_LVT1, APIC_LVT_MASKED);
	if (maxlvt >= 3)
		apic_write(APIC_LVTERR, APIC_LVT_MASKED);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, APIC_LVT_MASKED);

	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	apic_read(APIC_ESR);
}

extern "C" void apic_soft_disable(void)
{
	clear_local_APIC();
	u32 value = apic_read(APIC_SPIV);
	value &= ~APIC_SPIV_APIC_ENABLED;
	apic_write(APIC_SPIV, value);
}

extern "C" void disable_local_APIC(void)
{
	if (!apic_accessible())
		return;
	apic_soft_disable();
}

extern "C" void lapic_shutdown(void)
{
	unsigned long flags;
	if (!boot_cpu_has(X86_FEATURE_APIC) && !apic_from_smp_config())
		return;
	local_irq_save(flags);
	disable_local_APIC();
	local_irq_restore(flags);
}

// Early virtual wire on the boot CPU, when no firmware table describes
// the interrupt routing.
extern "C" void __init init_bsp_APIC(void)
{
	if (smp_found_config || !boot_cpu_has(X86_FEATURE_APIC))
		return;

	clear_local_APIC();

	u32 value = apic_read(APIC_SPIV);
	value &= ~APIC_VECTOR_MASK;
	value |= APIC_SPIV_APIC_ENABLED | APIC_SPIV_FOCUS_DISABLED | 0xf;
	apic_write(APIC_SPIV, value | SPURIOUS_APIC_VECTOR);

	apic_write(APIC_LVT0, APIC_DM_EXTINT);
	value = APIC_DM_NMI;
	if (apic_extnmi == APIC_EXTNMI_NONE)
		value |= APIC_LVT_MASKED;
	apic_write(APIC_LVT1, value);
}

// Interrupts left pending or in service by firmware or a previous kernel
// are acknowledged before the APIC is enabled.
static void apic_pending_intr_clear(void)
{
	unsigned long isr[APIC_ISR_NR], irr[APIC_ISR_NR];
	for (int pass = 0; pass < 512; pass++) {
		bool any_isr = false, any_irr = false;
		for (int i = 0; i < APIC_ISR_NR; i++) {
			irr[i] = apic_read(APIC_IRR + i * 0x10);
			isr[i] = apic_read(APIC_ISR + i * 0x10);
			any_isr |= isr[i] != 0;
			any_irr |= irr[i] != 0;
		}
		if (any_isr) {
			for (int i = 0; i < APIC_ISR_NR; i++)
				for (unsigned long bits = isr[i] & 0xffffffffu; bits; bits &= bits - 1)
					apic_eoi();
			continue;
		}
		if (!any_irr)
			return;
	}
	u32 irr32[APIC_ISR_NR], isr32[APIC_ISR_NR];
	for (int i = 0; i < APIC_ISR_NR; i++) {
		irr32[i] = (u32)irr[i];
		isr32[i] = (u32)isr[i];
	}
	pr_warn("APIC: Stale IRR: %*pb ISR: %*pb\n", 256, irr32, 256, isr32);
}

extern "C" void setup_local_APIC(void)
{
	int cpu = smp_processor_id();
	u32 value;

	if (apic_is_disabled) {
		disable_ioapic_support();
		return;
	}

	// A previous kernel may have left the APIC enabled: quiet it first.
	value = apic_read(APIC_SPIV);
	value &= ~APIC_SPIV_APIC_ENABLED;
	apic_write(APIC_SPIV, value);

	if (apic->init_apic_ldr)
		apic->init_apic_ldr();

	// Accept every vector from 0x20 up.
	value = apic_read(APIC_TASKPRI);
	value &= ~APIC_TPRI_MASK;
	value |= 0x10;
	apic_write(APIC_TASKPRI, value);

	apic_pending_intr_clear();

	value = apic_read(APIC_SPIV);
	value &= ~APIC_VECTOR_MASK;
	value |= APIC_SPIV_APIC_ENABLED;
	value |= SPURIOUS_APIC_VECTOR;
	apic_write(APIC_SPIV, value);

	// Only the boot CPU takes the 8259's ExtINT, and only in PIC or
	// virtual-wire set-ups.
	value = apic_read(APIC_LVT0) & APIC_LVT_MASKED;
	if (!cpu && (pic_mode || !value || ioapic_is_disabled)) {
		value = APIC_DM_EXTINT;
		apic_printk(APIC_VERBOSE, "Enabled ExtINT on CPU#%d\n", cpu);
	} else {
		value = APIC_DM_EXTINT | APIC_LVT_MASKED;
		apic_printk(APIC_VERBOSE, "Masked ExtINT on CPU#%d\n", cpu);
	}
	apic_write(APIC_LVT0, value);

	if ((!cpu && apic_extnmi != APIC_EXTNMI_NONE) || apic_extnmi == APIC_EXTNMI_ALL)
		value = APIC_DM_NMI;
	else
		value = APIC_DM_NMI | APIC_LVT_MASKED;
	apic_write(APIC_LVT1, value);
}

extern "C" void lapic_setup_esr(void)
{
	if (apic->disable_esr) {
		pr_info("Leaving ESR disabled.\n");
		return;
	}
	int maxlvt = lapic_get_maxlvt();
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	u32 oldvalue = apic_read(APIC_ESR);
	apic_write(APIC_LVTERR, ERROR_APIC_VECTOR);
	if (maxlvt > 3)
		apic_write(APIC_ESR, 0);
	u32 value = apic_read(APIC_ESR);
	if (value != oldvalue)
		apic_printk(APIC_VERBOSE, "ESR value before enabling vector: 0x%08x  after: 0x%08x\n",
			    oldvalue, value);
}

// A starting AP's local APIC: the same set-up as the boot CPU's, with the
// error vector switched on.
extern "C" void apic_ap_setup(void)
{
	setup_local_APIC();
	lapic_setup_esr();
}

extern "C" bool apic_from_smp_config(void)
{
	return smp_found_config && !apic_is_disabled;
}

extern "C" void __init apic_intr_mode_select(void)
{
	if (apic_is_disabled) {
		pr_info("APIC disabled via kernel command line\n");
		apic_intr_mode = APIC_PIC;
		return;
	}
	if (!boot_cpu_has(X86_FEATURE_APIC)) {
		apic_is_disabled = true;
		pr_info("APIC disabled by BIOS\n");
		apic_intr_mode = APIC_PIC;
		return;
	}
	if (!smp_found_config) {
		disable_ioapic_support();
		if (!acpi_lapic) {
			pr_info("APIC: ACPI MADT or MP tables are not detected\n");
			apic_intr_mode = APIC_VIRTUAL_WIRE_NO_CONFIG;
			return;
		}
		apic_intr_mode = APIC_VIRTUAL_WIRE;
		return;
	}
	if (!setup_max_cpus) {
		pr_info("APIC: SMP mode deactivated\n");
		apic_intr_mode = APIC_SYMMETRIC_IO_NO_ROUTING;
		return;
	}
	apic_intr_mode = APIC_SYMMETRIC_IO;
}

extern "C" void __init apic_intr_mode_init(void)
{
	switch (apic_intr_mode) {
	case APIC_PIC:
		pr_info("APIC: Keep in PIC mode(8259)\n");
		return;
	case APIC_VIRTUAL_WIRE:
		pr_info("APIC: Switch to virtual wire mode setup\n");
		break;
	case APIC_VIRTUAL_WIRE_NO_CONFIG:
		pr_info("APIC: Switch to virtual wire mode setup with no configuration\n");
		break;
	case APIC_SYMMETRIC_IO:
		pr_info("APIC: Switch to symmetric I/O mode setup\n");
		break;
	case APIC_SYMMETRIC_IO_NO_ROUTING:
		pr_info("APIC: Switch to symmetric I/O mode setup in no SMP routine\n");
		break;
	}

	x86_64_probe_apic();

	if (apic_intr_mode == APIC_VIRTUAL_WIRE_NO_CONFIG) {
		bitmap_zero(phys_cpu_present_map, 32768);
		set_bit(boot_cpu_physical_apicid, phys_cpu_present_map);
	}

	setup_local_APIC();
	enable_IO_APIC();
	lapic_setup_esr();
	setup_IO_APIC();
	lapic_update_legacy_vectors();
}

extern "C" void disconnect_bsp_APIC(int virt_wire_setup)
{
	u32 value = apic_read(APIC_SPIV);
	value &= ~APIC_VECTOR_MASK;
	value |= APIC_SPIV_APIC_ENABLED;
	value |= 0xf;
	apic_write(APIC_SPIV, value);

	if (!virt_wire_setup) {
		value = apic_read(APIC_LVT0);
		value &= ~(APIC_MODE_MASK | APIC_SEND_PENDING | APIC_INPUT_POLARITY |
			   APIC_LVT_REMOTE_IRR | APIC_LVT_LEVEL_TRIGGER | APIC_LVT_MASKED);
		value |= APIC_LVT_REMOTE_IRR | APIC_SEND_PENDING;
		value = SET_APIC_DELIVERY_MODE(value, APIC_MODE_EXTINT);
		apic_write(APIC_LVT0, value);
	} else {
		apic_write(APIC_LVT0, APIC_LVT_MASKED);
	}

	value = apic_read(APIC_LVT1);
	value &= ~(APIC_MODE_MASK | APIC_SEND_PENDING | APIC_INPUT_POLARITY | APIC_LVT_REMOTE_IRR |
		   APIC_LVT_LEVEL_TRIGGER | APIC_LVT_MASKED);
	value |= APIC_LVT_REMOTE_IRR | APIC_SEND_PENDING;
	value = SET_APIC_DELIVERY_MODE(value, APIC_MODE_NMI);
	apic_write(APIC_LVT1, value);
}

// The error and spurious vectors.

static const char *const error_interrupt_reason[8] = {
	"Send CS error",	   "Receive CS error",	      "Send accept error",
	"Receive accept error",	   "Redirectable IPI",	      "Send illegal vector",
	"Received illegal vector", "Illegal register address",
};

extern "C" void __sysvec_error_interrupt(struct pt_regs *regs)
{
	if (lapic_get_maxlvt() > 3)
		apic_write(APIC_ESR, 0);
	u32 v = apic_read(APIC_ESR);
	apic_eoi();
	__atomic_fetch_add(&irq_err_count, 1, __ATOMIC_RELAXED);

	apic_printk(APIC_DEBUG, KERN_DEBUG "APIC error on CPU%d: %02x", smp_processor_id(), v);
	v &= 0xff;
	for (int i = 0; v; i++, v >>= 1)
		if (v & 1)
			apic_printk(APIC_DEBUG, KERN_CONT " : %s", error_interrupt_reason[i]);
	apic_printk(APIC_DEBUG, KERN_CONT "\n");
}

static void handle_spurious_interrupt(u8 vector)
{
	inc_irq_stat(irq_spurious_count);

	if (vector == SPURIOUS_APIC_VECTOR) {
		pr_info("Spurious APIC interrupt (vector 0xFF) on CPU#%d, should never happen.\n",
			smp_processor_id());
		return;
	}
	u32 v = apic_read(APIC_ISR + ((vector & ~0x1f) >> 1));
	if (v & (1u << (vector & 0x1f))) {
		pr_info("Spurious interrupt (vector 0x%02x) on CPU#%d. Acked\n", vector,
			smp_processor_id());
		apic_eoi();
	} else {
		pr_info("Spurious interrupt (vector 0x%02x) on CPU#%d. Not pending!\n", vector,
			smp_processor_id());
	}
}

extern "C" void __spurious_interrupt(struct pt_regs *regs, u32 vector)
{
	handle_spurious_interrupt((u8)vector);
}

extern "C" void __sysvec_spurious_apic_interrupt(struct pt_regs *regs)
{
	handle_spurious_interrupt(SPURIOUS_APIC_VECTOR);
}

// Options.

static int __init setup_disableapic(char *arg)
{
	apic_is_disabled = true;
	disable_apic = 1;
	setup_clear_cpu_cap(X86_FEATURE_APIC);
	return 0;
}
early_param("disableapic", setup_disableapic);

static int __init setup_nolapic(char *arg)
{
	return setup_disableapic(arg);
}
early_param("nolapic", setup_nolapic);

static int __init apic_set_verbosity(char *arg)
{
	if (!arg) {
		ioapic_is_disabled = false;
		return 0;
	}
	if (strcmp("debug", arg) == 0) {
		apic_verbosity = APIC_DEBUG;
	} else if (strcmp("verbose", arg) == 0) {
		apic_verbosity = APIC_VERBOSE;
	} else {
		pr_warn("APIC Verbosity level %s not recognised use apic=verbose or apic=debug\n", arg);
		return -EINVAL;
	}
	return 0;
}
early_param("apic", apic_set_verbosity);

static int __init apic_set_extnmi(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (!strncmp("all", arg, 3))
		apic_extnmi = APIC_EXTNMI_ALL;
	else if (!strncmp("none", arg, 4))
		apic_extnmi = APIC_EXTNMI_NONE;
	else if (!strncmp("bsp", arg, 3))
		apic_extnmi = APIC_EXTNMI_BSP;
	else {
		pr_warn("Unknown external NMI delivery mode `%s' ignored\n", arg);
		return -EINVAL;
	}
	return 0;
}
early_param("apic_extnmi", apic_set_extnmi);

static int __init parse_lapic(char *arg)
{
	if (arg && !strncmp(arg, "notscdeadline", 13))
		setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
	return 0;
}
early_param("lapic", parse_lapic);

static int __init lapic_insert_resource(void)
{
	if (!apic_mmio_base)
		return -1;
	lapic_resource.start = mp_lapic_addr;
	lapic_resource.end = lapic_resource.start + 4096 - 1;
	insert_resource(&iomem_resource, &lapic_resource);
	return 0;
}
late_initcall(lapic_insert_resource);
