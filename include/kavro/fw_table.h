/*
 * Walking the variable-length entries that follow the fixed header of an
 * ACPI table (MADT/SRAT style, HMAT, PRMT, CEDT) or of a CXL CDAT table,
 * handing each entry to the handler registered for its type.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

/* The common 36-byte header of every ACPI table. */
struct acpi_table_header {
	char signature[4];
	u32 length;
	u8 revision;
	u8 checksum;
	char oem_id[6];
	char oem_table_id[8];
	u32 oem_revision;
	char asl_compiler_id[4];
	u32 asl_compiler_revision;
} __packed;
static_assert(sizeof(struct acpi_table_header) == 36, "ACPI table header");

/* The 16-byte header of a CDAT table. */
struct acpi_table_cdat {
	u32 length;
	u8 revision;
	u8 checksum;
	u8 reserved[6];
	u32 sequence;
} __packed;
static_assert(sizeof(struct acpi_table_cdat) == 16, "CDAT header");

union fw_table_header {
	struct acpi_table_header header;
	struct acpi_table_cdat cdat;
};

/* Entry headers of each table kind. */
struct acpi_subtable_header {
	u8 type;
	u8 length;
} __packed;

struct acpi_hmat_structure {
	u16 type;
	u16 reserved;
	u32 length;
} __packed;

struct acpi_prmt_module_header {
	u16 revision;
	u16 length;
} __packed;

struct acpi_cedt_header {
	u8 type;
	u8 reserved;
	u16 length;
} __packed;

struct acpi_cdat_header {
	u8 type;
	u8 reserved;
	u16 length;
} __packed;

union acpi_subtable_headers {
	struct acpi_subtable_header common;
	struct acpi_hmat_structure hmat;
	struct acpi_prmt_module_header prmt;
	struct acpi_cedt_header cedt;
	struct acpi_cdat_header cdat;
};

enum acpi_subtable_type {
	ACPI_SUBTABLE_COMMON,
	ACPI_SUBTABLE_HMAT,
	ACPI_SUBTABLE_PRMT,
	ACPI_SUBTABLE_CEDT,
	CDAT_SUBTABLE,
};

/* CDAT entry types. */
enum acpi_cdat_type {
	ACPI_CDAT_TYPE_DSMAS = 0,
	ACPI_CDAT_TYPE_DSLBIS = 1,
	ACPI_CDAT_TYPE_DSMSCIS = 2,
	ACPI_CDAT_TYPE_DSIS = 3,
	ACPI_CDAT_TYPE_DSEMTS = 4,
	ACPI_CDAT_TYPE_SSLBIS = 5,
	ACPI_CDAT_TYPE_RESERVED = 6,
};

typedef int (*acpi_tbl_entry_handler)(union acpi_subtable_headers *header, const unsigned long end);
typedef int (*acpi_tbl_entry_handler_arg)(union acpi_subtable_headers *header, void *arg,
					  const unsigned long end);

struct acpi_subtable_proc {
	int id;
	acpi_tbl_entry_handler handler;
	acpi_tbl_entry_handler_arg handler_arg;
	void *arg;
	int count;
};

extern "C" {
int acpi_parse_entries_array(const char *id, unsigned long table_size,
			     union fw_table_header *table_header, unsigned long max_length,
			     struct acpi_subtable_proc *proc, int proc_num,
			     unsigned int max_entries);
int cdat_table_parse(enum acpi_cdat_type type, acpi_tbl_entry_handler_arg handler_arg, void *arg,
		     struct acpi_table_cdat *table_header, unsigned long length);
}
