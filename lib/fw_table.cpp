// Walker over the entries that follow the fixed header of an ACPI or CDAT
// table. Each table kind has its own entry header; the walk only trusts
// an entry's header once it lies wholly before the table's end.

#define pr_fmt(fmt) "ACPI: " fmt

#include <kavro/errno.h>
#include <kavro/fw_table.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/string.h>

namespace {

enum acpi_subtable_type subtable_kind(const char *id)
{
	if (!strncmp(id, "HMAT", 4))
		return ACPI_SUBTABLE_HMAT;
	if (!strncmp(id, "PRMT", 4))
		return ACPI_SUBTABLE_PRMT;
	if (!strncmp(id, "CEDT", 4))
		return ACPI_SUBTABLE_CEDT;
	if (!strncmp(id, "CDAT", 4))
		return CDAT_SUBTABLE;
	return ACPI_SUBTABLE_COMMON;
}

unsigned long entry_header_size(enum acpi_subtable_type kind)
{
	switch (kind) {
	case ACPI_SUBTABLE_HMAT:
		return sizeof(struct acpi_hmat_structure);
	case ACPI_SUBTABLE_PRMT:
		return sizeof(struct acpi_prmt_module_header);
	case ACPI_SUBTABLE_CEDT:
		return sizeof(struct acpi_cedt_header);
	case CDAT_SUBTABLE:
		return sizeof(struct acpi_cdat_header);
	default:
		return sizeof(struct acpi_subtable_header);
	}
}

// The fields are read byte by byte: tables are not aligned.
u16 get_le16(const void *p)
{
	const u8 *b = static_cast<const u8 *>(p);

	return (u16)(b[0] | b[1] << 8);
}

u32 get_le32(const void *p)
{
	const u8 *b = static_cast<const u8 *>(p);

	return (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
}

unsigned long entry_type(enum acpi_subtable_type kind, const union acpi_subtable_headers *entry)
{
	switch (kind) {
	case ACPI_SUBTABLE_HMAT:
		return get_le16(&entry->hmat.type);
	case ACPI_SUBTABLE_PRMT:
		// PRMT entries carry no type.
		return 0;
	case ACPI_SUBTABLE_CEDT:
		return entry->cedt.type;
	case CDAT_SUBTABLE:
		return entry->cdat.type;
	default:
		return entry->common.type;
	}
}

unsigned long entry_length(enum acpi_subtable_type kind, const union acpi_subtable_headers *entry)
{
	switch (kind) {
	case ACPI_SUBTABLE_HMAT:
		return get_le32(&entry->hmat.length);
	case ACPI_SUBTABLE_PRMT:
		return get_le16(&entry->prmt.length);
	case ACPI_SUBTABLE_CEDT:
		return get_le16(&entry->cedt.length);
	case CDAT_SUBTABLE:
		return get_le16(&entry->cdat.length);
	default:
		return entry->common.length;
	}
}

int call_handler(struct acpi_subtable_proc *proc, union acpi_subtable_headers *entry,
		 unsigned long end)
{
	if (proc->handler)
		return proc->handler(entry, end);
	if (proc->handler_arg)
		return proc->handler_arg(entry, proc->arg, end);
	return -EINVAL;
}

} // namespace

extern "C" {

int acpi_parse_entries_array(const char *id, unsigned long table_size,
			     union fw_table_header *table_header, unsigned long max_length,
			     struct acpi_subtable_proc *proc, int proc_num,
			     unsigned int max_entries)
{
	enum acpi_subtable_type kind = subtable_kind(id);
	unsigned long header_size = entry_header_size(kind);
	unsigned long table_len = kind == CDAT_SUBTABLE ? get_le32(&table_header->cdat.length)
							 : get_le32(&table_header->header.length);
	unsigned long table_end = (unsigned long)table_header;
	unsigned long entry;
	int count = 0;

	if (max_length && max_length < table_len)
		table_end += max_length;
	else
		table_end += table_len;

	entry = (unsigned long)table_header + table_size;
	while (entry + header_size < table_end) {
		auto *hdr = reinterpret_cast<union acpi_subtable_headers *>(entry);
		unsigned long type = entry_type(kind, hdr);

		for (int i = 0; i < proc_num; i++) {
			if (type != (unsigned long)proc[i].id)
				continue;
			if (!max_entries || (unsigned int)count < max_entries) {
				if (call_handler(&proc[i], hdr, table_end))
					return -EINVAL;
			}
			proc[i].count++;
			count++;
			break;
		}

		// A zero length would never advance: the table is broken.
		unsigned long length = entry_length(kind, hdr);
		if (length == 0) {
			pr_err("[%4.4s:0x%02x] Invalid zero length\n", id, proc->id);
			return -EINVAL;
		}
		entry += length;
	}

	if (max_entries && (unsigned int)count > max_entries)
		pr_warn("[%4.4s:0x%02x] ignored %i entries of %i found\n", id, proc->id,
			count - (int)max_entries, count);
	return count;
}

int cdat_table_parse(enum acpi_cdat_type type, acpi_tbl_entry_handler_arg handler_arg, void *arg,
		     struct acpi_table_cdat *table_header, unsigned long length)
{
	struct acpi_subtable_proc proc = {
		type, nullptr, handler_arg, arg, 0,
	};

	if (!handler_arg)
		return -EINVAL;
	return acpi_parse_entries_array("CDAT", sizeof(struct acpi_table_cdat),
					reinterpret_cast<union fw_table_header *>(table_header),
					length, &proc, 1, 0);
}

} // extern "C"
