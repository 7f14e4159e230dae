/*
 * The BPF verifier: its log, its abstract register and stack states, and
 * the entry that checks a program and rewrites it into its runnable form.
 */
#pragma once

#include <kavro/bpf.h>
#include <kavro/tnum.h>
#include <kavro/user_ptr.h>

#include <stdarg.h>

#define BPF_LOG_KERNEL 16U
#define BPF_LOG_MASK (BPF_LOG_LEVEL1 | BPF_LOG_LEVEL2 | BPF_LOG_STATS | BPF_LOG_FIXED)
#define BPF_LOG_MIN_ALIGNMENT 8U
#define BPF_VERIFIER_TMP_LOG_SIZE 1024
#define BPF_COMPLEXITY_LIMIT_INSNS 1000000
#define BPF_COMPLEXITY_LIMIT_JMP_SEQ 8192

struct bpf_verifier_log {
	u64 start_pos;
	u64 end_pos;
	UserPtr<char> ubuf;
	u32 level;
	u32 len_total;
	u32 len_max;
	char kbuf[BPF_VERIFIER_TMP_LOG_SIZE];
};

enum bpf_reg_type {
	NOT_INIT = 0,
	SCALAR_VALUE,
	PTR_TO_CTX,
	CONST_PTR_TO_MAP,
	PTR_TO_MAP_VALUE,
	PTR_TO_MAP_KEY,
	PTR_TO_STACK,
	PTR_TO_PACKET_META,
	PTR_TO_PACKET,
	PTR_TO_PACKET_END,
	PTR_TO_FLOW_KEYS,
	PTR_TO_SOCKET,
	PTR_TO_SOCK_COMMON,
	PTR_TO_TCP_SOCK,
	PTR_TO_TP_BUFFER,
	PTR_TO_XDP_SOCK,
	PTR_TO_BTF_ID,
	PTR_TO_MEM,
	PTR_TO_ARENA,
	PTR_TO_BUF,
	PTR_TO_FUNC,
	CONST_PTR_TO_DYNPTR,
	__BPF_REG_TYPE_MAX,
};

#define PTR_MAYBE_NULL 0x100U
#define MEM_RDONLY 0x200U
#define PTR_TO_MAP_VALUE_OR_NULL (PTR_MAYBE_NULL | PTR_TO_MAP_VALUE)
#define BPF_BASE_TYPE_MASK 0xffU

enum bpf_stack_slot_type {
	STACK_INVALID,
	STACK_SPILL,
	STACK_MISC,
	STACK_ZERO,
	STACK_DYNPTR,
	STACK_ITER,
};

#define BPF_REG_SIZE 8
#define MAX_BPF_STACK_SLOTS (MAX_BPF_STACK / BPF_REG_SIZE)

struct bpf_reg_state {
	u32 type;
	s32 off;
	struct bpf_map *map_ptr;
	struct tnum var_off;
	s64 smin_value, smax_value;
	u64 umin_value, umax_value;
	s32 s32_min_value, s32_max_value;
	u32 u32_min_value, u32_max_value;
	u32 id;
	u32 ref_obj_id;
	u32 frameno;  /* PTR_TO_STACK: the call frame whose stack it points into */
	u32 mem_size; /* PTR_TO_MEM: bytes from the pointer's base */
	bool precise; /* the exact value of this scalar matters for safety */
};

struct bpf_stack_state {
	struct bpf_reg_state spilled_ptr;
	u8 slot_type[BPF_REG_SIZE];
};

struct bpf_reference_state {
	int id;
	int insn_idx;
};

#define MAX_CALL_FRAMES 8
#define BPF_MAX_SUBPROGS 256

/* One call frame: its registers, its stack and the references it holds. */
struct bpf_func_state {
	struct bpf_reg_state regs[MAX_BPF_REG];
	int callsite;  /* the call instruction that made the frame; -1 for the entry */
	u32 frameno;   /* depth in the call chain, 0 for the entry */
	u32 subprogno; /* the subprogram running in the frame */
	int allocated_stack;
	int acquired_refs;
	struct bpf_reference_state refs[8];
	struct bpf_stack_state stack[MAX_BPF_STACK_SLOTS];
};

/* The whole machine on one path: frames 0..curframe exist, the rest are null. */
struct bpf_verifier_state {
	struct bpf_func_state *frame[MAX_CALL_FRAMES];
	struct bpf_verifier_state *parent;
	u32 branches;
	u32 insn_idx;
	u32 curframe;
	/* The straight stretch since the parent, and its part of the jump history. */
	u32 first_insn_idx;
	u32 last_insn_idx;
	u32 insn_hist_start;
	u32 insn_hist_end;
};

/* Kinds of call arguments: a base value and flag bits shared with register types. */
enum bpf_arg_type {
	ARG_DONTCARE = 0,
	ARG_CONST_MAP_PTR = 1,
	ARG_PTR_TO_MAP_KEY = 2,
	ARG_PTR_TO_MAP_VALUE = 3,
	ARG_PTR_TO_MEM = 4,
	ARG_PTR_TO_ARENA = 5,
	ARG_CONST_SIZE = 6,
	ARG_CONST_SIZE_OR_ZERO = 7,
	ARG_PTR_TO_CTX = 8,
	ARG_ANYTHING = 9,
	ARG_PTR_TO_BTF_ID = 13,
	ARG_PTR_TO_DYNPTR = 23,
};

#define MEM_UNINIT 0x8000U
#define MAX_BPF_FUNC_REG_ARGS 5

/* One argument of a subprogram, as its BTF prototype describes it. */
struct bpf_subprog_arg_info {
	u32 arg_type; /* enum bpf_arg_type with flag bits */
	union {
		u32 mem_size;
		u32 btf_id;
	};
};

struct bpf_subprog_info {
	u32 start;	 /* first instruction */
	u32 linfo_idx;	 /* its first line record */
	u16 stack_depth; /* bytes of stack the subprogram uses */
	bool has_tail_call;
	bool tail_call_reachable;
	bool args_cached;
	u8 arg_cnt;
	struct bpf_subprog_arg_info args[MAX_BPF_FUNC_REG_ARGS];
};

/* The loader's rights, which decide what a program may do. */
struct bpf_verifier_caps {
	bool bpf_capable;      /* loops, pointer subtraction, spills of scalars */
	bool allow_ptr_leaks;  /* pointers may be stored, compared and returned */
	bool allow_uninit_stack;
};

#define MAX_USED_MAPS 64

/*
 * The maps a loaded program names by descriptor, gathered while it is
 * checked. Each entry holds a map reference that the caller owns: moved
 * into the program on success, dropped on failure.
 */
struct bpf_used_maps {
	/* The map behind a descriptor with a new reference, or an error pointer. */
	struct bpf_map *(*get)(int fd);
	void (*put)(struct bpf_map *map);
	/* The descriptors that by-index loads name; null when none was given. */
	UserPtr<const s32> fd_array;
	struct bpf_map *maps[MAX_USED_MAPS];
	u32 cnt;
};

/*
 * The program's BTF and its function and line records as the loader gave
 * them (kernel/bpf/prog_btf.cpp). The records are read through the
 * attribute block's addresses; refused record sizes are reported back
 * through uattr.
 */
struct bpf_prog_btf_src {
	/*
	 * The loader's reference, which the program takes over once it holds
	 * it in aux->btf (its owner drops it when the program goes); an error
	 * pointer when the loader's descriptor named none.
	 */
	struct btf *btf;
	const union bpf_attr *attr;
	UserPtr<union bpf_attr> uattr;
};

/* Before subprograms are found: the BTF and the function records. */
int bpf_check_btf_info_early(struct bpf_prog *prog, const struct bpf_prog_btf_src *src,
			     struct bpf_verifier_log *log);
/* After: the function records against the subprograms, then the line records. */
int bpf_check_btf_info(struct bpf_prog *prog, const struct bpf_prog_btf_src *src,
		       struct bpf_subprog_info *subprogs, u32 subprog_cnt, struct bpf_verifier_log *log);
/* The subprogram's argument kinds from its prototype, once. */
int btf_prepare_func_args(struct bpf_prog *prog, struct bpf_subprog_info *subprogs, u32 subprog,
			  struct bpf_verifier_log *log);
/* The subprogram's name in its BTF function record, or "". */
const char *bpf_subprog_name(const struct bpf_prog *prog, u32 subprog);
/* The records; the BTF reference is the program owner's to drop. */
void bpf_prog_btf_free(struct bpf_prog_aux *aux);

extern "C" {

int bpf_vlog_init(struct bpf_verifier_log *log, u32 log_level, UserPtr<char> log_buf,
		  u32 log_size);
void bpf_verifier_vlog(struct bpf_verifier_log *log, const char *fmt, va_list args);
__printf(2, 3) void bpf_log(struct bpf_verifier_log *log, const char *fmt, ...);
void bpf_vlog_reset(struct bpf_verifier_log *log, u64 new_pos);
int bpf_vlog_finalize(struct bpf_verifier_log *log, u32 *log_size_actual);

/*
 * Checks prog and rewrites it in place into the form the interpreter
 * runs: map references become map addresses, helper calls relative
 * addresses, divisions guarded. maps[] resolves the by-index map loads.
 * The program may be reallocated to grow; *prog is updated.
 */
int bpf_check_prog(struct bpf_prog **prog, struct bpf_map *const *maps, u32 nr_maps,
		   const struct bpf_verifier_caps *caps, struct bpf_verifier_log *log,
		   const struct bpf_prog_btf_src *btf = nullptr);

/* The same for a program from user space, whose loads name maps by descriptor. */
int bpf_check_prog_used(struct bpf_prog **prog, struct bpf_used_maps *used,
			const struct bpf_verifier_caps *caps, struct bpf_verifier_log *log,
			const struct bpf_prog_btf_src *btf = nullptr);

struct bpf_prog *bpf_prog_alloc_kernel(u32 insn_cnt);
void bpf_prog_free_kernel(struct bpf_prog *prog);

} /* extern "C" */
