/*
 * ACPI firmware tables as the boot code reads them: the root pointer, the
 * table header, the interrupt controller table (MADT) and its entries, the
 * fixed hardware table (FADT) and the HPET table. Layouts are the
 * firmware's and are pinned below.
 */
#pragma once

#include <kavro/types.h>
#include <kavro/compiler.h>

#define ACPI_NAMESEG_SIZE 4
#define ACPI_OEM_ID_SIZE 6
#define ACPI_OEM_TABLE_ID_SIZE 8

#define ACPI_SIG_RSDP "RSD PTR "
#define ACPI_SIG_RSDT "RSDT"
#define ACPI_SIG_XSDT "XSDT"
#define ACPI_SIG_MADT "APIC"
#define ACPI_SIG_FADT "FACP"
#define ACPI_SIG_HPET "HPET"
#define ACPI_SIG_BOOT "BOOT"
#define ACPI_SIG_BGRT "BGRT"
#define ACPI_SIG_SPCR "SPCR"
#define ACPI_SIG_DSDT "DSDT"
#define ACPI_SIG_FACS "FACS"

typedef u32 acpi_status;
#define AE_OK 0
#define AE_NOT_FOUND 0x0005
#define AE_BAD_PARAMETER 0x1001
#define AE_NO_MEMORY 0x0004
#define ACPI_SUCCESS(s) ((s) == AE_OK)
#define ACPI_FAILURE(s) ((s) != AE_OK)

struct acpi_table_rsdp {
	char signature[8];
	u8 checksum;
	char oem_id[ACPI_OEM_ID_SIZE];
	u8 revision;
	u32 rsdt_physical_address;
	u32 length;
	u64 xsdt_physical_address;
	u8 extended_checksum;
	u8 reserved[3];
} __packed;
static_assert(sizeof(struct acpi_table_rsdp) == 36);
#define ACPI_RSDP_CHECKSUM_LENGTH 20
#define ACPI_RSDP_XCHECKSUM_LENGTH 36

struct acpi_table_header {
	char signature[ACPI_NAMESEG_SIZE];
	u32 length;
	u8 revision;
	u8 checksum;
	char oem_id[ACPI_OEM_ID_SIZE];
	char oem_table_id[ACPI_OEM_TABLE_ID_SIZE];
	u32 oem_revision;
	char asl_compiler_id[ACPI_NAMESEG_SIZE];
	u32 asl_compiler_revision;
} __packed;
static_assert(sizeof(struct acpi_table_header) == 36);

struct acpi_generic_address {
	u8 space_id;
	u8 bit_width;
	u8 bit_offset;
	u8 access_width;
	u64 address;
} __packed;
static_assert(sizeof(struct acpi_generic_address) == 12);

#define ACPI_ADR_SPACE_SYSTEM_MEMORY 0
#define ACPI_ADR_SPACE_SYSTEM_IO 1

struct acpi_table_fadt {
	struct acpi_table_header header;
	u32 facs;
	u32 dsdt;
	u8 model;
	u8 preferred_profile;
	u16 sci_interrupt;
	u32 smi_command;
	u8 acpi_enable;
	u8 acpi_disable;
	u8 s4_bios_request;
	u8 pstate_control;
	u32 pm1a_event_block;
	u32 pm1b_event_block;
	u32 pm1a_control_block;
	u32 pm1b_control_block;
	u32 pm2_control_block;
	u32 pm_timer_block;
	u32 gpe0_block;
	u32 gpe1_block;
	u8 pm1_event_length;
	u8 pm1_control_length;
	u8 pm2_control_length;
	u8 pm_timer_length;
	u8 gpe0_block_length;
	u8 gpe1_block_length;
	u8 gpe1_base;
	u8 cst_control;
	u16 c2_latency;
	u16 c3_latency;
	u16 flush_size;
	u16 flush_stride;
	u8 duty_offset;
	u8 duty_width;
	u8 day_alarm;
	u8 month_alarm;
	u8 century;
	u16 boot_flags;
	u8 reserved;
	u32 flags;
	struct acpi_generic_address reset_register;
	u8 reset_value;
	u16 arm_boot_flags;
	u8 minor_revision;
	u64 Xfacs;
	u64 Xdsdt;
	struct acpi_generic_address xpm1a_event_block;
	struct acpi_generic_address xpm1b_event_block;
	struct acpi_generic_address xpm1a_control_block;
	struct acpi_generic_address xpm1b_control_block;
	struct acpi_generic_address xpm2_control_block;
	struct acpi_generic_address xpm_timer_block;
	struct acpi_generic_address xgpe0_block;
	struct acpi_generic_address xgpe1_block;
	struct acpi_generic_address sleep_control;
	struct acpi_generic_address sleep_status;
	u64 hypervisor_id;
} __packed;
static_assert(__builtin_offsetof(struct acpi_table_fadt, sci_interrupt) == 46);
static_assert(__builtin_offsetof(struct acpi_table_fadt, pm_timer_block) == 76);
static_assert(__builtin_offsetof(struct acpi_table_fadt, boot_flags) == 109);
static_assert(__builtin_offsetof(struct acpi_table_fadt, flags) == 112);
static_assert(__builtin_offsetof(struct acpi_table_fadt, minor_revision) == 131);
static_assert(__builtin_offsetof(struct acpi_table_fadt, xpm_timer_block) == 208);
static_assert(sizeof(struct acpi_table_fadt) == 276);

/* IAPC_BOOT_ARCH bits of acpi_table_fadt::boot_flags. */
#define ACPI_FADT_LEGACY_DEVICES (1 << 0)
#define ACPI_FADT_8042 (1 << 1)
#define ACPI_FADT_NO_VGA (1 << 2)
#define ACPI_FADT_NO_CMOS_RTC (1 << 5)
/* acpi_table_fadt::flags */
#define ACPI_FADT_HW_REDUCED (1u << 20)
#define ACPI_FADT_APIC_PHYSICAL (1u << 19)

struct acpi_table_madt {
	struct acpi_table_header header;
	u32 address;
	u32 flags;
} __packed;
static_assert(sizeof(struct acpi_table_madt) == 44);
#define ACPI_MADT_PCAT_COMPAT 1

struct acpi_subtable_header {
	u8 type;
	u8 length;
} __packed;

enum acpi_madt_type {
	ACPI_MADT_TYPE_LOCAL_APIC = 0,
	ACPI_MADT_TYPE_IO_APIC = 1,
	ACPI_MADT_TYPE_INTERRUPT_OVERRIDE = 2,
	ACPI_MADT_TYPE_NMI_SOURCE = 3,
	ACPI_MADT_TYPE_LOCAL_APIC_NMI = 4,
	ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE = 5,
	ACPI_MADT_TYPE_IO_SAPIC = 6,
	ACPI_MADT_TYPE_LOCAL_SAPIC = 7,
	ACPI_MADT_TYPE_INTERRUPT_SOURCE = 8,
	ACPI_MADT_TYPE_LOCAL_X2APIC = 9,
	ACPI_MADT_TYPE_LOCAL_X2APIC_NMI = 10,
	ACPI_MADT_TYPE_MULTIPROC_WAKEUP = 16,
};

struct acpi_madt_local_apic {
	struct acpi_subtable_header header;
	u8 processor_id;
	u8 id;
	u32 lapic_flags;
} __packed;
static_assert(sizeof(struct acpi_madt_local_apic) == 8);

struct acpi_madt_io_apic {
	struct acpi_subtable_header header;
	u8 id;
	u8 reserved;
	u32 address;
	u32 global_irq_base;
} __packed;
static_assert(sizeof(struct acpi_madt_io_apic) == 12);

struct acpi_madt_interrupt_override {
	struct acpi_subtable_header header;
	u8 bus;
	u8 source_irq;
	u32 global_irq;
	u16 inti_flags;
} __packed;
static_assert(sizeof(struct acpi_madt_interrupt_override) == 10);

struct acpi_madt_nmi_source {
	struct acpi_subtable_header header;
	u16 inti_flags;
	u32 global_irq;
} __packed;
static_assert(sizeof(struct acpi_madt_nmi_source) == 8);

struct acpi_madt_local_apic_nmi {
	struct acpi_subtable_header header;
	u8 processor_id;
	u16 inti_flags;
	u8 lint;
} __packed;
static_assert(sizeof(struct acpi_madt_local_apic_nmi) == 6);

struct acpi_madt_local_apic_override {
	struct acpi_subtable_header header;
	u16 reserved;
	u64 address;
} __packed;
static_assert(sizeof(struct acpi_madt_local_apic_override) == 12);

struct acpi_madt_local_sapic {
	struct acpi_subtable_header header;
	u8 processor_id;
	u8 id;
	u8 eid;
	u8 reserved[3];
	u32 lapic_flags;
	u32 uid;
	char uid_string[1];
} __packed;
static_assert(sizeof(struct acpi_madt_local_sapic) == 17);

struct acpi_madt_local_x2apic {
	struct acpi_subtable_header header;
	u16 reserved;
	u32 local_apic_id;
	u32 lapic_flags;
	u32 uid;
} __packed;
static_assert(sizeof(struct acpi_madt_local_x2apic) == 16);

struct acpi_madt_local_x2apic_nmi {
	struct acpi_subtable_header header;
	u16 inti_flags;
	u32 uid;
	u8 lint;
	u8 reserved[3];
} __packed;
static_assert(sizeof(struct acpi_madt_local_x2apic_nmi) == 12);

#define ACPI_MADT_ENABLED 1
#define ACPI_MADT_ONLINE_CAPABLE 2
#define ACPI_MADT_POLARITY_MASK 3
#define ACPI_MADT_TRIGGER_MASK (3 << 2)
#define ACPI_MADT_POLARITY_CONFORMS 0
#define ACPI_MADT_POLARITY_ACTIVE_HIGH 1
#define ACPI_MADT_POLARITY_RESERVED 2
#define ACPI_MADT_POLARITY_ACTIVE_LOW 3
#define ACPI_MADT_TRIGGER_CONFORMS 0
#define ACPI_MADT_TRIGGER_EDGE 1
#define ACPI_MADT_TRIGGER_RESERVED 2
#define ACPI_MADT_TRIGGER_LEVEL 3

struct acpi_table_hpet {
	struct acpi_table_header header;
	u32 id;
	struct acpi_generic_address address;
	u8 sequence;
	u16 minimum_tick;
	u8 flags;
} __packed;
static_assert(__builtin_offsetof(struct acpi_table_hpet, address) == 40);
static_assert(__builtin_offsetof(struct acpi_table_hpet, sequence) == 52);

struct acpi_table_boot {
	struct acpi_table_header header;
	u8 cmos_index;
	u8 reserved[3];
} __packed;
static_assert(__builtin_offsetof(struct acpi_table_boot, cmos_index) == 36);

/* Interrupt models. */
enum acpi_irq_model_id {
	ACPI_IRQ_MODEL_PIC = 0,
	ACPI_IRQ_MODEL_IOAPIC,
};

#define ACPI_INVALID_GSI 0xffffffffu

typedef int (*acpi_tbl_table_handler)(struct acpi_table_header *table);
typedef int (*acpi_tbl_entry_handler)(struct acpi_subtable_header *header, const unsigned long end);

/* One handler of a subtable walk and the number of entries it matched. */
struct acpi_subtable_proc {
	int id;
	acpi_tbl_entry_handler handler;
	int count;
};

/*
 * An entry is bad when it is missing, runs past the table's end or is
 * shorter than its type needs.
 */
#define BAD_MADT_ENTRY(entry, end)                                                   \
	(!(entry) || (unsigned long)(entry) + sizeof(*(entry)) > (end) ||             \
	 ((struct acpi_subtable_header *)(entry))->length < sizeof(*(entry)))

extern "C" {
extern int acpi_disabled;
extern int acpi_noirq;
extern int acpi_pci_disabled;
extern int acpi_strict;
extern int acpi_force;
extern int acpi_disable_cmcff;
extern int acpi_lapic;
extern int acpi_ioapic;
extern int acpi_irq_model;
extern u64 acpi_lapic_addr;
extern bool acpi_support_online_capable;
extern int acpi_skip_timer_override;
extern int acpi_use_timer_override;
extern int acpi_fix_pin2_polarity;
extern u8 acpi_sci_flags;
extern u32 acpi_sci_override_gsi;
extern bool acpi_int_src_ovr[16];
extern int acpi_nobgrt;
extern int sbf_port;
extern unsigned long hpet_address;
extern u8 hpet_blockid;
extern bool hpet_force_user;
extern u32 pmtmr_ioport;

/* The table layer's state. */
extern struct acpi_table_fadt acpi_gbl_FADT;
extern bool acpi_gbl_reduced_hardware;
extern u8 acpi_gbl_do_not_use_xsdt;
extern u8 acpi_gbl_copy_dsdt_locally;

void disable_acpi(void);
int acpi_mps_check(void);
void acpi_boot_table_init(void);
int early_acpi_boot_init(void);
int acpi_boot_init(void);

/* The table layer. */
u64 acpi_os_get_root_pointer(void);
int acpi_locate_initial_tables(void);
void acpi_reserve_initial_tables(void);
void acpi_table_init_complete(void);
acpi_status acpi_get_table(const char *signature, u32 instance, struct acpi_table_header **out);
void acpi_put_table(struct acpi_table_header *table);
int acpi_table_parse(const char *id, acpi_tbl_table_handler handler);
int acpi_table_parse_entries_array(const char *id, unsigned long table_size,
				   struct acpi_subtable_proc *proc, int proc_num,
				   unsigned int max_entries);
int acpi_table_parse_madt(enum acpi_madt_type id, acpi_tbl_entry_handler handler,
			  unsigned int max_entries);
void acpi_table_print_madt_entry(struct acpi_subtable_header *header);
int acpi_blacklisted(void);
/* Forgets every table found, so that another root pointer can be read. */
void acpi_tables_reset(void);

void acpi_penalize_sci_irq(int irq, int trigger, int polarity);
int acpi_register_gsi_ioapic(void *dev, u32 gsi, int trigger, int polarity);
void acpi_unregister_gsi_ioapic(u32 gsi);
extern int (*__acpi_register_gsi)(void *dev, u32 gsi, int trigger, int polarity);
extern void (*__acpi_unregister_gsi)(u32 gsi);
int acpi_gsi_to_irq(u32 gsi, unsigned int *irqp);
int acpi_isa_irq_to_gsi(unsigned int isa_irq, u32 *gsi);
void mp_override_legacy_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi);
}
