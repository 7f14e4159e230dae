/*
 * BPF objects inside the kernel: maps with their operations table,
 * programs, and the interpreter's entry points.
 */
#pragma once

#include <kavro/types.h>
#include <kavro/compiler.h>
#include <kavro/err.h>
#include <kavro/mutex.h>
#include <kavro/spinlock.h>
#include <kavro/uaccess.h>
#include <kavro/workqueue.h>
#include <uapi/kavro/bpf.h>

/* AX: the hidden scratch register of kernel rewrites. */
#define BPF_REG_AX MAX_BPF_REG
#define MAX_BPF_EXT_REG (MAX_BPF_REG + 1)
#define MAX_BPF_STACK 512
#define BPF_REG_FP BPF_REG_10

/* Kernel-internal opcodes and modes, never accepted from user space. */
#define BPF_PROBE_MEM 0x20
#define BPF_PROBE_MEMSX 0x40
#define BPF_NOSPEC 0xc0
#define BPF_TAIL_CALL 0xf0
#define BPF_CALL_ARGS 0xe0

/* The capabilities the BPF rights are made of. */
#ifndef CAP_NET_ADMIN
#define CAP_NET_ADMIN 12
#endif
#ifndef CAP_SYS_ADMIN
#define CAP_SYS_ADMIN 21
#endif
#ifndef CAP_PERFMON
#define CAP_PERFMON 38
#endif
#ifndef CAP_BPF
#define CAP_BPF 39
#endif

/* At most this many tail calls in one run. */
#define MAX_TAIL_CALL_CNT 33

/* The update modes of the element commands, BPF_F_LOCK masked off. */
#define BPF_UPDATE_MODE_MASK 0x3ULL

union bpf_attr;
struct bpf_map;
struct bpf_prog;
struct bpf_prog_aux;
struct btf;
struct btf_type;
struct btf_record;
struct file;
struct seq_file;
struct vm_area_struct;
struct poll_table_struct;

struct bpf_map_ops {
	int (*map_alloc_check)(union bpf_attr *attr);
	struct bpf_map *(*map_alloc)(union bpf_attr *attr);
	void (*map_release)(struct bpf_map *map, struct file *map_file);
	void (*map_free)(struct bpf_map *map);
	int (*map_get_next_key)(struct bpf_map *map, void *key, void *next_key);
	void (*map_release_uref)(struct bpf_map *map);
	void *(*map_lookup_elem_sys_only)(struct bpf_map *map, void *key);
	int (*map_lookup_batch)(struct bpf_map *map, const union bpf_attr *attr,
				UserPtr<union bpf_attr> uattr);
	int (*map_lookup_and_delete_elem)(struct bpf_map *map, void *key, void *value, u64 flags);
	int (*map_lookup_and_delete_batch)(struct bpf_map *map, const union bpf_attr *attr,
					   UserPtr<union bpf_attr> uattr);
	int (*map_update_batch)(struct bpf_map *map, struct file *map_file,
				const union bpf_attr *attr, UserPtr<union bpf_attr> uattr);
	int (*map_delete_batch)(struct bpf_map *map, const union bpf_attr *attr,
				UserPtr<union bpf_attr> uattr);
	void *(*map_lookup_elem)(struct bpf_map *map, void *key);
	long (*map_update_elem)(struct bpf_map *map, void *key, void *value, u64 flags);
	long (*map_delete_elem)(struct bpf_map *map, void *key);
	long (*map_push_elem)(struct bpf_map *map, void *value, u64 flags);
	long (*map_pop_elem)(struct bpf_map *map, void *value);
	long (*map_peek_elem)(struct bpf_map *map, void *value);
	void *(*map_lookup_percpu_elem)(struct bpf_map *map, void *key, u32 cpu);
	void *(*map_fd_get_ptr)(struct bpf_map *map, struct file *map_file, int fd);
	void (*map_fd_put_ptr)(struct bpf_map *map, void *ptr, bool need_defer);
	int (*map_gen_lookup)(struct bpf_map *map, struct bpf_insn *insn_buf);
	u32 (*map_fd_sys_lookup_elem)(void *ptr);
	void (*map_seq_show_elem)(struct bpf_map *map, void *key, struct seq_file *m);
	int (*map_check_btf)(const struct bpf_map *map, const struct btf *btf,
			     const struct btf_type *key_type, const struct btf_type *value_type);
	int (*map_poke_track)(struct bpf_map *map, struct bpf_prog_aux *aux);
	void (*map_poke_untrack)(struct bpf_map *map, struct bpf_prog_aux *aux);
	void (*map_poke_run)(struct bpf_map *map, u32 key, struct bpf_prog *old,
			     struct bpf_prog *nprog);
	int (*map_direct_value_addr)(const struct bpf_map *map, u64 *imm, u32 off);
	int (*map_direct_value_meta)(const struct bpf_map *map, u64 imm, u32 *off);
	int (*map_mmap)(struct bpf_map *map, struct vm_area_struct *vma);
	unsigned int (*map_poll)(struct bpf_map *map, struct file *filp, struct poll_table_struct *pts);
	unsigned long (*map_get_unmapped_area)(struct file *filep, unsigned long addr,
					       unsigned long len, unsigned long pgoff,
					       unsigned long flags);
	int (*map_local_storage_charge)(struct bpf_map *map, void *owner, u32 size);
	void (*map_local_storage_uncharge)(struct bpf_map *map, void *owner, u32 size);
	void **(*map_owner_storage_ptr)(void *owner);
	long (*map_redirect)(struct bpf_map *map, u64 key, u64 flags);
	bool (*map_meta_equal)(const struct bpf_map *meta0, const struct bpf_map *meta1);
	int (*map_set_for_each_callback_args)(void *env, void *caller, void *callee);
	long (*map_for_each_callback)(struct bpf_map *map, void *callback_fn, void *callback_ctx,
				      u64 flags);
	u64 (*map_mem_usage)(const struct bpf_map *map);
	int *map_btf_id;
	const void *iter_seq_info;
};

struct bpf_map {
	const struct bpf_map_ops *ops;
	struct bpf_map *inner_map_meta;
	void *security;
	enum bpf_map_type map_type;
	u32 key_size;
	u32 value_size;
	u32 max_entries;
	u64 map_extra;
	u32 map_flags;
	u32 id;
	struct btf_record *record;
	int numa_node;
	u32 btf_key_type_id;
	u32 btf_value_type_id;
	u32 btf_kavrocore_value_type_id;
	struct btf *btf;
	void *objcg;
	char name[BPF_OBJ_NAME_LEN];
	atomic64_t refcnt;
	atomic64_t usercnt;
	atomic64_t writecnt;
	spinlock_t owner_lock;
	bool bypass_spec_v1;
	bool frozen;
	bool free_after_mult_rcu_gp;
	bool free_after_rcu_gp;
	u64 cookie;
	/* Orders freezing against writers (writecnt). */
	struct mutex freeze_mutex;
	/* The free after the last reference, in process context. */
	struct rcu_work free_work;
};

/* What the verifier learns about each subprogram from its function record. */
struct bpf_func_info_aux {
	u16 linkage;	  /* BTF_FUNC_STATIC or BTF_FUNC_GLOBAL */
	bool unreliable;  /* its prototype does not describe how it is called */
	bool called;	  /* a checked path calls it: a global one gets its own pass */
	bool verified;
};

struct bpf_prog_aux {
	atomic64_t refcnt;
	u32 used_map_cnt;
	u32 used_btf_cnt;
	u32 max_ctx_offset;
	u32 max_pkt_offset;
	u32 max_tp_access;
	u32 stack_depth;
	u32 id;
	u32 func_cnt;
	u32 real_func_cnt;
	u32 func_idx;
	bool tail_call_reachable;
	struct bpf_map **used_maps;
	struct bpf_prog *prog;
	u32 verified_insns;
	char name[BPF_OBJ_NAME_LEN];
	u64 load_time;	       /* boot-time nanoseconds */
	u32 created_by_uid;
	struct mutex used_maps_mutex;
	struct bpf_prog_stats *stats; /* per CPU */
	/* The program's own types and its function and line records, when it came with them. */
	struct btf *btf;
	struct bpf_func_info *func_info;
	struct bpf_func_info_aux *func_info_aux;
	u32 func_info_cnt;
	struct bpf_line_info *linfo;
	u32 nr_linfo;
	/* The free after the last reference, a grace period after the id went. */
	struct rcu_work free_work;
};

/* One CPU's run statistics of a program. */
struct bpf_prog_stats {
	u64 cnt;
	u64 nsecs;
	u64 misses;
};

typedef unsigned int (*bpf_func_t)(const void *ctx, const struct bpf_insn *insn);

struct bpf_prog {
	u16 pages;
	u16 jited : 1, jit_requested : 1, gpl_compatible : 1, is_func : 1, sleepable : 1;
	enum bpf_prog_type type;
	u32 expected_attach_type;
	u32 len;
	u32 jited_len;
	u8 tag[8];
	bpf_func_t bpf_func;
	struct bpf_prog_aux *aux;
	struct bpf_insn insnsi[];
};

/* Array maps: every element exists from creation on (kernel/bpf/arraymap.cpp). */
struct bpf_array {
	struct bpf_map map;
	u32 elem_size;
	u32 index_mask;
	void *aux;
	union {
		char value[0] __attribute__((aligned(8)));
		void *ptrs[0] __attribute__((aligned(8)));
		void *pptrs[0] __attribute__((aligned(8)));
	};
};

/* Builds an instruction in code; the verifier's rewrites and tests use these. */
#define BPF_RAW_INSN(CODE, DST, SRC, OFF, IMM)                                                     \
	((struct bpf_insn){ .code = (u8)(CODE), .dst_reg = (u8)(DST), .src_reg = (u8)(SRC),        \
			    .off = (s16)(OFF), .imm = (s32)(IMM) })
#define BPF_ALU64_REG(OP, DST, SRC) BPF_RAW_INSN(BPF_ALU64 | BPF_OP(OP) | BPF_X, DST, SRC, 0, 0)
#define BPF_ALU32_REG(OP, DST, SRC) BPF_RAW_INSN(BPF_ALU | BPF_OP(OP) | BPF_X, DST, SRC, 0, 0)
#define BPF_ALU64_IMM(OP, DST, IMM) BPF_RAW_INSN(BPF_ALU64 | BPF_OP(OP) | BPF_K, DST, 0, 0, IMM)
#define BPF_ALU32_IMM(OP, DST, IMM) BPF_RAW_INSN(BPF_ALU | BPF_OP(OP) | BPF_K, DST, 0, 0, IMM)
#define BPF_MOV64_REG(DST, SRC) BPF_ALU64_REG(BPF_MOV, DST, SRC)
#define BPF_MOV32_REG(DST, SRC) BPF_ALU32_REG(BPF_MOV, DST, SRC)
#define BPF_MOV64_IMM(DST, IMM) BPF_ALU64_IMM(BPF_MOV, DST, IMM)
#define BPF_MOV32_IMM(DST, IMM) BPF_ALU32_IMM(BPF_MOV, DST, IMM)
#define BPF_LD_IMM64_RAW(DST, SRC, IMM)                                                            \
	BPF_RAW_INSN(BPF_LD | BPF_DW | BPF_IMM, DST, SRC, 0, (u32)(IMM)),                          \
		BPF_RAW_INSN(0, 0, 0, 0, ((u64)(IMM)) >> 32)
#define BPF_LD_IMM64(DST, IMM) BPF_LD_IMM64_RAW(DST, 0, IMM)
#define BPF_LD_MAP_FD(DST, FD) BPF_LD_IMM64_RAW(DST, BPF_PSEUDO_MAP_FD, FD)
#define BPF_LDX_MEM(SIZE, DST, SRC, OFF)                                                           \
	BPF_RAW_INSN(BPF_LDX | BPF_SIZE(SIZE) | BPF_MEM, DST, SRC, OFF, 0)
#define BPF_LDX_MEMSX(SIZE, DST, SRC, OFF)                                                         \
	BPF_RAW_INSN(BPF_LDX | BPF_SIZE(SIZE) | BPF_MEMSX, DST, SRC, OFF, 0)
#define BPF_STX_MEM(SIZE, DST, SRC, OFF)                                                           \
	BPF_RAW_INSN(BPF_STX | BPF_SIZE(SIZE) | BPF_MEM, DST, SRC, OFF, 0)
#define BPF_ST_MEM(SIZE, DST, OFF, IMM) BPF_RAW_INSN(BPF_ST | BPF_SIZE(SIZE) | BPF_MEM, DST, 0, OFF, IMM)
#define BPF_ATOMIC_OP(SIZE, OP, DST, SRC, OFF)                                                     \
	BPF_RAW_INSN(BPF_STX | BPF_SIZE(SIZE) | BPF_ATOMIC, DST, SRC, OFF, OP)
#define BPF_JMP_REG(OP, DST, SRC, OFF) BPF_RAW_INSN(BPF_JMP | BPF_OP(OP) | BPF_X, DST, SRC, OFF, 0)
#define BPF_JMP_IMM(OP, DST, IMM, OFF) BPF_RAW_INSN(BPF_JMP | BPF_OP(OP) | BPF_K, DST, 0, OFF, IMM)
#define BPF_JMP32_REG(OP, DST, SRC, OFF) BPF_RAW_INSN(BPF_JMP32 | BPF_OP(OP) | BPF_X, DST, SRC, OFF, 0)
#define BPF_JMP32_IMM(OP, DST, IMM, OFF) BPF_RAW_INSN(BPF_JMP32 | BPF_OP(OP) | BPF_K, DST, 0, OFF, IMM)
#define BPF_JMP_A(OFF) BPF_RAW_INSN(BPF_JMP | BPF_JA, 0, 0, OFF, 0)
#define BPF_EMIT_CALL(IMM) BPF_RAW_INSN(BPF_JMP | BPF_CALL, 0, 0, 0, IMM)
#define BPF_CALL_REL(IMM) BPF_RAW_INSN(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, IMM)
#define BPF_EXIT_INSN() BPF_RAW_INSN(BPF_JMP | BPF_EXIT, 0, 0, 0, 0)

extern "C" {

/* Interpreter (kernel/bpf/core.cpp). */
u64 __bpf_call_base(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
u64 ___bpf_prog_run(u64 *regs, const struct bpf_insn *insn);
bool bpf_opcode_in_insntable(u8 code);
void bpf_patch_call_args(struct bpf_insn *insn, u32 stack_depth);
unsigned int __bpf_prog_ret1(const void *ctx, const struct bpf_insn *insn);
unsigned int __bpf_prog_ret0_warn(const void *ctx, const struct bpf_insn *insn);
/* The interpreter entry for a stack depth, or __bpf_prog_ret0_warn above 512 bytes. */
bpf_func_t bpf_interpreter_for_depth(u32 stack_depth);
/* Program arrays: the slot a tail call reads (kernel/bpf/arraymap.cpp). */
int bpf_prog_array_set(struct bpf_map *map, u32 index, struct bpf_prog *prog);

/* Map objects (kernel/bpf/syscall.cpp). */
void bpf_map_init_from_attr(struct bpf_map *map, union bpf_attr *attr);
void *bpf_map_area_alloc(u64 size, int numa_node);
void bpf_map_area_free(void *base);
u32 bpf_map_value_size(const struct bpf_map *map);
int bpf_map_check_update_flags(u64 flags);

/* The element and batch routes of the syscall side (kernel/bpf/syscall.cpp). */
int bpf_map_copy_value(struct bpf_map *map, void *key, void *value, u64 flags);
int bpf_map_update_value(struct bpf_map *map, struct file *map_file, void *key, void *value,
			 u64 flags);
int bpf_map_delete_value(struct bpf_map *map, void *key);
int generic_map_lookup_batch(struct bpf_map *map, const union bpf_attr *attr,
			     UserPtr<union bpf_attr> uattr);
int generic_map_update_batch(struct bpf_map *map, struct file *map_file,
			     const union bpf_attr *attr, UserPtr<union bpf_attr> uattr);
int generic_map_delete_batch(struct bpf_map *map, const union bpf_attr *attr,
			     UserPtr<union bpf_attr> uattr);

/* Per-type syscall routes. */
int bpf_percpu_array_copy(struct bpf_map *map, void *key, void *value);
int bpf_percpu_array_update(struct bpf_map *map, void *key, void *value, u64 flags);
int bpf_percpu_hash_copy(struct bpf_map *map, void *key, void *value);
int bpf_percpu_hash_update(struct bpf_map *map, void *key, void *value, u64 flags);

/*
 * Values with special fields (kernel/bpf/map_fields.cpp): copies step over
 * the fields, copies handed out read them as zero, and a value that is
 * overwritten, deleted or freed releases what its fields hold.
 */
struct btf_field;
bool btf_record_has_field(const struct btf_record *rec, u32 type);
bool map_has_spin_lock(const struct bpf_map *map);
void __bpf_spin_lock_irqsave(struct bpf_spin_lock *lock);
void __bpf_spin_unlock_irqrestore(struct bpf_spin_lock *lock);
void copy_map_value(struct bpf_map *map, void *dst, void *src);
void copy_map_value_long(struct bpf_map *map, void *dst, void *src);
void copy_map_value_locked(struct bpf_map *map, void *dst, void *src, bool lock_src);
void zero_map_value(struct bpf_map *map, void *dst);
void check_and_init_map_value(struct bpf_map *map, void *dst);
void bpf_obj_init(const struct btf_record *rec, void *obj);
void bpf_obj_free_fields(const struct btf_record *rec, void *obj);
void bpf_obj_free_timer(const struct btf_record *rec, void *obj);
void bpf_obj_free_workqueue(const struct btf_record *rec, void *obj);
/* What the fields point to: timers, work items, program-allocated objects. */
void bpf_timer_cancel_and_free(void *val);
void bpf_wq_cancel_and_free(void *val);
void bpf_list_head_free(const struct btf_field *field, void *list_head,
			struct bpf_spin_lock *spin_lock);
void bpf_rb_root_free(const struct btf_field *field, void *rb_root,
		      struct bpf_spin_lock *spin_lock);
void __bpf_obj_drop_impl(void *p, const struct btf_record *rec, bool percpu);

/* Map operations tables by type (kernel/bpf/map_types.cpp). */
const struct bpf_map_ops *bpf_map_type_ops(u32 type);
/* Creates a map through its type's table without a descriptor; the caller owns it. */
struct bpf_map *bpf_map_create_kernel(union bpf_attr *attr);
void bpf_map_free_kernel(struct bpf_map *map);

extern const struct bpf_map_ops array_map_ops;
extern const struct bpf_map_ops percpu_array_map_ops;
extern const struct bpf_map_ops prog_array_map_ops;
extern const struct bpf_map_ops htab_map_ops;
extern const struct bpf_map_ops htab_lru_map_ops;
extern const struct bpf_map_ops htab_percpu_map_ops;
extern const struct bpf_map_ops htab_lru_percpu_map_ops;
extern const struct bpf_map_ops queue_map_ops;
extern const struct bpf_map_ops stack_map_ops;
extern const struct bpf_map_ops trie_map_ops;

bool capable(int cap);

/* Objects behind descriptors: references, files and ids (kernel/bpf/objects.cpp). */
struct bpf_map *bpf_map_get(u32 ufd);
void bpf_map_inc(struct bpf_map *map);
void bpf_map_inc_with_uref(struct bpf_map *map);
void bpf_map_put(struct bpf_map *map);
/* Frees a map nobody can reach any more, and drops its BTF. */
void bpf_map_free_memory(struct bpf_map *map);
void bpf_map_put_uref(struct bpf_map *map);
void bpf_map_put_with_uref(struct bpf_map *map);
int bpf_map_new_fd(struct bpf_map *map, int flags);
int bpf_map_alloc_id(struct bpf_map *map);
void bpf_map_free_id(struct bpf_map *map);
struct bpf_map *bpf_map_get_by_id_with_uref(u32 id);
int bpf_get_file_flag(int flags);
struct bpf_map *__bpf_map_get_file(struct file *f);
struct bpf_prog *__bpf_prog_get_file(struct file *f);
struct bpf_prog *bpf_prog_get(u32 ufd);
void bpf_prog_inc(struct bpf_prog *prog);
struct bpf_prog *bpf_prog_inc_not_zero(struct bpf_prog *prog);
void bpf_prog_put(struct bpf_prog *prog);
/* Frees a program nobody else can reach, with the maps it holds. */
void bpf_prog_free(struct bpf_prog *prog);
int bpf_prog_new_fd(struct bpf_prog *prog);
int bpf_prog_alloc_id(struct bpf_prog *prog);
struct bpf_prog *bpf_prog_by_id(u32 id);
/* The smallest id above start in the kind's table (0: none). */
u32 bpf_prog_next_id(u32 start);
u32 bpf_map_next_id(u32 start);
void bpf_prog_get_stats(const struct bpf_prog *prog, struct bpf_prog_stats *stats);
int bpf_obj_name_cpy(char *dst, const char *src, unsigned int size);

/* The bpf() call (kernel/bpf/bpf_call.cpp). */
int __sys_bpf(int cmd, UserPtr<union bpf_attr> uattr, unsigned int size);
int bpf_check_uarg_tail_zero(UserPtr<const void> uaddr, size_t expected_size, size_t actual_size);
extern int sysctl_unprivileged_bpf_disabled;

} /* extern "C" */

typedef u64 (*bpf_helper_fn)(u64, u64, u64, u64, u64);
typedef u64 (*bpf_args_fn)(u64, u64, u64, u64, u64, const struct bpf_insn *);

/* The imm of a helper call: the helper's distance from __bpf_call_base. */
static inline s32 bpf_call_imm(bpf_helper_fn fn)
{
	return (s32)((unsigned long)fn - (unsigned long)&__bpf_call_base);
}

static inline u32 bpf_map_flags_access(u32 flags)
{
	return flags & (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG);
}

/* Sizes in maps go in 8-byte steps. */
static inline u32 bpf_round8(u32 v)
{
	return (v + 7) & ~7u;
}

/* The per-CPU value size user space sees for one CPU's copy. */
static inline u32 bpf_percpu_value_stride(const struct bpf_map *map)
{
	return bpf_round8(map->value_size);
}
