/*
 * Values shown as text by their BTF type: integers, characters, pointers,
 * enumerators by name, arrays, nested structs and unions, data sections.
 * The value may be any kernel memory, so unless the caller owns it every
 * read goes through a small fault-tolerant copy; nothing is allocated.
 */
#include <kavro/bpf.h>
#include <kavro/btf.h>
#include <kavro/err.h>
#include <kavro/kernel.h>
#include <kavro/seq_file.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

#include <stdarg.h>

namespace {

constexpr int BTF_SHOW_MAX_ITER = 10;
constexpr int BTF_SHOW_NAME_SIZE = 80;
constexpr int BTF_SHOW_OBJ_SAFE_SIZE = 32;
/* A nested value reuses the copy when this much of it is inside. */
constexpr int BTF_SHOW_OBJ_BASE_TYPE_SIZE = 16;
constexpr u16 ARRAY_ENCODING_CHAR = BTF_INT_CHAR;

struct btf_show {
	u64 flags;
	void *target;
	void (*showfn)(struct btf_show *show, const char *fmt, va_list args);
	const struct btf *btf;
	struct {
		u8 depth;
		u8 depth_to_show;
		u8 depth_check;
		u8 array_member : 1;
		u8 array_terminated : 1;
		u16 array_encoding;
		u32 type_id;
		int status;
		const struct btf_type *type;
		const struct btf_member *member;
		/* The struct or union whose members are being shown. */
		const struct btf_type *record;
		char name[BTF_SHOW_NAME_SIZE];
	} state;
	struct {
		u32 size;
		void *head;
		void *data;
		u8 safe[BTF_SHOW_OBJ_SAFE_SIZE];
	} obj;
};

struct btf_show_snprintf {
	struct btf_show show;
	int len_left;
	int len;
};

bool is_qualifier(const struct btf_type *t)
{
	switch (btf_kind(t)) {
	case BTF_KIND_VOLATILE:
	case BTF_KIND_CONST:
	case BTF_KIND_RESTRICT:
	case BTF_KIND_TYPE_TAG:
		return true;
	default:
		return false;
	}
}

const struct btf_type *skip_qualifiers(const struct btf *btf, u32 id)
{
	const struct btf_type *t = btf_type_by_id(btf, id);
	while (t && is_qualifier(t))
		t = btf_type_by_id(btf, t->type);
	return t;
}

__printf(2, 3) void btf_show(struct btf_show *show, const char *fmt, ...)
{
	va_list args;

	if (show->state.depth_check)
		return;
	va_start(args, fmt);
	show->showfn(show, fmt, args);
	va_end(args);
}

const char *show_indent(const struct btf_show *show)
{
	static const char spaces[] = "                                "; /* 32 */

	if (show->flags & BTF_F_COMPACT)
		return "";
	u32 n = min((u32)show->state.depth, (u32)sizeof(spaces) - 1);
	return spaces + sizeof(spaces) - 1 - n;
}

const char *show_newline(const struct btf_show *show)
{
	return (show->flags & BTF_F_COMPACT) ? "" : "\n";
}

const char *show_delim(const struct btf_show *show)
{
	if (show->state.depth == 0)
		return "";
	if ((show->flags & BTF_F_COMPACT) && show->state.record &&
	    btf_kind(show->state.record) == BTF_KIND_UNION)
		return "|";
	return ",";
}

/*
 * The name in front of a value: ".member = (type)" with typedef names,
 * pointer stars and array brackets, ending in the bracket that opens an
 * aggregate.
 */
const char *show_name(struct btf_show *show)
{
	static const char stars[] = "**********";
	static const char brackets[] = "[][][][][][][][][][]";
	const struct btf_member *m = show->state.member;
	const char *member = "", *typedef_name = nullptr, *bracket = "", *prefix = "";
	u32 id = m ? m->type : show->state.type_id;
	int nstars = 0, narrays = 0, i;
	bool is_array = false, is_ptr = false, is_typedef = false;
	const struct btf_type *t;

	if (show->state.array_member)
		return "";
	if (m && m->name_off) {
		const char *n = btf_name_by_offset(show->btf, m->name_off);
		if (n && *n)
			member = n;
	}
	t = skip_qualifiers(show->btf, id);
	for (i = 0; i < BTF_SHOW_MAX_ITER && t; i++) {
		switch (btf_kind(t)) {
		case BTF_KIND_TYPEDEF:
			if (!typedef_name)
				typedef_name = btf_name_by_offset(show->btf, t->name_off);
			is_typedef = true;
			id = t->type;
			break;
		case BTF_KIND_ARRAY:
			is_array = true;
			narrays = min(narrays + 1, BTF_SHOW_MAX_ITER);
			bracket = "[";
			id = btf_array(t)->type;
			break;
		case BTF_KIND_PTR:
			is_ptr = true;
			nstars = min(nstars + 1, BTF_SHOW_MAX_ITER);
			id = t->type;
			break;
		default:
			goto done;
		}
		t = skip_qualifiers(show->btf, id);
	}
	/* Too deep to write down: show no name at all. */
	return "";
done:
	if (!t)
		return "";
	const char *name = typedef_name ? typedef_name : btf_name_by_offset(show->btf, t->name_off);
	if (!name)
		name = "";
	switch (btf_kind(t)) {
	case BTF_KIND_STRUCT:
	case BTF_KIND_UNION:
		prefix = btf_kind(t) == BTF_KIND_STRUCT ? "struct" : "union";
		if (!is_array)
			bracket = "{";
		break;
	case BTF_KIND_ENUM:
	case BTF_KIND_ENUM64:
		prefix = "enum";
		break;
	default:
		break;
	}
	if (is_ptr)
		bracket = "";
	if (is_typedef)
		prefix = "";
	if (show->flags & BTF_F_NONAME) {
		snprintf(show->state.name, sizeof(show->state.name), "%s", bracket);
		return show->state.name;
	}
	snprintf(show->state.name, sizeof(show->state.name), "%s%s%s(%s%s%s%s%s%s)%s",
		 m ? "." : "", m ? member : "", m ? " = " : "", prefix, *prefix && *name ? " " : "",
		 name, nstars ? " " : "", stars + sizeof(stars) - 1 - nstars,
		 brackets + sizeof(brackets) - 1 - 2 * narrays, bracket);
	return show->state.name;
}

/* A scalar: shown when non-zero, when zeros are wanted, or at the top. */
__printf(3, 4) void show_value(struct btf_show *show, bool nonzero, const char *fmt, ...)
{
	char value[64];
	va_list args;

	if (!nonzero && !(show->flags & BTF_F_ZERO) && show->state.depth != 0)
		return;
	va_start(args, fmt);
	vsnprintf(value, sizeof(value), fmt, args);
	va_end(args);
	btf_show(show, "%s%s%s%s%s", show_indent(show), show_name(show), value, show_delim(show),
		 show_newline(show));
	if (show->state.depth > show->state.depth_to_show)
		show->state.depth_to_show = show->state.depth;
}

/*
 * The bytes of a value to read: in place for the caller's own objects,
 * else from a fault-tolerant copy of at most 32 bytes that the scalars of
 * a small object share.
 */
void *obj_safe(struct btf_show *show, const struct btf_type *t, void *data)
{
	u32 size;

	if (show->flags & BTF_SHOW_UNSAFE)
		return data;
	const struct btf_type *rt = btf_resolve_size(show->btf, t, &size);
	if (IS_ERR(rt)) {
		show->state.status = (int)PTR_ERR(rt);
		return nullptr;
	}
	if (show->state.depth == 0) {
		show->obj.size = size;
		show->obj.head = data;
	} else {
		u8 *copy = (u8 *)show->obj.data;
		u8 *p = (u8 *)data;
		u32 need = min(size, (u32)BTF_SHOW_OBJ_BASE_TYPE_SIZE);
		if (copy && p >= copy && p + need < copy + BTF_SHOW_OBJ_SAFE_SIZE)
			return show->obj.safe + (p - copy);
	}
	u8 *end = (u8 *)show->obj.head + show->obj.size;
	size_t n = min((size_t)(end - (u8 *)data), (size_t)BTF_SHOW_OBJ_SAFE_SIZE);
	if (copy_from_kernel_nofault(show->obj.safe, data, n)) {
		show->state.status = -EFAULT;
		return nullptr;
	}
	show->obj.data = data;
	return show->obj.safe;
}

void *start_type(struct btf_show *show, const struct btf_type *t, u32 type_id, void *data)
{
	show->state.type = t;
	show->state.type_id = type_id;
	show->state.name[0] = 0;
	return obj_safe(show, t, data);
}

void end_type(struct btf_show *show)
{
	show->state.type = nullptr;
	show->state.type_id = 0;
	show->state.name[0] = 0;
}

void show_type(struct btf_show *show, const struct btf_type *t, u32 type_id, void *data,
	       u8 bits_offset);

void show_u128(struct btf_show *show, u64 lo, u64 hi)
{
	if (hi)
		show_value(show, true, "0x%llx%016llx", (unsigned long long)hi,
			   (unsigned long long)lo);
	else
		show_value(show, lo != 0, "0x%llx", (unsigned long long)lo);
}

/* bits bits starting bit_offset bits into the (little-endian) bytes at data. */
void show_bitfield(struct btf_show *show, const void *data, u8 bit_offset, u8 bits)
{
	u32 nr_copy_bits = (u32)bit_offset + bits;
	u32 nr_copy_bytes = min((nr_copy_bits + 7) / 8, 16U);
	unsigned __int128 v = 0;

	memcpy(&v, data, nr_copy_bytes);
	if (nr_copy_bits > 128 || bits == 0) {
		show_u128(show, 0, 0);
		return;
	}
	v <<= 128 - nr_copy_bits;
	v >>= 128 - bits;
	show_u128(show, (u64)v, (u64)(v >> 64));
}

void show_int(struct btf_show *show, const struct btf_type *t, u32 type_id, void *data,
	      u8 bits_offset)
{
	u32 int_data = *(const u32 *)(t + 1);
	u8 encoding = BTF_INT_ENCODING(int_data);
	u8 bits = BTF_INT_BITS(int_data);
	u8 offset = BTF_INT_OFFSET(int_data);
	bool sign = encoding & BTF_INT_SIGNED;
	void *safe = start_type(show, t, type_id, data);

	if (!safe)
		goto out;
	bits_offset += offset;
	if (bits_offset || (bits % 8)) {
		show_bitfield(show, safe, bits_offset, bits);
		goto out;
	}
	switch (bits) {
	case 128: {
		u64 half[2];
		memcpy(half, safe, sizeof(half));
		show_u128(show, half[0], half[1]);
		break;
	}
	case 64: {
		u64 v;
		memcpy(&v, safe, sizeof(v));
		if (sign)
			show_value(show, v != 0, "%lld", (long long)v);
		else
			show_value(show, v != 0, "%llu", (unsigned long long)v);
		break;
	}
	case 32: {
		u32 v;
		memcpy(&v, safe, sizeof(v));
		if (sign)
			show_value(show, v != 0, "%d", (s32)v);
		else
			show_value(show, v != 0, "%u", v);
		break;
	}
	case 16: {
		u16 v;
		memcpy(&v, safe, sizeof(v));
		if (sign)
			show_value(show, v != 0, "%d", (s16)v);
		else
			show_value(show, v != 0, "%u", v);
		break;
	}
	case 8: {
		u8 c = *(const u8 *)safe;
		if (show->state.array_encoding == ARRAY_ENCODING_CHAR) {
			if (show->state.array_terminated)
				break;
			if (c == 0) {
				show->state.array_terminated = 1;
				break;
			}
			if ((c >= 0x20 && c <= 0x7e) || c >= 0xa0) {
				show_value(show, true, "'%c'", c);
				break;
			}
		}
		if (sign)
			show_value(show, c != 0, "%d", (s8)c);
		else
			show_value(show, c != 0, "%u", c);
		break;
	}
	default:
		show_bitfield(show, safe, bits_offset, bits);
	}
out:
	end_type(show);
}

void show_ptr(struct btf_show *show, const struct btf_type *t, u32 type_id, void *data)
{
	void *safe = start_type(show, t, type_id, data);

	if (safe) {
		void *p;
		memcpy(&p, safe, sizeof(p));
		if (show->flags & BTF_F_PTR_RAW)
			show_value(show, p != nullptr, "0x%px", p);
		else
			show_value(show, p != nullptr, "0x%p", p);
	}
	end_type(show);
}

/* An enum's value widened to 32 bits: small enums by their own bytes, signed when flagged. */
u32 enum_value32(const struct btf_type *t, const void *safe)
{
	switch (t->size) {
	case 1: {
		u8 v = *(const u8 *)safe;
		return btf_kflag(t) ? (u32)(s32)(s8)v : v;
	}
	case 2: {
		u16 v;
		memcpy(&v, safe, sizeof(v));
		return btf_kflag(t) ? (u32)(s32)(s16)v : v;
	}
	default: {
		u32 v;
		memcpy(&v, safe, sizeof(v));
		return v;
	}
	}
}

void show_enum(struct btf_show *show, const struct btf_type *t, u32 type_id, void *data)
{
	void *safe = start_type(show, t, type_id, data);

	if (safe) {
		u32 v = enum_value32(t, safe);
		const struct btf_enum *e = (const struct btf_enum *)(t + 1);
		u16 i;
		for (i = 0; i < btf_vlen(t); i++) {
			if ((u32)e[i].val == v) {
				show_value(show, v != 0, "%s",
					   btf_name_by_offset(show->btf, e[i].name_off));
				break;
			}
		}
		if (i == btf_vlen(t)) {
			if (btf_kflag(t))
				show_value(show, v != 0, "%d", (s32)v);
			else
				show_value(show, v != 0, "%u", v);
		}
	}
	end_type(show);
}

void show_enum64(struct btf_show *show, const struct btf_type *t, u32 type_id, void *data)
{
	void *safe = start_type(show, t, type_id, data);

	if (safe) {
		u64 v;
		memcpy(&v, safe, sizeof(v));
		const struct btf_enum64 *e = (const struct btf_enum64 *)(t + 1);
		u16 i;
		for (i = 0; i < btf_vlen(t); i++) {
			if ((((u64)e[i].val_hi32 << 32) | e[i].val_lo32) == v) {
				show_value(show, v != 0, "%s",
					   btf_name_by_offset(show->btf, e[i].name_off));
				break;
			}
		}
		if (i == btf_vlen(t)) {
			if (btf_kflag(t))
				show_value(show, v != 0, "%lld", (long long)v);
			else
				show_value(show, v != 0, "%llu", (unsigned long long)v);
		}
	}
	end_type(show);
}

void walk_struct(struct btf_show *show, const struct btf_type *t, u32 type_id, void *data)
{
	const struct btf_member *members = (const struct btf_member *)(t + 1);
	const struct btf_type *outer = show->state.record;

	if (!start_type(show, t, type_id, data)) {
		end_type(show);
		return;
	}
	btf_show(show, "%s%s%s", show_indent(show), show_name(show), show_newline(show));
	/* Members of a struct that is an array element keep their names. */
	u8 saved_array_member = show->state.array_member;
	show->state.array_member = 0;
	show->state.depth++;
	show->state.record = t;
	for (u16 i = 0; i < btf_vlen(t); i++) {
		const struct btf_member *m = &members[i];
		const struct btf_type *mt = btf_type_by_id(show->btf, m->type);
		u32 bitfield_size = btf_kflag(t) ? BTF_MEMBER_BITFIELD_SIZE(m->offset) : 0;
		u32 bit_offset = btf_kflag(t) ? BTF_MEMBER_BIT_OFFSET(m->offset) : m->offset;
		u8 *mdata = (u8 *)data + bit_offset / 8;
		u8 bits8 = bit_offset % 8;

		show->state.member = m;
		if (bitfield_size) {
			void *safe = start_type(show, mt, m->type, mdata);
			if (safe)
				show_bitfield(show, safe, bits8, (u8)bitfield_size);
			end_type(show);
		} else if (mt) {
			show_type(show, mt, m->type, mdata, bits8);
		}
		show->state.member = nullptr;
	}
	show->state.record = outer;
	show->state.depth--;
	show->state.array_member = saved_array_member;
	show->state.type = t;
	btf_show(show, "%s}%s%s", show_indent(show), show_delim(show), show_newline(show));
	end_type(show);
}

void walk_array(struct btf_show *show, const struct btf_type *t, u32 type_id, void *data)
{
	const struct btf_array *a = btf_array(t);
	u32 elem_id, elem_size;
	const struct btf_type *elem = btf_type_skip_modifiers(show->btf, a->type, &elem_id);
	u16 encoding = 0;

	if (!elem || !btf_type_id_size(show->btf, &elem_id, &elem_size))
		return;
	if (btf_kind(elem) == BTF_KIND_INT) {
		encoding = BTF_INT_ENCODING(*(const u32 *)(elem + 1));
		if (elem->size == 1)
			encoding = ARRAY_ENCODING_CHAR;
	}
	if (!start_type(show, t, type_id, data)) {
		end_type(show);
		return;
	}
	btf_show(show, "%s%s%s", show_indent(show), show_name(show), show_newline(show));
	u16 saved_encoding = show->state.array_encoding;
	u8 saved_member = show->state.array_member, saved_terminated = show->state.array_terminated;
	const struct btf_member *saved_m = show->state.member;
	show->state.depth++;
	show->state.array_encoding = encoding;
	show->state.array_terminated = 0;
	for (u32 i = 0; i < a->nelems; i++) {
		show->state.array_member = 1;
		show_type(show, elem, elem_id, (u8 *)data + (size_t)i * elem_size, 0);
		if (show->state.array_terminated)
			break;
	}
	show->state.depth--;
	show->state.array_member = saved_member;
	show->state.array_terminated = saved_terminated;
	show->state.array_encoding = saved_encoding;
	show->state.member = saved_m;
	show->state.type = t;
	btf_show(show, "%s]%s%s", show_indent(show), show_delim(show), show_newline(show));
	end_type(show);
}

/*
 * An aggregate below the top is first walked silently: shown only when
 * something inside it would be (a non-zero value), unless zeros are wanted.
 */
void show_aggregate(struct btf_show *show, const struct btf_type *t, u32 type_id, void *data,
		    void (*walk)(struct btf_show *, const struct btf_type *, u32, void *))
{
	if (!(show->flags & BTF_F_ZERO) && show->state.depth > 0) {
		const struct btf_member *m = show->state.member;
		bool started = false;

		if (!show->state.depth_check) {
			show->state.depth_check = show->state.depth + 1;
			show->state.depth_to_show = 0;
			started = true;
		}
		walk(show, t, type_id, data);
		show->state.member = m;
		if (!started)
			return;
		show->state.depth_check = 0;
		if (show->state.depth_to_show <= show->state.depth)
			return;
	}
	walk(show, t, type_id, data);
}

void show_datasec(struct btf_show *show, const struct btf_type *t, u32 type_id, void *data)
{
	const struct btf_var_secinfo *vsi = (const struct btf_var_secinfo *)(t + 1);

	show->state.type = t;
	show->state.type_id = type_id;
	show->state.name[0] = 0;
	show_value(show, true, "section (\"%s\") = {", __btf_name_by_offset(show->btf, t->name_off));
	for (u16 i = 0; i < btf_vlen(t); i++) {
		const struct btf_type *var = btf_type_by_id(show->btf, vsi[i].type);
		if (i)
			btf_show(show, ",");
		if (var)
			show_type(show, var, vsi[i].type, (u8 *)data + vsi[i].offset, 0);
	}
	end_type(show);
}

void show_type(struct btf_show *show, const struct btf_type *t, u32 type_id, void *data,
	       u8 bits_offset)
{
	switch (btf_kind(t)) {
	case BTF_KIND_INT:
		show_int(show, t, type_id, data, bits_offset);
		break;
	case BTF_KIND_PTR:
		show_ptr(show, t, type_id, data);
		break;
	case BTF_KIND_ENUM:
		show_enum(show, t, type_id, data);
		break;
	case BTF_KIND_ENUM64:
		show_enum64(show, t, type_id, data);
		break;
	case BTF_KIND_TYPEDEF:
	case BTF_KIND_VOLATILE:
	case BTF_KIND_CONST:
	case BTF_KIND_RESTRICT:
	case BTF_KIND_TYPE_TAG:
	case BTF_KIND_VAR: {
		/* Checked objects know what each modifier and variable resolves to. */
		const struct btf_type *rt;
		if (show->btf->resolved_ids) {
			type_id = show->btf->resolved_ids[type_id - show->btf->start_id];
			rt = btf_type_by_id(show->btf, type_id);
		} else {
			rt = btf_kind(t) == BTF_KIND_VAR ? btf_type_by_id(show->btf, t->type)
							: btf_type_skip_modifiers(show->btf, t->type,
										  nullptr);
		}
		if (rt && rt != t)
			show_type(show, rt, type_id, data, bits_offset);
		break;
	}
	case BTF_KIND_STRUCT:
	case BTF_KIND_UNION:
		show_aggregate(show, t, type_id, data, walk_struct);
		break;
	case BTF_KIND_ARRAY:
		show_aggregate(show, t, type_id, data, walk_array);
		break;
	case BTF_KIND_DATASEC:
		show_datasec(show, t, type_id, data);
		break;
	default:
		btf_show(show, "<unsupported kind:%u>", btf_kind(t));
	}
}

void btf_type_show(const struct btf *btf, u32 type_id, void *obj, struct btf_show *show)
{
	const struct btf_type *t = btf_type_by_id(btf, type_id);

	memset(&show->state, 0, sizeof(show->state));
	memset(&show->obj, 0, sizeof(show->obj));
	show->btf = btf;
	if (t)
		show_type(show, t, type_id, obj, 0);
}

void seq_show(struct btf_show *show, const char *fmt, va_list args)
{
	seq_vprintf((struct seq_file *)show->target, fmt, args);
}

void snprintf_show(struct btf_show *show, const char *fmt, va_list args)
{
	auto *ss = (struct btf_show_snprintf *)show;
	int len = vsnprintf((char *)show->target, (size_t)ss->len_left, fmt, args);

	if (len < 0) {
		ss->len_left = 0;
		ss->len = len;
	} else if (len >= ss->len_left) {
		/* Out of room: go on counting what the whole text needs. */
		ss->len_left = 0;
		ss->len += len;
	} else {
		ss->len_left -= len;
		ss->len += len;
		show->target = (char *)show->target + len;
	}
}

} // namespace

extern "C" {

int btf_type_seq_show_flags(const struct btf *btf, u32 type_id, void *obj, struct seq_file *m,
			    u64 flags)
{
	struct btf_show show = {};

	show.flags = flags;
	show.target = m;
	show.showfn = seq_show;
	btf_type_show(btf, type_id, obj, &show);
	return show.state.status;
}

void btf_type_seq_show(const struct btf *btf, u32 type_id, void *obj, struct seq_file *m)
{
	btf_type_seq_show_flags(btf, type_id, obj, m,
				BTF_F_COMPACT | BTF_F_NONAME | BTF_F_ZERO | BTF_SHOW_UNSAFE);
}

int btf_type_snprintf_show(const struct btf *btf, u32 type_id, void *obj, char *buf, int len,
			   u64 flags)
{
	struct btf_show_snprintf ssnprintf = {};

	ssnprintf.show.flags = flags;
	ssnprintf.show.target = buf;
	ssnprintf.show.showfn = snprintf_show;
	ssnprintf.len_left = len;
	if (len > 0)
		buf[0] = 0;
	btf_type_show(btf, type_id, obj, &ssnprintf.show);
	return ssnprintf.show.state.status ? ssnprintf.show.state.status : ssnprintf.len;
}

} /* extern "C" */
