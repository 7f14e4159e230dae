/*
 * The BPF user ABI: the instruction encoding, the bpf() commands and their
 * attribute block, map and program type numbers and their flags.
 */
#pragma once

#include <uapi/kavro/types.h>

/* Instruction classes (code & 0x07). */
#define BPF_LD 0x00
#define BPF_LDX 0x01
#define BPF_ST 0x02
#define BPF_STX 0x03
#define BPF_ALU 0x04
#define BPF_JMP 0x05
#define BPF_JMP32 0x06
#define BPF_ALU64 0x07
#define BPF_CLASS(code) ((code) & 0x07)

/* Load and store sizes (code & 0x18) and modes (code & 0xe0). */
#define BPF_W 0x00
#define BPF_H 0x08
#define BPF_B 0x10
#define BPF_DW 0x18
#define BPF_SIZE(code) ((code) & 0x18)
#define BPF_IMM 0x00
#define BPF_ABS 0x20
#define BPF_IND 0x40
#define BPF_MEM 0x60
#define BPF_MEMSX 0x80
#define BPF_ATOMIC 0xc0
#define BPF_MODE(code) ((code) & 0xe0)

/* Operand source (code & 0x08). */
#define BPF_K 0x00
#define BPF_X 0x08
#define BPF_SRC(code) ((code) & 0x08)
#define BPF_TO_LE 0x00
#define BPF_TO_BE 0x08
#define BPF_FROM_LE BPF_TO_LE
#define BPF_FROM_BE BPF_TO_BE

/* Arithmetic operations (code & 0xf0). */
#define BPF_ADD 0x00
#define BPF_SUB 0x10
#define BPF_MUL 0x20
#define BPF_DIV 0x30
#define BPF_OR 0x40
#define BPF_AND 0x50
#define BPF_LSH 0x60
#define BPF_RSH 0x70
#define BPF_NEG 0x80
#define BPF_MOD 0x90
#define BPF_XOR 0xa0
#define BPF_MOV 0xb0
#define BPF_ARSH 0xc0
#define BPF_END 0xd0
#define BPF_OP(code) ((code) & 0xf0)

/* Jump operations (code & 0xf0). */
#define BPF_JA 0x00
#define BPF_JEQ 0x10
#define BPF_JGT 0x20
#define BPF_JGE 0x30
#define BPF_JSET 0x40
#define BPF_JNE 0x50
#define BPF_JSGT 0x60
#define BPF_JSGE 0x70
#define BPF_CALL 0x80
#define BPF_EXIT 0x90
#define BPF_JLT 0xa0
#define BPF_JLE 0xb0
#define BPF_JSLT 0xc0
#define BPF_JSLE 0xd0
#define BPF_JCOND 0xe0

enum bpf_cond_pseudo_jmp {
	BPF_MAY_GOTO = 0,
};

/* Atomic operations (imm of a STX ATOMIC instruction). */
#define BPF_FETCH 0x01
#define BPF_XCHG (0xe0 | BPF_FETCH)
#define BPF_CMPXCHG (0xf0 | BPF_FETCH)

/* Registers. */
enum {
	BPF_REG_0 = 0,
	BPF_REG_1,
	BPF_REG_2,
	BPF_REG_3,
	BPF_REG_4,
	BPF_REG_5,
	BPF_REG_6,
	BPF_REG_7,
	BPF_REG_8,
	BPF_REG_9,
	BPF_REG_10,
	__MAX_BPF_REG,
};
#define MAX_BPF_REG __MAX_BPF_REG

struct bpf_insn {
	__u8 code;
	__u8 dst_reg : 4;
	__u8 src_reg : 4;
	__s16 off;
	__s32 imm;
};

/* Where each subprogram starts and the BTF function that describes it. */
struct bpf_func_info {
	__u32 insn_off;
	__u32 type_id;
};

/* The source line of an instruction: file and line text as BTF strings. */
struct bpf_line_info {
	__u32 insn_off;
	__u32 file_name_off;
	__u32 line_off;
	__u32 line_col; /* line << 10 | column */
};

/* Pseudo sources of a 64-bit immediate load (src_reg of code 0x18). */
#define BPF_PSEUDO_MAP_FD 1
#define BPF_PSEUDO_MAP_VALUE 2
#define BPF_PSEUDO_BTF_ID 3
#define BPF_PSEUDO_FUNC 4
#define BPF_PSEUDO_MAP_IDX 5
#define BPF_PSEUDO_MAP_IDX_VALUE 6
/* Pseudo sources of a call (src_reg of code 0x85). */
#define BPF_PSEUDO_CALL 1
#define BPF_PSEUDO_KFUNC_CALL 2

enum bpf_cmd {
	BPF_MAP_CREATE,
	BPF_MAP_LOOKUP_ELEM,
	BPF_MAP_UPDATE_ELEM,
	BPF_MAP_DELETE_ELEM,
	BPF_MAP_GET_NEXT_KEY,
	BPF_PROG_LOAD,
	BPF_OBJ_PIN,
	BPF_OBJ_GET,
	BPF_PROG_ATTACH,
	BPF_PROG_DETACH,
	BPF_PROG_TEST_RUN,
	BPF_PROG_RUN = BPF_PROG_TEST_RUN,
	BPF_PROG_GET_NEXT_ID,
	BPF_MAP_GET_NEXT_ID,
	BPF_PROG_GET_FD_BY_ID,
	BPF_MAP_GET_FD_BY_ID,
	BPF_OBJ_GET_INFO_BY_FD,
	BPF_PROG_QUERY,
	BPF_RAW_TRACEPOINT_OPEN,
	BPF_BTF_LOAD,
	BPF_BTF_GET_FD_BY_ID,
	BPF_TASK_FD_QUERY,
	BPF_MAP_LOOKUP_AND_DELETE_ELEM,
	BPF_MAP_FREEZE,
	BPF_BTF_GET_NEXT_ID,
	BPF_MAP_LOOKUP_BATCH,
	BPF_MAP_LOOKUP_AND_DELETE_BATCH,
	BPF_MAP_UPDATE_BATCH,
	BPF_MAP_DELETE_BATCH,
	BPF_LINK_CREATE,
	BPF_LINK_UPDATE,
	BPF_LINK_GET_FD_BY_ID,
	BPF_LINK_GET_NEXT_ID,
	BPF_ENABLE_STATS,
	BPF_ITER_CREATE,
	BPF_LINK_DETACH,
	BPF_PROG_BIND_MAP,
	BPF_TOKEN_CREATE,
	__MAX_BPF_CMD,
};

enum bpf_map_type {
	BPF_MAP_TYPE_UNSPEC,
	BPF_MAP_TYPE_HASH,
	BPF_MAP_TYPE_ARRAY,
	BPF_MAP_TYPE_PROG_ARRAY,
	BPF_MAP_TYPE_PERF_EVENT_ARRAY,
	BPF_MAP_TYPE_PERCPU_HASH,
	BPF_MAP_TYPE_PERCPU_ARRAY,
	BPF_MAP_TYPE_STACK_TRACE,
	BPF_MAP_TYPE_CGROUP_ARRAY,
	BPF_MAP_TYPE_LRU_HASH,
	BPF_MAP_TYPE_LRU_PERCPU_HASH,
	BPF_MAP_TYPE_LPM_TRIE,
	BPF_MAP_TYPE_ARRAY_OF_MAPS,
	BPF_MAP_TYPE_HASH_OF_MAPS,
	BPF_MAP_TYPE_DEVMAP,
	BPF_MAP_TYPE_SOCKMAP,
	BPF_MAP_TYPE_CPUMAP,
	BPF_MAP_TYPE_XSKMAP,
	BPF_MAP_TYPE_SOCKHASH,
	BPF_MAP_TYPE_CGROUP_STORAGE,
	BPF_MAP_TYPE_REUSEPORT_SOCKARRAY,
	BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE,
	BPF_MAP_TYPE_QUEUE,
	BPF_MAP_TYPE_STACK,
	BPF_MAP_TYPE_SK_STORAGE,
	BPF_MAP_TYPE_DEVMAP_HASH,
	BPF_MAP_TYPE_STRUCT_OPS,
	BPF_MAP_TYPE_RINGBUF,
	BPF_MAP_TYPE_INODE_STORAGE,
	BPF_MAP_TYPE_TASK_STORAGE,
	BPF_MAP_TYPE_BLOOM_FILTER,
	BPF_MAP_TYPE_USER_RINGBUF,
	BPF_MAP_TYPE_CGRP_STORAGE,
	BPF_MAP_TYPE_ARENA,
	__MAX_BPF_MAP_TYPE,
};

enum bpf_prog_type {
	BPF_PROG_TYPE_UNSPEC,
	BPF_PROG_TYPE_SOCKET_FILTER,
	BPF_PROG_TYPE_KPROBE,
	BPF_PROG_TYPE_SCHED_CLS,
	BPF_PROG_TYPE_SCHED_ACT,
	BPF_PROG_TYPE_TRACEPOINT,
	BPF_PROG_TYPE_XDP,
	BPF_PROG_TYPE_PERF_EVENT,
	BPF_PROG_TYPE_CGROUP_SKB,
	BPF_PROG_TYPE_CGROUP_SOCK,
	BPF_PROG_TYPE_LWT_IN,
	BPF_PROG_TYPE_LWT_OUT,
	BPF_PROG_TYPE_LWT_XMIT,
	BPF_PROG_TYPE_SOCK_OPS,
	BPF_PROG_TYPE_SK_SKB,
	BPF_PROG_TYPE_CGROUP_DEVICE,
	BPF_PROG_TYPE_SK_MSG,
	BPF_PROG_TYPE_RAW_TRACEPOINT,
	BPF_PROG_TYPE_CGROUP_SOCK_ADDR,
	BPF_PROG_TYPE_LWT_SEG6LOCAL,
	BPF_PROG_TYPE_LIRC_MODE2,
	BPF_PROG_TYPE_SK_REUSEPORT,
	BPF_PROG_TYPE_FLOW_DISSECTOR,
	BPF_PROG_TYPE_CGROUP_SYSCTL,
	BPF_PROG_TYPE_RAW_TRACEPOINT_WRITABLE,
	BPF_PROG_TYPE_CGROUP_SOCKOPT,
	BPF_PROG_TYPE_TRACING,
	BPF_PROG_TYPE_STRUCT_OPS,
	BPF_PROG_TYPE_EXT,
	BPF_PROG_TYPE_LSM,
	BPF_PROG_TYPE_SK_LOOKUP,
	BPF_PROG_TYPE_SYSCALL,
	BPF_PROG_TYPE_NETFILTER,
	__MAX_BPF_PROG_TYPE,
};

/* Map creation flags, and the file-mode bits of open_flags and file_flags. */
#define BPF_F_NO_PREALLOC 0x1U
#define BPF_F_NO_COMMON_LRU 0x2U
#define BPF_F_NUMA_NODE 0x4U
#define BPF_F_RDONLY 0x8U
#define BPF_F_WRONLY 0x10U
#define BPF_F_STACK_BUILD_ID 0x20U
#define BPF_F_ZERO_SEED 0x40U
#define BPF_F_RDONLY_PROG 0x80U
#define BPF_F_WRONLY_PROG 0x100U
#define BPF_F_CLONE 0x200U
#define BPF_F_MMAPABLE 0x400U
#define BPF_F_PRESERVE_ELEMS 0x800U
#define BPF_F_INNER_MAP 0x1000U
#define BPF_F_LINK 0x2000U
#define BPF_F_PATH_FD 0x4000U
#define BPF_F_VTYPE_BTF_OBJ_FD 0x8000U
#define BPF_F_TOKEN_FD 0x10000U
#define BPF_F_SEGV_ON_FAULT 0x20000U
#define BPF_F_NO_USER_CONV 0x40000U

/* Element update flags. */
#define BPF_ANY 0ULL
#define BPF_NOEXIST 1ULL
#define BPF_EXIST 2ULL
#define BPF_F_LOCK 4ULL

#define BPF_OBJ_NAME_LEN 16U

/* Program load flags. */
#define BPF_F_STRICT_ALIGNMENT (1U << 0)
#define BPF_F_ANY_ALIGNMENT (1U << 1)
#define BPF_F_TEST_RND_HI32 (1U << 2)
#define BPF_F_TEST_STATE_FREQ (1U << 3)
#define BPF_F_SLEEPABLE (1U << 4)
#define BPF_F_XDP_HAS_FRAGS (1U << 5)
#define BPF_F_XDP_DEV_BOUND_ONLY (1U << 6)
#define BPF_F_TEST_REG_INVARIANTS (1U << 7)

/* Verifier log levels. */
#define BPF_LOG_LEVEL1 1U
#define BPF_LOG_LEVEL2 2U
#define BPF_LOG_STATS 4U
#define BPF_LOG_FIXED 8U

union bpf_attr {
	struct { /* BPF_MAP_CREATE */
		__u32 map_type;
		__u32 key_size;
		__u32 value_size;
		__u32 max_entries;
		__u32 map_flags;
		__u32 inner_map_fd;
		__u32 numa_node;
		char map_name[BPF_OBJ_NAME_LEN];
		__u32 map_ifindex;
		__u32 btf_fd;
		__u32 btf_key_type_id;
		__u32 btf_value_type_id;
		__u32 btf_kavrocore_value_type_id;
		__u64 map_extra;
		__s32 value_type_btf_obj_fd;
		__s32 map_token_fd;
	};
	struct { /* the element commands, GET_NEXT_KEY, FREEZE */
		__u32 map_fd;
		__u64 key;
		union {
			__u64 value;
			__u64 next_key;
		};
		__u64 flags;
	};
	struct { /* the batch commands */
		__u64 in_batch;
		__u64 out_batch;
		__u64 keys;
		__u64 values;
		__u32 count;
		__u32 map_fd;
		__u64 elem_flags;
		__u64 flags;
	} batch;
	struct { /* BPF_PROG_LOAD */
		__u32 prog_type;
		__u32 insn_cnt;
		__u64 insns;
		__u64 license;
		__u32 log_level;
		__u32 log_size;
		__u64 log_buf;
		__u32 kern_version;
		__u32 prog_flags;
		char prog_name[BPF_OBJ_NAME_LEN];
		__u32 prog_ifindex;
		__u32 expected_attach_type;
		__u32 prog_btf_fd;
		__u32 func_info_rec_size;
		__u64 func_info;
		__u32 func_info_cnt;
		__u32 line_info_rec_size;
		__u64 line_info;
		__u32 line_info_cnt;
		__u32 attach_btf_id;
		union {
			__u32 attach_prog_fd;
			__u32 attach_btf_obj_fd;
		};
		__u32 core_relo_cnt;
		__u64 fd_array;
		__u64 core_relos;
		__u32 core_relo_rec_size;
		__u32 log_true_size;
		__s32 prog_token_fd;
	};
	struct { /* BPF_BTF_LOAD */
		__u64 btf;
		__u64 btf_log_buf;
		__u32 btf_size;
		__u32 btf_log_size;
		__u32 btf_log_level;
		__u32 btf_log_true_size;
		__u32 btf_flags;
		__s32 btf_token_fd;
	};
	struct { /* *_GET_NEXT_ID, *_GET_FD_BY_ID */
		union {
			__u32 start_id;
			__u32 prog_id;
			__u32 map_id;
			__u32 btf_id;
			__u32 link_id;
		};
		__u32 next_id;
		__u32 open_flags;
	};
	struct { /* BPF_OBJ_GET_INFO_BY_FD */
		__u32 bpf_fd;
		__u32 info_len;
		__u64 info;
	} info;
	struct { /* BPF_PROG_TEST_RUN */
		__u32 prog_fd;
		__u32 retval;
		__u32 data_size_in;
		__u32 data_size_out;
		__u64 data_in;
		__u64 data_out;
		__u32 repeat;
		__u32 duration;
		__u32 ctx_size_in;
		__u32 ctx_size_out;
		__u64 ctx_in;
		__u64 ctx_out;
		__u32 flags;
		__u32 cpu;
		__u32 batch_size;
	} test;
	struct { /* BPF_ENABLE_STATS */
		__u32 type;
	} enable_stats;
	struct { /* BPF_PROG_BIND_MAP */
		__u32 prog_fd;
		__u32 map_fd;
		__u32 flags;
	} prog_bind_map;
	__u8 __bytes[152];
} __attribute__((aligned(8)));

static_assert(sizeof(struct bpf_insn) == 8, "bpf_insn is the 8-byte user encoding");
static_assert(sizeof(union bpf_attr) == 152, "bpf_attr is 152 bytes");
static_assert(__builtin_offsetof(union bpf_attr, map_extra) == 64, "map_extra at 64");
static_assert(__builtin_offsetof(union bpf_attr, map_token_fd) == 76, "map_token_fd at 76");
static_assert(__builtin_offsetof(union bpf_attr, flags) == 24, "element flags at 24");
static_assert(__builtin_offsetof(union bpf_attr, batch.flags) == 48, "batch flags at 48");
static_assert(__builtin_offsetof(union bpf_attr, prog_name) == 48, "prog_name at 48");
static_assert(__builtin_offsetof(union bpf_attr, fd_array) == 120, "fd_array at 120");
static_assert(__builtin_offsetof(union bpf_attr, prog_token_fd) == 144, "prog_token_fd at 144");
static_assert(__builtin_offsetof(union bpf_attr, btf_token_fd) == 36, "btf_token_fd at 36");
static_assert(__builtin_offsetof(union bpf_attr, test.ctx_in) == 48, "test.ctx_in at 48");
static_assert(__builtin_offsetof(union bpf_attr, test.batch_size) == 72, "test.batch_size at 72");

/* Test-run flags. */
#define BPF_F_TEST_PIN_CPU 1U
#define BPF_F_TEST_LIVE_XDP 2U
#define BPF_F_TEST_CSUM_COMPLETE 4U

/* BPF_ENABLE_STATS types. */
enum bpf_stats_type {
	BPF_STATS_RUN_TIME = 0,
};

/* The expected attach types a load may name. */
enum bpf_attach_type {
	BPF_CGROUP_INET_INGRESS,
	BPF_CGROUP_INET_EGRESS,
	BPF_CGROUP_INET_SOCK_CREATE,
	BPF_CGROUP_SOCK_OPS,
	BPF_SK_SKB_STREAM_PARSER,
	BPF_SK_SKB_STREAM_VERDICT,
	BPF_CGROUP_DEVICE,
	BPF_SK_MSG_VERDICT,
	BPF_CGROUP_INET4_BIND,
	BPF_CGROUP_INET6_BIND,
	BPF_CGROUP_INET4_CONNECT,
	BPF_CGROUP_INET6_CONNECT,
	BPF_CGROUP_INET4_POST_BIND,
	BPF_CGROUP_INET6_POST_BIND,
	BPF_CGROUP_UDP4_SENDMSG,
	BPF_CGROUP_UDP6_SENDMSG,
	BPF_LIRC_MODE2,
	BPF_FLOW_DISSECTOR,
	BPF_CGROUP_SYSCTL,
	BPF_CGROUP_UDP4_RECVMSG,
	BPF_CGROUP_UDP6_RECVMSG,
	BPF_CGROUP_GETSOCKOPT,
	BPF_CGROUP_SETSOCKOPT,
	BPF_TRACE_RAW_TP,
	BPF_TRACE_FENTRY,
	BPF_TRACE_FEXIT,
	BPF_MODIFY_RETURN,
	BPF_LSM_MAC,
	BPF_TRACE_ITER,
	BPF_CGROUP_INET4_GETPEERNAME,
	BPF_CGROUP_INET6_GETPEERNAME,
	BPF_CGROUP_INET4_GETSOCKNAME,
	BPF_CGROUP_INET6_GETSOCKNAME,
	BPF_XDP_DEVMAP,
	BPF_CGROUP_INET_SOCK_RELEASE,
	BPF_XDP_CPUMAP,
	BPF_SK_LOOKUP,
	BPF_XDP,
	BPF_SK_SKB_VERDICT,
	BPF_SK_REUSEPORT_SELECT,
	BPF_SK_REUSEPORT_SELECT_OR_MIGRATE,
	BPF_PERF_EVENT,
	BPF_TRACE_KPROBE_MULTI,
	BPF_LSM_CGROUP,
	BPF_STRUCT_OPS,
	BPF_NETFILTER,
	BPF_TCX_INGRESS,
	BPF_TCX_EGRESS,
	BPF_TRACE_UPROBE_MULTI,
	BPF_CGROUP_UNIX_CONNECT,
	BPF_CGROUP_UNIX_SENDMSG,
	BPF_CGROUP_UNIX_RECVMSG,
	BPF_CGROUP_UNIX_GETPEERNAME,
	BPF_CGROUP_UNIX_GETSOCKNAME,
	__MAX_BPF_ATTACH_TYPE,
};
static_assert(BPF_SK_LOOKUP == 36 && BPF_LSM_CGROUP == 43 && BPF_CGROUP_UNIX_GETSOCKNAME == 53,
	      "attach type numbers are ABI");

/* What BPF_OBJ_GET_INFO_BY_FD tells about a program. */
struct bpf_prog_info {
	__u32 type;
	__u32 id;
	__u8 tag[8];
	__u32 jited_prog_len;
	__u32 xlated_prog_len;
	__u64 jited_prog_insns;
	__u64 xlated_prog_insns;
	__u64 load_time;
	__u32 created_by_uid;
	__u32 nr_map_ids;
	__u64 map_ids;
	char name[BPF_OBJ_NAME_LEN];
	__u32 ifindex;
	__u32 reserved;
	__u64 netns_dev;
	__u64 netns_ino;
	__u32 nr_jited_ksyms;
	__u32 nr_jited_func_lens;
	__u64 jited_ksyms;
	__u64 jited_func_lens;
	__u32 btf_id;
	__u32 func_info_rec_size;
	__u64 func_info;
	__u32 nr_func_info;
	__u32 nr_line_info;
	__u64 line_info;
	__u64 jited_line_info;
	__u32 nr_jited_line_info;
	__u32 line_info_rec_size;
	__u32 jited_line_info_rec_size;
	__u32 nr_prog_tags;
	__u64 prog_tags;
	__u64 run_time_ns;
	__u64 run_cnt;
	__u64 recursion_misses;
	__u32 verified_insns;
	__u32 attach_btf_obj_id;
	__u32 attach_btf_id;
} __attribute__((aligned(8)));
static_assert(sizeof(struct bpf_prog_info) == 232, "bpf_prog_info is 232 bytes");
static_assert(__builtin_offsetof(struct bpf_prog_info, run_time_ns) == 192, "run_time_ns at 192");

/* What BPF_OBJ_GET_INFO_BY_FD tells about a map. */
struct bpf_map_info {
	__u32 type;
	__u32 id;
	__u32 key_size;
	__u32 value_size;
	__u32 max_entries;
	__u32 map_flags;
	char name[BPF_OBJ_NAME_LEN];
	__u32 ifindex;
	__u32 btf_kavrocore_value_type_id;
	__u64 netns_dev;
	__u64 netns_ino;
	__u32 btf_id;
	__u32 btf_key_type_id;
	__u32 btf_value_type_id;
	__u32 btf_kavrocore_id;
	__u64 map_extra;
} __attribute__((aligned(8)));
static_assert(sizeof(struct bpf_map_info) == 88, "bpf_map_info is 88 bytes");

/* How a value is shown as text by its BTF type. */
#define BTF_F_COMPACT (1ULL << 0) /* no indentation or newlines */
#define BTF_F_NONAME (1ULL << 1)  /* values and brackets only, no names */
#define BTF_F_PTR_RAW (1ULL << 2) /* pointers unhashed */
#define BTF_F_ZERO (1ULL << 3)	  /* zero values and all-zero aggregates too */

/*
 * The helper numbers this kernel knows by name: FN(name, number). A helper
 * call instruction carries the number in its immediate; numbers missing here
 * are helpers of program types this kernel does not build.
 */
#define __BPF_FUNC_MAPPER(FN) \
	FN(unspec, 0) \
	FN(map_lookup_elem, 1) \
	FN(map_update_elem, 2) \
	FN(map_delete_elem, 3) \
	FN(ktime_get_ns, 5) \
	FN(trace_printk, 6) \
	FN(get_prandom_u32, 7) \
	FN(get_smp_processor_id, 8) \
	FN(skb_store_bytes, 9) \
	FN(l3_csum_replace, 10) \
	FN(l4_csum_replace, 11) \
	FN(tail_call, 12) \
	FN(clone_redirect, 13) \
	FN(get_current_pid_tgid, 14) \
	FN(get_current_uid_gid, 15) \
	FN(get_current_comm, 16) \
	FN(skb_vlan_push, 18) \
	FN(skb_vlan_pop, 19) \
	FN(get_route_realm, 24) \
	FN(perf_event_output, 25) \
	FN(skb_load_bytes, 26) \
	FN(get_stackid, 27) \
	FN(csum_diff, 28) \
	FN(skb_change_proto, 31) \
	FN(get_current_task, 35) \
	FN(current_task_under_cgroup, 37) \
	FN(skb_change_tail, 38) \
	FN(skb_pull_data, 39) \
	FN(get_numa_node_id, 42) \
	FN(skb_change_head, 43) \
	FN(xdp_adjust_head, 44) \
	FN(get_socket_cookie, 46) \
	FN(setsockopt, 49) \
	FN(skb_adjust_room, 50) \
	FN(redirect_map, 51) \
	FN(xdp_adjust_meta, 54) \
	FN(getsockopt, 57) \
	FN(override_return, 58) \
	FN(msg_pull_data, 63) \
	FN(xdp_adjust_tail, 65) \
	FN(get_stack, 67) \
	FN(skb_load_bytes_relative, 68) \
	FN(fib_lookup, 69) \
	FN(lwt_push_encap, 73) \
	FN(lwt_seg6_store_bytes, 74) \
	FN(lwt_seg6_adjust_srh, 75) \
	FN(lwt_seg6_action, 76) \
	FN(get_current_cgroup_id, 80) \
	FN(get_local_storage, 81) \
	FN(sk_select_reuseport, 82) \
	FN(sk_lookup_tcp, 84) \
	FN(sk_lookup_udp, 85) \
	FN(sk_release, 86) \
	FN(map_push_elem, 87) \
	FN(map_pop_elem, 88) \
	FN(map_peek_elem, 89) \
	FN(msg_push_data, 90) \
	FN(msg_pop_data, 91) \
	FN(spin_lock, 93) \
	FN(spin_unlock, 94) \
	FN(sk_fullsock, 95) \
	FN(tcp_sock, 96) \
	FN(get_listener_sock, 98) \
	FN(skc_lookup_tcp, 99) \
	FN(tcp_check_syncookie, 100) \
	FN(strtol, 105) \
	FN(strtoul, 106) \
	FN(sk_storage_get, 107) \
	FN(sk_storage_delete, 108) \
	FN(tcp_gen_syncookie, 110) \
	FN(probe_read_user, 112) \
	FN(probe_read_kernel, 113) \
	FN(probe_read_user_str, 114) \
	FN(probe_read_kernel_str, 115) \
	FN(tcp_send_ack, 116) \
	FN(jiffies64, 118) \
	FN(get_ns_current_pid_tgid, 120) \
	FN(get_current_ancestor_cgroup_id, 123) \
	FN(sk_assign, 124) \
	FN(ktime_get_boot_ns, 125) \
	FN(sk_cgroup_id, 128) \
	FN(sk_ancestor_cgroup_id, 129) \
	FN(ringbuf_output, 130) \
	FN(ringbuf_reserve, 131) \
	FN(ringbuf_submit, 132) \
	FN(ringbuf_discard, 133) \
	FN(ringbuf_query, 134) \
	FN(skc_to_tcp6_sock, 136) \
	FN(skc_to_tcp_sock, 137) \
	FN(skc_to_tcp_timewait_sock, 138) \
	FN(skc_to_tcp_request_sock, 139) \
	FN(skc_to_udp6_sock, 140) \
	FN(get_task_stack, 141) \
	FN(store_hdr_opt, 143) \
	FN(copy_from_user, 148) \
	FN(snprintf_btf, 149) \
	FN(per_cpu_ptr, 153) \
	FN(this_cpu_ptr, 154) \
	FN(get_current_task_btf, 158) \
	FN(ktime_get_coarse_ns, 160) \
	FN(sock_from_file, 162) \
	FN(check_mtu, 163) \
	FN(for_each_map_elem, 164) \
	FN(snprintf, 165) \
	FN(timer_init, 169) \
	FN(timer_set_callback, 170) \
	FN(timer_start, 171) \
	FN(timer_cancel, 172) \
	FN(get_func_ip, 173) \
	FN(task_pt_regs, 175) \
	FN(get_branch_snapshot, 176) \
	FN(trace_vprintk, 177) \
	FN(skc_to_unix_sock, 178) \
	FN(find_vma, 180) \
	FN(loop, 181) \
	FN(strncmp, 182) \
	FN(get_func_arg, 183) \
	FN(get_func_ret, 184) \
	FN(get_func_arg_cnt, 185) \
	FN(set_retval, 187) \
	FN(xdp_get_buff_len, 188) \
	FN(xdp_load_bytes, 189) \
	FN(xdp_store_bytes, 190) \
	FN(copy_from_user_task, 191) \
	FN(kptr_xchg, 194) \
	FN(map_lookup_percpu_elem, 195) \
	FN(skc_to_mptcp_sock, 196) \
	FN(dynptr_from_mem, 197) \
	FN(ringbuf_reserve_dynptr, 198) \
	FN(ringbuf_submit_dynptr, 199) \
	FN(ringbuf_discard_dynptr, 200) \
	FN(dynptr_read, 201) \
	FN(dynptr_write, 202) \
	FN(dynptr_data, 203) \
	FN(tcp_raw_gen_syncookie_ipv4, 204) \
	FN(tcp_raw_gen_syncookie_ipv6, 205) \
	FN(tcp_raw_check_syncookie_ipv4, 206) \
	FN(tcp_raw_check_syncookie_ipv6, 207) \
	FN(ktime_get_tai_ns, 208) \
	FN(user_ringbuf_drain, 209) \
	FN(cgrp_storage_get, 210) \
	FN(cgrp_storage_delete, 211)

#define __BPF_ENUM_FN(name, number) BPF_FUNC_##name = number,
enum bpf_func_id {
	__BPF_FUNC_MAPPER(__BPF_ENUM_FN)
	__BPF_FUNC_MAX_ID = 212,
};
#undef __BPF_ENUM_FN

/* The key of an LPM trie: a prefix length in bits, then the data bytes. */
struct bpf_lpm_trie_key_hdr {
	__u32 prefixlen;
};

struct bpf_lpm_trie_key_u8 {
	__u32 prefixlen;
	__u8 data[];
};

/*
 * Fields a map value may hold that the kernel manages: found by these
 * type names in the value's BTF, never read or written by a value copy.
 */
struct bpf_spin_lock {
	__u32 val;
};

struct bpf_timer {
	__u64 __opaque[2];
} __attribute__((aligned(8)));

struct bpf_wq {
	__u64 __opaque[2];
} __attribute__((aligned(8)));

struct bpf_list_head {
	__u64 __opaque[2];
} __attribute__((aligned(8)));

struct bpf_list_node {
	__u64 __opaque[3];
} __attribute__((aligned(8)));

struct bpf_rb_root {
	__u64 __opaque[2];
} __attribute__((aligned(8)));

struct bpf_rb_node {
	__u64 __opaque[4];
} __attribute__((aligned(8)));

struct bpf_refcount {
	__u32 __opaque[1];
} __attribute__((aligned(4)));
