// The instruction printer's text for every class and the verifier's trace
// of registers and stack slots next to each instruction.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "kavro_host.h"

#include <kavro/bpf_disasm.h>
#include <kavro/bpf_verifier.h>
#include <kavro/errno.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

namespace {

void append(void *priv, const char *fmt, ...)
{
	char buf[256];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	*static_cast<std::string *>(priv) += buf;
}

std::string text(const bpf_insn *insn, bool allow_ptr_leaks = false,
		 bpf_insn_revmap_call_t call = nullptr)
{
	std::string out;
	bpf_insn_cbs cbs = { append, call, nullptr, &out };
	print_bpf_insn(&cbs, insn, allow_ptr_leaks);
	return out;
}

struct Row {
	bpf_insn insn[2];
	const char *want;
};

TEST(BpfDisasm, one_line_per_instruction_class)
{
	const Row rows[] = {
		// ALU: 32-bit views print as w, signed division and sign-extending moves marked.
		{ { BPF_RAW_INSN(BPF_ALU | BPF_DIV | BPF_X, 1, 3, 1, 0) }, "(3c) w1 s/= w3\n" },
		{ { BPF_RAW_INSN(BPF_ALU64 | BPF_MOD | BPF_K, 2, 0, 1, 7) }, "(97) r2 s%= 7\n" },
		{ { BPF_RAW_INSN(BPF_ALU64 | BPF_MOV | BPF_X, 1, 2, 16, 0) }, "(bf) r1 = (s16)r2\n" },
		{ { BPF_RAW_INSN(BPF_ALU | BPF_MOV | BPF_X, 1, 2, 32, 0) }, "(bc) w1 = (s32)w2\n" },
		{ { BPF_MOV64_IMM(0, -5) }, "(b7) r0 = -5\n" },
		{ { BPF_ALU64_REG(BPF_ARSH, 4, 5) }, "(cf) r4 s>>= r5\n" },
		{ { BPF_RAW_INSN(BPF_ALU64 | BPF_NEG, 6, 0, 0, 0) }, "(87) r6 = -r6\n" },
		{ { BPF_RAW_INSN(BPF_ALU | BPF_NEG, 6, 0, 0, 0) }, "(84) w6 = -w6\n" },
		{ { BPF_RAW_INSN(BPF_ALU | BPF_END | BPF_TO_BE, 3, 0, 0, 16) }, "(dc) r3 = be16 r3\n" },
		{ { BPF_RAW_INSN(BPF_ALU | BPF_END, 3, 0, 0, 32) }, "(d4) r3 = le32 r3\n" },
		{ { BPF_RAW_INSN(BPF_ALU64 | BPF_END, 3, 0, 0, 64) }, "(d7) r3 = bswap64 r3\n" },
		{ { BPF_RAW_INSN(BPF_ALU64 | BPF_MOV | BPF_X, 1, 2, 1, (1 << 16) | 0) },
		  "(bf) r1 = addr_space_cast(r2, 1, 0)\n" },
		{ { BPF_RAW_INSN(BPF_ALU64 | BPF_MOV | BPF_X, 1, 2, -1, 0) },
		  "(bf) r1 = &(void __percpu *)(r2)\n" },
		// Memory.
		{ { BPF_STX_MEM(BPF_DW, 10, 1, -8) }, "(7b) *(u64 *)(r10 -8) = r1\n" },
		{ { BPF_ST_MEM(BPF_B, 10, -1, 7) }, "(72) *(u8 *)(r10 -1) = 7\n" },
		{ { BPF_LDX_MEM(BPF_H, 0, 1, 4) }, "(69) r0 = *(u16 *)(r1 +4)\n" },
		{ { BPF_LDX_MEMSX(BPF_B, 0, 1, 0) }, "(91) r0 = *(s8 *)(r1 +0)\n" },
		{ { BPF_RAW_INSN(BPF_ST | BPF_NOSPEC, 0, 0, 0, 0) }, "(c2) nospec\n" },
		{ { BPF_RAW_INSN(BPF_ST | BPF_ABS, 0, 0, 0, 0) }, "BUG_st_22\n" },
		{ { BPF_RAW_INSN(BPF_LDX | BPF_ABS, 0, 0, 0, 0) }, "BUG_ldx_21\n" },
		// Atomics.
		{ { BPF_ATOMIC_OP(BPF_W, BPF_ADD, 1, 2, 4) }, "(c3) lock *(u32 *)(r1 +4) += r2\n" },
		{ { BPF_ATOMIC_OP(BPF_DW, BPF_XOR, 1, 2, 0) }, "(db) lock *(u64 *)(r1 +0) ^= r2\n" },
		{ { BPF_ATOMIC_OP(BPF_DW, BPF_AND | BPF_FETCH, 1, 2, -8) },
		  "(db) r2 = atomic64_fetch_and((u64 *)(r1 -8), r2)\n" },
		{ { BPF_ATOMIC_OP(BPF_W, BPF_OR | BPF_FETCH, 1, 2, 0) },
		  "(c3) r2 = atomic_fetch_or((u32 *)(r1 +0), r2)\n" },
		{ { BPF_ATOMIC_OP(BPF_DW, BPF_CMPXCHG, 1, 2, 0) },
		  "(db) r0 = atomic64_cmpxchg((u64 *)(r1 +0), r0, r2)\n" },
		{ { BPF_ATOMIC_OP(BPF_W, BPF_XCHG, 1, 2, 0) },
		  "(c3) r2 = atomic_xchg((u32 *)(r1 +0), r2)\n" },
		{ { BPF_ATOMIC_OP(BPF_W, 0x30, 1, 2, 0) }, "BUG_c3\n" },
		// Loads of the old packet forms and of 64-bit immediates.
		{ { BPF_RAW_INSN(BPF_LD | BPF_ABS | BPF_H, 0, 0, 0, 12) }, "(28) r0 = *(u16 *)skb[12]\n" },
		{ { BPF_RAW_INSN(BPF_LD | BPF_IND | BPF_B, 0, 3, 0, 2) }, "(50) r0 = *(u8 *)skb[r3 + 2]\n" },
		{ { BPF_LD_IMM64(2, 0x1122334455667788ULL) }, "(18) r2 = 0x1122334455667788\n" },
		{ { BPF_LD_MAP_FD(1, 5) }, "(18) r1 = 0x0\n" },
		{ { BPF_RAW_INSN(BPF_LD | BPF_MEM | BPF_W, 0, 0, 0, 0) }, "BUG_ld_60\n" },
		// Jumps and calls.
		{ { BPF_JMP_A(-3) }, "(05) goto pc-3\n" },
		{ { BPF_RAW_INSN(BPF_JMP32 | BPF_JA, 0, 0, 0, 70000) }, "(06) gotol pc+70000\n" },
		{ { BPF_RAW_INSN(BPF_JMP | BPF_JCOND, 0, 0, 4, 0) }, "(e5) may_goto pc+4\n" },
		{ { BPF_EXIT_INSN() }, "(95) exit\n" },
		{ { BPF_JMP_REG(BPF_JSGT, 1, 2, 5) }, "(6d) if r1 s> r2 goto pc+5\n" },
		{ { BPF_JMP32_IMM(BPF_JLE, 3, -1, -2) }, "(b6) if w3 <= 0xffffffff goto pc-2\n" },
		{ { BPF_EMIT_CALL(BPF_FUNC_map_lookup_elem) }, "(85) call bpf_map_lookup_elem#1\n" },
		{ { BPF_EMIT_CALL(500) }, "(85) call unknown#500\n" },
		{ { BPF_EMIT_CALL(4) }, "(85) call unknown#4\n" },
		{ { BPF_CALL_REL(5) }, "(85) call pc+5\n" },
		{ { BPF_RAW_INSN(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_KFUNC_CALL, 0, 77) },
		  "(85) call kernel-function#77\n" },
	};
	for (const Row &r : rows)
		EXPECT_EQ(text(r.insn), r.want) << r.want;
}

TEST(BpfDisasm, pointers_and_names_through_the_callbacks)
{
	const bpf_insn map_value[2] = { BPF_LD_IMM64_RAW(1, BPF_PSEUDO_MAP_VALUE, 3) };
	// A loader that may see pointers sees the raw immediate.
	EXPECT_EQ(text(map_value, true), "(18) r1 = 0x3\n");
	EXPECT_EQ(text(map_value, false), "(18) r1 = 0x0\n");
	// A by-index map is no pointer yet: its index shows.
	const bpf_insn map_idx[2] = { BPF_LD_IMM64_RAW(1, BPF_PSEUDO_MAP_IDX, 2) };
	EXPECT_EQ(text(map_idx, false), "(18) r1 = 0x2\n");

	auto name = [](void *, const bpf_insn *) -> const char * { return "my_kfunc"; };
	const bpf_insn kfunc = BPF_RAW_INSN(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_KFUNC_CALL, 0, 9);
	EXPECT_EQ(text(&kfunc, false, name), "(85) call my_kfunc#9\n");
	// A helper with a name keeps it whatever the callback says.
	const bpf_insn helper = BPF_EMIT_CALL(BPF_FUNC_tail_call);
	EXPECT_EQ(text(&helper, false, name), "(85) call bpf_tail_call#12\n");
}

TEST(BpfDisasm, helper_names)
{
	EXPECT_STREQ(func_id_name(0), "bpf_unspec");
	EXPECT_STREQ(func_id_name(1), "bpf_map_lookup_elem");
	EXPECT_STREQ(func_id_name(211), "bpf_cgrp_storage_delete");
	EXPECT_STREQ(func_id_name(212), "unknown");
	EXPECT_STREQ(func_id_name(-1), "unknown");
}

struct Trace {
	int err;
	std::string log;
};

Trace trace(const std::vector<bpf_insn> &p, uint32_t level)
{
	bpf_prog *prog = bpf_prog_alloc_kernel(p.size());
	prog->type = BPF_PROG_TYPE_SYSCALL;
	__builtin_memcpy(prog->insnsi, p.data(), p.size() * sizeof(bpf_insn));
	std::vector<char> buf(1 << 16);
	bpf_verifier_log log = {};
	EXPECT_EQ(bpf_vlog_init(&log, level, UserPtr<char>::from_addr((unsigned long)buf.data()),
				buf.size()),
		  0);
	bpf_verifier_caps caps = { true, true, true };
	int err = bpf_check_prog(&prog, nullptr, 0, &caps, &log);
	u32 true_size;
	bpf_vlog_finalize(&log, &true_size);
	bpf_prog_free_kernel(prog);
	return { err, std::string(buf.data()) };
}

TEST(BpfVerifierTrace, full_trace_shows_each_instruction_and_what_it_changed)
{
	// r0 = 0; *(u64 *)(fp - 8) = r1; r2 = *(u8 *)(r1 + 0) & 0xff ... exit
	Trace t = trace({ BPF_MOV64_IMM(0, 0), BPF_STX_MEM(BPF_DW, 10, 1, -8),
			  BPF_LDX_MEM(BPF_B, 2, 1, 0), BPF_EXIT_INSN() },
			2);
	ASSERT_EQ(t.err, 0) << t.log;
	const char *want =
		"func#0 @0\n"
		"0: R1=ctx() R10=fp0\n"
		"0: (b7) r0 = 0                        ; R0=0\n"
		"1: (7b) *(u64 *)(r10 -8) = r1         ; R1=ctx() R10=fp0 fp-8=ctx()\n"
		"2: (71) r2 = *(u8 *)(r1 +0)           ; R1=ctx() "
		"R2=scalar(smin=smin32=0,smax=umax=smax32=umax32=255,var_off=(0x0; 0xff))\n"
		"3: (95) exit\n";
	EXPECT_EQ(t.log.substr(0, strlen(want)), want) << t.log;
}

TEST(BpfVerifierTrace, basic_level_keeps_only_the_failing_path)
{
	// The taken branch is fine and finishes first; the fall-through reads R3 unset.
	Trace t = trace({ BPF_LDX_MEM(BPF_B, 2, 1, 0), BPF_JMP_IMM(BPF_JEQ, 2, 0, 2),
			  BPF_MOV64_REG(0, 3), BPF_EXIT_INSN(), BPF_MOV64_IMM(0, 0),
			  BPF_EXIT_INSN() },
			1);
	EXPECT_EQ(t.err, -EACCES);
	EXPECT_NE(t.log.find("2: (bf) r0 = r3\nR3 !read_ok\n"), std::string::npos) << t.log;
	// Level 1 on success leaves no trace behind.
	t = trace({ BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() }, 1);
	EXPECT_EQ(t.err, 0);
	EXPECT_EQ(t.log.find("(b7)"), std::string::npos) << t.log;
	// The full level shows where each popped path resumes.
	t = trace({ BPF_LDX_MEM(BPF_B, 2, 1, 0), BPF_JMP_IMM(BPF_JEQ, 2, 0, 2),
		    BPF_MOV64_IMM(0, 1), BPF_EXIT_INSN(), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() },
		  2);
	EXPECT_EQ(t.err, 0);
	EXPECT_NE(t.log.find("\nfrom 1 to "), std::string::npos) << t.log;
}

} // namespace
