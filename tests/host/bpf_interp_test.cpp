// The BPF interpreter against a small independent model of each instruction
// class, over random operands.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <sys/mman.h>
#include <vector>

#include "kavro_host.h"

#include <kavro/bpf.h>

namespace {

using Prog = std::vector<bpf_insn>;

struct Result {
	u64 regs[MAX_BPF_EXT_REG] = {};
	alignas(8) uint8_t stack[512] = {};
	uint64_t r0 = 0;
};

Result run(const Prog &p, uint64_t r1 = 0, uint64_t r2 = 0)
{
	Result r;
	r.regs[BPF_REG_1] = r1;
	r.regs[BPF_REG_2] = r2;
	r.regs[BPF_REG_10] = (uint64_t)(r.stack + sizeof(r.stack));
	r.r0 = ___bpf_prog_run(r.regs, p.data());
	return r;
}

// ---- the model: written from the instruction semantics, not from the interpreter ----

uint64_t model_alu64(uint8_t op, int16_t off, uint64_t a, uint64_t b)
{
	switch (op) {
	case BPF_ADD: return a + b;
	case BPF_SUB: return a + (~b + 1);
	case BPF_MUL: return (uint64_t)((unsigned __int128)a * b);
	case BPF_OR: return a | b;
	case BPF_AND: return a & b;
	case BPF_XOR: return a ^ b;
	case BPF_LSH: { unsigned n = b % 64; uint64_t r = a; while (n--) r <<= 1; return r; }
	case BPF_RSH: { unsigned n = b % 64; uint64_t r = a; while (n--) r >>= 1; return r; }
	case BPF_ARSH: {
		unsigned n = b % 64;
		uint64_t r = a;
		while (n--) r = (r >> 1) | (r & (1ULL << 63));
		return r;
	}
	case BPF_MOV: return b;
	case BPF_DIV:
		if (off == 0) return a / b;
		{
			__int128 q = (__int128)(int64_t)a / (__int128)(int64_t)b;
			return (uint64_t)q;
		}
	case BPF_MOD:
		if (off == 0) return a % b;
		{
			__int128 x = (int64_t)a, y = (int64_t)b;
			return (uint64_t)(x - (x / y) * y);
		}
	}
	ADD_FAILURE() << "no model for op " << (int)op;
	return 0;
}

uint64_t model_alu32(uint8_t op, int16_t off, uint64_t a64, uint64_t b64)
{
	uint32_t a = (uint32_t)a64, b = (uint32_t)b64;
	int64_t sa = (int32_t)a, sb = (int32_t)b;
	switch (op) {
	case BPF_ADD: return (uint32_t)(a + b);
	case BPF_SUB: return (uint32_t)(a - b);
	case BPF_MUL: return (uint32_t)((uint64_t)a * b);
	case BPF_OR: return a | b;
	case BPF_AND: return a & b;
	case BPF_XOR: return a ^ b;
	case BPF_LSH: return (uint32_t)((uint64_t)a << (b % 32));
	case BPF_RSH: return a >> (b % 32);
	case BPF_ARSH: return (uint32_t)(int32_t)(sa >> (b % 32));
	case BPF_MOV: return b;
	case BPF_DIV: return off == 0 ? a / b : (uint32_t)(sa / sb);
	case BPF_MOD: return off == 0 ? a % b : (uint32_t)(sa % sb);
	}
	ADD_FAILURE() << "no model for op " << (int)op;
	return 0;
}

bool model_jump(uint8_t op, bool is32, uint64_t a, uint64_t b)
{
	if (is32) {
		a = (uint32_t)a;
		b = (uint32_t)b;
	}
	__int128 sa = is32 ? (int32_t)a : (int64_t)a, sb = is32 ? (int32_t)b : (int64_t)b;
	switch (op) {
	case BPF_JEQ: return a == b;
	case BPF_JNE: return !(a == b);
	case BPF_JGT: return b < a;
	case BPF_JGE: return !(a < b);
	case BPF_JLT: return a < b;
	case BPF_JLE: return !(b < a);
	case BPF_JSGT: return sb < sa;
	case BPF_JSGE: return !(sa < sb);
	case BPF_JSLT: return sa < sb;
	case BPF_JSLE: return !(sb < sa);
	case BPF_JSET: return (a & b) != 0;
	}
	ADD_FAILURE();
	return false;
}

// Operands that reach the edges: 0, 1, -1, the sign bits, small shifts, random.
uint64_t operand(std::mt19937_64 &rng)
{
	static const uint64_t edges[] = { 0, 1, 2, 7, 31, 32, 33, 63, 64, 65,
					  0x7fffffff, 0x80000000, 0xffffffff, 0x100000000,
					  0x7fffffffffffffff, 0x8000000000000000,
					  0xffffffffffffffff, 0xfffffffffffffffe, 0xffffffff80000000 };
	switch (rng() % 4) {
	case 0: return edges[rng() % (sizeof(edges) / sizeof(edges[0]))];
	case 1: return rng() & 0xff;
	case 2: return (uint64_t)(int64_t)(int32_t)rng();
	default: return rng();
	}
}

// The verifier guards these divisors away, so the interpreter never sees them.
bool divisor_ok(uint8_t op, int16_t off, bool is64, uint64_t a, uint64_t b)
{
	if (op != BPF_DIV && op != BPF_MOD)
		return true;
	if (is64 ? b == 0 : (uint32_t)b == 0)
		return false;
	if (is64 && off == 1 && (int64_t)b == -1 && a == 0x8000000000000000ULL)
		return false;
	return true;
}

const uint8_t alu_ops[] = { BPF_ADD, BPF_SUB, BPF_MUL, BPF_DIV, BPF_OR, BPF_AND, BPF_LSH,
			    BPF_RSH, BPF_MOD, BPF_XOR, BPF_MOV, BPF_ARSH };
const uint8_t jmp_ops[] = { BPF_JEQ, BPF_JGT, BPF_JGE, BPF_JSET, BPF_JNE, BPF_JSGT,
			    BPF_JSGE, BPF_JLT, BPF_JLE, BPF_JSLT, BPF_JSLE };

TEST(BpfInterp, alu_matches_model_over_random_operands)
{
	std::mt19937_64 rng(1234);
	for (int iter = 0; iter < 20000; iter++) {
		uint8_t op = alu_ops[rng() % 12];
		bool is64 = rng() & 1;
		bool use_reg = rng() & 1;
		int16_t off = (op == BPF_DIV || op == BPF_MOD) ? (int16_t)(rng() & 1) : 0;
		uint64_t a = operand(rng), b = operand(rng);
		int32_t imm = (int32_t)b;
		uint64_t bval = use_reg ? b : (is64 ? (uint64_t)(int64_t)imm : (uint32_t)imm);
		if (!divisor_ok(op, off, is64, a, bval))
			continue;
		uint8_t cls = is64 ? BPF_ALU64 : BPF_ALU;
		Prog p = { BPF_LD_IMM64(BPF_REG_0, a), BPF_LD_IMM64(BPF_REG_3, b),
			   use_reg ? BPF_RAW_INSN(cls | op | BPF_X, BPF_REG_0, BPF_REG_3, off, 0)
				   : BPF_RAW_INSN(cls | op | BPF_K, BPF_REG_0, 0, off, imm),
			   BPF_EXIT_INSN() };
		uint64_t want = is64 ? model_alu64(op, off, a, bval) : model_alu32(op, off, a, bval);
		ASSERT_EQ(run(p).r0, want) << "op " << std::hex << (int)op << (is64 ? " alu64" : " alu32")
					   << (use_reg ? " X" : " K") << " off " << off << " a " << a
					   << " b " << bval;
	}
}

TEST(BpfInterp, neg_mov_sign_extension_and_byte_swaps)
{
	std::mt19937_64 rng(99);
	for (int iter = 0; iter < 2000; iter++) {
		uint64_t a = operand(rng);
		struct Case {
			bpf_insn insn;
			uint64_t want;
		} cases[] = {
			{ BPF_RAW_INSN(BPF_ALU64 | BPF_NEG, 0, 0, 0, 0), ~a + 1 },
			{ BPF_RAW_INSN(BPF_ALU | BPF_NEG, 0, 0, 0, 0), (uint32_t)(~(uint32_t)a + 1) },
			{ BPF_RAW_INSN(BPF_ALU64 | BPF_MOV | BPF_X, 0, 3, 8, 0), (uint64_t)(int8_t)a },
			{ BPF_RAW_INSN(BPF_ALU64 | BPF_MOV | BPF_X, 0, 3, 16, 0), (uint64_t)(int16_t)a },
			{ BPF_RAW_INSN(BPF_ALU64 | BPF_MOV | BPF_X, 0, 3, 32, 0), (uint64_t)(int32_t)a },
			{ BPF_RAW_INSN(BPF_ALU | BPF_MOV | BPF_X, 0, 3, 8, 0), (uint32_t)(int8_t)a },
			{ BPF_RAW_INSN(BPF_ALU | BPF_MOV | BPF_X, 0, 3, 16, 0), (uint32_t)(int16_t)a },
			{ BPF_RAW_INSN(BPF_ALU | BPF_END | BPF_TO_LE, 0, 0, 0, 16), a & 0xffff },
			{ BPF_RAW_INSN(BPF_ALU | BPF_END | BPF_TO_LE, 0, 0, 0, 32), a & 0xffffffff },
			{ BPF_RAW_INSN(BPF_ALU | BPF_END | BPF_TO_LE, 0, 0, 0, 64), a },
		};
		for (auto &c : cases) {
			bpf_insn mov = c.insn.src_reg ? BPF_MOV64_REG(0, 0) : BPF_MOV64_REG(0, 3);
			Prog p = { BPF_LD_IMM64(BPF_REG_3, a), mov, c.insn, BPF_EXIT_INSN() };
			ASSERT_EQ(run(p).r0, c.want) << "code " << std::hex << (int)c.insn.code
						     << " off " << c.insn.off << " a " << a;
		}
		// Byte swaps, modelled byte by byte.
		for (int w : { 16, 32, 64 }) {
			uint64_t want = 0;
			for (int i = 0; i < w / 8; i++)
				want |= ((a >> (8 * i)) & 0xff) << (w - 8 - 8 * i);
			for (uint8_t code : { (uint8_t)(BPF_ALU | BPF_END | BPF_TO_BE),
					      (uint8_t)(BPF_ALU64 | BPF_END) }) {
				Prog p = { BPF_LD_IMM64(BPF_REG_0, a), BPF_RAW_INSN(code, 0, 0, 0, w),
					   BPF_EXIT_INSN() };
				ASSERT_EQ(run(p).r0, want) << "bswap" << w << " of " << std::hex << a;
			}
		}
	}
}

TEST(BpfInterp, jumps_match_model_with_32_and_64_bit_compares)
{
	std::mt19937_64 rng(7);
	for (int iter = 0; iter < 20000; iter++) {
		uint8_t op = jmp_ops[rng() % 11];
		bool is32 = rng() & 1, use_reg = rng() & 1;
		uint64_t a = operand(rng), b = operand(rng);
		int32_t imm = (int32_t)b;
		uint64_t bval = use_reg ? b : (uint64_t)(int64_t)imm;
		uint8_t cls = is32 ? BPF_JMP32 : BPF_JMP;
		Prog p = { BPF_LD_IMM64(BPF_REG_1, a), BPF_LD_IMM64(BPF_REG_2, b),
			   use_reg ? BPF_RAW_INSN(cls | op | BPF_X, 1, 2, 2, 0)
				   : BPF_RAW_INSN(cls | op | BPF_K, 1, 0, 2, imm),
			   BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN(), BPF_MOV64_IMM(0, 1), BPF_EXIT_INSN() };
		ASSERT_EQ(run(p).r0, (uint64_t)model_jump(op, is32, a, bval))
			<< "op " << std::hex << (int)op << (is32 ? " jmp32 " : " jmp ") << a << " vs "
			<< bval;
	}
}

TEST(BpfInterp, stated_edge_cases)
{
	struct Case {
		const char *what;
		Prog p;
		uint64_t want;
	} cases[] = {
		{ "alu add wraps with upper half clear",
		  { BPF_LD_IMM64(0, 0xffffffffffffffffULL), BPF_ALU32_IMM(BPF_ADD, 0, 1), BPF_EXIT_INSN() }, 0 },
		{ "alu64 mov k -1", { BPF_MOV64_IMM(0, -1), BPF_EXIT_INSN() }, ~0ULL },
		{ "alu mov k -1", { BPF_MOV32_IMM(0, -1), BPF_EXIT_INSN() }, 0xffffffffULL },
		{ "alu lsh by register 33 shifts by 1",
		  { BPF_MOV64_IMM(0, 3), BPF_MOV64_IMM(1, 33), BPF_ALU32_REG(BPF_LSH, 0, 1), BPF_EXIT_INSN() }, 6 },
		{ "alu sdiv -2^31 by -1",
		  { BPF_MOV32_IMM(0, INT32_MIN), BPF_RAW_INSN(BPF_ALU | BPF_DIV | BPF_K, 0, 0, 1, -1), BPF_EXIT_INSN() }, 0x80000000ULL },
		{ "alu sdiv -2^31 by 2",
		  { BPF_MOV32_IMM(0, INT32_MIN), BPF_RAW_INSN(BPF_ALU | BPF_DIV | BPF_K, 0, 0, 1, 2), BPF_EXIT_INSN() }, 0xc0000000ULL },
		{ "alu smod -2^31 by 7",
		  { BPF_MOV32_IMM(0, INT32_MIN), BPF_RAW_INSN(BPF_ALU | BPF_MOD | BPF_K, 0, 0, 1, 7), BPF_EXIT_INSN() }, 0xfffffffeULL },
		{ "alu smod -7 by 2",
		  { BPF_MOV32_IMM(0, -7), BPF_RAW_INSN(BPF_ALU | BPF_MOD | BPF_K, 0, 0, 1, 2), BPF_EXIT_INSN() }, 0xffffffffULL },
		{ "alu64 smod -7 by 2",
		  { BPF_MOV64_IMM(0, -7), BPF_RAW_INSN(BPF_ALU64 | BPF_MOD | BPF_K, 0, 0, 1, 2), BPF_EXIT_INSN() }, ~0ULL },
		{ "jgt k -1 never taken",
		  { BPF_MOV64_IMM(0, 0), BPF_MOV64_IMM(1, -1), BPF_JMP_IMM(BPF_JGT, 1, -1, 1), BPF_EXIT_INSN(), BPF_MOV64_IMM(0, 1), BPF_EXIT_INSN() }, 0 },
		{ "jmp32 jslt k -1 on low half -2",
		  { BPF_MOV64_IMM(0, 0), BPF_LD_IMM64(1, 0x00000001fffffffeULL), BPF_JMP32_IMM(BPF_JSLT, 1, -1, 1), BPF_EXIT_INSN(), BPF_MOV64_IMM(0, 1), BPF_EXIT_INSN() }, 1 },
		{ "jmp32 ja jumps by imm",
		  { BPF_MOV64_IMM(0, 1), BPF_RAW_INSN(BPF_JMP32 | BPF_JA, 0, 0, 0, 1), BPF_MOV64_IMM(0, 2), BPF_EXIT_INSN() }, 1 },
		{ "mov x with unknown off leaves dst",
		  { BPF_MOV64_IMM(0, 5), BPF_MOV64_IMM(1, 9), BPF_RAW_INSN(BPF_ALU64 | BPF_MOV | BPF_X, 0, 1, 4, 0), BPF_EXIT_INSN() }, 5 },
	};
	for (auto &c : cases)
		EXPECT_EQ(run(c.p).r0, c.want) << c.what;
}

TEST(BpfInterp, loads_and_stores_of_every_size_on_the_stack)
{
	std::mt19937_64 rng(5);
	const uint8_t sizes[] = { BPF_B, BPF_H, BPF_W, BPF_DW };
	const int bytes[] = { 1, 2, 4, 8 };
	for (int iter = 0; iter < 3000; iter++) {
		uint64_t v = operand(rng);
		int si = rng() % 4;
		int16_t off = -8 * (int16_t)(1 + rng() % 8);
		uint64_t mask = bytes[si] == 8 ? ~0ULL : (1ULL << (8 * bytes[si])) - 1;
		uint64_t sx = bytes[si] == 8 ? v
			    : ((v & mask) ^ (1ULL << (8 * bytes[si] - 1))) - (1ULL << (8 * bytes[si] - 1));
		// STX then LDX and LDX MEMSX; the stack was zeroed, so a DW reload shows the width.
		Prog p = { BPF_LD_IMM64(1, v), BPF_STX_MEM(sizes[si], 10, 1, off),
			   BPF_LDX_MEM(BPF_DW, 0, 10, off), BPF_EXIT_INSN() };
		ASSERT_EQ(run(p).r0, v & mask) << "stx size " << bytes[si];
		p = { BPF_LD_IMM64(1, v), BPF_STX_MEM(BPF_DW, 10, 1, off),
		      BPF_LDX_MEM(sizes[si], 0, 10, off), BPF_EXIT_INSN() };
		ASSERT_EQ(run(p).r0, v & mask) << "ldx size " << bytes[si];
		if (sizes[si] != BPF_DW) {
			p = { BPF_LD_IMM64(1, v), BPF_STX_MEM(BPF_DW, 10, 1, off),
			      BPF_LDX_MEMSX(sizes[si], 0, 10, off), BPF_EXIT_INSN() };
			ASSERT_EQ(run(p).r0, sx) << "ldxsx size " << bytes[si] << " of " << std::hex << v;
		}
		int32_t imm = (int32_t)v;
		p = { BPF_ST_MEM(sizes[si], 10, off, imm), BPF_LDX_MEM(BPF_DW, 0, 10, off), BPF_EXIT_INSN() };
		ASSERT_EQ(run(p).r0, (uint64_t)(int64_t)imm & mask) << "st size " << bytes[si];
	}
}

TEST(BpfInterp, atomics_match_model)
{
	std::mt19937_64 rng(11);
	const int32_t ops[] = { BPF_ADD, BPF_OR, BPF_AND, BPF_XOR, BPF_ADD | BPF_FETCH,
				BPF_OR | BPF_FETCH, BPF_AND | BPF_FETCH, BPF_XOR | BPF_FETCH,
				BPF_XCHG, BPF_CMPXCHG };
	for (int iter = 0; iter < 5000; iter++) {
		bool dw = rng() & 1;
		int32_t op = ops[rng() % 10];
		uint64_t mem = operand(rng), src = operand(rng);
		uint64_t r0 = (rng() & 1) ? mem : operand(rng);
		uint64_t m = dw ? mem : (uint32_t)mem, s = dw ? src : (uint32_t)src;
		uint64_t want_mem = 0, want_src = src, want_r0 = r0;
		uint64_t mask = dw ? ~0ULL : 0xffffffffULL;
		switch (op & ~BPF_FETCH) {
		case BPF_ADD: want_mem = (m + s) & mask; break;
		case BPF_OR: want_mem = m | s; break;
		case BPF_AND: want_mem = m & s; break;
		case BPF_XOR: want_mem = m ^ s; break;
		}
		if (op & BPF_FETCH)
			want_src = m;
		if (op == BPF_XCHG) {
			want_mem = s;
			want_src = m;
		}
		if (op == BPF_CMPXCHG) {
			want_src = src;
			want_mem = ((r0 & mask) == m) ? s : m;
			want_r0 = m;
		}
		// Memory at fp-8, src in r2, r0 preset; exit returns r0, and r2/mem are read back.
		Prog p = { BPF_LD_IMM64(1, mem), BPF_STX_MEM(BPF_DW, 10, 1, -8),
			   BPF_LD_IMM64(2, src), BPF_LD_IMM64(0, r0),
			   BPF_ATOMIC_OP(dw ? BPF_DW : BPF_W, op, 10, 2, -8),
			   BPF_LDX_MEM(BPF_DW, 6, 10, -8), BPF_EXIT_INSN() };
		Result r = run(p);
		uint64_t high = dw ? 0 : (mem & ~0xffffffffULL);
		EXPECT_EQ(r.regs[6], high | want_mem) << "memory after atomic " << std::hex << op;
		EXPECT_EQ(r.regs[2], want_src) << "src after atomic " << std::hex << op;
		EXPECT_EQ(r.r0, want_r0) << "r0 after atomic " << std::hex << op;
		if (HasFailure())
			return;
	}
	// Only the low halves are compared by the 32-bit compare-and-exchange.
	Prog p = { BPF_ST_MEM(BPF_W, 10, -8, 5), BPF_LD_IMM64(0, 0xffffffff00000005ULL),
		   BPF_MOV64_IMM(2, 9), BPF_ATOMIC_OP(BPF_W, BPF_CMPXCHG, 10, 2, -8),
		   BPF_LDX_MEM(BPF_W, 6, 10, -8), BPF_EXIT_INSN() };
	Result r = run(p);
	EXPECT_EQ(r.r0, 5u);
	EXPECT_EQ(r.regs[6], 9u);
}

uint64_t helper_sum(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e)
{
	return a + 2 * b + 3 * c + 4 * d + 5 * e;
}

TEST(BpfInterp, helper_call_gets_r1_to_r5_and_keeps_them)
{
	Prog p = { BPF_MOV64_IMM(1, 1), BPF_MOV64_IMM(2, 10), BPF_MOV64_IMM(3, 100),
		   BPF_MOV64_IMM(4, 1000), BPF_MOV64_IMM(5, 10000),
		   BPF_EMIT_CALL(bpf_call_imm((bpf_helper_fn)helper_sum)),
		   BPF_ALU64_REG(BPF_ADD, 0, 5), BPF_EXIT_INSN() };
	EXPECT_EQ(run(p).r0, 1u + 20 + 300 + 4000 + 50000 + 10000);
}

TEST(BpfInterp, subprogram_call_with_arguments_runs_on_its_own_stack)
{
	// main: r1 = 7; call sub; r0 += *(fp-8) (still 3, untouched by sub); exit
	// sub: *(fp-8) = 100; r0 = r1 * 2; exit
	Prog p = { BPF_ST_MEM(BPF_DW, 10, -8, 3), BPF_MOV64_IMM(1, 7), BPF_CALL_REL(3),
		   BPF_LDX_MEM(BPF_DW, 1, 10, -8), BPF_ALU64_REG(BPF_ADD, 0, 1), BPF_EXIT_INSN(),
		   BPF_ST_MEM(BPF_DW, 10, -8, 100), BPF_MOV64_REG(0, 1),
		   BPF_ALU64_IMM(BPF_MUL, 0, 2), BPF_EXIT_INSN() };
	bpf_patch_call_args(&p[2], 8);
	EXPECT_EQ(p[2].code, BPF_JMP | BPF_CALL_ARGS);
	EXPECT_EQ(p[2].off, 3);
	EXPECT_EQ(run(p).r0, 17u);
}

TEST(BpfInterp, fault_tolerant_load_of_unmapped_address_gives_zero)
{
	void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(page, MAP_FAILED);
	uint64_t good = 0x1122334455667788ULL;
	for (uint8_t mode : { (uint8_t)BPF_PROBE_MEM, (uint8_t)BPF_PROBE_MEMSX }) {
		Prog p = { BPF_LD_IMM64(1, (uint64_t)page), BPF_MOV64_IMM(0, 77),
			   BPF_RAW_INSN(BPF_LDX | mode | BPF_W, 0, 1, 0, 0), BPF_EXIT_INSN() };
		EXPECT_EQ(run(p).r0, 0u);
		p = { BPF_LD_IMM64(1, (uint64_t)&good), BPF_RAW_INSN(BPF_LDX | mode | BPF_B, 0, 1, 0, 0),
		      BPF_EXIT_INSN() };
		EXPECT_EQ(run(p).r0, mode == BPF_PROBE_MEM ? 0x88u : 0xffffffffffffff88ULL);
	}
	munmap(page, 4096);
}

TEST(BpfInterp, entry_points_by_stack_depth)
{
	Prog p = { BPF_MOV64_REG(0, 1), BPF_ALU64_IMM(BPF_ADD, 0, 1), BPF_EXIT_INSN() };
	for (uint32_t d : { 0u, 1u, 32u, 33u, 256u, 512u }) {
		bpf_func_t f = bpf_interpreter_for_depth(d);
		EXPECT_EQ(f((const void *)41, p.data()), 42u) << "depth " << d;
	}
	EXPECT_EQ(bpf_interpreter_for_depth(0), bpf_interpreter_for_depth(32));
	EXPECT_NE(bpf_interpreter_for_depth(32), bpf_interpreter_for_depth(33));
	EXPECT_EQ(bpf_interpreter_for_depth(513), &__bpf_prog_ret0_warn);
	// The entry returns the low 32 bits of R0.
	Prog q = { BPF_LD_IMM64(0, 0x1234567800000009ULL), BPF_EXIT_INSN() };
	EXPECT_EQ(bpf_interpreter_for_depth(64)(nullptr, q.data()), 9u);
	EXPECT_EQ(__bpf_prog_ret1(nullptr, nullptr), 1u);
}

TEST(BpfInterp, opcode_table_accepts_exactly_the_user_instruction_set)
{
	int n = 0;
	for (int c = 0; c < 256; c++)
		n += bpf_opcode_in_insntable((uint8_t)c);
	EXPECT_EQ(n, 126);
	for (uint8_t c : { 0x18, 0x20, 0x50, 0x81, 0xc3, 0xdb, 0xe5, 0x06, 0xd4, 0xdc, 0xd7 })
		EXPECT_TRUE(bpf_opcode_in_insntable(c)) << std::hex << (int)c;
	for (uint8_t c : { 0xf5, 0xc2, 0x21, 0x41, 0x99, 0x8c, 0xdf, 0x0e, 0x00 })
		EXPECT_FALSE(bpf_opcode_in_insntable(c)) << std::hex << (int)c;
}

} // namespace

namespace {

struct ProgArray {
	bpf_map *map;
	ProgArray(uint32_t entries)
	{
		bpf_attr attr = {};
		attr.map_type = BPF_MAP_TYPE_PROG_ARRAY;
		attr.key_size = 4;
		attr.value_size = 4;
		attr.max_entries = entries;
		map = bpf_map_create_kernel(&attr);
	}
	~ProgArray() { bpf_map_free_kernel(map); }
};

struct OwnedProg {
	std::vector<uint8_t> mem;
	bpf_prog *prog;
	explicit OwnedProg(const Prog &p) : mem(sizeof(bpf_prog) + p.size() * sizeof(bpf_insn))
	{
		prog = (bpf_prog *)mem.data();
		prog->len = p.size();
		__builtin_memcpy(prog->insnsi, p.data(), p.size() * sizeof(bpf_insn));
	}
};

// r6 counts runs: each program adds 1 and tail-calls slot 0 (itself) again.
Prog counting_tail_caller(bpf_map *map, uint32_t index)
{
	return { BPF_ALU64_IMM(BPF_ADD, 6, 1), BPF_LD_IMM64(2, (uint64_t)map), BPF_MOV64_IMM(3, index),
		 BPF_RAW_INSN(BPF_JMP | BPF_TAIL_CALL, 0, 0, 0, 0), BPF_MOV64_REG(0, 6),
		 BPF_EXIT_INSN() };
}

} // namespace

TEST(BpfInterp, tail_calls_stop_after_33)
{
	ProgArray pa(4);
	ASSERT_FALSE(IS_ERR(pa.map));
	OwnedProg self(counting_tail_caller(pa.map, 0));
	ASSERT_EQ(bpf_prog_array_set(pa.map, 0, self.prog), 0);
	// The first run plus 33 tail calls; the 34th falls through to r0 = r6.
	EXPECT_EQ(run(counting_tail_caller(pa.map, 0)).r0, 34u);
}

TEST(BpfInterp, failed_tail_calls_fall_through)
{
	ProgArray pa(4);
	OwnedProg self(counting_tail_caller(pa.map, 0));
	ASSERT_EQ(bpf_prog_array_set(pa.map, 0, self.prog), 0);
	// Index == max_entries: falls through without counting.
	EXPECT_EQ(run(counting_tail_caller(pa.map, 4)).r0, 1u);
	// Empty slot: falls through; an index past the slots cannot be set.
	EXPECT_EQ(run(counting_tail_caller(pa.map, 2)).r0, 1u);
	EXPECT_EQ(bpf_prog_array_set(pa.map, 4, self.prog), -E2BIG);
	// An empty slot still counts: a chain through one empty slot per run
	// reaches the limit after 33 attempts whatever they found.
	OwnedProg via_empty({ BPF_ALU64_IMM(BPF_ADD, 6, 1), BPF_LD_IMM64(2, (uint64_t)pa.map),
			      BPF_MOV64_IMM(3, 1), BPF_RAW_INSN(BPF_JMP | BPF_TAIL_CALL, 0, 0, 0, 0),
			      BPF_MOV64_IMM(3, 0), BPF_RAW_INSN(BPF_JMP | BPF_TAIL_CALL, 0, 0, 0, 0),
			      BPF_MOV64_REG(0, 6), BPF_EXIT_INSN() });
	ASSERT_EQ(bpf_prog_array_set(pa.map, 0, via_empty.prog), 0);
	// Each run spends one count on the empty slot and one on the real call:
	// runs 1..17 make 33 attempts (17 empty + 16 calls), so 17 runs in all.
	EXPECT_EQ(run(Prog(via_empty.prog->insnsi, via_empty.prog->insnsi + via_empty.prog->len)).r0,
		  17u);
}
