/*
 * The BPF type format: checking a blob (its header, its string section,
 * each type record on its own, then the references between records by
 * resolving them on a small explicit stack), the log lines the check
 * writes, and the lookups of types and names in a checked object.
 */
#include <kavro/btf.h>
#include <kavro/bpf_verifier.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>

#include <stdarg.h>

#define BITS_PER_U128 128
#define BITS_PER_BYTE_MASKED(bits) ((bits) & 7)
#define BITS_ROUNDDOWN_BYTES(bits) ((bits) >> 3)
#define BITS_ROUNDUP_BYTES(bits) (BITS_ROUNDDOWN_BYTES(bits) + !!BITS_PER_BYTE_MASKED(bits))
#define BTF_INFO_MASK 0x9f00ffffU
#define BTF_INT_MASK 0x0fffffffU
#define BTF_STR_SEC_MAX 0x1000000U
#define BTF_ID_MAX_NAME 512

namespace {

const struct btf_type btf_void = {};

enum { CHECK_META, CHECK_TYPE };
enum { RESOLVE_TBD, RESOLVE_PTR, RESOLVE_STRUCT_OR_ARRAY };
enum : u8 { NOT_VISITED, VISITED, RESOLVED };

struct resolve_vertex {
	const struct btf_type *t;
	u32 type_id;
	u16 next_member;
};

struct btf_verifier_env {
	struct btf *btf;
	u8 *visit_states;
	struct resolve_vertex stack[MAX_RESOLVE_DEPTH];
	struct bpf_verifier_log *log;
	u32 log_type_id;
	u32 top_stack;
	int phase;
	int resolve_mode;
};

const char *const btf_kind_str[NR_BTF_KINDS] = {
	"UNKNOWN", "INT",	 "PTR",	 "ARRAY", "STRUCT",  "UNION",	 "ENUM",
	"FWD",	   "TYPEDEF",	 "VOLATILE", "CONST", "RESTRICT", "FUNC",	 "FUNC_PROTO",
	"VAR",	   "DATASEC",	 "FLOAT",	 "DECL_TAG", "TYPE_TAG", "ENUM64",
};

/* ---- records ---- */


bool is_void(const struct btf_type *t)
{
	return t == &btf_void;
}
bool is_kind(const struct btf_type *t, u8 k)
{
	return btf_kind(t) == k;
}
bool is_modifier(const struct btf_type *t)
{
	switch (btf_kind(t)) {
	case BTF_KIND_TYPEDEF:
	case BTF_KIND_VOLATILE:
	case BTF_KIND_CONST:
	case BTF_KIND_RESTRICT:
	case BTF_KIND_TYPE_TAG:
		return true;
	default:
		return false;
	}
}
bool is_struct(const struct btf_type *t)
{
	return is_kind(t, BTF_KIND_STRUCT) || is_kind(t, BTF_KIND_UNION);
}
bool has_size(const struct btf_type *t)
{
	switch (btf_kind(t)) {
	case BTF_KIND_INT:
	case BTF_KIND_STRUCT:
	case BTF_KIND_UNION:
	case BTF_KIND_ENUM:
	case BTF_KIND_DATASEC:
	case BTF_KIND_FLOAT:
	case BTF_KIND_ENUM64:
		return true;
	default:
		return false;
	}
}
/* void and the kinds that name no storage */
bool nosize(const struct btf_type *t)
{
	return is_void(t) || is_kind(t, BTF_KIND_FWD) || is_kind(t, BTF_KIND_FUNC) ||
	       is_kind(t, BTF_KIND_FUNC_PROTO) || is_kind(t, BTF_KIND_DECL_TAG);
}
bool nosize_or_null(const struct btf_type *t)
{
	return !t || nosize(t);
}
/* Kinds that may not be referenced as a type. */
bool source_only(const struct btf_type *t)
{
	return is_kind(t, BTF_KIND_VAR) || is_kind(t, BTF_KIND_DATASEC) ||
	       is_kind(t, BTF_KIND_DECL_TAG);
}
bool needs_resolve(const struct btf_type *t)
{
	if (is_void(t))
		return false;
	switch (btf_kind(t)) {
	case BTF_KIND_INT:
	case BTF_KIND_ENUM:
	case BTF_KIND_ENUM64:
	case BTF_KIND_FLOAT:
	case BTF_KIND_FWD:
	case BTF_KIND_FUNC_PROTO:
		return false;
	default:
		return true;
	}
}
bool type_id_valid(u32 id)
{
	return id <= BTF_MAX_TYPE;
}

/* An integer that fills whole bytes of a power-of-two size from bit 0. */
bool int_is_regular(const struct btf_type *t)
{
	u32 data = btf_int_data(t);
	u32 bits = BTF_INT_BITS(data);
	u32 bytes = BITS_ROUNDUP_BYTES(bits);
	if (BITS_PER_BYTE_MASKED(bits) || BTF_INT_OFFSET(data))
		return false;
	return bytes == 1 || bytes == 2 || bytes == 4 || bytes == 8 || bytes == 16;
}

u32 resolved_id(const struct btf *btf, u32 id)
{
	return btf->resolved_ids[id - btf->start_id];
}
u32 resolved_size(const struct btf *btf, u32 id)
{
	return btf->resolved_sizes[id - btf->start_id];
}

const struct btf_type *type_id_resolve(const struct btf *btf, u32 *type_id)
{
	*type_id = resolved_id(btf, *type_id);
	return btf_type_by_id(btf, *type_id);
}

/* ---- names ---- */

bool name_offset_valid(const struct btf *btf, u32 offset)
{
	if (offset > BTF_MAX_NAME_OFFSET)
		return false;
	while (offset < btf->start_str_off)
		btf = btf->base_btf;
	return offset - btf->start_str_off < btf->hdr.str_len;
}

bool letter(u8 c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0xc0 && c <= 0xd6) ||
	       (c >= 0xd8 && c <= 0xf6) || c >= 0xf8;
}

bool name_valid_identifier(const struct btf *btf, u32 offset)
{
	const u8 *src = (const u8 *)btf_str_by_offset(btf, offset);
	if (!src || !src[0] || !(letter(src[0]) || src[0] == '_' || src[0] == '.'))
		return false;
	const u8 *end = src + BTF_ID_MAX_NAME;
	for (src++; *src && src < end; src++)
		if (!letter(*src) && !(*src >= '0' && *src <= '9') && *src != '_' && *src != '.')
			return false;
	return !*src;
}

bool name_valid_section(const struct btf *btf, u32 offset)
{
	const u8 *src = (const u8 *)btf_str_by_offset(btf, offset);
	if (!src || !src[0])
		return false;
	const u8 *end = src + BTF_ID_MAX_NAME;
	for (; *src && src < end; src++)
		if (!((*src >= 0x20 && *src <= 0x7e) || *src >= 0xa0))
			return false;
	return !*src;
}

/* ---- the log ---- */

__printf(2, 3) void btf_verifier_log(struct btf_verifier_env *env, const char *fmt, ...)
{
	if (!env->log->level)
		return;
	va_list args;
	va_start(args, fmt);
	bpf_verifier_vlog(env->log, fmt, args);
	va_end(args);
}

__printf(2, 3) void raw_log(struct btf_verifier_env *env, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	bpf_verifier_vlog(env->log, fmt, args);
	va_end(args);
}

/* Type lines at the kernel-log level only carry faults of stand-alone blobs. */
bool type_line_wanted(struct btf_verifier_env *env, const char *fmt)
{
	struct bpf_verifier_log *log = env->log;
	if (!log->level)
		return false;
	return log->level != BPF_LOG_KERNEL || (fmt && !env->btf->base_btf);
}

void log_details(struct btf_verifier_env *env, const struct btf_type *t);

void vlog_type(struct btf_verifier_env *env, const struct btf_type *t, bool details,
	       const char *fmt, va_list args)
{
	if (!type_line_wanted(env, fmt))
		return;
	raw_log(env, "[%u] %s %s%s", env->log_type_id, btf_type_str(t),
		__btf_name_by_offset(env->btf, t->name_off), details ? " " : "");
	if (details)
		log_details(env, t);
	if (fmt && *fmt) {
		raw_log(env, " ");
		bpf_verifier_vlog(env->log, fmt, args);
	}
	raw_log(env, "\n");
}

/* The type line with the kind's details. */
__printf(3, 4) void log_type(struct btf_verifier_env *env, const struct btf_type *t,
			     const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vlog_type(env, t, true, fmt, args);
	va_end(args);
}

/* The type line without details. */
__printf(3, 4) void log_type_bare(struct btf_verifier_env *env, const struct btf_type *t,
				  const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	vlog_type(env, t, false, fmt, args);
	va_end(args);
}

__printf(4, 5) void log_member(struct btf_verifier_env *env, const struct btf_type *struct_type,
			       const struct btf_member *member, const char *fmt, ...)
{
	if (!type_line_wanted(env, fmt))
		return;
	if (env->phase != CHECK_META)
		log_type(env, struct_type, nullptr);
	const char *name = __btf_name_by_offset(env->btf, member->name_off);
	if (btf_kflag(struct_type))
		raw_log(env, "\t%s type_id=%u bitfield_size=%u bits_offset=%u", name, member->type,
			BTF_MEMBER_BITFIELD_SIZE(member->offset),
			BTF_MEMBER_BIT_OFFSET(member->offset));
	else
		raw_log(env, "\t%s type_id=%u bits_offset=%u", name, member->type, member->offset);
	if (fmt && *fmt) {
		raw_log(env, " ");
		va_list args;
		va_start(args, fmt);
		bpf_verifier_vlog(env->log, fmt, args);
		va_end(args);
	}
	raw_log(env, "\n");
}

__printf(4, 5) void log_vsi(struct btf_verifier_env *env, const struct btf_type *datasec,
			    const struct btf_var_secinfo *vsi, const char *fmt, ...)
{
	struct bpf_verifier_log *log = env->log;
	if (!log->level || (log->level == BPF_LOG_KERNEL && !fmt))
		return;
	if (env->phase != CHECK_META)
		log_type(env, datasec, nullptr);
	raw_log(env, "\t type_id=%u offset=%u size=%u", vsi->type, vsi->offset, vsi->size);
	if (fmt && *fmt) {
		raw_log(env, " ");
		va_list args;
		va_start(args, fmt);
		bpf_verifier_vlog(env->log, fmt, args);
		va_end(args);
	}
	raw_log(env, "\n");
}

const char *int_encoding_str(u8 encoding)
{
	switch (encoding) {
	case 0:
		return "(none)";
	case BTF_INT_SIGNED:
		return "SIGNED";
	case BTF_INT_CHAR:
		return "CHAR";
	case BTF_INT_BOOL:
		return "BOOL";
	default:
		return "UNKN";
	}
}

void log_details(struct btf_verifier_env *env, const struct btf_type *t)
{
	const struct btf *btf = env->btf;
	switch (btf_kind(t)) {
	case BTF_KIND_INT: {
		u32 d = btf_int_data(t);
		btf_verifier_log(env, "size=%u bits_offset=%u nr_bits=%u encoding=%s", t->size,
				 BTF_INT_OFFSET(d), BTF_INT_BITS(d),
				 int_encoding_str((u8)BTF_INT_ENCODING(d)));
		break;
	}
	case BTF_KIND_ARRAY: {
		const struct btf_array *a = btf_array(t);
		btf_verifier_log(env, "type_id=%u index_type_id=%u nr_elems=%u", a->type,
				 a->index_type, a->nelems);
		break;
	}
	case BTF_KIND_STRUCT:
	case BTF_KIND_UNION:
	case BTF_KIND_ENUM:
	case BTF_KIND_ENUM64:
	case BTF_KIND_DATASEC:
		btf_verifier_log(env, "size=%u vlen=%u", t->size, btf_vlen(t));
		break;
	case BTF_KIND_FWD:
		btf_verifier_log(env, "%s", btf_kflag(t) ? "union" : "struct");
		break;
	case BTF_KIND_FUNC_PROTO: {
		const struct btf_param *args = btf_params(t);
		u16 n = btf_vlen(t);
		btf_verifier_log(env, "return=%u args=(", t->type);
		if (!n) {
			btf_verifier_log(env, "void");
		} else if (n == 1 && !args[0].type) {
			btf_verifier_log(env, "vararg");
		} else {
			btf_verifier_log(env, "%u %s", args[0].type,
					 __btf_name_by_offset(btf, args[0].name_off));
			for (u16 i = 1; i + 1 < n; i++)
				btf_verifier_log(env, ", %u %s", args[i].type,
						 __btf_name_by_offset(btf, args[i].name_off));
			if (n > 1) {
				const struct btf_param *last = &args[n - 1];
				if (last->type)
					btf_verifier_log(env, ", %u %s", last->type,
							 __btf_name_by_offset(btf, last->name_off));
				else
					btf_verifier_log(env, ", vararg");
			}
		}
		btf_verifier_log(env, ")");
		break;
	}
	case BTF_KIND_VAR:
		btf_verifier_log(env, "type_id=%u linkage=%u", t->type, *(const u32 *)(t + 1));
		break;
	case BTF_KIND_FLOAT:
		btf_verifier_log(env, "size=%u", t->size);
		break;
	case BTF_KIND_DECL_TAG:
		btf_verifier_log(env, "type=%u component_idx=%d", t->type, *(const s32 *)(t + 1));
		break;
	default: /* the references: PTR, modifiers, FUNC */
		btf_verifier_log(env, "type_id=%u", t->type);
		break;
	}
}

/* ---- header and strings ---- */

int sec_info_cmp(const u32 *a, const u32 *b)
{
	return a[0] != b[0] ? (int)(a[0] - b[0]) : (int)(a[1] - b[1]);
}

int parse_hdr(struct btf_verifier_env *env)
{
	struct btf *btf = env->btf;
	u32 size = btf->data_size;

	if (size < offsetof(struct btf_header, type_off)) {
		btf_verifier_log(env, "hdr_len not found");
		return -EINVAL;
	}
	u32 hdr_len = ((const struct btf_header *)btf->data)->hdr_len;
	if (size < hdr_len) {
		btf_verifier_log(env, "btf_header not found");
		return -EINVAL;
	}
	if (hdr_len > sizeof(btf->hdr) &&
	    memchr_inv((const u8 *)btf->data + sizeof(btf->hdr), 0, hdr_len - sizeof(btf->hdr))) {
		btf_verifier_log(env, "Unsupported btf_header");
		return -E2BIG;
	}
	memcpy(&btf->hdr, btf->data, min(hdr_len, (u32)sizeof(btf->hdr)));
	const struct btf_header *h = &btf->hdr;
	if (env->log->level && env->log->level != BPF_LOG_KERNEL) {
		btf_verifier_log(env, "magic: 0x%x\n", h->magic);
		btf_verifier_log(env, "version: %u\n", h->version);
		btf_verifier_log(env, "flags: 0x%x\n", h->flags);
		btf_verifier_log(env, "hdr_len: %u\n", h->hdr_len);
		btf_verifier_log(env, "type_off: %u\n", h->type_off);
		btf_verifier_log(env, "type_len: %u\n", h->type_len);
		btf_verifier_log(env, "str_off: %u\n", h->str_off);
		btf_verifier_log(env, "str_len: %u\n", h->str_len);
		btf_verifier_log(env, "btf_total_size: %u\n", size);
	}
	if (h->magic != BTF_MAGIC) {
		btf_verifier_log(env, "Invalid magic");
		return -EINVAL;
	}
	if (h->version != BTF_VERSION) {
		btf_verifier_log(env, "Unsupported version");
		return -ENOTSUPP;
	}
	if (h->flags) {
		btf_verifier_log(env, "Unsupported flags");
		return -ENOTSUPP;
	}
	if (!btf->base_btf && size == hdr_len) {
		btf_verifier_log(env, "No data");
		return -EINVAL;
	}

	/* The two sections must tile the bytes after the header exactly. */
	u32 total = size - hdr_len;
	u32 secs[2][2] = { { h->type_off, h->type_len }, { h->str_off, h->str_len } };
	if (sec_info_cmp(secs[0], secs[1]) > 0) {
		u32 t0 = secs[0][0], t1 = secs[0][1];
		secs[0][0] = secs[1][0];
		secs[0][1] = secs[1][1];
		secs[1][0] = t0;
		secs[1][1] = t1;
	}
	u32 expected = 0;
	for (auto &sec : secs) {
		if (total < sec[0]) {
			btf_verifier_log(env, "Invalid section offset");
			return -EINVAL;
		}
		if (expected < sec[0]) {
			btf_verifier_log(env, "Unsupported section found");
			return -EINVAL;
		}
		if (sec[0] < expected) {
			btf_verifier_log(env, "Section overlap found");
			return -EINVAL;
		}
		if (total - sec[0] < sec[1]) {
			btf_verifier_log(env, "Total section length too long");
			return -EINVAL;
		}
		expected = sec[0] + sec[1];
	}
	if (expected != total) {
		btf_verifier_log(env, "Unsupported section found");
		return -EINVAL;
	}
	return 0;
}

int parse_str_sec(struct btf_verifier_env *env)
{
	struct btf *btf = env->btf;
	const struct btf_header *h = &btf->hdr;
	const char *start = (const char *)btf->nohdr_data + h->str_off;
	const char *end = start + h->str_len;

	if (end != (const char *)btf->data + btf->data_size) {
		btf_verifier_log(env, "String section is not at the end");
		return -EINVAL;
	}
	btf->strings = start;
	bool ok;
	if (btf->base_btf && !h->str_len)
		ok = true;
	else
		ok = h->str_len && h->str_len <= BTF_STR_SEC_MAX && !end[-1] &&
		     (btf->base_btf || !start[0]);
	if (!ok) {
		btf_verifier_log(env, "Invalid string section");
		return -EINVAL;
	}
	return 0;
}

/* ---- the record pass ---- */

int add_type(struct btf_verifier_env *env, const struct btf_type *t)
{
	struct btf *btf = env->btf;

	if (btf->types_size == btf->nr_types) {
		if (btf->types_size == BTF_MAX_TYPE || btf->start_id + btf->types_size == BTF_MAX_TYPE) {
			btf_verifier_log(env, "Exceeded max num of types");
			return -E2BIG;
		}
		u32 expand = max(btf->types_size >> 2, 16u);
		u32 new_size = min((u32)BTF_MAX_TYPE - btf->start_id, btf->types_size + expand);
		auto **types = (const struct btf_type **)kvcalloc(new_size, sizeof(struct btf_type *),
								   GFP_KERNEL | __GFP_NOWARN);
		if (!types)
			return -ENOMEM;
		if (btf->nr_types == 0) {
			if (!btf->base_btf) {
				types[0] = &btf_void;
				btf->nr_types++;
			}
		} else {
			memcpy(types, btf->types, btf->nr_types * sizeof(*types));
		}
		kvfree(btf->types);
		btf->types = types;
		btf->types_size = new_size;
	}
	btf->types[btf->nr_types++] = t;
	return 0;
}

#define META_NEEDED(env, t, left, need)                                                            \
	do {                                                                                       \
		if ((left) < (need)) {                                                             \
			log_type_bare(env, t, "meta_left:%u meta_needed:%u", left, (u32)(need));   \
			return -EINVAL;                                                            \
		}                                                                                  \
	} while (0)

#define REFUSE(env, t, ...)                                                                        \
	do {                                                                                       \
		log_type(env, t, __VA_ARGS__);                                                     \
		return -EINVAL;                                                                    \
	} while (0)

s32 int_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 left)
{
	META_NEEDED(env, t, left, sizeof(u32));
	if (btf_vlen(t))
		REFUSE(env, t, "vlen != 0");
	if (btf_kflag(t))
		REFUSE(env, t, "Invalid btf_info kind_flag");
	u32 d = btf_int_data(t);
	if (d & ~BTF_INT_MASK) {
		log_type_bare(env, t, "Invalid int_data:%x", d);
		return -EINVAL;
	}
	u32 nr_bits = BTF_INT_BITS(d) + BTF_INT_OFFSET(d);
	if (nr_bits > BITS_PER_U128)
		REFUSE(env, t, "nr_bits exceeds %zu", (size_t)BITS_PER_U128);
	if (BITS_ROUNDUP_BYTES(nr_bits) > t->size)
		REFUSE(env, t, "nr_bits exceeds type_size");
	u32 enc = BTF_INT_ENCODING(d);
	if (enc && enc != BTF_INT_SIGNED && enc != BTF_INT_CHAR && enc != BTF_INT_BOOL) {
		log_type(env, t, "Unsupported encoding");
		return -ENOTSUPP;
	}
	log_type(env, t, nullptr);
	return sizeof(u32);
}

s32 ref_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32)
{
	if (btf_vlen(t))
		REFUSE(env, t, "vlen != 0");
	if (btf_kflag(t))
		REFUSE(env, t, "Invalid btf_info kind_flag");
	if (!type_id_valid(t->type))
		REFUSE(env, t, "Invalid type_id");
	bool name_ok;
	if (is_kind(t, BTF_KIND_TYPEDEF)) {
		name_ok = t->name_off && name_valid_identifier(env->btf, t->name_off);
	} else if (is_kind(t, BTF_KIND_TYPE_TAG)) {
		const char *value = btf_name_by_offset(env->btf, t->name_off);
		name_ok = value && value[0];
	} else {
		name_ok = !t->name_off;
	}
	if (!name_ok)
		REFUSE(env, t, "Invalid name");
	log_type(env, t, nullptr);
	return 0;
}

s32 array_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 left)
{
	META_NEEDED(env, t, left, sizeof(struct btf_array));
	const struct btf_array *a = btf_array(t);
	if (t->name_off)
		REFUSE(env, t, "Invalid name");
	if (btf_vlen(t))
		REFUSE(env, t, "vlen != 0");
	if (btf_kflag(t))
		REFUSE(env, t, "Invalid btf_info kind_flag");
	if (t->size)
		REFUSE(env, t, "size != 0");
	if (!a->type || !type_id_valid(a->type))
		REFUSE(env, t, "Invalid elem");
	if (!a->index_type || !type_id_valid(a->index_type))
		REFUSE(env, t, "Invalid index");
	log_type(env, t, nullptr);
	return sizeof(struct btf_array);
}

s32 struct_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 left)
{
	u32 needed = btf_vlen(t) * (u32)sizeof(struct btf_member);
	META_NEEDED(env, t, left, needed);
	const struct btf *btf = env->btf;
	if (t->name_off && !name_valid_identifier(btf, t->name_off))
		REFUSE(env, t, "Invalid name");
	log_type(env, t, nullptr);
	bool is_union = is_kind(t, BTF_KIND_UNION);
	u32 last = 0;
	const struct btf_member *m = btf_members(t);
	for (u16 i = 0; i < btf_vlen(t); i++, m++) {
		if (!name_offset_valid(btf, m->name_off)) {
			log_member(env, t, m, "Invalid member name_offset:%u", m->name_off);
			return -EINVAL;
		}
		if (m->name_off && !name_valid_identifier(btf, m->name_off)) {
			log_member(env, t, m, "Invalid name");
			return -EINVAL;
		}
		if (!m->type || !type_id_valid(m->type)) {
			log_member(env, t, m, "Invalid type_id");
			return -EINVAL;
		}
		u32 off = btf_kflag(t) ? BTF_MEMBER_BIT_OFFSET(m->offset) : m->offset;
		if ((is_union && off) || off < last) {
			log_member(env, t, m, "Invalid member bits_offset");
			return -EINVAL;
		}
		if (BITS_ROUNDUP_BYTES(off) > t->size) {
			log_member(env, t, m, "Member bits_offset exceeds its struct size");
			return -EINVAL;
		}
		log_member(env, t, m, nullptr);
		last = off;
	}
	return (s32)needed;
}

bool enum_size_ok(u32 size)
{
	return size == 1 || size == 2 || size == 4 || size == 8;
}

s32 enum_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 left)
{
	bool wide = is_kind(t, BTF_KIND_ENUM64);
	u32 rec = wide ? sizeof(struct btf_enum64) : sizeof(struct btf_enum);
	u32 needed = btf_vlen(t) * rec;
	META_NEEDED(env, t, left, needed);
	const struct btf *btf = env->btf;
	if (!enum_size_ok(t->size))
		REFUSE(env, t, "Unexpected size");
	if (t->name_off && !name_valid_identifier(btf, t->name_off))
		REFUSE(env, t, "Invalid name");
	log_type(env, t, nullptr);
	for (u16 i = 0; i < btf_vlen(t); i++) {
		const u8 *e = (const u8 *)(t + 1) + i * rec;
		u32 name_off = *(const u32 *)e;
		if (!name_offset_valid(btf, name_off)) {
			btf_verifier_log(env, "\tInvalid name_offset:%u", name_off);
			return -EINVAL;
		}
		if (!name_off || !name_valid_identifier(btf, name_off))
			REFUSE(env, t, "Invalid name");
		if (env->log->level == BPF_LOG_KERNEL)
			continue;
		const char *name = btf_name_by_offset(btf, name_off);
		if (wide) {
			const struct btf_enum64 *e64 = (const struct btf_enum64 *)e;
			u64 v = ((u64)e64->val_hi32 << 32) | e64->val_lo32;
			if (btf_kflag(t))
				btf_verifier_log(env, "\t%s val=%lld\n", name, (long long)v);
			else
				btf_verifier_log(env, "\t%s val=%llu\n", name, (unsigned long long)v);
		} else {
			s32 v = ((const struct btf_enum *)e)->val;
			if (btf_kflag(t))
				btf_verifier_log(env, "\t%s val=%d\n", name, v);
			else
				btf_verifier_log(env, "\t%s val=%u\n", name, (u32)v);
		}
	}
	return (s32)needed;
}

s32 fwd_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32)
{
	if (btf_vlen(t))
		REFUSE(env, t, "vlen != 0");
	if (t->type)
		REFUSE(env, t, "type != 0");
	if (!t->name_off || !name_valid_identifier(env->btf, t->name_off))
		REFUSE(env, t, "Invalid name");
	log_type(env, t, nullptr);
	return 0;
}

s32 func_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32)
{
	if (!t->name_off || !name_valid_identifier(env->btf, t->name_off))
		REFUSE(env, t, "Invalid name");
	if (btf_vlen(t) > BTF_FUNC_GLOBAL)
		REFUSE(env, t, "Invalid func linkage");
	if (btf_kflag(t))
		REFUSE(env, t, "Invalid btf_info kind_flag");
	log_type(env, t, nullptr);
	return 0;
}

s32 func_proto_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 left)
{
	u32 needed = btf_vlen(t) * (u32)sizeof(struct btf_param);
	META_NEEDED(env, t, left, needed);
	if (t->name_off)
		REFUSE(env, t, "Invalid name");
	if (btf_kflag(t))
		REFUSE(env, t, "Invalid btf_info kind_flag");
	log_type(env, t, nullptr);
	return (s32)needed;
}

s32 var_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 left)
{
	META_NEEDED(env, t, left, sizeof(struct btf_var));
	if (btf_vlen(t))
		REFUSE(env, t, "vlen != 0");
	if (btf_kflag(t))
		REFUSE(env, t, "Invalid btf_info kind_flag");
	if (!t->name_off || !name_valid_identifier(env->btf, t->name_off))
		REFUSE(env, t, "Invalid name");
	if (!t->type || !type_id_valid(t->type))
		REFUSE(env, t, "Invalid type_id");
	if (((const struct btf_var *)(t + 1))->linkage > BTF_VAR_GLOBAL_ALLOCATED)
		REFUSE(env, t, "Linkage not supported");
	log_type(env, t, nullptr);
	return sizeof(struct btf_var);
}

s32 datasec_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 left)
{
	u32 needed = btf_vlen(t) * (u32)sizeof(struct btf_var_secinfo);
	META_NEEDED(env, t, left, needed);
	if (!t->size)
		REFUSE(env, t, "size == 0");
	if (btf_kflag(t))
		REFUSE(env, t, "Invalid btf_info kind_flag");
	if (!t->name_off || !name_valid_section(env->btf, t->name_off))
		REFUSE(env, t, "Invalid name");
	log_type(env, t, nullptr);
	u32 last_end = 0;
	u64 sum = 0;
	const struct btf_var_secinfo *v = btf_var_secinfos(t);
	for (u16 i = 0; i < btf_vlen(t); i++, v++) {
		const char *msg = nullptr;
		if (!v->type || !type_id_valid(v->type))
			msg = "Invalid type_id";
		else if (v->offset < last_end || v->offset >= t->size)
			msg = "Invalid offset";
		else if (!v->size || v->size > t->size)
			msg = "Invalid size";
		else if ((u64)v->offset + v->size > t->size)
			msg = "Invalid offset+size";
		if (msg) {
			log_vsi(env, t, v, "%s", msg);
			return -EINVAL;
		}
		last_end = v->offset + v->size;
		log_vsi(env, t, v, nullptr);
		sum += v->size;
	}
	if (t->size < sum)
		REFUSE(env, t, "Invalid btf_info size");
	return (s32)needed;
}

s32 float_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32)
{
	if (btf_vlen(t))
		REFUSE(env, t, "vlen != 0");
	if (btf_kflag(t))
		REFUSE(env, t, "Invalid btf_info kind_flag");
	if (t->size != 2 && t->size != 4 && t->size != 8 && t->size != 12 && t->size != 16)
		REFUSE(env, t, "Invalid type_size");
	log_type(env, t, nullptr);
	return 0;
}

s32 decl_tag_check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 left)
{
	META_NEEDED(env, t, left, sizeof(struct btf_decl_tag));
	const char *value = btf_name_by_offset(env->btf, t->name_off);
	if (!value || !value[0])
		REFUSE(env, t, "Invalid value");
	if (btf_vlen(t))
		REFUSE(env, t, "vlen != 0");
	if (btf_kflag(t))
		REFUSE(env, t, "Invalid btf_info kind_flag");
	if (((const struct btf_decl_tag *)(t + 1))->component_idx < -1)
		REFUSE(env, t, "Invalid component_idx");
	log_type(env, t, nullptr);
	return sizeof(struct btf_decl_tag);
}

s32 check_meta(struct btf_verifier_env *env, const struct btf_type *t, u32 left)
{
	switch (btf_kind(t)) {
	case BTF_KIND_INT:
		return int_check_meta(env, t, left);
	case BTF_KIND_ARRAY:
		return array_check_meta(env, t, left);
	case BTF_KIND_STRUCT:
	case BTF_KIND_UNION:
		return struct_check_meta(env, t, left);
	case BTF_KIND_ENUM:
	case BTF_KIND_ENUM64:
		return enum_check_meta(env, t, left);
	case BTF_KIND_FWD:
		return fwd_check_meta(env, t, left);
	case BTF_KIND_FUNC:
		return func_check_meta(env, t, left);
	case BTF_KIND_FUNC_PROTO:
		return func_proto_check_meta(env, t, left);
	case BTF_KIND_VAR:
		return var_check_meta(env, t, left);
	case BTF_KIND_DATASEC:
		return datasec_check_meta(env, t, left);
	case BTF_KIND_FLOAT:
		return float_check_meta(env, t, left);
	case BTF_KIND_DECL_TAG:
		return decl_tag_check_meta(env, t, left);
	default: /* PTR and the modifiers */
		return ref_check_meta(env, t, left);
	}
}

int check_all_metas(struct btf_verifier_env *env)
{
	struct btf *btf = env->btf;
	const struct btf_header *h = &btf->hdr;
	const u8 *cur = (const u8 *)btf->nohdr_data + h->type_off;
	const u8 *end = cur + h->type_len;

	env->log_type_id = btf->base_btf ? btf->start_id : 1;
	while (cur < end) {
		const struct btf_type *t = (const struct btf_type *)cur;
		u32 left = (u32)(end - cur);
		if (left < sizeof(*t)) {
			btf_verifier_log(env, "[%u] meta_left:%u meta_needed:%zu", env->log_type_id,
					 left, sizeof(*t));
			return -EINVAL;
		}
		if (t->info & ~BTF_INFO_MASK) {
			btf_verifier_log(env, "[%u] Invalid btf_info:%x", env->log_type_id, t->info);
			return -EINVAL;
		}
		if (btf_kind(t) > BTF_KIND_MAX || btf_kind(t) == BTF_KIND_UNKN) {
			btf_verifier_log(env, "[%u] Invalid kind:%u", env->log_type_id, btf_kind(t));
			return -EINVAL;
		}
		if (!name_offset_valid(btf, t->name_off)) {
			btf_verifier_log(env, "[%u] Invalid name_offset:%u", env->log_type_id,
					 t->name_off);
			return -EINVAL;
		}
		s32 trailing = check_meta(env, t, left - (u32)sizeof(*t));
		if (trailing < 0)
			return trailing;
		int err = add_type(env, t);
		if (err)
			return err;
		cur += sizeof(*t) + (u32)trailing;
		env->log_type_id++;
	}
	return 0;
}

/* ---- resolution ---- */

bool env_resolved(const struct btf_verifier_env *env, u32 id)
{
	return id < env->btf->start_id || env->visit_states[id - env->btf->start_id] == RESOLVED;
}

/* May t be used as it is, without resolving it first? */
bool resolve_sink(const struct btf_verifier_env *env, const struct btf_type *t)
{
	switch (env->resolve_mode) {
	case RESOLVE_TBD:
		return !needs_resolve(t);
	case RESOLVE_PTR:
		return !is_modifier(t) && !is_kind(t, BTF_KIND_PTR);
	case RESOLVE_STRUCT_OR_ARRAY:
		return !is_modifier(t) && !is_kind(t, BTF_KIND_ARRAY) && !is_struct(t);
	default:
		BUG();
	}
}

bool must_push(const struct btf_verifier_env *env, const struct btf_type *t, u32 id)
{
	return !resolve_sink(env, t) && !env_resolved(env, id);
}

int stack_push(struct btf_verifier_env *env, const struct btf_type *t, u32 id)
{
	if (env->top_stack == MAX_RESOLVE_DEPTH)
		return -E2BIG;
	if (id < env->btf->start_id || env->visit_states[id - env->btf->start_id] != NOT_VISITED)
		return -EEXIST;
	env->visit_states[id - env->btf->start_id] = VISITED;
	struct resolve_vertex *v = &env->stack[env->top_stack++];
	v->t = t;
	v->type_id = id;
	v->next_member = 0;
	if (env->resolve_mode == RESOLVE_TBD) {
		if (is_kind(t, BTF_KIND_PTR))
			env->resolve_mode = RESOLVE_PTR;
		else if (is_struct(t) || is_kind(t, BTF_KIND_ARRAY))
			env->resolve_mode = RESOLVE_STRUCT_OR_ARRAY;
	}
	return 0;
}

int stack_pop_resolved(struct btf_verifier_env *env, u32 rid, u32 rsize)
{
	struct btf *btf = env->btf;
	u32 id = env->stack[--env->top_stack].type_id - btf->start_id;
	btf->resolved_ids[id] = rid;
	btf->resolved_sizes[id] = rsize;
	env->visit_states[id] = RESOLVED;
	return 0;
}

int check_member(struct btf_verifier_env *env, const struct btf_type *s,
		 const struct btf_member *m, const struct btf_type *mt);
int check_kflag_member(struct btf_verifier_env *env, const struct btf_type *s,
		       const struct btf_member *m, const struct btf_type *mt);

#define MEMBER_REFUSE(env, s, m, msg)                                                              \
	do {                                                                                       \
		log_member(env, s, m, msg);                                                        \
		return -EINVAL;                                                                    \
	} while (0)

/* A member through qualifiers and typedefs: checked as the sized type they lead to. */
int check_modifier_member(struct btf_verifier_env *env, const struct btf_type *s,
			  const struct btf_member *m, bool kflag)
{
	u32 id = m->type;
	const struct btf_type *rt = btf_type_id_size(env->btf, &id, nullptr);
	if (!rt)
		MEMBER_REFUSE(env, s, m, "Invalid member");
	struct btf_member rm = *m;
	rm.type = id;
	return kflag ? check_kflag_member(env, s, &rm, rt) : check_member(env, s, &rm, rt);
}

/* A whole-byte member of size bytes at the member's offset. */
int check_byte_member(struct btf_verifier_env *env, const struct btf_type *s,
		      const struct btf_member *m, u32 size)
{
	u32 off = m->offset;
	if (BITS_PER_BYTE_MASKED(off))
		MEMBER_REFUSE(env, s, m, "Member is not byte aligned");
	u32 bytes = BITS_ROUNDDOWN_BYTES(off);
	if (s->size < bytes || s->size - bytes < size)
		MEMBER_REFUSE(env, s, m, "Member exceeds struct_size");
	return 0;
}

int check_member(struct btf_verifier_env *env, const struct btf_type *s,
		 const struct btf_member *m, const struct btf_type *mt)
{
	const struct btf *btf = env->btf;
	switch (btf_kind(mt)) {
	case BTF_KIND_INT: {
		u32 d = btf_int_data(mt), off = m->offset;
		if (U32_MAX - off < BTF_INT_OFFSET(d))
			MEMBER_REFUSE(env, s, m, "bits_offset exceeds U32_MAX");
		off += BTF_INT_OFFSET(d);
		u32 bytes = BITS_ROUNDDOWN_BYTES(off);
		u32 copy_bits = BTF_INT_BITS(d) + BITS_PER_BYTE_MASKED(off);
		if (copy_bits > BITS_PER_U128)
			MEMBER_REFUSE(env, s, m, "nr_copy_bits exceeds 128");
		if (s->size < bytes || s->size - bytes < BITS_ROUNDUP_BYTES(copy_bits))
			MEMBER_REFUSE(env, s, m, "Member exceeds struct_size");
		return 0;
	}
	case BTF_KIND_PTR:
		return check_byte_member(env, s, m, sizeof(void *));
	case BTF_KIND_ARRAY:
		return check_byte_member(env, s, m, resolved_size(btf, m->type));
	case BTF_KIND_STRUCT:
	case BTF_KIND_UNION:
	case BTF_KIND_ENUM:
	case BTF_KIND_ENUM64:
		return check_byte_member(env, s, m, mt->size);
	case BTF_KIND_FLOAT: {
		u32 align_bits = min(mt->size, 8u) * 8;
		if (m->offset % align_bits)
			MEMBER_REFUSE(env, s, m, "Member is not properly aligned");
		if (m->offset / 8 + mt->size > s->size)
			MEMBER_REFUSE(env, s, m, "Member exceeds struct_size");
		return 0;
	}
	case BTF_KIND_TYPEDEF:
	case BTF_KIND_VOLATILE:
	case BTF_KIND_CONST:
	case BTF_KIND_RESTRICT:
	case BTF_KIND_TYPE_TAG:
		return check_modifier_member(env, s, m, false);
	default:
		log_type_bare(env, s, "Unsupported check_member");
		return -EINVAL;
	}
}

int check_kflag_member(struct btf_verifier_env *env, const struct btf_type *s,
		       const struct btf_member *m, const struct btf_type *mt)
{
	u32 off = BTF_MEMBER_BIT_OFFSET(m->offset);
	u32 nr_bits = BTF_MEMBER_BITFIELD_SIZE(m->offset);
	switch (btf_kind(mt)) {
	case BTF_KIND_INT: {
		if (!int_is_regular(mt))
			MEMBER_REFUSE(env, s, m, "Invalid member base type");
		u32 int_bits = BTF_INT_BITS(btf_int_data(mt));
		if (!nr_bits) {
			if (BITS_PER_BYTE_MASKED(off))
				MEMBER_REFUSE(env, s, m, "Invalid member offset");
			nr_bits = int_bits;
		} else if (nr_bits > int_bits) {
			MEMBER_REFUSE(env, s, m, "Invalid member bitfield_size");
		}
		u32 bytes = BITS_ROUNDDOWN_BYTES(off);
		u32 copy_bits = nr_bits + BITS_PER_BYTE_MASKED(off);
		if (copy_bits > BITS_PER_U128)
			MEMBER_REFUSE(env, s, m, "nr_copy_bits exceeds 128");
		if (s->size < bytes || s->size - bytes < BITS_ROUNDUP_BYTES(copy_bits))
			MEMBER_REFUSE(env, s, m, "Member exceeds struct_size");
		return 0;
	}
	case BTF_KIND_ENUM:
	case BTF_KIND_ENUM64: {
		if (!nr_bits) {
			if (BITS_PER_BYTE_MASKED(off))
				MEMBER_REFUSE(env, s, m, "Member is not byte aligned");
			nr_bits = 32;
		} else if (nr_bits > 32) {
			MEMBER_REFUSE(env, s, m, "Invalid member bitfield_size");
		}
		if (BITS_ROUNDUP_BYTES((u64)off + nr_bits) > s->size)
			MEMBER_REFUSE(env, s, m, "Member exceeds struct_size");
		return 0;
	}
	case BTF_KIND_TYPEDEF:
	case BTF_KIND_VOLATILE:
	case BTF_KIND_CONST:
	case BTF_KIND_RESTRICT:
	case BTF_KIND_TYPE_TAG:
		return check_modifier_member(env, s, m, true);
	case BTF_KIND_PTR:
	case BTF_KIND_ARRAY:
	case BTF_KIND_STRUCT:
	case BTF_KIND_UNION:
	case BTF_KIND_FLOAT:
		if (nr_bits)
			MEMBER_REFUSE(env, s, m, "Invalid member bitfield_size");
		return check_member(env, s, m, mt);
	default:
		log_type_bare(env, s, "Unsupported check_kflag_member");
		return -EINVAL;
	}
}

int run_member_check(struct btf_verifier_env *env, const struct btf_type *s,
		     const struct btf_member *m)
{
	const struct btf_type *mt = btf_type_by_id(env->btf, m->type);
	return btf_kflag(s) ? check_kflag_member(env, s, m, mt) : check_member(env, s, m, mt);
}

/* TYPEDEF, the qualifiers, TYPE_TAG, PTR and VAR: a reference to one type. */
int ref_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	const struct btf *btf = env->btf;
	const struct btf_type *t = v->t;
	u32 next_id = t->type;
	const struct btf_type *next = btf_type_by_id(btf, next_id);

	if (!next || source_only(next))
		REFUSE(env, t, "Invalid type_id");
	if (must_push(env, next, next_id))
		return stack_push(env, next, next_id);
	if (is_kind(t, BTF_KIND_PTR) && is_modifier(next)) {
		/* A pointer reached through a resolved modifier chain is checked from here too. */
		u32 rid = next_id;
		const struct btf_type *rt = type_id_resolve(btf, &rid);
		if (rt && is_kind(rt, BTF_KIND_PTR) && must_push(env, rt, rid))
			return stack_push(env, rt, rid);
	}
	u32 sized_id = next_id;
	if (btf_type_id_size(btf, &sized_id, nullptr))
		return stack_pop_resolved(env, sized_id, 0);
	if (is_kind(t, BTF_KIND_VAR))
		REFUSE(env, t, "Invalid type_id");
	if (env_resolved(env, next_id))
		next = type_id_resolve(btf, &next_id);
	if (!is_void(next) && !is_kind(next, BTF_KIND_FWD) && !is_kind(next, BTF_KIND_FUNC_PROTO))
		REFUSE(env, t, "Invalid type_id");
	return stack_pop_resolved(env, next_id, 0);
}

int array_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	const struct btf *btf = env->btf;
	const struct btf_array *a = btf_array(v->t);

	u32 index_id = a->index_type;
	const struct btf_type *index = btf_type_by_id(btf, index_id);
	if (nosize_or_null(index) || source_only(index))
		REFUSE(env, v->t, "Invalid index");
	if (must_push(env, index, index_id))
		return stack_push(env, index, index_id);
	index = btf_type_id_size(btf, &index_id, nullptr);
	if (!index || !is_kind(index, BTF_KIND_INT) || !int_is_regular(index))
		REFUSE(env, v->t, "Invalid index");

	u32 elem_id = a->type, elem_size;
	const struct btf_type *elem = btf_type_by_id(btf, elem_id);
	if (nosize_or_null(elem) || source_only(elem))
		REFUSE(env, v->t, "Invalid elem");
	if (must_push(env, elem, elem_id))
		return stack_push(env, elem, elem_id);
	elem = btf_type_id_size(btf, &elem_id, &elem_size);
	if (!elem)
		REFUSE(env, v->t, "Invalid elem");
	if (is_kind(elem, BTF_KIND_INT) && !int_is_regular(elem))
		REFUSE(env, v->t, "Invalid array of int");
	if (a->nelems && elem_size > U32_MAX / a->nelems)
		REFUSE(env, v->t, "Array size overflows U32_MAX");
	return stack_pop_resolved(env, elem_id, elem_size * a->nelems);
}

int struct_resolve(struct btf_verifier_env *env, struct resolve_vertex *v)
{
	const struct btf_member *members = btf_members(v->t);

	if (v->next_member) {
		const struct btf_member *last = &members[v->next_member - 1];
		if (WARN_ON_ONCE(!env_resolved(env, last->type)))
			return -EINVAL;
		int err = run_member_check(env, v->t, last);
		if (err)
			return err;
	}
	for (u16 i = v->next_member; i < btf_vlen(v->t); i++) {
		const struct btf_member *m = &members[i];
		const struct btf_type *mt = btf_type_by_id(env->btf, m->type);
		if (nosize_or_null(mt) || source_only(mt)) {
			log_member(env, v->t, m, "Invalid member");
			return -EINVAL;
		}
		if (must_push(env, mt, m->type)) {
			v->next_member = (u16)(i + 1);
			return stack_push(env, mt, m->type);
		}
		int err = run_member_check(env, v->t, m);
		if (err)
			return err;
	}
	return stack_pop_resolved(env, 0, 0);
}

int datasec_resolve(struct btf_verifier_env *env, struct resolve_vertex *v)
{
	const struct btf *btf = env->btf;
	const struct btf_var_secinfo *vsis = btf_var_secinfos(v->t);

	env->resolve_mode = RESOLVE_TBD;
	for (u16 i = v->next_member; i < btf_vlen(v->t); i++) {
		const struct btf_var_secinfo *vsi = &vsis[i];
		const struct btf_type *var = btf_type_by_id(btf, vsi->type);
		if (!var || !is_kind(var, BTF_KIND_VAR)) {
			log_vsi(env, v->t, vsi, "Not a VAR kind member");
			return -EINVAL;
		}
		if (must_push(env, var, vsi->type)) {
			v->next_member = (u16)(i + 1);
			return stack_push(env, var, vsi->type);
		}
		u32 id = var->type, size = 0;
		if (!btf_type_id_size(btf, &id, &size)) {
			log_vsi(env, v->t, vsi, "Invalid type");
			return -EINVAL;
		}
		if (vsi->size < size) {
			log_vsi(env, v->t, vsi, "Invalid size");
			return -EINVAL;
		}
	}
	return stack_pop_resolved(env, 0, 0);
}

int func_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	const struct btf_type *t = v->t;
	const struct btf_type *proto = btf_type_by_id(env->btf, t->type);
	if (!proto || !is_kind(proto, BTF_KIND_FUNC_PROTO))
		REFUSE(env, t, "Invalid type_id");
	const struct btf_param *args = btf_params(proto);
	for (u16 i = 0; i < btf_vlen(proto); i++)
		if (!args[i].name_off && args[i].type)
			REFUSE(env, t, "Invalid arg#%u", i + 1);
	return stack_pop_resolved(env, t->type, 0);
}

int decl_tag_resolve(struct btf_verifier_env *env, const struct resolve_vertex *v)
{
	const struct btf *btf = env->btf;
	const struct btf_type *t = v->t;
	u32 next_id = t->type;
	const struct btf_type *next = btf_type_by_id(btf, next_id);

	if (!next || !(is_struct(next) || is_kind(next, BTF_KIND_TYPEDEF) ||
		       is_kind(next, BTF_KIND_FUNC) || is_kind(next, BTF_KIND_VAR)))
		REFUSE(env, t, "Invalid type_id");
	if (must_push(env, next, next_id))
		return stack_push(env, next, next_id);
	s32 idx = ((const struct btf_decl_tag *)(t + 1))->component_idx;
	if (idx != -1) {
		if (is_kind(next, BTF_KIND_VAR) || is_kind(next, BTF_KIND_TYPEDEF))
			REFUSE(env, t, "Invalid component_idx");
		u32 vlen = is_struct(next) ? btf_vlen(next)
					   : btf_vlen(btf_type_by_id(btf, next->type));
		if ((u32)idx >= vlen)
			REFUSE(env, t, "Invalid component_idx");
	}
	return stack_pop_resolved(env, next_id, 0);
}

int resolve_one(struct btf_verifier_env *env, struct resolve_vertex *v)
{
	switch (btf_kind(v->t)) {
	case BTF_KIND_ARRAY:
		return array_resolve(env, v);
	case BTF_KIND_STRUCT:
	case BTF_KIND_UNION:
		return struct_resolve(env, v);
	case BTF_KIND_DATASEC:
		return datasec_resolve(env, v);
	case BTF_KIND_FUNC:
		return func_resolve(env, v);
	case BTF_KIND_DECL_TAG:
		return decl_tag_resolve(env, v);
	case BTF_KIND_PTR:
	case BTF_KIND_VAR:
	case BTF_KIND_TYPEDEF:
	case BTF_KIND_VOLATILE:
	case BTF_KIND_CONST:
	case BTF_KIND_RESTRICT:
	case BTF_KIND_TYPE_TAG:
		return ref_resolve(env, v);
	default:
		log_type_bare(env, v->t, "Unsupported resolve");
		return -EINVAL;
	}
}

bool resolve_valid(struct btf_verifier_env *env, const struct btf_type *t, u32 id)
{
	const struct btf *btf = env->btf;
	if (!env_resolved(env, id))
		return false;
	if (is_struct(t) || is_kind(t, BTF_KIND_DATASEC))
		return !resolved_id(btf, id) && !resolved_size(btf, id);
	if (is_kind(t, BTF_KIND_DECL_TAG) || is_kind(t, BTF_KIND_FUNC))
		return resolved_id(btf, id) && !resolved_size(btf, id);
	if (is_modifier(t) || is_kind(t, BTF_KIND_PTR) || is_kind(t, BTF_KIND_VAR)) {
		u32 rid = id;
		const struct btf_type *rt = type_id_resolve(btf, &rid);
		return rt && !is_modifier(rt) && !is_kind(rt, BTF_KIND_VAR) &&
		       !is_kind(rt, BTF_KIND_DATASEC);
	}
	if (is_kind(t, BTF_KIND_ARRAY)) {
		const struct btf_array *a = btf_array(t);
		u32 elem_id = a->type, elem_size;
		const struct btf_type *elem = btf_type_id_size(btf, &elem_id, &elem_size);
		return elem && !is_modifier(elem) &&
		       a->nelems * elem_size == resolved_size(btf, id);
	}
	return false;
}

int btf_resolve(struct btf_verifier_env *env, const struct btf_type *t, u32 id)
{
	u32 saved = env->log_type_id;
	env->resolve_mode = RESOLVE_TBD;
	int err = stack_push(env, t, id);
	while (!err && env->top_stack) {
		struct resolve_vertex *v = &env->stack[env->top_stack - 1];
		env->log_type_id = v->type_id;
		err = resolve_one(env, v);
	}
	env->log_type_id = id;
	if (err == -E2BIG)
		log_type(env, t, "Exceeded max resolving depth:%u", MAX_RESOLVE_DEPTH);
	else if (err == -EEXIST)
		log_type(env, t, "Loop detected");
	if (!err && !resolve_valid(env, t, id)) {
		log_type(env, t, "Invalid resolve state");
		err = -EINVAL;
	}
	env->log_type_id = saved;
	return err;
}

/* Resolves id if it still needs it, then asks for its size. */
int resolve_if_needed(struct btf_verifier_env *env, const struct btf_type *t, u32 id)
{
	if (needs_resolve(t) && !env_resolved(env, id))
		return btf_resolve(env, t, id);
	return 0;
}

int func_proto_check(struct btf_verifier_env *env, const struct btf_type *t)
{
	const struct btf *btf = env->btf;
	const struct btf_param *args = btf_params(t);
	u16 n = btf_vlen(t);

	if (t->type) {
		u32 ret_id = t->type;
		const struct btf_type *ret = btf_type_by_id(btf, ret_id);
		if (!ret || source_only(ret))
			REFUSE(env, t, "Invalid return type");
		int err = resolve_if_needed(env, ret, ret_id);
		if (err)
			return err;
		if (!btf_type_id_size(btf, &ret_id, nullptr))
			REFUSE(env, t, "Invalid return type");
	}
	if (!n)
		return 0;
	if (!args[n - 1].type) {
		if (args[n - 1].name_off)
			REFUSE(env, t, "Invalid arg#%u", n);
		n--;
	}
	for (u16 i = 0; i < n; i++) {
		u32 arg_id = args[i].type;
		const struct btf_type *arg = btf_type_by_id(btf, arg_id);
		if (!arg || source_only(arg))
			REFUSE(env, t, "Invalid arg#%u", i + 1);
		if (args[i].name_off && (!name_offset_valid(btf, args[i].name_off) ||
					 !name_valid_identifier(btf, args[i].name_off)))
			REFUSE(env, t, "Invalid arg#%u", i + 1);
		int err = resolve_if_needed(env, arg, arg_id);
		if (err)
			return err;
		if (!btf_type_id_size(btf, &arg_id, nullptr))
			REFUSE(env, t, "Invalid arg#%u", i + 1);
	}
	return 0;
}

int check_all_types(struct btf_verifier_env *env)
{
	struct btf *btf = env->btf;
	u32 n = btf->nr_types;

	btf->resolved_ids = (u32 *)kvcalloc(n, sizeof(u32), GFP_KERNEL | __GFP_NOWARN);
	btf->resolved_sizes = (u32 *)kvcalloc(n, sizeof(u32), GFP_KERNEL | __GFP_NOWARN);
	env->visit_states = (u8 *)kvcalloc(n, 1, GFP_KERNEL | __GFP_NOWARN);
	if (!btf->resolved_ids || !btf->resolved_sizes || !env->visit_states)
		return -ENOMEM;
	env->phase = CHECK_TYPE;
	for (u32 i = btf->base_btf ? 0 : 1; i < n; i++) {
		u32 id = btf->start_id + i;
		const struct btf_type *t = btf_type_by_id(btf, id);
		env->log_type_id = id;
		int err = resolve_if_needed(env, t, id);
		if (!err && is_kind(t, BTF_KIND_FUNC_PROTO))
			err = func_proto_check(env, t);
		if (err)
			return err;
	}
	return 0;
}

/* Type tags come first in a modifier chain, and chains end. */
int check_type_tags(struct btf_verifier_env *env, const struct btf *btf, u32 start_id)
{
	u32 n = btf_nr_types(btf);
	s64 good_id = (s64)start_id - 1;

	for (u32 i = start_id; i < n; i++) {
		const struct btf_type *t = btf_type_by_id(btf, i);
		if (!t)
			return -EINVAL;
		if (!is_modifier(t))
			continue;
		bool in_tags = is_kind(t, BTF_KIND_TYPE_TAG);
		int chain_limit = 32;
		u32 cur = i;
		while (is_modifier(t)) {
			if (!chain_limit--) {
				btf_verifier_log(env, "Max chain length or cycle detected");
				return -ELOOP;
			}
			if (is_kind(t, BTF_KIND_TYPE_TAG)) {
				if (!in_tags) {
					btf_verifier_log(env, "Type tags don't precede modifiers");
					return -EINVAL;
				}
			} else {
				in_tags = false;
			}
			if ((s64)cur <= good_id)
				break;
			cur = t->type;
			t = btf_type_by_id(btf, cur);
			if (!t)
				return -EINVAL;
		}
		good_id = i;
	}
	return 0;
}

} // namespace

extern "C" {

const char *btf_type_str(const struct btf_type *t)
{
	return btf_kind_str[btf_kind(t)];
}

const struct btf_type *btf_type_by_id(const struct btf *btf, u32 type_id)
{
	while (type_id < btf->start_id)
		btf = btf->base_btf;
	type_id -= btf->start_id;
	if (type_id >= btf->nr_types)
		return nullptr;
	return btf->types[type_id];
}

u32 btf_nr_types(const struct btf *btf)
{
	u32 total = 0;
	for (; btf; btf = btf->base_btf)
		total += btf->nr_types;
	return total;
}

const char *btf_str_by_offset(const struct btf *btf, u32 offset)
{
	while (offset < btf->start_str_off)
		btf = btf->base_btf;
	offset -= btf->start_str_off;
	return offset < btf->hdr.str_len ? btf->strings + offset : nullptr;
}

const char *btf_name_by_offset(const struct btf *btf, u32 offset)
{
	return btf_str_by_offset(btf, offset);
}

const char *__btf_name_by_offset(const struct btf *btf, u32 offset)
{
	if (!offset)
		return "(anon)";
	const char *name = btf_str_by_offset(btf, offset);
	return name ? name : "(invalid-name-offset)";
}

s32 btf_find_by_name_kind(const struct btf *btf, const char *name, u8 kind)
{
	if (!btf)
		return -ENOENT;
	u32 n = btf_nr_types(btf);
	for (u32 i = 1; i < n; i++) {
		const struct btf_type *t = btf_type_by_id(btf, i);
		if (btf_kind(t) != kind)
			continue;
		const char *tname = btf_name_by_offset(btf, t->name_off);
		if (tname && !strcmp(tname, name))
			return (s32)i;
	}
	return -ENOENT;
}

const struct btf_type *btf_type_skip_modifiers(const struct btf *btf, u32 id, u32 *res_id)
{
	const struct btf_type *t = btf_type_by_id(btf, id);
	while (is_modifier(t)) {
		id = t->type;
		t = btf_type_by_id(btf, id);
	}
	if (res_id)
		*res_id = id;
	return t;
}

const struct btf_type *btf_type_id_size(const struct btf *btf, u32 *type_id, u32 *ret_size)
{
	u32 id = *type_id, size;
	const struct btf_type *t = btf_type_by_id(btf, id);

	if (nosize_or_null(t))
		return nullptr;
	if (has_size(t)) {
		size = t->size;
	} else if (is_kind(t, BTF_KIND_ARRAY)) {
		size = resolved_size(btf, id);
	} else if (is_kind(t, BTF_KIND_PTR)) {
		size = sizeof(void *);
	} else {
		if (WARN_ON_ONCE(!is_modifier(t) && !is_kind(t, BTF_KIND_VAR)))
			return nullptr;
		id = resolved_id(btf, id);
		t = btf_type_by_id(btf, id);
		if (nosize_or_null(t))
			return nullptr;
		if (has_size(t))
			size = t->size;
		else if (is_kind(t, BTF_KIND_ARRAY))
			size = resolved_size(btf, id);
		else if (is_kind(t, BTF_KIND_PTR))
			size = sizeof(void *);
		else
			return nullptr;
	}
	*type_id = id;
	if (ret_size)
		*ret_size = size;
	return t;
}

const struct btf_type *btf_resolve_size(const struct btf *btf, const struct btf_type *type,
					u32 *type_size)
{
	const struct btf_type *array = nullptr;
	u64 nelems = 1;
	u32 size = 0;
	int i;
	for (i = 0; i < MAX_RESOLVE_DEPTH; i++) {
		if (is_void(type))
			return (const struct btf_type *)ERR_PTR(-EINVAL);
		if (has_size(type) && !is_kind(type, BTF_KIND_DATASEC)) {
			size = type->size;
			break;
		}
		if (is_kind(type, BTF_KIND_PTR)) {
			size = sizeof(void *);
			break;
		}
		if (is_modifier(type)) {
			type = btf_type_by_id(btf, type->type);
		} else if (is_kind(type, BTF_KIND_ARRAY)) {
			if (!array)
				array = type;
			nelems *= btf_array(type)->nelems;
			if (nelems > U32_MAX)
				return (const struct btf_type *)ERR_PTR(-EINVAL);
			type = btf_type_by_id(btf, btf_array(type)->type);
		} else {
			return (const struct btf_type *)ERR_PTR(-EINVAL);
		}
		if (!type)
			return (const struct btf_type *)ERR_PTR(-EINVAL);
	}
	if (i == MAX_RESOLVE_DEPTH || nelems * size > U32_MAX)
		return (const struct btf_type *)ERR_PTR(-EINVAL);
	*type_size = (u32)(nelems * size);
	return array ? array : type;
}

void btf_free(struct btf *btf)
{
	if (!btf)
		return;
	btf_free_struct_meta_tab(btf);
	kvfree(btf->types);
	kvfree(btf->resolved_sizes);
	kvfree(btf->resolved_ids);
	kvfree(btf->data);
	kfree(btf);
}

struct btf *btf_parse_blob(void *data, u32 size, struct bpf_verifier_log *log)
{
	auto *env = (struct btf_verifier_env *)kzalloc(sizeof(struct btf_verifier_env), GFP_KERNEL);
	auto *btf = (struct btf *)kzalloc(sizeof(struct btf), GFP_KERNEL);
	int err = -ENOMEM;
	if (!env || !btf)
		goto fail;
	env->log = log;
	env->btf = btf;
	btf->data = data;
	btf->data_size = size;
	err = parse_hdr(env);
	if (err)
		goto fail;
	btf->nohdr_data = (u8 *)btf->data + btf->hdr.hdr_len;
	err = parse_str_sec(env);
	if (err)
		goto fail;
	if (btf->hdr.type_off & 3) {
		btf_verifier_log(env, "Unaligned type_off");
		err = -EINVAL;
		goto fail;
	}
	if (!btf->base_btf && !btf->hdr.type_len) {
		btf_verifier_log(env, "No type found");
		err = -EINVAL;
		goto fail;
	}
	err = check_all_metas(env);
	if (!err)
		err = check_all_types(env);
	if (!err)
		err = check_type_tags(env, btf, 1);
	if (err)
		goto fail;
	btf->struct_meta_tab = btf_parse_struct_metas(btf);
	if (IS_ERR(btf->struct_meta_tab)) {
		err = (int)PTR_ERR(btf->struct_meta_tab);
		btf->struct_meta_tab = nullptr;
		goto fail;
	}
	for (u32 i = 0; btf->struct_meta_tab && i < btf->struct_meta_tab->cnt; i++) {
		err = btf_check_and_fixup_fields(btf, btf->struct_meta_tab->types[i].record);
		if (err)
			goto fail;
	}
	kvfree(env->visit_states);
	kfree(env);
	atomic_set(&btf->refcnt, 1);
	return btf;
fail:
	if (env)
		kvfree(env->visit_states);
	kfree(env);
	if (btf)
		btf->data = nullptr; /* the caller still owns the blob */
	btf_free(btf);
	return (struct btf *)ERR_PTR(err);
}

} /* extern "C" */
