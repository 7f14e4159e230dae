// Build IDs from ELF notes. The notes are read through a small reader that
// hands out contiguous byte ranges and reports overflow and out-of-range
// reads as errors, so a malformed note can only end the search, never send
// it outside the data.
#include <kavro/buildid.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/string.h>

extern "C" {
/* The image's notes section, bounded by the linker script. */
extern const char __start_notes[];
extern const char __stop_notes[];
}

namespace {

/* The note type the linker uses for a build ID, under the name "GNU". */
constexpr u32 NT_GNU_BUILD_ID = 3;

struct elf32_nhdr {
	u32 n_namesz;
	u32 n_descsz;
	u32 n_type;
};
static_assert(sizeof(elf32_nhdr) == 12);

/* A reader over notes held in memory. */
struct freader {
	int err;
	const char *data;
	u64 data_sz;
};

void freader_init_from_mem(struct freader *r, const void *data, u64 data_sz)
{
	r->err = 0;
	r->data = static_cast<const char *>(data);
	r->data_sz = data_sz;
}

/* sz contiguous bytes at file_off, or NULL with r->err set. */
const void *freader_fetch(struct freader *r, u64 file_off, size_t sz)
{
	u64 end;

	if (__builtin_add_overflow(file_off, sz, &end)) {
		r->err = -EOVERFLOW;
		return nullptr;
	}
	if (end > r->data_sz) {
		r->err = -ERANGE;
		return nullptr;
	}
	return r->data + file_off;
}

/*
 * Walks the notes in [note_off, note_off + note_size). The offsets of the
 * next note are computed in 64 bits: a name or description size close to
 * 2^32 must not wrap round to a small value and make the walk misread.
 */
int parse_build_id(struct freader *r, unsigned char *build_id, u32 *size, u64 note_off,
		   u32 note_size)
{
	static const char note_name[] = "GNU";
	constexpr size_t note_name_sz = sizeof(note_name);
	u32 note_end;

	if (__builtin_add_overflow(note_off, note_size, &note_end))
		return -EINVAL;

	while (note_end - note_off > sizeof(struct elf32_nhdr) + note_name_sz) {
		auto *nhdr = static_cast<const struct elf32_nhdr *>(
			freader_fetch(r, note_off, sizeof(struct elf32_nhdr) + note_name_sz));
		u32 name_sz, desc_sz, type;
		u64 new_off;

		if (!nhdr)
			return r->err;

		name_sz = READ_ONCE(nhdr->n_namesz);
		desc_sz = READ_ONCE(nhdr->n_descsz);
		type = READ_ONCE(nhdr->n_type);

		new_off = note_off + sizeof(struct elf32_nhdr) + ALIGN((u64)name_sz, 4) +
			  ALIGN((u64)desc_sz, 4);
		if (new_off > note_end)
			break;

		if (type == NT_GNU_BUILD_ID && name_sz == note_name_sz &&
		    memcmp(nhdr + 1, note_name, note_name_sz) == 0 && desc_sz > 0 &&
		    desc_sz <= BUILD_ID_SIZE_MAX) {
			u64 build_id_off = note_off + sizeof(struct elf32_nhdr) + ALIGN((u64)note_name_sz, 4);
			/* A fetch may move the window: nhdr is not used after this. */
			auto *data = static_cast<const unsigned char *>(
				freader_fetch(r, build_id_off, desc_sz));

			if (!data)
				return r->err;
			memcpy(build_id, data, desc_sz);
			memset(build_id + desc_sz, 0, BUILD_ID_SIZE_MAX - desc_sz);
			if (size)
				*size = desc_sz;
			return 0;
		}
		note_off = new_off;
	}
	return -EINVAL;
}

} // namespace

extern "C" {

unsigned char kavrocore_build_id[BUILD_ID_SIZE_MAX];

int build_id_parse_buf(const void *buf, unsigned char *build_id, u32 buf_size)
{
	struct freader r;

	freader_init_from_mem(&r, buf, buf_size);
	return parse_build_id(&r, build_id, nullptr, 0, buf_size);
}

void __init init_kavrocore_build_id(void)
{
	const char *start = __start_notes, *stop = __stop_notes;

	build_id_parse_buf(start, kavrocore_build_id, stop - start);
}

} // extern "C"
