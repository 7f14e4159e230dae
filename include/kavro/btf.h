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
