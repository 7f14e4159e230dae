/* IO-APICs: the registered controllers, their GSI ranges and registers. */
#pragma once

#include <kavro/types.h>
#include <asm/mpspec.h>

enum ioapic_domain_type {
	IOAPIC_DOMAIN_INVALID,
	IOAPIC_DOMAIN_LEGACY,
	IOAPIC_DOMAIN_STRICT,
	IOAPIC_DOMAIN_DYNAMIC,
};

struct irq_domain_ops;
struct ioapic_domain_cfg {
	enum ioapic_domain_type type;
	const struct irq_domain_ops *ops;
	void *dev;
};

struct mp_ioapic_gsi {
	u32 gsi_base;
	u32 gsi_end;
};

/* IO-APIC register indices (through the index/data window). */
#define IO_APIC_REG_ID 0x00
#define IO_APIC_REG_VERSION 0x01
#define IO_APIC_REG_ARB 0x02
#define IO_APIC_REDIR_BASE 0x10

/* How IO-APIC registers are reached; replaced by hypervisor code and tests. */
struct x86_apic_ops {
	unsigned int (*io_apic_read)(unsigned int apic, unsigned int reg);
	void (*io_apic_write)(unsigned int apic, unsigned int reg, unsigned int value);
	/* Maps (phys != 0) or unmaps the registers of slot idx. */
	void (*io_apic_set_fixmap)(unsigned int idx, u64 phys);
};

extern "C" {
extern struct x86_apic_ops x86_apic_ops;
extern int nr_ioapics;
extern u32 gsi_top;
extern int noioapicquirk;
extern int noioapicreroute;
extern bool ioapic_is_disabled;
extern int no_timer_check;
extern int disable_timer_pin_1;
extern int ioapic_initialized;

int mp_register_ioapic(int id, u32 address, u32 gsi_base, struct ioapic_domain_cfg *cfg);
int mp_unregister_ioapic(u32 gsi_base);
bool mp_ioapic_registered(u32 gsi_base);
int mp_find_ioapic(u32 gsi);
int mp_find_ioapic_pin(int ioapic, u32 gsi);
int mpc_ioapic_id(int ioapic_idx);
unsigned int mpc_ioapic_addr(int ioapic_idx);
struct mp_ioapic_gsi *mp_ioapic_gsi_routing(int ioapic_idx);
int mp_ioapic_nr_pins(int ioapic_idx);
void io_apic_init_mappings(void);
int ioapic_insert_resources(void);
unsigned int native_io_apic_read(unsigned int apic, unsigned int reg);
unsigned int arch_dynirq_lower_bound(unsigned int from);
int acpi_get_override_irq(u32 gsi, int *is_level, int *active_low);
/* Empties the IO-APIC table (boot state). */
void ioapic_table_reset(void);
}

/* A routing entry of one IO-APIC pin. */
struct IO_APIC_route_entry {
	union {
		struct {
			u64 vector : 8, delivery_mode : 3, dest_mode_logical : 1,
				delivery_status : 1, active_low : 1, irr : 1, is_level : 1,
				masked : 1, reserved_0 : 15, reserved_1 : 17, virt_destid_8_14 : 7,
				destid_0_7 : 8;
		};
		struct {
			u32 w1, w2;
		};
	};
};
static_assert(sizeof(struct IO_APIC_route_entry) == 8);

#define APIC_DELIVERY_MODE_FIXED 0
#define APIC_DELIVERY_MODE_LOWESTPRIO 1
#define APIC_DELIVERY_MODE_SMI 2
#define APIC_DELIVERY_MODE_NMI 4
#define APIC_DELIVERY_MODE_INIT 5
#define APIC_DELIVERY_MODE_EXTINT 7

extern "C" {
void disable_ioapic_support(void);
struct IO_APIC_route_entry ioapic_read_entry(int apic, int pin);
void ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e);
void clear_IO_APIC_pin(unsigned int apic, unsigned int pin);
void clear_IO_APIC(void);
void mask_ioapic_entries(void);
void enable_IO_APIC(void);
void setup_IO_APIC(void);
int find_isa_irq_pin(int irq, int type);
int find_isa_irq_apic(int irq, int type);
void io_apic_write_reg(unsigned int apic, unsigned int reg, unsigned int value);
unsigned int io_apic_read_reg(unsigned int apic, unsigned int reg);
int mp_irq_entry_for_pin(int ioapic_idx, int pin, int type);
int mp_irq_is_level(int idx);
int mp_irq_is_active_low(int idx);
void ioapic_raise_dynirq_base(unsigned int base);
enum ioapic_domain_type mp_ioapic_domain_type(int ioapic_idx);
void *mp_ioapic_irqdomain(int ioapic_idx);
void mp_ioapic_set_irqdomain(int ioapic_idx, void *domain);
const struct irq_domain_ops *mp_ioapic_domain_ops(int ioapic_idx);
void ioapic_i8259_pin(int *apic, int *pin);
int mp_map_gsi_to_irq(u32 gsi, unsigned int flags, void *info);
void mp_unmap_irq(int irq);
extern unsigned long io_apic_irqs;
extern const struct irq_domain_ops mp_ioapic_irqdomain_ops;
}

/* mp_map_gsi_to_irq flags: allocate an interrupt; fail without a source. */
#define IOAPIC_MAP_ALLOC 0x1
#define IOAPIC_MAP_CHECK 0x2
