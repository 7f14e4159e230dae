/*
 * The BPF interpreter: runs a verified program instruction by instruction
 * over a 12-register array and a fixed-size stack in the caller's frame.
 *
 * It checks nothing the verifier has already proved: memory accesses are in
 * bounds, divisors are guarded, every path ends. Only the tail-call limits
 * are enforced here, because they depend on run-time values.
 */
#include <kavro/bpf.h>
#include <kavro/bug.h>
#include <kavro/printk.h>
#include <kavro/string.h>

namespace {

/* The 256-entry accepted-opcode table for user-supplied programs. */
constexpr bool build_insntable_entry(u8 code)
{
	constexpr u8 alu_ops[] = { BPF_ADD, BPF_SUB, BPF_MUL, BPF_DIV, BPF_OR,  BPF_AND,
				   BPF_LSH, BPF_RSH, BPF_MOD, BPF_XOR, BPF_MOV, BPF_ARSH };
	constexpr u8 jmp_ops[] = { BPF_JEQ,  BPF_JGT,  BPF_JGE, BPF_JSET, BPF_JNE, BPF_JSGT,
				   BPF_JSGE, BPF_JLT, BPF_JLE, BPF_JSLT, BPF_JSLE };
	u8 op_src = code & 0xf8;
	for (u8 op : alu_ops)
		if ((op_src == op || op_src == (op | BPF_X)) &&
		    (BPF_CLASS(code) == BPF_ALU || BPF_CLASS(code) == BPF_ALU64))
			return true;
	for (u8 op : jmp_ops)
		if ((op_src == op || op_src == (op | BPF_X)) &&
		    (BPF_CLASS(code) == BPF_JMP || BPF_CLASS(code) == BPF_JMP32))
			return true;
	constexpr u8 others[] = {
		BPF_ALU | BPF_NEG, BPF_ALU | BPF_END | BPF_TO_LE, BPF_ALU | BPF_END | BPF_TO_BE,
		BPF_ALU64 | BPF_NEG, BPF_ALU64 | BPF_END,
		BPF_JMP | BPF_JA, BPF_JMP | BPF_CALL, BPF_JMP | BPF_EXIT, BPF_JMP | BPF_JCOND,
		BPF_JMP32 | BPF_JA,
		BPF_LD | BPF_DW | BPF_IMM,
		BPF_LD | BPF_ABS | BPF_W, BPF_LD | BPF_ABS | BPF_H, BPF_LD | BPF_ABS | BPF_B,
		BPF_LD | BPF_IND | BPF_W, BPF_LD | BPF_IND | BPF_H, BPF_LD | BPF_IND | BPF_B,
		BPF_LDX | BPF_MEM | BPF_W, BPF_LDX | BPF_MEM | BPF_H, BPF_LDX | BPF_MEM | BPF_B,
		BPF_LDX | BPF_MEM | BPF_DW,
		BPF_LDX | BPF_MEMSX | BPF_W, BPF_LDX | BPF_MEMSX | BPF_H, BPF_LDX | BPF_MEMSX | BPF_B,
		BPF_ST | BPF_MEM | BPF_W, BPF_ST | BPF_MEM | BPF_H, BPF_ST | BPF_MEM | BPF_B,
		BPF_ST | BPF_MEM | BPF_DW,
		BPF_STX | BPF_MEM | BPF_W, BPF_STX | BPF_MEM | BPF_H, BPF_STX | BPF_MEM | BPF_B,
		BPF_STX | BPF_MEM | BPF_DW,
		BPF_STX | BPF_ATOMIC | BPF_W, BPF_STX | BPF_ATOMIC | BPF_DW,
	};
	for (u8 c : others)
		if (code == c)
			return true;
	return false;
}

struct InsnTable {
	bool ok[256];
	constexpr InsnTable() : ok()
	{
		for (int i = 0; i < 256; i++)
			ok[i] = build_insntable_entry((u8)i);
	}
	constexpr int count() const
	{
		int n = 0;
		for (bool b : ok)
			n += b;
		return n;
	}
};

constexpr InsnTable insntable;
static_assert(insntable.count() == 126, "the user instruction set has 126 opcodes");

inline u64 bswap(u64 v, s32 width)
{
	switch (width) {
	case 16:
		return __builtin_bswap16((u16)v);
	case 32:
		return __builtin_bswap32((u32)v);
	default:
		return __builtin_bswap64(v);
	}
}

template <typename T> inline T load(u64 addr)
{
	T v;
	__builtin_memcpy(&v, (const void *)addr, sizeof(T));
	return v;
}

template <typename T> inline void store(u64 addr, T v)
{
	__builtin_memcpy((void *)addr, &v, sizeof(T));
}

inline u64 load_sized(u8 size, u64 addr)
{
	switch (size) {
	case BPF_W:
		return load<u32>(addr);
	case BPF_H:
		return load<u16>(addr);
	case BPF_B:
		return load<u8>(addr);
	default:
		return load<u64>(addr);
	}
}

inline u64 sign_extend(u64 v, u8 size)
{
	switch (size) {
	case BPF_W:
		return (u64)(s64)(s32)v;
	case BPF_H:
		return (u64)(s64)(s16)v;
	case BPF_B:
		return (u64)(s64)(s8)v;
	default:
		return v;
	}
}

inline void store_sized(u8 size, u64 addr, u64 v)
{
	switch (size) {
	case BPF_W:
		store<u32>(addr, (u32)v);
		break;
	case BPF_H:
		store<u16>(addr, (u16)v);
		break;
	case BPF_B:
		store<u8>(addr, (u8)v);
		break;
	default:
		store<u64>(addr, v);
		break;
	}
}

inline bool jump_taken(u8 op, u64 dst, u64 src, bool is32)
{
	if (is32) {
		u32 a = (u32)dst, b = (u32)src;
		s32 sa = (s32)a, sb = (s32)b;
		switch (op) {
		case BPF_JEQ: return a == b;
		case BPF_JNE: return a != b;
		case BPF_JGT: return a > b;
		case BPF_JGE: return a >= b;
		case BPF_JLT: return a < b;
		case BPF_JLE: return a <= b;
		case BPF_JSGT: return sa > sb;
		case BPF_JSGE: return sa >= sb;
		case BPF_JSLT: return sa < sb;
		case BPF_JSLE: return sa <= sb;
		case BPF_JSET: return (a & b) != 0;
		}
		return false;
	}
	s64 sa = (s64)dst, sb = (s64)src;
	switch (op) {
	case BPF_JEQ: return dst == src;
	case BPF_JNE: return dst != src;
	case BPF_JGT: return dst > src;
	case BPF_JGE: return dst >= src;
	case BPF_JLT: return dst < src;
	case BPF_JLE: return dst <= src;
	case BPF_JSGT: return sa > sb;
	case BPF_JSGE: return sa >= sb;
	case BPF_JSLT: return sa < sb;
	case BPF_JSLE: return sa <= sb;
	case BPF_JSET: return (dst & src) != 0;
	}
	return false;
}

/* 32-bit signed division on magnitudes, so -2^31 / -1 cannot trap. */
inline u32 abs32(s32 v)
{
	return v < 0 ? -(u32)v : (u32)v;
}

/* One ALU or ALU64 instruction; false for a form the interpreter does not know. */
inline bool alu(const struct bpf_insn *insn, u64 *regs)
{
	u8 code = insn->code;
	bool is64 = BPF_CLASS(code) == BPF_ALU64;
	u8 op = BPF_OP(code);
	u64 &dst = regs[insn->dst_reg];
	u64 src = BPF_SRC(code) == BPF_X ? regs[insn->src_reg] : (u64)(s64)insn->imm;
	u64 res;

	if (op == BPF_END) {
		s32 w = insn->imm;
		if (w != 16 && w != 32 && w != 64)
			return true;
		if (!is64 && BPF_SRC(code) == BPF_TO_LE)
			dst = w == 64 ? dst : dst & ((1ULL << w) - 1);
		else
			dst = bswap(dst, w);
		return true;
	}

	if (is64) {
		switch (op) {
		case BPF_ADD: res = dst + src; break;
		case BPF_SUB: res = dst - src; break;
		case BPF_MUL: res = dst * src; break;
		case BPF_OR: res = dst | src; break;
		case BPF_AND: res = dst & src; break;
		case BPF_XOR: res = dst ^ src; break;
		case BPF_LSH: res = dst << (src & 63); break;
		case BPF_RSH: res = dst >> (src & 63); break;
		case BPF_ARSH: res = (u64)((s64)dst >> (src & 63)); break;
		case BPF_NEG: res = -dst; break;
		case BPF_MOV:
			if (BPF_SRC(code) == BPF_K)
				res = src;
			else if (insn->off == 0)
				res = src;
			else if (insn->off == 8)
				res = (u64)(s64)(s8)src;
			else if (insn->off == 16)
				res = (u64)(s64)(s16)src;
			else if (insn->off == 32)
				res = (u64)(s64)(s32)src;
			else
				return true;
			break;
		case BPF_DIV:
			if (insn->off == 0)
				res = dst / src;
			else if (insn->off == 1)
				res = (u64)((s64)dst / (s64)src);
			else
				return true;
			break;
		case BPF_MOD:
			if (insn->off == 0)
				res = dst % src;
			else if (insn->off == 1)
				res = (u64)((s64)dst % (s64)src);
			else
				return true;
			break;
		default:
			return false;
		}
		dst = res;
		return true;
	}

	u32 d = (u32)dst, s = (u32)src;
	u32 r;
	switch (op) {
	case BPF_ADD: r = d + s; break;
	case BPF_SUB: r = d - s; break;
	case BPF_MUL: r = d * s; break;
	case BPF_OR: r = d | s; break;
	case BPF_AND: r = d & s; break;
	case BPF_XOR: r = d ^ s; break;
	case BPF_LSH: r = d << (s & 31); break;
	case BPF_RSH: r = d >> (s & 31); break;
	case BPF_ARSH: r = (u32)((s32)d >> (s & 31)); break;
	case BPF_NEG: r = -d; break;
	case BPF_MOV:
		if (BPF_SRC(code) == BPF_K || insn->off == 0)
			r = s;
		else if (insn->off == 8)
			r = (u32)(s32)(s8)s;
		else if (insn->off == 16)
			r = (u32)(s32)(s16)s;
		else
			return true;
		break;
	case BPF_DIV:
	case BPF_MOD:
		if (insn->off == 0) {
			r = op == BPF_DIV ? d / s : d % s;
		} else if (insn->off == 1) {
			u32 a = abs32((s32)d), b = abs32((s32)s);
			if (op == BPF_DIV) {
				r = a / b;
				if (((s32)d < 0) != ((s32)s < 0))
					r = -r;
			} else {
				r = a % b;
				if ((s32)d < 0)
					r = -r;
			}
		} else {
			return true;
		}
		break;
	default:
		return false;
	}
	dst = r;
	return true;
}

/* Atomic read-modify-write on the word at DST + off; false for an unknown imm. */
template <typename T> bool atomic_op(const struct bpf_insn *insn, u64 *regs)
{
	T *p = (T *)(regs[insn->dst_reg] + insn->off);
	u64 &src = regs[insn->src_reg];
	T v = (T)src;
	T old;

	switch (insn->imm) {
	case BPF_ADD:
		__atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
		return true;
	case BPF_OR:
		__atomic_fetch_or(p, v, __ATOMIC_SEQ_CST);
		return true;
	case BPF_AND:
		__atomic_fetch_and(p, v, __ATOMIC_SEQ_CST);
		return true;
	case BPF_XOR:
		__atomic_fetch_xor(p, v, __ATOMIC_SEQ_CST);
		return true;
	case BPF_ADD | BPF_FETCH:
		src = (u64)__atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
		return true;
	case BPF_OR | BPF_FETCH:
	case BPF_AND | BPF_FETCH:
	case BPF_XOR | BPF_FETCH: {
		/* A compare-exchange loop: the word must not change between read and write. */
		old = __atomic_load_n(p, __ATOMIC_RELAXED);
		T nv;
		do {
			switch (insn->imm & ~BPF_FETCH) {
			case BPF_OR: nv = old | v; break;
			case BPF_AND: nv = old & v; break;
			default: nv = old ^ v; break;
			}
		} while (!__atomic_compare_exchange_n(p, &old, nv, false, __ATOMIC_SEQ_CST,
						      __ATOMIC_SEQ_CST));
		src = (u64)old;
		return true;
	}
	case BPF_XCHG:
		src = (u64)__atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
		return true;
	case BPF_CMPXCHG:
		old = (T)regs[BPF_REG_0];
		__atomic_compare_exchange_n(p, &old, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
		regs[BPF_REG_0] = (u64)old;
		return true;
	}
	return false;
}

[[noreturn]] void unknown_opcode(const struct bpf_insn *insn)
{
	pr_warn("BPF interpreter: unknown opcode %02x (imm: 0x%x)\n", insn->code, insn->imm);
	BUG();
}

/* Index of the interpreter entry for a stack depth: ceil(max(d, 1) / 32) - 1. */
constexpr u32 interpreter_index(u32 depth)
{
	return ((depth ? depth : 1) + 31) / 32 - 1;
}
static_assert(interpreter_index(0) == 0 && interpreter_index(32) == 0 &&
		      interpreter_index(33) == 1 && interpreter_index(512) == 15,
	      "interpreter entries go by 32-byte stack steps");

} // namespace

extern "C" {

u64 __bpf_call_base(u64, u64, u64, u64, u64)
{
	return 0;
}

bool bpf_opcode_in_insntable(u8 code)
{
	return insntable.ok[code];
}

u64 ___bpf_prog_run(u64 *regs, const struct bpf_insn *insn)
{
	u32 tail_call_cnt = 0;

	for (;;) {
		u8 code = insn->code;
		u8 cls = BPF_CLASS(code);

		switch (cls) {
		case BPF_ALU:
		case BPF_ALU64:
			if (!alu(insn, regs))
				unknown_opcode(insn);
			insn++;
			continue;
		case BPF_LD:
			if (code != (BPF_LD | BPF_IMM | BPF_DW))
				unknown_opcode(insn);
			regs[insn->dst_reg] = (u64)(u32)insn[0].imm | ((u64)(u32)insn[1].imm << 32);
			insn += 2;
			continue;
		case BPF_LDX: {
			u8 mode = BPF_MODE(code), size = BPF_SIZE(code);
			u64 addr = regs[insn->src_reg] + insn->off;
			if (mode == BPF_MEM) {
				regs[insn->dst_reg] = load_sized(size, addr);
			} else if (mode == BPF_MEMSX && size != BPF_DW) {
				regs[insn->dst_reg] = sign_extend(load_sized(size, addr), size);
			} else if (mode == BPF_PROBE_MEM ||
				   (mode == BPF_PROBE_MEMSX && size != BPF_DW)) {
				u64 v = 0;
				u32 bytes = size == BPF_W ? 4 : size == BPF_H ? 2 : size == BPF_B ? 1 : 8;
				if (copy_from_kernel_nofault(&v, (const void *)addr, bytes))
					v = 0;
				else if (mode == BPF_PROBE_MEMSX)
					v = sign_extend(v, size);
				regs[insn->dst_reg] = v;
			} else {
				unknown_opcode(insn);
			}
			insn++;
			continue;
		}
		case BPF_ST:
			if (BPF_MODE(code) == BPF_MEM)
				store_sized(BPF_SIZE(code), regs[insn->dst_reg] + insn->off,
					    (u64)(s64)insn->imm);
			else if (code == (BPF_ST | BPF_NOSPEC))
				__atomic_thread_fence(__ATOMIC_SEQ_CST);
			else
				unknown_opcode(insn);
			insn++;
			continue;
		case BPF_STX:
			if (BPF_MODE(code) == BPF_MEM) {
				store_sized(BPF_SIZE(code), regs[insn->dst_reg] + insn->off,
					    regs[insn->src_reg]);
			} else if (code == (BPF_STX | BPF_ATOMIC | BPF_W)) {
				if (!atomic_op<u32>(insn, regs))
					unknown_opcode(insn);
			} else if (code == (BPF_STX | BPF_ATOMIC | BPF_DW)) {
				if (!atomic_op<u64>(insn, regs))
					unknown_opcode(insn);
			} else {
				unknown_opcode(insn);
			}
			insn++;
			continue;
		default:
			break;
		}

		/* Jump classes. */
		u8 op = BPF_OP(code);
		bool is32 = cls == BPF_JMP32;
		if (op == BPF_JA) {
			if (BPF_SRC(code) != BPF_K)
				unknown_opcode(insn);
			insn += 1 + (is32 ? insn->imm : insn->off);
			continue;
		}
		if (!is32) {
			if (code == (BPF_JMP | BPF_EXIT))
				return regs[BPF_REG_0];
			if (code == (BPF_JMP | BPF_CALL)) {
				bpf_helper_fn fn = (bpf_helper_fn)((unsigned long)&__bpf_call_base +
								   (long)insn->imm);
				regs[BPF_REG_0] = fn(regs[1], regs[2], regs[3], regs[4], regs[5]);
				insn++;
				continue;
			}
			if (code == (BPF_JMP | BPF_CALL_ARGS)) {
				bpf_args_fn fn = (bpf_args_fn)((unsigned long)&__bpf_call_base +
							       (long)insn->imm);
				regs[BPF_REG_0] = fn(regs[1], regs[2], regs[3], regs[4], regs[5],
						     insn + insn->off + 1);
				insn++;
				continue;
			}
			if (code == (BPF_JMP | BPF_TAIL_CALL)) {
				struct bpf_array *array = (struct bpf_array *)regs[BPF_REG_2];
				u32 index = (u32)regs[BPF_REG_3];
				insn++;
				if (index >= array->map.max_entries ||
				    tail_call_cnt >= MAX_TAIL_CALL_CNT)
					continue;
				tail_call_cnt++;
				/* One read of the slot: a concurrent update gives old or new. */
				struct bpf_prog *prog = (struct bpf_prog *)__atomic_load_n(
					&array->ptrs[index & array->index_mask], __ATOMIC_ACQUIRE);
				if (!prog)
					continue;
				insn = prog->insnsi;
				continue;
			}
		}
		if (op == BPF_CALL || op == BPF_EXIT || op >= BPF_JCOND)
			unknown_opcode(insn);
		u64 src = BPF_SRC(code) == BPF_X ? regs[insn->src_reg] : (u64)(s64)insn->imm;
		if (jump_taken(op, regs[insn->dst_reg], src, is32))
			insn += insn->off;
		insn++;
	}
}

} /* extern "C" */

namespace {

template <u32 StackSize> unsigned int prog_run(const void *ctx, const struct bpf_insn *insn)
{
	u64 stack[StackSize / sizeof(u64)];
	u64 regs[MAX_BPF_EXT_REG];

	__builtin_memset(stack, 0, sizeof(stack));
	__builtin_memset(regs, 0, sizeof(regs));
	regs[BPF_REG_FP] = (u64)(unsigned long)&stack[StackSize / sizeof(u64)];
	regs[BPF_REG_1] = (u64)(unsigned long)ctx;
	return (unsigned int)___bpf_prog_run(regs, insn);
}

template <u32 StackSize>
u64 prog_run_args(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5, const struct bpf_insn *insn)
{
	u64 stack[StackSize / sizeof(u64)];
	u64 regs[MAX_BPF_EXT_REG];

	__builtin_memset(stack, 0, sizeof(stack));
	__builtin_memset(regs, 0, sizeof(regs));
	regs[BPF_REG_FP] = (u64)(unsigned long)&stack[StackSize / sizeof(u64)];
	regs[BPF_REG_1] = r1;
	regs[BPF_REG_2] = r2;
	regs[BPF_REG_3] = r3;
	regs[BPF_REG_4] = r4;
	regs[BPF_REG_5] = r5;
	return ___bpf_prog_run(regs, insn);
}

} // namespace

#define DEFINE_BPF_PROG_RUN(N)                                                                     \
	extern "C" unsigned int __bpf_prog_run##N(const void *ctx, const struct bpf_insn *insn)    \
	{                                                                                          \
		return prog_run<N>(ctx, insn);                                                     \
	}                                                                                          \
	extern "C" u64 __bpf_prog_run_args##N(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5,              \
					      const struct bpf_insn *insn)                         \
	{                                                                                          \
		return prog_run_args<N>(r1, r2, r3, r4, r5, insn);                                 \
	}

DEFINE_BPF_PROG_RUN(32)
DEFINE_BPF_PROG_RUN(64)
DEFINE_BPF_PROG_RUN(96)
DEFINE_BPF_PROG_RUN(128)
DEFINE_BPF_PROG_RUN(160)
DEFINE_BPF_PROG_RUN(192)
DEFINE_BPF_PROG_RUN(224)
DEFINE_BPF_PROG_RUN(256)
DEFINE_BPF_PROG_RUN(288)
DEFINE_BPF_PROG_RUN(320)
DEFINE_BPF_PROG_RUN(352)
DEFINE_BPF_PROG_RUN(384)
DEFINE_BPF_PROG_RUN(416)
DEFINE_BPF_PROG_RUN(448)
DEFINE_BPF_PROG_RUN(480)
DEFINE_BPF_PROG_RUN(512)

static const bpf_func_t interpreters[16] = {
	__bpf_prog_run32,  __bpf_prog_run64,  __bpf_prog_run96,  __bpf_prog_run128,
	__bpf_prog_run160, __bpf_prog_run192, __bpf_prog_run224, __bpf_prog_run256,
	__bpf_prog_run288, __bpf_prog_run320, __bpf_prog_run352, __bpf_prog_run384,
	__bpf_prog_run416, __bpf_prog_run448, __bpf_prog_run480, __bpf_prog_run512,
};

static const bpf_args_fn interpreters_args[16] = {
	__bpf_prog_run_args32,  __bpf_prog_run_args64,  __bpf_prog_run_args96,
	__bpf_prog_run_args128, __bpf_prog_run_args160, __bpf_prog_run_args192,
	__bpf_prog_run_args224, __bpf_prog_run_args256, __bpf_prog_run_args288,
	__bpf_prog_run_args320, __bpf_prog_run_args352, __bpf_prog_run_args384,
	__bpf_prog_run_args416, __bpf_prog_run_args448, __bpf_prog_run_args480,
	__bpf_prog_run_args512,
};

extern "C" {

void bpf_patch_call_args(struct bpf_insn *insn, u32 stack_depth)
{
	u32 idx = interpreter_index(stack_depth);

	insn->off = (s16)insn->imm;
	insn->imm = (s32)((unsigned long)interpreters_args[idx] - (unsigned long)&__bpf_call_base);
	insn->code = BPF_JMP | BPF_CALL_ARGS;
}

unsigned int __bpf_prog_ret1(const void *, const struct bpf_insn *)
{
	return 1;
}

unsigned int __bpf_prog_ret0_warn(const void *, const struct bpf_insn *)
{
	WARN_ON_ONCE(1);
	return 0;
}

bpf_func_t bpf_interpreter_for_depth(u32 stack_depth)
{
	if (stack_depth > MAX_BPF_STACK)
		return __bpf_prog_ret0_warn;
	return interpreters[interpreter_index(stack_depth)];
}

} /* extern "C" */
