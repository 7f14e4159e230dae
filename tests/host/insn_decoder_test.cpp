// The instruction decoder against a table of encodings produced by the
// GNU assembler for 64-bit and 32-bit code: each decodes completely to its
// full length, trailing bytes are not taken in, and every truncation of it
// fails with -ENODATA. Then the decoder's finer points: prefix bookkeeping,
// VEX versus LDS/LES, immediates split in two halves, memory offsets,
// RIP-relative operands, the emulation prefix and the encoding checks.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <vector>

#include "kavro_host.h"
#include <asm/insn.h>
#include <kavro/string.h>

namespace {

struct Encoding {
	const char *text;
	std::vector<unsigned char> bytes;
	int len;
};

const Encoding encodings_64[] = {
	{"nop", {0x90}, 1},
	{"pause", {0xf3, 0x90}, 2},
	{"ret", {0xc3}, 1},
	{"int3", {0xcc}, 1},
	{"ud2", {0x0f, 0x0b}, 2},
	{"lock cmpxchg %rcx,(%rdx)", {0xf0, 0x48, 0x0f, 0xb1, 0x0a}, 5},
	{"movabs $0x1122334455667788,%rax", {0x48, 0xb8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, 10},
	{"movabs 0x1122334455667788,%eax", {0xa1, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, 9},
	{"mov %eax,%ebx", {0x89, 0xc3}, 2},
	{"mov 0x10(%rsp),%rax", {0x48, 0x8b, 0x44, 0x24, 0x10}, 5},
	{"mov 0x12345678(%rax,%rbx,4),%ecx", {0x8b, 0x8c, 0x98, 0x78, 0x56, 0x34, 0x12}, 7},
	{"mov (%rbp),%eax", {0x8b, 0x45, 0x00}, 3},
	{"mov 0x0(,%rax,8),%rdx", {0x48, 0x8b, 0x14, 0xc5, 0x00, 0x00, 0x00, 0x00}, 8},
	{"lea 0x100(%rip),%rdi", {0x48, 0x8d, 0x3d, 0x00, 0x01, 0x00, 0x00}, 7},
	{"mov %gs:0x28,%rax", {0x65, 0x48, 0x8b, 0x04, 0x25, 0x28, 0x00, 0x00, 0x00}, 9},
	{"movw $0x1234,(%rax)", {0x66, 0xc7, 0x00, 0x34, 0x12}, 5},
	{"movl $0x12345678,0x8(%rax)", {0xc7, 0x40, 0x08, 0x78, 0x56, 0x34, 0x12}, 7},
	{"movq $-1,0x8(%rax)", {0x48, 0xc7, 0x40, 0x08, 0xff, 0xff, 0xff, 0xff}, 8},
	{"addq $0x7f,(%rdi)", {0x48, 0x83, 0x07, 0x7f}, 4},
	{"addl $0x12345,%eax", {0x05, 0x45, 0x23, 0x01, 0x00}, 5},
	{"add $0x1234,%ax", {0x66, 0x05, 0x34, 0x12}, 4},
	{"testb $0x1,(%rdi)", {0xf6, 0x07, 0x01}, 3},
	{"testl $0x10000,(%rdi)", {0xf7, 0x07, 0x00, 0x00, 0x01, 0x00}, 6},
	{"notl (%rdi)", {0xf7, 0x17}, 2},
	{"call *%rax", {0xff, 0xd0}, 2},
	{"call *0x10(%rip)", {0xff, 0x15, 0x10, 0x00, 0x00, 0x00}, 6},
	{"jmp *(%rax)", {0xff, 0x20}, 2},
	{"push %rbp", {0x55}, 1},
	{"push %r12", {0x41, 0x54}, 2},
	{"push $0x10", {0x6a, 0x10}, 2},
	{"push $0x12345678", {0x68, 0x78, 0x56, 0x34, 0x12}, 5},
	{"pushw $0x1234", {0x66, 0x68, 0x34, 0x12}, 4},
	{"enter $0x10,$0x1", {0xc8, 0x10, 0x00, 0x01}, 4},
	{"iretq", {0x48, 0xcf}, 2},
	{"rep movsb", {0xf3, 0xa4}, 2},
	{"rep stosq", {0xf3, 0x48, 0xab}, 3},
	{"repz cmpsb", {0xf3, 0xa6}, 2},
	{"cpuid", {0x0f, 0xa2}, 2},
	{"rdtsc", {0x0f, 0x31}, 2},
	{"rdtscp", {0x0f, 0x01, 0xf9}, 3},
	{"wrmsr", {0x0f, 0x30}, 2},
	{"mfence", {0x0f, 0xae, 0xf0}, 3},
	{"lfence", {0x0f, 0xae, 0xe8}, 3},
	{"clflush (%rax)", {0x0f, 0xae, 0x38}, 3},
	{"clflushopt (%rax)", {0x66, 0x0f, 0xae, 0x38}, 4},
	{"clwb (%rax)", {0x66, 0x0f, 0xae, 0x30}, 4},
	{"xsave64 (%rdi)", {0x48, 0x0f, 0xae, 0x27}, 4},
	{"xrstor (%rdi)", {0x0f, 0xae, 0x2f}, 3},
	{"prefetcht0 (%rax)", {0x0f, 0x18, 0x08}, 3},
	{"nopl 0x0(%rax,%rax,1)", {0x0f, 0x1f, 0x04, 0x00}, 4},
	{"nopw 0x0(%rax,%rax,1)", {0x66, 0x0f, 0x1f, 0x04, 0x00}, 5},
	{"cs nopw 0x0(%rax,%rax,1)", {0x2e, 0x66, 0x0f, 0x1f, 0x04, 0x00}, 6},
	{"bt $0x3,%eax", {0x0f, 0xba, 0xe0, 0x03}, 4},
	{"bts %rax,(%rdi)", {0x48, 0x0f, 0xab, 0x07}, 4},
	{"shl $0x3,%rax", {0x48, 0xc1, 0xe0, 0x03}, 4},
	{"shr %cl,%eax", {0xd3, 0xe8}, 2},
	{"sar %rdx", {0x48, 0xd1, 0xfa}, 3},
	{"imul $0x12,%eax,%ecx", {0x6b, 0xc8, 0x12}, 3},
	{"imul $0x1234,%eax,%ecx", {0x69, 0xc8, 0x34, 0x12, 0x00, 0x00}, 6},
	{"movzbl (%rsi),%eax", {0x0f, 0xb6, 0x06}, 3},
	{"movsbq %al,%rax", {0x48, 0x0f, 0xbe, 0xc0}, 4},
	{"cmove %rcx,%rax", {0x48, 0x0f, 0x44, 0xc1}, 4},
	{"sete %al", {0x0f, 0x94, 0xc0}, 3},
	{"cmpxchg16b (%rdi)", {0x48, 0x0f, 0xc7, 0x0f}, 4},
	{"xchg %rax,%rbx", {0x48, 0x93}, 2},
	{"pshufd $0x1b,%xmm1,%xmm2", {0x66, 0x0f, 0x70, 0xd1, 0x1b}, 5},
	{"movdqu (%rsi),%xmm0", {0xf3, 0x0f, 0x6f, 0x06}, 4},
	{"movaps %xmm1,%xmm2", {0x0f, 0x28, 0xd1}, 3},
	{"pxor %xmm3,%xmm4", {0x66, 0x0f, 0xef, 0xe3}, 4},
	{"pshufb %xmm1,%xmm2", {0x66, 0x0f, 0x38, 0x00, 0xd1}, 5},
	{"palignr $0x4,%xmm1,%xmm2", {0x66, 0x0f, 0x3a, 0x0f, 0xd1, 0x04}, 6},
	{"crc32q %rax,%rbx", {0xf2, 0x48, 0x0f, 0x38, 0xf1, 0xd8}, 6},
	{"crc32b %al,%ebx", {0xf2, 0x0f, 0x38, 0xf0, 0xd8}, 5},
	{"aesenc %xmm1,%xmm2", {0x66, 0x0f, 0x38, 0xdc, 0xd1}, 5},
	{"pclmulqdq $0x10,%xmm1,%xmm2", {0x66, 0x0f, 0x3a, 0x44, 0xd1, 0x10}, 6},
	{"vpxor %ymm1,%ymm2,%ymm3", {0xc5, 0xed, 0xef, 0xd9}, 4},
	{"vmovdqu (%rsi),%ymm0", {0xc5, 0xfe, 0x6f, 0x06}, 4},
	{"vmovdqu64 (%rsi),%zmm0", {0x62, 0xf1, 0xfe, 0x48, 0x6f, 0x06}, 6},
	{"vpaddd %zmm1,%zmm2,%zmm3", {0x62, 0xf1, 0x6d, 0x48, 0xfe, 0xd9}, 6},
	{"vpaddq 0x40(%rax),%zmm2,%zmm3", {0x62, 0xf1, 0xed, 0x48, 0xd4, 0x58, 0x01}, 7},
	{"vpshufd $0x1b,%ymm1,%ymm2", {0xc5, 0xfd, 0x70, 0xd1, 0x1b}, 5},
	{"vpternlogd $0xff,%zmm1,%zmm2,%zmm3", {0x62, 0xf3, 0x6d, 0x48, 0x25, 0xd9, 0xff}, 7},
	{"vzeroupper", {0xc5, 0xf8, 0x77}, 3},
	{"andn %eax,%ebx,%ecx", {0xc4, 0xe2, 0x60, 0xf2, 0xc8}, 5},
	{"rorx $0x3,%rax,%rbx", {0xc4, 0xe3, 0xfb, 0xf0, 0xd8, 0x03}, 6},
	{"shlx %rax,%rbx,%rcx", {0xc4, 0xe2, 0xf9, 0xf7, 0xcb}, 5},
	{"vpbroadcastd %xmm0,%zmm1", {0x62, 0xf2, 0x7d, 0x48, 0x58, 0xc8}, 6},
	{"tzcnt %rax,%rbx", {0xf3, 0x48, 0x0f, 0xbc, 0xd8}, 5},
	{"popcnt %eax,%ebx", {0xf3, 0x0f, 0xb8, 0xd8}, 4},
	{"endbr64", {0xf3, 0x0f, 0x1e, 0xfa}, 4},
	{"serialize", {0x0f, 0x01, 0xe8}, 3},
	{"xgetbv", {0x0f, 0x01, 0xd0}, 3},
	{"swapgs", {0x0f, 0x01, 0xf8}, 3},
	{"sysretq", {0x48, 0x0f, 0x07}, 3},
	{"stac", {0x0f, 0x01, 0xcb}, 3},
	{"clac", {0x0f, 0x01, 0xca}, 3},
	{"invlpg (%rax)", {0x0f, 0x01, 0x38}, 3},
	{"invpcid (%rax),%rax", {0x66, 0x0f, 0x38, 0x82, 0x00}, 5},
	{"mov %cr3,%rax", {0x0f, 0x20, 0xd8}, 3},
	{"mov %rax,%cr4", {0x0f, 0x22, 0xe0}, 3},
	{"mov %dr7,%rax", {0x0f, 0x21, 0xf8}, 3},
	{"wbinvd", {0x0f, 0x09}, 2},
	{"hlt", {0xf4}, 1},
	{"sti", {0xfb}, 1},
	{"cli", {0xfa}, 1},
	{"out %al,$0x80", {0xe6, 0x80}, 2},
	{"in $0x71,%al", {0xe4, 0x71}, 2},
	{"movsl", {0xa5}, 1},
	{"cqto", {0x48, 0x99}, 2},
	{"cltq", {0x48, 0x98}, 2},
	{"lock xaddq %rax,(%rdi)", {0xf0, 0x48, 0x0f, 0xc1, 0x07}, 5},
	{"lock incl (%rdi)", {0xf0, 0xff, 0x07}, 3},
	{"lock cmpxchgw %cx,(%rdx)", {0x66, 0xf0, 0x0f, 0xb1, 0x0a}, 5},
	{"fldl (%rax)", {0xdd, 0x00}, 2},
	{"fnstsw %ax", {0xdf, 0xe0}, 2},
	{"jmp .+0x1000", {0xe9, 0xfb, 0x0f, 0x00, 0x00}, 5},
	{"jmp .+2", {0xeb, 0x00}, 2},
	{"call .+0x1000", {0xe8, 0xfb, 0x0f, 0x00, 0x00}, 5},
	{"jne .+0x1000", {0x0f, 0x85, 0xfa, 0x0f, 0x00, 0x00}, 6},
	{"je .+0x10", {0x74, 0x0e}, 2},
	{"loop .+0x10", {0xe2, 0x0e}, 2},
	{"jrcxz .+0x10", {0xe3, 0x0e}, 2},
	{"retq $0x8", {0xc2, 0x08, 0x00}, 3},
	{"movbe (%rax),%eax", {0x0f, 0x38, 0xf0, 0x00}, 4},
	{"adcx %rax,%rbx", {0x66, 0x48, 0x0f, 0x38, 0xf6, 0xd8}, 6},
	{"rdrand %rax", {0x48, 0x0f, 0xc7, 0xf0}, 4},
	{"rdseed %eax", {0x0f, 0xc7, 0xf8}, 3},
	{"vmcall", {0x0f, 0x01, 0xc1}, 3},
	{"vmxoff", {0x0f, 0x01, 0xc4}, 3},
	{"tpause %eax", {0x66, 0x0f, 0xae, 0xf0}, 4},
	{"umonitor %rax", {0xf3, 0x0f, 0xae, 0xf0}, 4},
};
const Encoding encodings_32[] = {
	{"lds (%eax),%eax", {0xc5, 0x00}, 2},
	{"les 0x10(%ebx),%ecx", {0xc4, 0x4b, 0x10}, 3},
	{"ljmp $0x10,$0x12345678", {0xea, 0x78, 0x56, 0x34, 0x12, 0x10, 0x00}, 7},
	{"lcall $0x8,$0x1000", {0x9a, 0x00, 0x10, 0x00, 0x00, 0x08, 0x00}, 7},
	{"ljmpw $0x10,$0x1234", {0x66, 0xea, 0x34, 0x12, 0x10, 0x00}, 6},
	{"mov 0x12345678,%eax", {0xa1, 0x78, 0x56, 0x34, 0x12}, 5},
	{"addr16 mov 0x1234,%eax", {0x67, 0xa1, 0x34, 0x12}, 4},
	{"mov (%bx,%si),%ax", {0x67, 0x66, 0x8b, 0x00}, 4},
	{"mov 0x10(%bp),%eax", {0x67, 0x8b, 0x46, 0x10}, 4},
	{"mov 0x1234(%bx,%di),%eax", {0x67, 0x8b, 0x81, 0x34, 0x12}, 5},
	{"push %ebp", {0x55}, 1},
	{"pusha", {0x60}, 1},
	{"bound %eax,(%ebx)", {0x62, 0x03}, 2},
	{"vpxor %xmm1,%xmm2,%xmm3", {0xc5, 0xe9, 0xef, 0xd9}, 4},
	{"vmovdqu (%esi),%ymm0", {0xc5, 0xfe, 0x6f, 0x06}, 4},
	{"into", {0xce}, 1},
	{"aaa", {0x37}, 1},
	{"daa", {0x27}, 1},
	{"aam $0xa", {0xd4, 0x0a}, 2},
	{"enter $0x8,$0x0", {0xc8, 0x08, 0x00, 0x00}, 4},
	{"lea 0x100,%eax", {0x8d, 0x05, 0x00, 0x01, 0x00, 0x00}, 6},
	{"int $0x80", {0xcd, 0x80}, 2},
};

void check_table(const Encoding *table, size_t n, enum insn_mode mode)
{
	for (size_t i = 0; i < n; i++) {
		const Encoding &e = table[i];
		SCOPED_TRACE(e.text);
		ASSERT_EQ((int)e.bytes.size(), e.len);
		unsigned char buf[MAX_INSN_SIZE + 1];
		memset(buf, 0x90, sizeof(buf));
		memcpy(buf, e.bytes.data(), e.bytes.size());
		struct insn insn;

		// Exact buffer, and with NOPs after it: the same length.
		ASSERT_EQ(insn_decode(&insn, buf, e.len, mode), 0);
		EXPECT_EQ(insn.length, e.len);
		ASSERT_EQ(insn_decode(&insn, buf, sizeof(buf), mode), 0);
		EXPECT_EQ(insn.length, e.len);
		EXPECT_EQ(insn.end_kaddr, buf + MAX_INSN_SIZE) << "buffers are capped at 15 bytes";

		// Every shorter buffer runs out of bytes.
		for (int cut = 0; cut < e.len; cut++)
			EXPECT_EQ(insn_decode(&insn, buf, cut, mode), -ENODATA) << "cut at " << cut;
	}
}

TEST(InsnDecode, Encodings64)
{
	check_table(encodings_64, sizeof(encodings_64) / sizeof(encodings_64[0]), INSN_MODE_64);
	check_table(encodings_64, sizeof(encodings_64) / sizeof(encodings_64[0]), INSN_MODE_KERN);
}

TEST(InsnDecode, Encodings32)
{
	check_table(encodings_32, sizeof(encodings_32) / sizeof(encodings_32[0]), INSN_MODE_32);
}

int decode(struct insn *insn, std::vector<unsigned char> bytes, enum insn_mode mode = INSN_MODE_KERN)
{
	static unsigned char buf[64];
	memset(buf, 0, sizeof(buf));
	memcpy(buf, bytes.data(), bytes.size());
	return insn_decode(insn, buf, (int)bytes.size(), mode);
}

TEST(InsnDecode, LongestInstructionAndSixteenthByte)
{
	struct insn insn;
	// 14 segment/size prefixes in front of a NOP: 15 bytes fit ...
	std::vector<unsigned char> b(14, 0x2e);
	b.push_back(0x90);
	ASSERT_EQ(decode(&insn, b), 0);
	EXPECT_EQ(insn.length, 15);
	EXPECT_EQ(insn.prefixes.nbytes, 14);
	// ... a 16th byte is never read, even when the buffer has it.
	b.insert(b.begin(), 0x2e);
	EXPECT_EQ(decode(&insn, b), -ENODATA);
}

TEST(InsnDecode, RepeatedPrefixCountsButTogglesOnce)
{
	struct insn insn;
	ASSERT_EQ(decode(&insn, {0x66, 0x66, 0x90}), 0);
	EXPECT_EQ(insn.prefixes.nbytes, 2);
	EXPECT_EQ(insn.prefixes.bytes[0], 0x66);
	EXPECT_EQ(insn.prefixes.bytes[1], 0);
	EXPECT_EQ(insn.prefixes.bytes[3], 0x66);
	EXPECT_EQ(insn.opnd_bytes, 2);
	EXPECT_EQ(insn.length, 3);
}

TEST(InsnDecode, LastPrefixKeptInFourthSlot)
{
	struct insn insn;
	// f3 66 0f 10 c1: movss variant chosen by 0x66 as the last prefix.
	ASSERT_EQ(decode(&insn, {0xf3, 0x66, 0x0f, 0x10, 0xc1}), 0);
	EXPECT_EQ(insn.prefixes.bytes[0], 0xf3);
	EXPECT_EQ(insn.prefixes.bytes[1], 0x66);
	EXPECT_EQ(insn.prefixes.bytes[3], 0x66);
	EXPECT_TRUE(insn_has_rep_prefix(&insn));

	// Four distinct prefixes: the last one moves to slot 3 and the old
	// slot-3 byte takes its place.
	ASSERT_EQ(decode(&insn, {0x2e, 0x66, 0x3e, 0x26, 0x66, 0x90}), 0);
	EXPECT_EQ(insn.prefixes.nbytes, 5);
	EXPECT_EQ(insn.prefixes.bytes[1], 0x26);
	EXPECT_EQ(insn.prefixes.bytes[3], 0x66);
	EXPECT_EQ(insn.length, 6);
	EXPECT_FALSE(insn_has_rep_prefix(&insn));
}

TEST(InsnDecode, FifthDistinctPrefixIsTheOpcode)
{
	struct insn insn;
	ASSERT_EQ(decode(&insn, {0x2e, 0x3e, 0x26, 0x64, 0x65, 0x90}), 0);
	EXPECT_EQ(insn.prefixes.nbytes, 4);
	EXPECT_EQ(insn.opcode.bytes[0], 0x65);
	EXPECT_EQ(insn.length, 5);
}

TEST(InsnDecode, VexOrLoadFarPointerIn32BitCode)
{
	struct insn insn;
	ASSERT_EQ(decode(&insn, {0xc5, 0x00}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.vex_prefix.nbytes, 0) << "LDS with a ModRM byte";
	EXPECT_EQ(insn.opcode.bytes[0], 0xc5);
	EXPECT_EQ(insn.length, 2);

	// c5 c0 ... starts a VEX2 instruction: vxorps-like map-1 opcode 0x57.
	ASSERT_EQ(decode(&insn, {0xc5, 0xf8, 0x57, 0xc0}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.vex_prefix.nbytes, 2);
	EXPECT_EQ(insn.vex_prefix.bytes[2], 0xf8 & 0x7f) << "synthetic third byte";
	EXPECT_EQ(insn.length, 4);
}

TEST(InsnDecode, SplitImmediatesAndMemoryOffsets)
{
	struct insn insn;
	ASSERT_EQ(decode(&insn, {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}), 0);
	EXPECT_EQ(insn.length, 10);
	EXPECT_EQ(insn.opnd_bytes, 8);
	EXPECT_EQ((unsigned)insn.immediate1.value, 0x04030201u);
	EXPECT_EQ((unsigned)insn.immediate2.value, 0x08070605u);
	EXPECT_EQ(insn.immediate1.nbytes, 4);
	EXPECT_EQ(insn.immediate2.nbytes, 4);

	ASSERT_EQ(decode(&insn, {0xa1, 1, 2, 3, 4, 5, 6, 7, 8}), 0);
	EXPECT_EQ(insn.length, 9);
	EXPECT_TRUE(insn.moffset1.got);
	EXPECT_TRUE(insn.moffset2.got);
	EXPECT_EQ((unsigned)insn.moffset2.value, 0x08070605u);

	// The same load in 32-bit code takes a 4-byte offset.
	ASSERT_EQ(decode(&insn, {0xa1, 1, 2, 3, 4}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.length, 5);

	// enter: a word and a second byte immediate.
	ASSERT_EQ(decode(&insn, {0xc8, 0x10, 0x00, 0x01}), 0);
	EXPECT_EQ(insn.immediate.value, 0x10);
	EXPECT_EQ(insn.immediate2.value, 1);
	EXPECT_EQ(insn.length, 4);

	// A far pointer has no 64-bit form.
	EXPECT_EQ(decode(&insn, {0x48, 0xea, 1, 2, 3, 4, 5, 6, 7, 8}, INSN_MODE_KERN), -ENODATA);
	ASSERT_EQ(decode(&insn, {0xea, 1, 2, 3, 4, 0x10, 0}, INSN_MODE_32), 0);
	EXPECT_EQ(insn.immediate2.value, 0x10);
	EXPECT_EQ(insn.immediate2.nbytes, 2);
}

TEST(InsnDecode, SignExtendedFields)
{
	struct insn insn;
	ASSERT_EQ(decode(&insn, {0xeb, 0xfe}), 0);
	EXPECT_EQ(insn.immediate.value, -2);
	ASSERT_EQ(decode(&insn, {0x8b, 0x45, 0xf8}), 0);
	EXPECT_EQ(insn.displacement.value, -8);
	EXPECT_EQ(insn.displacement.nbytes, 1);
	ASSERT_EQ(decode(&insn, {0xe8, 0xfb, 0xff, 0xff, 0xff}), 0);
	EXPECT_EQ(insn.immediate.value, -5);
	EXPECT_EQ(insn.immediate.nbytes, 4);
}

TEST(InsnDecode, RipRelative)
{
	struct insn insn;
	ASSERT_EQ(decode(&insn, {0x8d, 0x05, 1, 2, 3, 4}), 0);
	EXPECT_EQ(insn_rip_relative(&insn), 1);
	EXPECT_EQ(insn.displacement.nbytes, 4);
	ASSERT_EQ(decode(&insn, {0x8d, 0x05, 1, 2, 3, 4}, INSN_MODE_32), 0);
	EXPECT_EQ(insn_rip_relative(&insn), 0);
	ASSERT_EQ(decode(&insn, {0x8d, 0x04, 0x25, 1, 2, 3, 4}), 0);
	EXPECT_EQ(insn_rip_relative(&insn), 0) << "SIB with no base is absolute";
}

TEST(InsnDecode, EmulationPrefix)
{
	struct insn insn;
	ASSERT_EQ(decode(&insn, {0x0f, 0x0b, 'x', 'e', 'n', 0x0f, 0xa2}), 0);
	EXPECT_EQ(insn.emulate_prefix_size, 5);
	EXPECT_EQ(insn.length, 7);
	EXPECT_EQ(insn.opcode.bytes[1], 0xa2);
	ASSERT_EQ(decode(&insn, {0x0f, 0x0b, 'k', 'v', 'm', 0x0f, 0xa2}), 0);
	EXPECT_EQ(insn.emulate_prefix_size, 5);
	// A plain UD2 is not a prefix.
	ASSERT_EQ(decode(&insn, {0x0f, 0x0b, 'x', 'e'}), 0);
	EXPECT_EQ(insn.emulate_prefix_size, 0);
	EXPECT_EQ(insn.length, 2);
}

TEST(InsnDecode, EncodingRules)
{
	struct insn insn;
	EXPECT_EQ(decode(&insn, {0x0f, 0x38, 0x00, 0xc0}), 0) << "pshufb is valid without VEX";
	EXPECT_EQ(decode(&insn, {0x66, 0x0f, 0x38, 0x0c, 0xc0}), -EINVAL) << "vpermilps needs VEX";
	EXPECT_EQ(insn.attr, 0u);
	// VEX-encoded opcode that takes no VEX form (cpuid under VEX2).
	EXPECT_EQ(decode(&insn, {0xc5, 0xf8, 0xa2}), -EINVAL);

	// EVEX W (third prefix byte bit 7) gives 8-byte operands; bit 7 of
	// the fourth byte does not.
	ASSERT_EQ(decode(&insn, {0x62, 0xf1, 0xfd, 0x48, 0xd4, 0xc1}), 0); // vpaddq zmm
	EXPECT_EQ(insn.opnd_bytes, 8);
	ASSERT_EQ(decode(&insn, {0x62, 0xf1, 0x7d, 0xc8, 0xfe, 0xc1}), 0); // vpaddd zmm{z}
	EXPECT_EQ(insn.opnd_bytes, 4);
}

TEST(InsnDecode, Rex2)
{
	struct insn insn;
	// REX2 with W: mov r/m64, r64.
	ASSERT_EQ(decode(&insn, {0xd5, 0x48, 0x89, 0xc0}), 0);
	EXPECT_EQ(insn.rex_prefix.nbytes, 2);
	EXPECT_EQ(insn.opnd_bytes, 8);
	EXPECT_EQ(insn.length, 4);
	// Map-select bit: the opcode is looked up in the 0x0F map (0F AF imul).
	ASSERT_EQ(decode(&insn, {0xd5, 0x80, 0xaf, 0xc0}), 0);
	EXPECT_EQ(insn.opcode.nbytes, 1);
	EXPECT_TRUE(inat_has_modrm(insn.attr));
	EXPECT_EQ(insn.length, 4);
}

TEST(InatLookup, GroupsAndVariants)
{
	// f6 /0 takes a byte immediate, f6 /2 none.
	insn_attr_t f6 = inat_get_opcode_attribute(0xf6);
	EXPECT_EQ(inat_immediate_size(inat_get_group_attribute(0x00, 0, f6)), INAT_IMM_BYTE);
	EXPECT_EQ(inat_immediate_size(inat_get_group_attribute(0x10, 0, f6)), 0);
	// A group without a table gives its common attributes.
	insn_attr_t x80 = inat_get_opcode_attribute(0x80);
	EXPECT_EQ(inat_get_group_attribute(0x38, 0, x80), (insn_attr_t)inat_group_common_attribute(x80));
	// The 0xF3 variant of 0F 1E /1 (rdssp) exists, the base one does not.
	insn_attr_t esc = inat_get_opcode_attribute(0x0f);
	insn_attr_t g15 = inat_get_escape_attribute(0x1e, 0, esc);
	EXPECT_EQ(inat_get_group_attribute(0x08, INAT_PFX_REPE, g15), 0x8000u | inat_group_common_attribute(g15));
	EXPECT_EQ(inat_get_last_prefix_id(0xf2), INAT_PFX_REPNE);
	EXPECT_EQ(inat_get_last_prefix_id(0xf0), 0);
	// AVX maps out of range or absent.
	EXPECT_EQ(inat_get_avx_attribute(0x10, 32, 0), 0u);
	EXPECT_EQ(inat_get_avx_attribute(0x10, 8, 0), 0u);
	EXPECT_EQ(inat_get_avx_attribute(0xf8, 7, 1), 0u) << "map 7 has no 0x66 table";
	EXPECT_EQ(inat_get_avx_attribute(0xf8, 7, 2), 0x10B000u);
}

} // namespace
