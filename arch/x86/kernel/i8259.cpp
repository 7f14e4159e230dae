// The PC/AT pair of 8259A interrupt controllers: probing, initialisation,
// masking and acknowledging, and the null controller used when no 8259
// answers.

#include <kavro/delay.h>
#include <kavro/init.h>
#include <kavro/irq.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/spinlock.h>
#include <asm/hardirq.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/irq_vectors.h>
#include <asm/hw_irq.h>

static DEFINE_RAW_SPINLOCK(i8259A_lock);

extern "C" {
// Bit set = line masked; low byte master, high byte slave.
unsigned int cached_irq_mask = 0xffff;
}
static int i8259A_auto_eoi;
static unsigned int spurious_irq_mask;
static bool pcat_compat;

static inline u8 cached_master_mask(void)
{
	return cached_irq_mask & 0xff;
}
static inline u8 cached_slave_mask(void)
{
	return (cached_irq_mask >> 8) & 0xff;
}

static void mask_8259A_irq(unsigned int irq)
{
	RawSpinLockIrqSaveGuard g(&i8259A_lock);
	cached_irq_mask |= 1u << irq;
	if (irq & 8)
		outb(cached_slave_mask(), PIC_SLAVE_IMR);
	else
		outb(cached_master_mask(), PIC_MASTER_IMR);
}

static void unmask_8259A_irq(unsigned int irq)
{
	RawSpinLockIrqSaveGuard g(&i8259A_lock);
	cached_irq_mask &= ~(1u << irq);
	if (irq & 8)
		outb(cached_slave_mask(), PIC_SLAVE_IMR);
	else
		outb(cached_master_mask(), PIC_MASTER_IMR);
}

static int i8259A_irq_pending(unsigned int irq)
{
	unsigned int mask = 1u << irq;
	RawSpinLockIrqSaveGuard g(&i8259A_lock);
	if (irq < 8)
		return inb(PIC_MASTER_CMD) & mask;
	return (inb(PIC_SLAVE_CMD) << 8) & mask;
}

// The in-service register: only a real interrupt has its bit set.
static inline int i8259A_irq_real(unsigned int irq)
{
	int value;
	int irqmask = 1 << irq;

	if (irq < 8) {
		outb(0x0B, PIC_MASTER_CMD);
		value = inb(PIC_MASTER_CMD) & irqmask;
		outb(0x0A, PIC_MASTER_CMD);
		return value;
	}
	outb(0x0B, PIC_SLAVE_CMD);
	value = inb(PIC_SLAVE_CMD) & (irqmask >> 8);
	outb(0x0A, PIC_SLAVE_CMD);
	return value;
}

// Masks the line and sends a specific EOI; an interrupt on a line that is
// already masked and not in service is spurious and only counted.
extern "C" void mask_and_ack_8259A_irq(unsigned int irq)
{
	unsigned int irqmask = 1u << irq;
	RawSpinLockIrqSaveGuard g(&i8259A_lock);

	if (cached_irq_mask & irqmask) {
		if (!i8259A_irq_real(irq)) {
			if (!(spurious_irq_mask & irqmask)) {
				_printk_deferred(KERN_DEBUG "spurious 8259A interrupt: IRQ%d.\n", irq);
				spurious_irq_mask |= irqmask;
			}
			__atomic_fetch_add(&irq_err_count, 1, __ATOMIC_RELAXED);
		}
	} else {
		cached_irq_mask |= irqmask;
	}

	if (irq & 8) {
		inb(PIC_SLAVE_IMR);
		outb(cached_slave_mask(), PIC_SLAVE_IMR);
		outb(0x60 + (irq & 7), PIC_SLAVE_CMD);
		outb(0x60 + PIC_CASCADE_IR, PIC_MASTER_CMD);
	} else {
		inb(PIC_MASTER_IMR);
		outb(cached_master_mask(), PIC_MASTER_IMR);
		outb(0x60 + irq, PIC_MASTER_CMD);
	}
}

static void mask_8259A(void)
{
	RawSpinLockIrqSaveGuard g(&i8259A_lock);
	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);
}

static void unmask_8259A(void)
{
	RawSpinLockIrqSaveGuard g(&i8259A_lock);
	outb(cached_master_mask(), PIC_MASTER_IMR);
	outb(cached_slave_mask(), PIC_SLAVE_IMR);
}

static int probe_8259A(void)
{
	if (pcat_compat)
		return legacy_pic->nr_legacy_irqs;

	// Everything but the cascade line masked must read back as written.
	RawSpinLockIrqSaveGuard g(&i8259A_lock);
	outb(0xff, PIC_SLAVE_IMR);
	outb(0xfb, PIC_MASTER_IMR);
	u8 new_val = inb(PIC_MASTER_IMR);
	if (new_val != 0xfb) {
		pr_info("Using NULL legacy PIC\n");
		legacy_pic = &null_legacy_pic;
	}
	return legacy_pic->nr_legacy_irqs;
}

// Each command to the pair is followed by a short delay: old chipsets
// need it between writes.
static void i8259A_chip_set_auto_eoi(int auto_eoi);

static void outb_pic(u8 value, u16 port)
{
	outb(value, port);
	udelay(2);
}

static void init_8259A(int auto_eoi)
{
	RawSpinLockIrqSaveGuard g(&i8259A_lock);

	i8259A_auto_eoi = auto_eoi;
	outb(0xff, PIC_MASTER_IMR);

	outb_pic(0x11, PIC_MASTER_CMD);
	outb_pic(ISA_IRQ_VECTOR(0), PIC_MASTER_IMR);
	outb_pic(1u << PIC_CASCADE_IR, PIC_MASTER_IMR);
	outb_pic(auto_eoi ? MASTER_ICW4_DEFAULT | PIC_ICW4_AEOI : MASTER_ICW4_DEFAULT, PIC_MASTER_IMR);

	outb_pic(0x11, PIC_SLAVE_CMD);
	outb_pic(ISA_IRQ_VECTOR(8), PIC_SLAVE_IMR);
	outb_pic(PIC_CASCADE_IR, PIC_SLAVE_IMR);
	outb_pic(SLAVE_ICW4_DEFAULT, PIC_SLAVE_IMR);

	i8259A_chip_set_auto_eoi(auto_eoi);
	udelay(100);

	outb(cached_master_mask(), PIC_MASTER_IMR);
	outb(cached_slave_mask(), PIC_SLAVE_IMR);
}

// The chip the flow handlers of the legacy lines talk to.

static void disable_8259A_irq(struct irq_data *data)
{
	mask_8259A_irq(data->irq);
}

static void enable_8259A_irq(struct irq_data *data)
{
	unmask_8259A_irq(data->irq);
}

static void mask_and_ack_8259A(struct irq_data *data)
{
	mask_and_ack_8259A_irq(data->irq);
}

extern "C" {
struct irq_chip i8259A_chip = {
	.name = "XT-PIC",
	.irq_mask = disable_8259A_irq,
	.irq_mask_ack = mask_and_ack_8259A,
	.irq_unmask = enable_8259A_irq,
};
extern unsigned long io_apic_irqs;
}

// In automatic-EOI mode the 8259 needs no acknowledge, only the mask.
static void i8259A_chip_set_auto_eoi(int auto_eoi)
{
	i8259A_chip.irq_mask_ack = auto_eoi ? disable_8259A_irq : mask_and_ack_8259A;
}

static void make_8259A_irq(unsigned int irq)
{
	disable_irq_nosync(irq);
	io_apic_irqs &= ~(1UL << irq);
	irq_set_chip_and_handler_name(irq, &i8259A_chip, handle_level_irq, "level");
	irq_modify_status(irq, 0, IRQ_LEVEL);
	enable_irq(irq);
	lapic_assign_legacy_vector(irq, true);
}

static void legacy_pic_noop(void) {}
static void legacy_pic_uint_noop(unsigned int unused) {}
static void legacy_pic_int_noop(int unused) {}
static int legacy_pic_irq_pending_noop(unsigned int irq)
{
	return 0;
}
static int legacy_pic_probe(void)
{
	return 0;
}

extern "C" {
struct legacy_pic null_legacy_pic = {
	.nr_legacy_irqs = 0,
	.chip = &dummy_irq_chip,
	.mask = legacy_pic_uint_noop,
	.unmask = legacy_pic_uint_noop,
	.mask_all = legacy_pic_noop,
	.restore_mask = legacy_pic_noop,
	.init = legacy_pic_int_noop,
	.probe = legacy_pic_probe,
	.irq_pending = legacy_pic_irq_pending_noop,
	.make_irq = legacy_pic_uint_noop,
};

struct legacy_pic default_legacy_pic = {
	.nr_legacy_irqs = NR_IRQS_LEGACY,
	.chip = &i8259A_chip,
	.mask = mask_8259A_irq,
	.unmask = unmask_8259A_irq,
	.mask_all = mask_8259A,
	.restore_mask = unmask_8259A,
	.init = init_8259A,
	.probe = probe_8259A,
	.irq_pending = i8259A_irq_pending,
	.make_irq = make_8259A_irq,
};

struct legacy_pic *legacy_pic = &default_legacy_pic;
}

extern "C" bool time_has_legacy_pic(void)
{
	return nr_legacy_irqs() > 0;
}

extern "C" void legacy_pic_pcat_compat(void)
{
	pcat_compat = true;
}

static void i8259A_shutdown(void)
{
	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);
}

extern "C" void i8259A_shutdown_ports(void)
{
	i8259A_shutdown();
}
