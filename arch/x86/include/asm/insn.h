/*
 * The x86 instruction decoder: splits one instruction of at most 15 bytes
 * into prefixes, opcode, ModRM, SIB, displacement and immediates, and
 * gives its length and operand and address sizes. It reads only the
 * buffer it is given and the constant attribute tables, so code patching
 * may use it before memory management is up and in any context.
 */
#pragma once

#include <asm/inat.h>

#define MAX_INSN_SIZE 15

struct insn_field {
	union {
		insn_value_t value;
		insn_byte_t bytes[4];
	};
	unsigned char got;
	unsigned char nbytes;
};

struct insn {
	struct insn_field prefixes;
	struct insn_field rex_prefix;
	struct insn_field vex_prefix;
	struct insn_field opcode;
	struct insn_field modrm;
	struct insn_field sib;
	struct insn_field displacement;
	union {
		struct insn_field immediate;
		struct insn_field moffset1;
		struct insn_field immediate1;
	};
	union {
		struct insn_field moffset2;
		struct insn_field immediate2;
	};
	int emulate_prefix_size;
	insn_attr_t attr;
	unsigned char opnd_bytes;
	unsigned char addr_bytes;
	unsigned char length;
	unsigned char x86_64;
	const insn_byte_t *kaddr;
	const insn_byte_t *end_kaddr;
	const insn_byte_t *next_byte;
};

enum insn_mode {
	INSN_MODE_32,
	INSN_MODE_64,
	INSN_MODE_KERN,
	INSN_NUM_MODES,
};

extern "C" {
void insn_init(struct insn *insn, const void *kaddr, int buf_len, int x86_64);
int insn_get_prefixes(struct insn *insn);
int insn_get_opcode(struct insn *insn);
int insn_get_modrm(struct insn *insn);
int insn_get_sib(struct insn *insn);
int insn_get_displacement(struct insn *insn);
int insn_get_immediate(struct insn *insn);
int insn_get_length(struct insn *insn);
int insn_decode(struct insn *insn, const void *kaddr, int buf_len, enum insn_mode m);
int insn_rip_relative(struct insn *insn);
bool insn_has_rep_prefix(struct insn *insn);
}

/* The kernel's own text, decoded as 64-bit code. */
#define insn_decode_kernel(insn, kaddr) insn_decode(insn, kaddr, MAX_INSN_SIZE, INSN_MODE_KERN)

static inline int insn_is_avx(struct insn *insn)
{
	if (!insn->prefixes.got)
		insn_get_prefixes(insn);
	return insn->vex_prefix.value != 0;
}
static inline int insn_is_evex(struct insn *insn)
{
	if (!insn->prefixes.got)
		insn_get_prefixes(insn);
	return insn->vex_prefix.nbytes == 4;
}
static inline int insn_has_emulate_prefix(struct insn *insn)
{
	return !!insn->emulate_prefix_size;
}
static inline int insn_is_rex2(struct insn *insn)
{
	if (!insn->prefixes.got)
		insn_get_prefixes(insn);
	return insn->rex_prefix.nbytes == 2;
}
static inline insn_byte_t insn_vex_m_bits(struct insn *insn)
{
	if (insn->vex_prefix.nbytes == 2)	/* VEX2 always means map 1 */
		return 1;
	if (insn->vex_prefix.nbytes == 4)	/* EVEX */
		return insn->vex_prefix.bytes[1] & 0x7;
	return insn->vex_prefix.bytes[1] & 0x1f;
}
static inline insn_byte_t insn_vex_p_bits(struct insn *insn)
{
	if (insn->vex_prefix.nbytes == 2)
		return insn->vex_prefix.bytes[1] & 0x3;
	return insn->vex_prefix.bytes[2] & 0x3;
}
static inline insn_byte_t insn_vex_w_bit(struct insn *insn)
{
	if (insn->vex_prefix.nbytes < 3)
		return 0;
	return (insn->vex_prefix.bytes[2] & 0x80) >> 7;
}
static inline int insn_offset_rex_prefix(struct insn *insn)
{
	return insn->emulate_prefix_size + insn->prefixes.nbytes;
}
static inline int insn_offset_vex_prefix(struct insn *insn)
{
	return insn_offset_rex_prefix(insn) + insn->rex_prefix.nbytes;
}
static inline int insn_offset_opcode(struct insn *insn)
{
	return insn_offset_vex_prefix(insn) + insn->vex_prefix.nbytes;
}
static inline int insn_offset_modrm(struct insn *insn)
{
	return insn_offset_opcode(insn) + insn->opcode.nbytes;
}
static inline int insn_offset_sib(struct insn *insn)
{
	return insn_offset_modrm(insn) + insn->modrm.nbytes;
}
static inline int insn_offset_displacement(struct insn *insn)
{
	return insn_offset_sib(insn) + insn->sib.nbytes;
}
static inline int insn_offset_immediate(struct insn *insn)
{
	return insn_offset_displacement(insn) + insn->displacement.nbytes;
}

#define X86_MODRM_MOD(modrm) (((modrm) & 0xc0) >> 6)
#define X86_MODRM_REG(modrm) (((modrm) & 0x38) >> 3)
#define X86_MODRM_RM(modrm) ((modrm) & 0x07)
#define X86_SIB_SCALE(sib) (((sib) & 0xc0) >> 6)
#define X86_SIB_INDEX(sib) (((sib) & 0x38) >> 3)
#define X86_SIB_BASE(sib) ((sib) & 0x07)
#define X86_REX_W(rex) ((rex) & 8)
