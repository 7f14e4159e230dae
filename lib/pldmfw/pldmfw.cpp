// PLDM firmware update packages: parse and validate the package header,
// then drive the driver's callbacks with the record that matches its
// device. Every field is consumed through one bounds-checked cursor, so
// a truncated or inconsistent file is refused before anything is sent.

#define pr_fmt(fmt) "pldmfw: " fmt

#include <kavro/bitmap.h>
#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/crc32.h>
#include <kavro/dynamic_debug.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/pldmfw.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include "pldmfw_private.h"

using namespace pldmfw_layout;

namespace {

// Parse errors are debug messages: a driver that offers a file that is
// not for it should not fill the log.
#define pldm_dbg(fmt, ...) dynamic_pr_debug(pr_fmt(fmt), ##__VA_ARGS__)

struct pldmfw_priv {
	struct pldmfw *context;
	const struct firmware *fw;

	// The running parse offset.
	size_t offset;

	struct list_head records;
	struct list_head components;

	const u8 *header;
	u16 total_header_size;

	u16 component_bitmap_len;
	u16 bitmap_size;

	u16 component_count;
	const u8 *component_start;

	const u8 *record_start;
	u8 record_count;

	u32 header_crc;

	struct pldmfw_record *matching_record;
};

[[nodiscard]] int check_fw_space(const struct pldmfw_priv *data, size_t offset, size_t length)
{
	// Both are at most 2^32 + 2^16 here, so the sum cannot wrap.
	size_t expected_size = offset + length;

	if (data->fw->size < expected_size) {
		pldm_dbg("Firmware file size smaller than expected. Got %zu bytes, needed %zu bytes\n",
			 data->fw->size, expected_size);
		return -EFAULT;
	}
	return 0;
}

// Advances the cursor over len bytes and returns where they start.
[[nodiscard]] int consume(struct pldmfw_priv *data, size_t len, const u8 **start)
{
	int err = check_fw_space(data, data->offset, len);

	if (err)
		return err;
	if (start)
		*start = data->fw->data + data->offset;
	data->offset += len;
	return 0;
}

[[nodiscard]] int parse_header(struct pldmfw_priv *data)
{
	const u8 *header, *count;
	int err;

	err = consume(data, HEADER_FIXED, &header);
	if (err)
		return err;
	data->header = header;

	if (memcmp(header + HDR_ID, package_header_id, sizeof(package_header_id))) {
		pldm_dbg("Invalid package header identifier. Expected UUID %pUB, but got %pUB\n",
			 package_header_id, header + HDR_ID);
		return -EINVAL;
	}
	if (header[HDR_REVISION] != HEADER_REVISION) {
		pldm_dbg("Invalid package header revision. Expected revision %u but got %u\n",
			 HEADER_REVISION, header[HDR_REVISION]);
		return -EOPNOTSUPP;
	}

	data->total_header_size = le16_at(header + HDR_SIZE);
	err = check_fw_space(data, 0, data->total_header_size);
	if (err)
		return err;

	data->component_bitmap_len = le16_at(header + HDR_BITMAP_LEN);
	if (data->component_bitmap_len % 8 != 0) {
		pldm_dbg("Invalid component bitmap length. The length is %u, which is not a multiple of 8\n",
			 data->component_bitmap_len);
		return -EINVAL;
	}
	data->bitmap_size = data->component_bitmap_len / 8;

	err = consume(data, header[HDR_VERSION_LEN], nullptr);
	if (err)
		return err;

	err = consume(data, 1, &count);
	if (err)
		return err;
	data->record_count = *count;
	data->record_start = data->fw->data + data->offset;
	return 0;
}

// Wrong lengths for the known descriptor types are refused; unknown types
// are passed on to the driver untouched.
[[nodiscard]] int check_desc_tlv_len(u16 type, u16 size)
{
	u16 expected;

	switch (type) {
	case PLDM_DESC_ID_PCI_VENDOR_ID:
	case PLDM_DESC_ID_PCI_DEVICE_ID:
	case PLDM_DESC_ID_PCI_SUBVENDOR_ID:
	case PLDM_DESC_ID_PCI_SUBDEV_ID:
		expected = 2;
		break;
	case PLDM_DESC_ID_PCI_REVISION_ID:
		expected = 1;
		break;
	case PLDM_DESC_ID_PNP_VENDOR_ID:
		expected = 3;
		break;
	case PLDM_DESC_ID_IANA_ENTERPRISE_ID:
	case PLDM_DESC_ID_ACPI_VENDOR_ID:
	case PLDM_DESC_ID_PNP_PRODUCT_ID:
	case PLDM_DESC_ID_ACPI_PRODUCT_ID:
		expected = 4;
		break;
	case PLDM_DESC_ID_UUID:
		expected = 16;
		break;
	case PLDM_DESC_ID_VENDOR_DEFINED:
		return 0;
	default:
		pldm_dbg("Found unrecognized TLV type 0x%04x\n", type);
		return 0;
	}

	if (size != expected) {
		pldm_dbg("Found TLV type 0x%04x with unexpected length. Got %u bytes, but expected %u bytes\n",
			 type, size, expected);
		return -EINVAL;
	}
	return 0;
}

[[nodiscard]] int parse_desc_tlvs(struct pldmfw_priv *data, struct pldmfw_record *record,
				  u8 desc_count)
{
	for (unsigned int i = 0; i < desc_count; i++) {
		const u8 *head, *desc_data;
		int err;

		err = consume(data, DESC_HEAD, &head);
		if (err)
			return err;
		u16 type = le16_at(head);
		u16 size = le16_at(head + 2);

		err = check_desc_tlv_len(type, size);
		if (err)
			return err;
		err = consume(data, size, &desc_data);
		if (err)
			return err;

		auto *desc = static_cast<struct pldmfw_desc_tlv *>(kzalloc(sizeof(struct pldmfw_desc_tlv), GFP_KERNEL));
		if (!desc)
			return -ENOMEM;
		desc->type = type;
		desc->size = size;
		desc->data = desc_data;
		list_add_tail(&desc->entry, &record->descs);
	}
	return 0;
}

[[nodiscard]] int parse_one_record(struct pldmfw_priv *data, const u8 *record_start)
{
	const u8 *fixed, *bitmap_ptr;
	int err;

	auto *record = static_cast<struct pldmfw_record *>(kzalloc(sizeof(struct pldmfw_record), GFP_KERNEL));
	if (!record)
		return -ENOMEM;
	INIT_LIST_HEAD(&record->descs);
	list_add_tail(&record->entry, &data->records);

	size_t start_offset = (size_t)(record_start - data->fw->data);
	data->offset = start_offset;

	err = consume(data, RECORD_FIXED, &fixed);
	if (err)
		return err;
	u16 record_len = le16_at(fixed + REC_LEN);
	u8 desc_count = fixed[REC_DESC_COUNT];
	record->version_type = fixed[REC_VERSION_TYPE];
	record->version_len = fixed[REC_VERSION_LEN];
	record->package_data_len = le16_at(fixed + REC_PACKAGE_DATA_LEN);

	err = consume(data, data->bitmap_size, &bitmap_ptr);
	if (err)
		return err;
	record->component_bitmap_len = data->component_bitmap_len;
	// At least one word, so that an empty bitmap is still a valid one.
	record->component_bitmap = bitmap_zalloc(max(record->component_bitmap_len, (u16)1), GFP_KERNEL);
	if (!record->component_bitmap)
		return -ENOMEM;
	for (unsigned int i = 0; i < data->bitmap_size; i++)
		for (unsigned int j = 0; j < 8; j++)
			if (bitmap_ptr[i] & (1u << j))
				__set_bit(i * 8 + j, record->component_bitmap);

	err = consume(data, record->version_len, &record->version_string);
	if (err)
		return err;

	err = parse_desc_tlvs(data, record, desc_count);
	if (err)
		return err;

	err = consume(data, record->package_data_len, &record->package_data);
	if (err)
		return err;

	size_t measured = data->offset - start_offset;
	if (measured != record_len) {
		pldm_dbg("Unexpected record length. Measured record length is %zu bytes, expected length is %u bytes\n",
			 measured, record_len);
		return -EFAULT;
	}
	return 0;
}

[[nodiscard]] int parse_records(struct pldmfw_priv *data)
{
	const u8 *record_start = data->record_start;

	for (unsigned int i = 0; i < data->record_count; i++) {
		int err = parse_one_record(data, record_start);

		if (err)
			return err;
		// The measured length equals the declared one by now.
		record_start += le16_at(record_start + REC_LEN);
	}
	return 0;
}

[[nodiscard]] int parse_components(struct pldmfw_priv *data)
{
	const u8 *count;
	int err;

	err = consume(data, 2, &count);
	if (err)
		return err;
	data->component_count = le16_at(count);
	data->component_start = data->fw->data + data->offset;

	// A component's position is its bit in the record bitmaps and is
	// kept in 8 bits: more components could not be told apart.
	if (data->component_count > 256) {
		pldm_dbg("Too many component images: %u, at most 256 are supported\n",
			 data->component_count);
		return -EOPNOTSUPP;
	}

	for (unsigned int i = 0; i < data->component_count; i++) {
		const u8 *entry, *version;

		err = consume(data, COMPONENT_FIXED, &entry);
		if (err)
			return err;
		err = consume(data, entry[COMP_VERSION_LEN], &version);
		if (err)
			return err;

		u32 location = le32_at(entry + COMP_LOCATION);
		u32 size = le32_at(entry + COMP_SIZE);
		err = check_fw_space(data, location, size);
		if (err)
			return err;

		auto *component = static_cast<struct pldmfw_component *>(
			kzalloc(sizeof(struct pldmfw_component), GFP_KERNEL));
		if (!component)
			return -ENOMEM;
		component->index = (u8)i;
		component->classification = le16_at(entry + COMP_CLASSIFICATION);
		component->identifier = le16_at(entry + COMP_IDENTIFIER);
		component->comparison_stamp = le32_at(entry + COMP_STAMP);
		component->options = le16_at(entry + COMP_OPTIONS);
		component->activation_method = le16_at(entry + COMP_ACTIVATION);
		component->component_size = size;
		component->component_data = data->fw->data + location;
		component->version_type = entry[COMP_VERSION_TYPE];
		component->version_len = entry[COMP_VERSION_LEN];
		component->version_string = version;
		list_add_tail(&component->entry, &data->components);
	}
	return 0;
}

[[nodiscard]] int verify_header_crc(struct pldmfw_priv *data)
{
	const u8 *crc_ptr;
	int err;

	err = consume(data, CHECKSUM_LEN, &crc_ptr);
	if (err)
		return err;

	if (data->offset != data->total_header_size) {
		pldm_dbg("Invalid firmware header size. Expected %u but got %zu\n",
			 data->total_header_size, data->offset);
		return -EFAULT;
	}

	data->header_crc = le32_at(crc_ptr);
	u32 calculated = ~crc32_le(~0U, data->fw->data, data->offset - CHECKSUM_LEN);
	if (calculated != data->header_crc) {
		pldm_dbg("Invalid CRC in firmware header. Got 0x%08x but expected 0x%08x\n",
			 calculated, data->header_crc);
		return -EBADMSG;
	}
	return 0;
}

void free_priv(struct pldmfw_priv *data)
{
	struct pldmfw_component *component, *c_next;
	struct pldmfw_record *record, *r_next;

	list_for_each_entry_safe(component, c_next, &data->components, entry) {
		list_del(&component->entry);
		kfree(component);
	}
	list_for_each_entry_safe(record, r_next, &data->records, entry) {
		struct pldmfw_desc_tlv *desc, *d_next;

		list_for_each_entry_safe(desc, d_next, &record->descs, entry) {
			list_del(&desc->entry);
			kfree(desc);
		}
		if (record->component_bitmap)
			bitmap_free(record->component_bitmap);
		list_del(&record->entry);
		kfree(record);
	}
}

[[nodiscard]] int parse_package(struct pldmfw_priv *data)
{
	int err = parse_header(data);

	if (err)
		return err;
	err = parse_records(data);
	if (err)
		return err;
	err = parse_components(data);
	if (err)
		return err;
	return verify_header_crc(data);
}

[[nodiscard]] int find_matching_record(struct pldmfw_priv *data)
{
	struct pldmfw_record *record;

	list_for_each_entry(record, &data->records, entry) {
		if (data->context->ops->match_record(data->context, record)) {
			data->matching_record = record;
			return 0;
		}
	}
	pldm_dbg("No matching device record found\n");
	return -ENOENT;
}

bool component_applies(const struct pldmfw_record *record, const struct pldmfw_component *c)
{
	return c->index < record->component_bitmap_len && test_bit(c->index, record->component_bitmap);
}

[[nodiscard]] int send_component_tables(struct pldmfw_priv *data)
{
	const struct pldmfw_record *record = data->matching_record;
	unsigned long first = find_first_bit(record->component_bitmap, record->component_bitmap_len);
	unsigned long last = find_last_bit(record->component_bitmap, record->component_bitmap_len);
	struct pldmfw_component *component;

	list_for_each_entry(component, &data->components, entry) {
		u8 flag = 0;

		if (!component_applies(record, component))
			continue;
		if (component->index == first)
			flag |= PLDM_TRANSFER_FLAG_START;
		if (component->index == last)
			flag |= PLDM_TRANSFER_FLAG_END;
		if (!flag)
			flag = PLDM_TRANSFER_FLAG_MIDDLE;

		int err = data->context->ops->send_component_table(data->context, component, flag);
		if (err)
			return err;
	}
	return 0;
}

[[nodiscard]] int flash_components(struct pldmfw_priv *data)
{
	struct pldmfw_component *component;

	list_for_each_entry(component, &data->components, entry) {
		if (!component_applies(data->matching_record, component))
			continue;
		int err = data->context->ops->flash_component(data->context, component);
		if (err)
			return err;
	}
	return 0;
}

[[nodiscard]] int flash_device(struct pldmfw_priv *data)
{
	const struct pldmfw_ops *ops = data->context->ops;
	const struct pldmfw_record *record = data->matching_record;
	int err;

	err = ops->send_package_data(data->context, record->package_data, record->package_data_len);
	if (err)
		return err;
	err = send_component_tables(data);
	if (err)
		return err;
	err = flash_components(data);
	if (err)
		return err;
	if (ops->finalize_update)
		return ops->finalize_update(data->context);
	return 0;
}

} // namespace

extern "C" {

int pldmfw_flash_image(struct pldmfw *context, const struct firmware *fw)
{
	auto *data = static_cast<struct pldmfw_priv *>(kzalloc(sizeof(struct pldmfw_priv), GFP_KERNEL));
	int err;

	if (!data)
		return -ENOMEM;
	INIT_LIST_HEAD(&data->records);
	INIT_LIST_HEAD(&data->components);

	if (WARN_ON(!context || !context->dev || !fw || !fw->data || !fw->size)) {
		kfree(data);
		return -EINVAL;
	}
	data->context = context;
	data->fw = fw;

	err = parse_package(data);
	if (!err)
		err = find_matching_record(data);
	if (!err)
		err = flash_device(data);

	free_priv(data);
	kfree(data);
	return err;
}

bool pldmfw_match_pci_ids(const struct pldmfw_record *record, u16 vendor, u16 device,
			  u16 subsystem_vendor, u16 subsystem_device)
{
	// 0 stands for "any", and so does an absent descriptor.
	u16 want_vendor = 0, want_device = 0, want_subvendor = 0, want_subdevice = 0;
	const struct pldmfw_desc_tlv *desc;

	list_for_each_entry(desc, &record->descs, entry) {
		switch (desc->type) {
		case PLDM_DESC_ID_PCI_VENDOR_ID:
			want_vendor = le16_at(desc->data);
			break;
		case PLDM_DESC_ID_PCI_DEVICE_ID:
			want_device = le16_at(desc->data);
			break;
		case PLDM_DESC_ID_PCI_SUBVENDOR_ID:
			want_subvendor = le16_at(desc->data);
			break;
		case PLDM_DESC_ID_PCI_SUBDEV_ID:
			want_subdevice = le16_at(desc->data);
			break;
		default:
			break;
		}
	}

	return (!want_vendor || want_vendor == vendor) && (!want_device || want_device == device) &&
	       (!want_subvendor || want_subvendor == subsystem_vendor) &&
	       (!want_subdevice || want_subdevice == subsystem_device);
}

} // extern "C"
