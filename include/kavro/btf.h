/*
 * BTF objects inside the kernel: a checked blob with its type table and
 * the results of resolving the types' references.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/rcupdate.h>
#include <kavro/types.h>
#include <kavro/uaccess.h>
#include <uapi/kavro/btf.h>

struct bpf_verifier_log;
struct seq_file;
union bpf_attr;

#define BTF_NAME_LEN 56
#define BTF_MAX_SIZE (16 * 1024 * 1024)
#define MAX_RESOLVE_DEPTH 32

struct btf {
	void *data;
	const struct btf_type **types;
	u32 *resolved_ids;
	u32 *resolved_sizes;
	const char *strings;
	void *nohdr_data;
	struct btf_header hdr;
	u32 nr_types;
	u32 types_size;
	u32 data_size;
	atomic_t refcnt;
	u32 id;
	struct rcu_head rcu;
	struct btf *base_btf;
	u32 start_id;
	u32 start_str_off;
	char name[BTF_NAME_LEN];
	bool kernel_btf;
	/* Records of the blob's structs that carry special fields. */
	struct btf_struct_metas *struct_meta_tab;
};

/* Fields of a type record and the entries that follow it. */
static inline u8 btf_kind(const struct btf_type *t)
{
	return BTF_INFO_KIND(t->info);
}
static inline u16 btf_vlen(const struct btf_type *t)
{
	return BTF_INFO_VLEN(t->info);
}
static inline bool btf_kflag(const struct btf_type *t)
{
	return BTF_INFO_KFLAG(t->info);
}
static inline u32 btf_int_data(const struct btf_type *t)
{
	return *(const u32 *)(t + 1);
}
static inline const struct btf_array *btf_array(const struct btf_type *t)
{
	return (const struct btf_array *)(t + 1);
}
static inline const struct btf_member *btf_members(const struct btf_type *t)
{
	return (const struct btf_member *)(t + 1);
}
static inline const struct btf_param *btf_params(const struct btf_type *t)
{
	return (const struct btf_param *)(t + 1);
}
static inline const struct btf_var_secinfo *btf_var_secinfos(const struct btf_type *t)
{
	return (const struct btf_var_secinfo *)(t + 1);
}

/*
 * Members the runtime treats specially in map values and objects programs
 * allocate: one bit per kind, so sets of kinds are masks.
 */
enum btf_field_type {
	BPF_SPIN_LOCK = 1 << 0,
	BPF_TIMER = 1 << 1,
	BPF_KPTR_UNREF = 1 << 2,
	BPF_KPTR_REF = 1 << 3,
	BPF_KPTR_PERCPU = 1 << 4,
	BPF_KPTR = BPF_KPTR_UNREF | BPF_KPTR_REF | BPF_KPTR_PERCPU,
	BPF_LIST_HEAD = 1 << 5,
	BPF_LIST_NODE = 1 << 6,
	BPF_RB_ROOT = 1 << 7,
	BPF_RB_NODE = 1 << 8,
	BPF_GRAPH_NODE = BPF_RB_NODE | BPF_LIST_NODE,
	BPF_GRAPH_ROOT = BPF_RB_ROOT | BPF_LIST_HEAD,
	BPF_REFCOUNT = 1 << 9,
	BPF_WORKQUEUE = 1 << 10,
};

struct module;
struct btf_record;

struct btf_field_kptr {
	struct btf *btf;       /* where the pointee type lives */
	struct module *module; /* held for referenced kptrs into module types */
	void (*dtor)(void *);
	u32 btf_id;
};

struct btf_field_graph_root {
	struct btf *btf;
	u32 value_btf_id;
	u32 node_offset;
	struct btf_record *value_rec; /* the element struct's record, not owned */
};

struct btf_field {
	u32 offset;
	u32 size;
	enum btf_field_type type;
	union {
		struct btf_field_kptr kptr;
		struct btf_field_graph_root graph_root;
	};
};

struct btf_record {
	u32 cnt;
	u32 field_mask;
	int spin_lock_off;
	int timer_off;
	int wq_off;
	int refcount_off;
	struct btf_field fields[]; /* sorted by offset */
};

struct btf_struct_meta {
	u32 btf_id;
	struct btf_record *record;
};

struct btf_struct_metas {
	u32 cnt;
	struct btf_struct_meta types[];
};

extern "C" {

/*
 * Checks a blob held in kernel memory (the object takes it over on
 * success) and builds its object, writing the check's lines to log.
 */
struct btf *btf_parse_blob(void *data, u32 size, struct bpf_verifier_log *log);
void btf_free(struct btf *btf);

const struct btf_type *btf_type_by_id(const struct btf *btf, u32 type_id);
u32 btf_nr_types(const struct btf *btf);
const char *btf_str_by_offset(const struct btf *btf, u32 offset);
const char *btf_name_by_offset(const struct btf *btf, u32 offset);
const char *__btf_name_by_offset(const struct btf *btf, u32 offset);
const char *btf_type_str(const struct btf_type *t);
s32 btf_find_by_name_kind(const struct btf *btf, const char *name, u8 kind);
const struct btf_type *btf_type_skip_modifiers(const struct btf *btf, u32 id, u32 *res_id);
const struct btf_type *btf_type_id_size(const struct btf *btf, u32 *type_id, u32 *ret_size);
const struct btf_type *btf_resolve_size(const struct btf *btf, const struct btf_type *type,
					u32 *type_size);

/*
 * Values shown as text by their type (kernel/bpf/btf_show.cpp). Reads go
 * through a fault-tolerant copy unless BTF_SHOW_UNSAFE says the caller
 * owns the value.
 */
#define BTF_SHOW_UNSAFE (1ULL << 4)
int btf_type_seq_show_flags(const struct btf *btf, u32 type_id, void *obj, struct seq_file *m,
			    u64 flags);
void btf_type_seq_show(const struct btf *btf, u32 type_id, void *obj, struct seq_file *m);
int btf_type_snprintf_show(const struct btf *btf, u32 type_id, void *obj, char *buf, int len,
			   u64 flags);

/* Special fields (kernel/bpf/btf_fields.cpp). */
struct btf_record *btf_parse_fields(const struct btf *btf, const struct btf_type *t, u32 field_mask,
				    u32 value_size);
int btf_check_and_fixup_fields(const struct btf *btf, struct btf_record *rec);
struct btf_struct_meta *btf_find_struct_meta(const struct btf *btf, u32 btf_id);
void btf_record_free(struct btf_record *rec);
struct btf_field *btf_record_find(const struct btf_record *rec, u32 offset, u32 field_mask);
struct btf_record *btf_record_dup(const struct btf_record *rec);
bool btf_record_equal(const struct btf_record *a, const struct btf_record *b);
/* Runs while a blob from user space is parsed; null when no struct has fields. */
struct btf_struct_metas *btf_parse_struct_metas(struct btf *btf);
void btf_free_struct_meta_tab(struct btf *btf);
int btf_find_next_decl_tag(const struct btf *btf, const struct btf_type *pt, int comp_idx,
			   const char *tag_key, int last_id);
const char *btf_find_decl_tag_value(const struct btf *btf, const struct btf_type *pt,
				    int comp_idx, const char *tag_key);
s32 bpf_find_btf_id(const char *name, u32 kind, struct btf **btf_p);

/* BTF objects behind descriptors (kernel/bpf/btf_files.cpp). */
int btf_new_fd(const union bpf_attr *attr, UserPtr<union bpf_attr> uattr, u32 uattr_size);
struct btf *btf_get_by_fd(int fd);
int btf_get_fd_by_id(u32 id);
int btf_get_info_by_fd(const struct btf *btf, const union bpf_attr *attr,
		       UserPtr<union bpf_attr> uattr);
void btf_get(struct btf *btf);
void btf_put(struct btf *btf);
u32 btf_obj_id(const struct btf *btf);
u32 btf_next_id(u32 start);
struct btf *__btf_get_file(struct file *f);

} /* extern "C" */
