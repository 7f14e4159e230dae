/*
 * Special fields of map values and program-allocated objects: spin locks,
 * timers, workqueue items, kernel pointers, list and tree roots and nodes,
 * reference counts. They are found by their struct names (or, for kernel
 * pointers, by a type tag on the pointer) and described by a record sorted
 * by offset that the map layer and the verifier consult.
 */
#include <kavro/bsearch.h>
#include <kavro/btf.h>
#include <kavro/bug.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/sort.h>
#include <kavro/string.h>

namespace {

constexpr int BTF_FIELDS_MAX = 11;
constexpr int MAX_NEST = 32;

enum { FIELD_IGNORE = 0, FIELD_FOUND = 1 };

struct btf_field_info {
	enum btf_field_type type;
	u32 off;
	union {
		struct {
			u32 type_id;
		} kptr;
		struct {
			const char *node_name;
			u32 value_btf_id;
		} graph_root;
	};
};

/* The kinds found by struct name, in the order names are compared. */
struct named_kind {
	const char *name;
	enum btf_field_type type;
	u32 size;
	u32 align;
	bool once; /* at most one per struct level */
};

constexpr named_kind named_kinds[] = {
	{ "bpf_spin_lock", BPF_SPIN_LOCK, 4, 4, true },
	{ "bpf_timer", BPF_TIMER, 16, 8, true },
	{ "bpf_wq", BPF_WORKQUEUE, 16, 8, true },
	{ "bpf_list_head", BPF_LIST_HEAD, 16, 8, false },
	{ "bpf_list_node", BPF_LIST_NODE, 24, 8, false },
	{ "bpf_rb_root", BPF_RB_ROOT, 16, 8, false },
	{ "bpf_rb_node", BPF_RB_NODE, 32, 8, false },
	{ "bpf_refcount", BPF_REFCOUNT, 4, 4, false },
};

constexpr u32 KPTR_SIZE = 8;
constexpr u32 KPTR_ALIGN = 8;

u32 field_type_size(enum btf_field_type type)
{
	if (type & BPF_KPTR)
		return KPTR_SIZE;
	for (const named_kind &k : named_kinds)
		if (k.type == type)
			return k.size;
	return 0;
}

bool is_struct(const struct btf_type *t)
{
	return btf_kind(t) == BTF_KIND_STRUCT;
}

u32 member_bit_offset(const struct btf_type *t, const struct btf_member *m)
{
	return btf_kflag(t) ? BTF_MEMBER_BIT_OFFSET(m->offset) : m->offset;
}

const char *name_of(const struct btf *btf, const struct btf_type *t)
{
	const char *n = btf_name_by_offset(btf, t->name_off);
	return n ? n : "";
}

/*
 * A pointer tagged as a kernel pointer: one volatile on the pointer is
 * allowed, the tag names the kind, and the target is a struct.
 */
int btf_find_kptr(const struct btf *btf, const struct btf_type *t, u32 off,
		  struct btf_field_info *info)
{
	enum btf_field_type type;
	u32 res_id;

	if (btf_kind(t) == BTF_KIND_VOLATILE)
		t = btf_type_by_id(btf, t->type);
	if (!t || btf_kind(t) != BTF_KIND_PTR)
		return FIELD_IGNORE;
	t = btf_type_by_id(btf, t->type);
	if (!t || btf_kind(t) != BTF_KIND_TYPE_TAG)
		return FIELD_IGNORE;
	const struct btf_type *below = btf_type_by_id(btf, t->type);
	if (below && btf_kind(below) == BTF_KIND_TYPE_TAG)
		return -EINVAL;
	const char *tag = name_of(btf, t);
	if (!strcmp(tag, "kptr_untrusted"))
		type = BPF_KPTR_UNREF;
	else if (!strcmp(tag, "kptr"))
		type = BPF_KPTR_REF;
	else if (!strcmp(tag, "percpu_kptr"))
		type = BPF_KPTR_PERCPU;
	else
		return -EINVAL;
	t = btf_type_skip_modifiers(btf, t->type, &res_id);
	if (!t || !is_struct(t))
		return -EINVAL;
	info->type = type;
	info->off = off;
	info->kptr.type_id = res_id;
	return FIELD_FOUND;
}

/* A list head or tree root names its element type: "contains:<struct>:<node member>". */
int btf_find_graph_root(const struct btf *btf, const struct btf_type *pt,
			const struct btf_type *t, int comp_idx, u32 off, u32 sz,
			struct btf_field_info *info, enum btf_field_type head_type)
{
	if (!is_struct(t) || t->size != sz)
		return FIELD_IGNORE;
	const char *value_type = btf_find_decl_tag_value(btf, pt, comp_idx, "contains:");
	if (IS_ERR(value_type))
		return -EINVAL;
	const char *node_name = strstr(value_type, ":");
	if (!node_name)
		return -EINVAL;
	char *elem = kstrndup(value_type, (size_t)(node_name - value_type), GFP_KERNEL);
	if (!elem)
		return -ENOMEM;
	s32 id = btf_find_by_name_kind(btf, elem, BTF_KIND_STRUCT);
	kfree(elem);
	if (id < 0)
		return id;
	node_name++;
	if (!*node_name)
		return -EINVAL;
	info->type = head_type;
	info->off = off;
	info->graph_root.value_btf_id = (u32)id;
	info->graph_root.node_name = node_name;
	return FIELD_FOUND;
}

/* The kind a member's element type stands for; 0 for none. */
int field_kind(const struct btf *btf, const struct btf_type *t, u32 field_mask, u32 *seen_mask,
	       u32 *align, u32 *size)
{
	const char *name = name_of(btf, t);

	for (const named_kind &k : named_kinds) {
		if (!(field_mask & k.type) || strcmp(name, k.name))
			continue;
		if (k.once) {
			if (*seen_mask & k.type)
				return -E2BIG;
			*seen_mask |= k.type;
		}
		*align = k.align;
		*size = k.size;
		return k.type;
	}
	/* A pointer might be a kernel pointer; only a non-struct can be one. */
	if ((field_mask & BPF_KPTR) && !is_struct(t)) {
		*align = KPTR_ALIGN;
		*size = KPTR_SIZE;
		return BPF_KPTR_REF;
	}
	return 0;
}

/* The first field_cnt entries again for each further array element, stride elem_size. */
int btf_repeat_fields(struct btf_field_info *info, int info_cnt, int field_cnt, u32 repeat_cnt,
		      u32 elem_size)
{
	for (int i = 0; i < field_cnt; i++) {
		switch (info[i].type) {
		case BPF_KPTR_UNREF:
		case BPF_KPTR_REF:
		case BPF_KPTR_PERCPU:
		case BPF_LIST_HEAD:
		case BPF_RB_ROOT:
			break;
		default:
			return -EINVAL;
		}
	}
	if ((u64)(repeat_cnt + 1) * field_cnt > (u64)info_cnt)
		return -E2BIG;
	int cur = field_cnt;
	for (u32 i = 0; i < repeat_cnt; i++) {
		memcpy(&info[cur], &info[0], (size_t)field_cnt * sizeof(info[0]));
		for (int j = 0; j < field_cnt; j++)
			info[cur++].off += (i + 1) * elem_size;
	}
	return 0;
}

int btf_find_struct_field(const struct btf *btf, const struct btf_type *t, u32 field_mask,
			  struct btf_field_info *info, int info_cnt, u32 level);

/* One member or section variable: how many entries it adds, or an error. */
int btf_find_field_one(const struct btf *btf, const struct btf_type *container,
		       const struct btf_type *t, int comp_idx, u32 off, u32 expected_size,
		       u32 field_mask, u32 *seen_mask, struct btf_field_info *info, int info_cnt,
		       u32 level)
{
	u32 elem_cnt = 1, align = 0, sz = 0;
	int i, ret;

	for (i = 0; i < MAX_NEST && t && btf_kind(t) == BTF_KIND_ARRAY; i++) {
		const struct btf_array *a = (const struct btf_array *)(t + 1);
		elem_cnt *= a->nelems;
		t = btf_type_by_id(btf, a->type);
	}
	if (i == MAX_NEST)
		return -E2BIG;
	if (!t || !elem_cnt)
		return 0;
	int type = field_kind(btf, t, field_mask, seen_mask, &align, &sz);
	if (type < 0)
		return type;
	if (type == 0) {
		if (!is_struct(t))
			return 0;
		/* A nested struct: its fields, moved to where it sits. */
		if (expected_size && expected_size != t->size * elem_cnt)
			return 0;
		if (level + 1 >= MAX_NEST)
			return -E2BIG;
		ret = btf_find_struct_field(btf, t, field_mask, info, info_cnt, level + 1);
		if (ret < 0)
			return ret;
		for (int j = 0; j < ret; j++)
			info[j].off += off;
		if (ret && elem_cnt > 1) {
			int err = btf_repeat_fields(info, info_cnt, ret, elem_cnt - 1, t->size);
			if (err)
				return err;
		}
		return ret * (int)elem_cnt;
	}
	if (expected_size && expected_size != sz * elem_cnt)
		return 0;
	if (off % align)
		return 0;
	struct btf_field_info tmp;
	switch (type) {
	case BPF_KPTR_REF:
		ret = btf_find_kptr(btf, t, off, &tmp);
		break;
	case BPF_LIST_HEAD:
	case BPF_RB_ROOT:
		ret = btf_find_graph_root(btf, container, t, comp_idx, off, sz, &tmp,
					  (enum btf_field_type)type);
		break;
	default:
		if (!is_struct(t) || t->size != sz)
			return 0;
		tmp.type = (enum btf_field_type)type;
		tmp.off = off;
		ret = FIELD_FOUND;
	}
	if (ret != FIELD_FOUND)
		return ret;
	if (info_cnt < 1)
		return -E2BIG;
	info[0] = tmp;
	if (elem_cnt > 1) {
		ret = btf_repeat_fields(info, info_cnt, 1, elem_cnt - 1, sz);
		if (ret)
			return ret;
	}
	return (int)elem_cnt;
}

int btf_find_struct_field(const struct btf *btf, const struct btf_type *t, u32 field_mask,
			  struct btf_field_info *info, int info_cnt, u32 level)
{
	const struct btf_member *m = btf_members(t);
	u32 seen_mask = 0;
	int idx = 0;

	for (u16 i = 0; i < btf_vlen(t); i++) {
		u32 off = member_bit_offset(t, &m[i]);
		if (off % 8)
			return -EINVAL;
		int ret = btf_find_field_one(btf, t, btf_type_by_id(btf, m[i].type), i, off / 8, 0,
					     field_mask, &seen_mask, &info[idx], info_cnt - idx,
					     level);
		if (ret < 0)
			return ret;
		idx += ret;
	}
	return idx;
}

int btf_find_datasec_var(const struct btf *btf, const struct btf_type *t, u32 field_mask,
			 struct btf_field_info *info, int info_cnt)
{
	const struct btf_var_secinfo *vsi = (const struct btf_var_secinfo *)(t + 1);
	u32 seen_mask = 0;
	int idx = 0;

	for (u16 i = 0; i < btf_vlen(t); i++) {
		const struct btf_type *var = btf_type_by_id(btf, vsi[i].type);
		if (!var)
			return -EINVAL;
		int ret = btf_find_field_one(btf, var, btf_type_by_id(btf, var->type), -1,
					     vsi[i].offset, vsi[i].size, field_mask, &seen_mask,
					     &info[idx], info_cnt - idx, 0);
		if (ret < 0)
			return ret;
		idx += ret;
	}
	return idx;
}

int btf_find_field(const struct btf *btf, const struct btf_type *t, u32 field_mask,
		   struct btf_field_info *info, int info_cnt)
{
	if (is_struct(t))
		return btf_find_struct_field(btf, t, field_mask, info, info_cnt, 0);
	if (btf_kind(t) == BTF_KIND_DATASEC)
		return btf_find_datasec_var(btf, t, field_mask, info, info_cnt);
	return -EINVAL;
}

/*
 * The pointee of a kernel pointer: a kernel type when kernel type
 * information has it, else a type of the program's own.
 */
int btf_parse_kptr(const struct btf *btf, struct btf_field *field, struct btf_field_info *info)
{
	const struct btf_type *t = btf_type_by_id(btf, info->kptr.type_id);
	struct btf *kptr_btf = nullptr;
	s32 id = bpf_find_btf_id(name_of(btf, t), BTF_INFO_KIND(t->info), &kptr_btf);

	if (id == -ENOENT) {
		WARN_ON_ONCE(btf->kernel_btf);
		field->kptr.btf = const_cast<struct btf *>(btf);
		field->kptr.btf_id = info->kptr.type_id;
		field->kptr.dtor = nullptr;
		field->kptr.module = nullptr;
		return 0;
	}
	/* Only kernel type information can hold the pointee, and this kernel has none. */
	return id < 0 ? id : -EINVAL;
}

int btf_parse_graph_root(const struct btf *btf, struct btf_field *field,
			 const struct btf_field_info *info, const char *node_type_name,
			 u32 node_type_align)
{
	const struct btf_type *t = btf_type_by_id(btf, info->graph_root.value_btf_id);
	const struct btf_member *m = btf_members(t), *node = nullptr;
	u32 offset = 0;

	for (u16 i = 0; i < btf_vlen(t); i++) {
		const char *mname = btf_name_by_offset(btf, m[i].name_off);
		if (!mname || strcmp(info->graph_root.node_name, mname))
			continue;
		if (node)
			return -EINVAL;
		const struct btf_type *mt = btf_type_by_id(btf, m[i].type);
		if (!mt || !is_struct(mt) || strcmp(node_type_name, name_of(btf, mt)))
			return -EINVAL;
		offset = member_bit_offset(t, &m[i]);
		if (offset % 8)
			return -EINVAL;
		offset /= 8;
		if (offset % node_type_align)
			return -EINVAL;
		node = &m[i];
	}
	if (!node)
		return -ENOENT;
	field->graph_root.btf = const_cast<struct btf *>(btf);
	field->graph_root.value_btf_id = info->graph_root.value_btf_id;
	field->graph_root.node_offset = offset;
	return 0;
}

int btf_field_cmp(const void *a, const void *b)
{
	const struct btf_field *x = (const struct btf_field *)a, *y = (const struct btf_field *)b;
	return x->offset < y->offset ? -1 : x->offset > y->offset ? 1 : 0;
}

int btf_id_cmp_func(const void *a, const void *b)
{
	return (int)(*(const u32 *)a - *(const u32 *)b);
}

struct id_set {
	u32 cnt;
	u32 *ids;
};

int id_set_add(struct id_set *set, u32 id)
{
	auto *ids = (u32 *)krealloc(set->ids, (set->cnt + 1) * sizeof(u32), GFP_KERNEL);
	if (!ids)
		return -ENOMEM;
	set->ids = ids;
	set->ids[set->cnt++] = id;
	return 0;
}

bool id_set_has(const struct id_set *set, u32 id)
{
	u32 lo = 0, hi = set->cnt;
	while (lo < hi) {
		u32 mid = (lo + hi) / 2;
		if (set->ids[mid] == id)
			return true;
		if (set->ids[mid] < id)
			lo = mid + 1;
		else
			hi = mid;
	}
	return false;
}

void free_metas(struct btf_struct_metas *tab)
{
	if (!tab)
		return;
	for (u32 i = 0; i < tab->cnt; i++)
		btf_record_free(tab->types[i].record);
	kfree(tab);
}

} // namespace

extern "C" {

void btf_record_free(struct btf_record *rec)
{
	if (IS_ERR_OR_NULL(rec))
		return;
	/* Fields hold references only on kernel type objects and their modules, which
	 * this kernel does not have; program-own types are not counted. */
	kfree(rec);
}

struct btf_field *btf_record_find(const struct btf_record *rec, u32 offset, u32 field_mask)
{
	if (IS_ERR_OR_NULL(rec) || !(rec->field_mask & field_mask))
		return nullptr;
	struct btf_field key = {};
	key.offset = offset;
	auto *f = (struct btf_field *)bsearch(&key, rec->fields, rec->cnt, sizeof(rec->fields[0]),
					      btf_field_cmp);
	return f && (f->type & field_mask) ? f : nullptr;
}

struct btf_record *btf_record_dup(const struct btf_record *rec)
{
	if (IS_ERR_OR_NULL(rec))
		return nullptr;
	size_t size = sizeof(*rec) + (size_t)rec->cnt * sizeof(rec->fields[0]);
	auto *copy = (struct btf_record *)kmemdup(rec, size, GFP_KERNEL | __GFP_NOWARN);
	if (!copy)
		return (struct btf_record *)ERR_PTR(-ENOMEM);
	/* No field holds a reference here: kernel type objects do not exist. */
	return copy;
}

bool btf_record_equal(const struct btf_record *a, const struct btf_record *b)
{
	bool a_has = !IS_ERR_OR_NULL(a), b_has = !IS_ERR_OR_NULL(b);

	if (!a_has && !b_has)
		return true;
	if (a_has != b_has || a->cnt != b->cnt)
		return false;
	/* Records are zero-filled when built, so their bytes compare exactly. */
	return !memcmp(a, b, sizeof(*a) + (size_t)a->cnt * sizeof(a->fields[0]));
}

struct btf_record *btf_parse_fields(const struct btf *btf, const struct btf_type *t, u32 field_mask,
				    u32 value_size)
{
	struct btf_field_info info[BTF_FIELDS_MAX];
	u32 next_off = 0;
	int cnt, err = 0;

	cnt = btf_find_field(btf, t, field_mask, info, BTF_FIELDS_MAX);
	if (cnt < 0)
		return (struct btf_record *)ERR_PTR(cnt);
	if (!cnt)
		return nullptr;
	auto *rec = (struct btf_record *)kzalloc(
		sizeof(struct btf_record) + (size_t)cnt * sizeof(struct btf_field),
		GFP_KERNEL | __GFP_NOWARN);
	if (!rec)
		return (struct btf_record *)ERR_PTR(-ENOMEM);
	rec->spin_lock_off = rec->timer_off = rec->wq_off = rec->refcount_off = -EINVAL;
	for (int i = 0; i < cnt; i++) {
		u32 size = field_type_size(info[i].type);
		struct btf_field *f = &rec->fields[i];

		if (info[i].off + size > value_size) {
			WARN_ONCE(1, "verifier bug off %d size %d", info[i].off, value_size);
			err = -EFAULT;
			goto fail;
		}
		if (info[i].off < next_off) {
			err = -EEXIST;
			goto fail;
		}
		next_off = info[i].off + size;
		f->offset = info[i].off;
		f->size = size;
		f->type = info[i].type;
		rec->field_mask |= info[i].type;
		switch (info[i].type) {
		case BPF_SPIN_LOCK:
			WARN_ON_ONCE(rec->spin_lock_off >= 0);
			rec->spin_lock_off = (int)f->offset;
			break;
		case BPF_TIMER:
			WARN_ON_ONCE(rec->timer_off >= 0);
			rec->timer_off = (int)f->offset;
			break;
		case BPF_WORKQUEUE:
			WARN_ON_ONCE(rec->wq_off >= 0);
			rec->wq_off = (int)f->offset;
			break;
		case BPF_REFCOUNT:
			WARN_ON_ONCE(rec->refcount_off >= 0);
			rec->refcount_off = (int)f->offset;
			break;
		case BPF_KPTR_UNREF:
		case BPF_KPTR_REF:
		case BPF_KPTR_PERCPU:
			err = btf_parse_kptr(btf, f, &info[i]);
			break;
		case BPF_LIST_HEAD:
			err = btf_parse_graph_root(btf, f, &info[i], "bpf_list_node", 8);
			break;
		case BPF_RB_ROOT:
			err = btf_parse_graph_root(btf, f, &info[i], "bpf_rb_node", 8);
			break;
		default:
			break;
		}
		if (err)
			goto fail;
		rec->cnt++;
	}
	/* A list or tree is only touched under the value's lock. */
	if ((rec->field_mask & BPF_GRAPH_ROOT) && rec->spin_lock_off < 0) {
		err = -EINVAL;
		goto fail;
	}
	/* An object in both a list and a tree needs its reference count. */
	if ((rec->field_mask & BPF_GRAPH_NODE) == BPF_GRAPH_NODE && rec->refcount_off < 0) {
		err = -EINVAL;
		goto fail;
	}
	sort(rec->fields, rec->cnt, sizeof(struct btf_field), btf_field_cmp, nullptr);
	return rec;
fail:
	btf_record_free(rec);
	return (struct btf_record *)ERR_PTR(err);
}

struct btf_struct_meta *btf_find_struct_meta(const struct btf *btf, u32 btf_id)
{
	struct btf_struct_metas *tab = btf ? btf->struct_meta_tab : nullptr;
	if (!tab)
		return nullptr;
	u32 lo = 0, hi = tab->cnt;
	while (lo < hi) {
		u32 mid = (lo + hi) / 2;
		if (tab->types[mid].btf_id == btf_id)
			return &tab->types[mid];
		if (tab->types[mid].btf_id < btf_id)
			lo = mid + 1;
		else
			hi = mid;
	}
	return nullptr;
}

int btf_check_and_fixup_fields(const struct btf *btf, struct btf_record *rec)
{
	if (IS_ERR_OR_NULL(rec) || !(rec->field_mask & BPF_GRAPH_ROOT))
		return 0;
	for (u32 i = 0; i < rec->cnt; i++) {
		struct btf_field *f = &rec->fields[i];
		if (!(f->type & BPF_GRAPH_ROOT))
			continue;
		struct btf_struct_meta *meta = btf_find_struct_meta(btf, f->graph_root.value_btf_id);
		if (!meta)
			return -EFAULT;
		f->graph_root.value_rec = meta->record;
	}
	if (!(rec->field_mask & BPF_GRAPH_NODE))
		return 0;
	/* An owner that is itself an element may not own owners: no cycles. */
	for (u32 i = 0; i < rec->cnt; i++) {
		const struct btf_field *f = &rec->fields[i];
		if ((f->type & BPF_GRAPH_ROOT) &&
		    (f->graph_root.value_rec->field_mask & BPF_GRAPH_ROOT))
			return -ELOOP;
	}
	return 0;
}

struct btf_struct_metas *btf_parse_struct_metas(struct btf *btf)
{
	static const char *const names[] = {
		"bpf_spin_lock", "bpf_list_head", "bpf_list_node",
		"bpf_rb_root",	 "bpf_rb_node",	  "bpf_refcount",
	};
	struct id_set set = {};
	struct btf_struct_metas *tab = nullptr;
	u32 n = btf_nr_types(btf);
	int err = 0;

	for (const char *name : names) {
		s32 id = btf_find_by_name_kind(btf, name, BTF_KIND_STRUCT);
		if (id < 0)
			continue;
		err = id_set_add(&set, (u32)id);
		if (err)
			goto fail;
	}
	for (u32 i = 1; i < n; i++) {
		const struct btf_type *t = btf_type_by_id(btf, i);
		struct btf_field_info tmp;
		if (!t) {
			err = -EINVAL;
			goto fail;
		}
		if (btf_find_kptr(btf, t, 0, &tmp) != FIELD_FOUND)
			continue;
		err = id_set_add(&set, i);
		if (err)
			goto fail;
	}
	if (!set.cnt)
		return nullptr;
	sort(set.ids, set.cnt, sizeof(u32), btf_id_cmp_func, nullptr);

	for (u32 i = 1; i < n; i++) {
		const struct btf_type *t = btf_type_by_id(btf, i);
		if (!is_struct(t))
			continue;
		cond_resched();
		const struct btf_member *m = btf_members(t);
		bool has = false;
		for (u16 j = 0; j < btf_vlen(t) && !has; j++)
			has = id_set_has(&set, m[j].type);
		if (!has)
			continue;
		u32 cnt = tab ? tab->cnt : 0;
		auto *grown = (struct btf_struct_metas *)krealloc(
			tab, sizeof(*tab) + (cnt + 1) * sizeof(tab->types[0]), GFP_KERNEL);
		if (!grown) {
			err = -ENOMEM;
			goto fail;
		}
		tab = grown;
		tab->cnt = cnt;
		struct btf_record *rec = btf_parse_fields(
			btf, t,
			BPF_SPIN_LOCK | BPF_KPTR | BPF_LIST_HEAD | BPF_LIST_NODE | BPF_RB_ROOT |
				BPF_RB_NODE | BPF_REFCOUNT,
			t->size);
		if (IS_ERR_OR_NULL(rec)) {
			err = rec ? (int)PTR_ERR(rec) : -EFAULT;
			goto fail;
		}
		tab->types[cnt].btf_id = i;
		tab->types[cnt].record = rec;
		tab->cnt = cnt + 1;
	}
	kfree(set.ids);
	return tab;
fail:
	kfree(set.ids);
	free_metas(tab);
	return (struct btf_struct_metas *)ERR_PTR(err);
}

void btf_free_struct_meta_tab(struct btf *btf)
{
	free_metas(btf->struct_meta_tab);
	btf->struct_meta_tab = nullptr;
}

int btf_find_next_decl_tag(const struct btf *btf, const struct btf_type *pt, int comp_idx,
			   const char *tag_key, int last_id)
{
	size_t len = strlen(tag_key);
	u32 n = btf_nr_types(btf);

	for (u32 id = (u32)last_id + 1; id < n; id++) {
		const struct btf_type *t = btf_type_by_id(btf, id);
		if (!t || btf_kind(t) != BTF_KIND_DECL_TAG)
			continue;
		if (pt != btf_type_by_id(btf, t->type))
			continue;
		if (((const struct btf_decl_tag *)(t + 1))->component_idx != comp_idx)
			continue;
		if (strncmp(name_of(btf, t), tag_key, len))
			continue;
		return (int)id;
	}
	return -ENOENT;
}

const char *btf_find_decl_tag_value(const struct btf *btf, const struct btf_type *pt,
				    int comp_idx, const char *tag_key)
{
	int id = btf_find_next_decl_tag(btf, pt, comp_idx, tag_key, 0);
	if (id < 0)
		return (const char *)ERR_PTR(id);
	const char *value = name_of(btf, btf_type_by_id(btf, (u32)id)) + strlen(tag_key);
	if (btf_find_next_decl_tag(btf, pt, comp_idx, tag_key, id) >= 0)
		return (const char *)ERR_PTR(-EEXIST);
	return value;
}

s32 bpf_find_btf_id(const char *, u32, struct btf **btf_p)
{
	/* The kernel's own type information is not built, so no kernel or
	 * module type can be found. */
	*btf_p = nullptr;
	return -EINVAL;
}

} /* extern "C" */
