/*
 * Instruction printer. Every line starts with the opcode byte in
 * parentheses; 'w' names the 32-bit view of a register (ALU and JMP32
 * classes), 'r' the 64-bit one.
 */
#include <kavro/bpf_disasm.h>
#include <kavro/sprintf.h>

namespace {

struct helper_names {
	const char *s[__BPF_FUNC_MAX_ID];
};

constexpr helper_names make_helper_names()
{
	helper_names t{};
#define __BPF_FUNC_STR_FN(name, number) t.s[number] = "bpf_" #name;
	__BPF_FUNC_MAPPER(__BPF_FUNC_STR_FN)
#undef __BPF_FUNC_STR_FN
	return t;
}

/* Entry i names helper i; a number without a name has no entry. */
constexpr helper_names func_id_str = make_helper_names();

/* Indexed by operation >> 4: only signed division and modulo have a text. */
const char *const bpf_alu_sign_string[16] = {
	nullptr, nullptr, nullptr, "s/=", nullptr, nullptr, nullptr, nullptr, nullptr, "s%=",
};

/* Indexed by (offset >> 3) - 1 of a sign-extending move. */
const char *const bpf_movsx_string[4] = { "(s8)", "(s16)", nullptr, "(s32)" };

const char *const bpf_atomic_alu_string[16] = {
	"add", nullptr, nullptr, nullptr, "or", "and", nullptr, nullptr, nullptr, nullptr, "xor",
};

/* Indexed by size >> 3. */
const char *const bpf_ldst_string[4] = { "u32", "u16", "u8", "u64" };
const char *const bpf_ldsx_string[4] = { "s32", "s16", "s8", nullptr };

const char *const bpf_jmp_string[16] = {
	"jmp", "==", ">", ">=", "&", "!=", "s>", "s>=", "call", "exit", "<", "<=", "s<", "s<=",
};

const char *str_or_empty(const char *s)
{
	return s ? s : "";
}

/* Signed division and modulo are marked by an offset of 1. */
const char *alu_op_text(const struct bpf_insn *insn)
{
	u8 op = BPF_OP(insn->code);

	if ((op == BPF_DIV || op == BPF_MOD) && insn->off == 1)
		return bpf_alu_sign_string[op >> 4];
	return str_or_empty(bpf_alu_string[op >> 4]);
}

/* The sign-extension marker of a move; "" for a plain move. */
const char *movsx_text(const struct bpf_insn *insn)
{
	if (BPF_OP(insn->code) != BPF_MOV)
		return "";
	if (insn->off != 8 && insn->off != 16 && insn->off != 32)
		return "";
	return str_or_empty(bpf_movsx_string[(insn->off >> 3) - 1]);
}

const char *call_name(const struct bpf_insn_cbs *cbs, const struct bpf_insn *insn, char *buf,
		      size_t len)
{
	if (insn->src_reg == 0 && insn->imm >= 0 && insn->imm < __BPF_FUNC_MAX_ID &&
	    func_id_str.s[insn->imm])
		return func_id_str.s[insn->imm];
	if (cbs && cbs->cb_call) {
		const char *res = cbs->cb_call(cbs->private_data, insn);
		if (res)
			return res;
	}
	if (insn->src_reg == BPF_PSEUDO_CALL)
		snprintf(buf, len, "%+d", insn->imm);
	else if (insn->src_reg == BPF_PSEUDO_KFUNC_CALL)
		snprintf(buf, len, "kernel-function");
	else
		snprintf(buf, len, "unknown");
	return buf;
}

void print_alu(const struct bpf_insn_cbs *cbs, const struct bpf_insn *insn)
{
	bpf_insn_print_t verbose = cbs->cb_print;
	void *priv = cbs->private_data;
	u8 cls = BPF_CLASS(insn->code);
	char r = cls == BPF_ALU ? 'w' : 'r';

	if (BPF_OP(insn->code) == BPF_END) {
		if (cls == BPF_ALU64)
			verbose(priv, "(%02x) r%d = bswap%d r%d\n", insn->code, insn->dst_reg,
				insn->imm, insn->dst_reg);
		else
			verbose(priv, "(%02x) r%d = %s%d r%d\n", insn->code, insn->dst_reg,
				BPF_SRC(insn->code) == BPF_TO_BE ? "be" : "le", insn->imm,
				insn->dst_reg);
	} else if (BPF_OP(insn->code) == BPF_NEG) {
		verbose(priv, "(%02x) %c%d = -%c%d\n", insn->code, r, insn->dst_reg, r,
			insn->dst_reg);
	} else if (insn->code == (BPF_ALU64 | BPF_MOV | BPF_X) && insn->off == 1) {
		verbose(priv, "(%02x) r%d = addr_space_cast(r%d, %d, %d)\n", insn->code,
			insn->dst_reg, insn->src_reg, ((u32)insn->imm) >> 16, (u16)insn->imm);
	} else if (insn->code == (BPF_ALU64 | BPF_MOV | BPF_X) && insn->off == -1) {
		verbose(priv, "(%02x) r%d = &(void __percpu *)(r%d)\n", insn->code, insn->dst_reg,
			insn->src_reg);
	} else if (BPF_SRC(insn->code) == BPF_X) {
		verbose(priv, "(%02x) %c%d %s %s%c%d\n", insn->code, r, insn->dst_reg,
			alu_op_text(insn), movsx_text(insn), r, insn->src_reg);
	} else {
		verbose(priv, "(%02x) %c%d %s %d\n", insn->code, r, insn->dst_reg, alu_op_text(insn),
			insn->imm);
	}
}

void print_stx(const struct bpf_insn_cbs *cbs, const struct bpf_insn *insn)
{
	bpf_insn_print_t verbose = cbs->cb_print;
	void *priv = cbs->private_data;
	const char *size = bpf_ldst_string[BPF_SIZE(insn->code) >> 3];
	const char *w64 = BPF_SIZE(insn->code) == BPF_DW ? "64" : "";

	if (BPF_MODE(insn->code) == BPF_MEM) {
		verbose(priv, "(%02x) *(%s *)(r%d %+d) = r%d\n", insn->code, size, insn->dst_reg,
			insn->off, insn->src_reg);
		return;
	}
	if (BPF_MODE(insn->code) != BPF_ATOMIC) {
		verbose(priv, "BUG_%02x\n", insn->code);
		return;
	}
	switch (insn->imm) {
	case BPF_ADD:
	case BPF_AND:
	case BPF_OR:
	case BPF_XOR:
		verbose(priv, "(%02x) lock *(%s *)(r%d %+d) %s r%d\n", insn->code, size,
			insn->dst_reg, insn->off, bpf_alu_string[insn->imm >> 4], insn->src_reg);
		break;
	case BPF_ADD | BPF_FETCH:
	case BPF_AND | BPF_FETCH:
	case BPF_OR | BPF_FETCH:
	case BPF_XOR | BPF_FETCH:
		verbose(priv, "(%02x) r%d = atomic%s_fetch_%s((%s *)(r%d %+d), r%d)\n", insn->code,
			insn->src_reg, w64, bpf_atomic_alu_string[insn->imm >> 4], size,
			insn->dst_reg, insn->off, insn->src_reg);
		break;
	case BPF_CMPXCHG:
		verbose(priv, "(%02x) r0 = atomic%s_cmpxchg((%s *)(r%d %+d), r0, r%d)\n",
			insn->code, w64, size, insn->dst_reg, insn->off, insn->src_reg);
		break;
	case BPF_XCHG:
		verbose(priv, "(%02x) r%d = atomic%s_xchg((%s *)(r%d %+d), r%d)\n", insn->code,
			insn->src_reg, w64, size, insn->dst_reg, insn->off, insn->src_reg);
		break;
	default:
		verbose(priv, "BUG_%02x\n", insn->code);
	}
}

void print_ld(const struct bpf_insn_cbs *cbs, const struct bpf_insn *insn, bool allow_ptr_leaks)
{
	bpf_insn_print_t verbose = cbs->cb_print;
	void *priv = cbs->private_data;
	const char *size = bpf_ldst_string[BPF_SIZE(insn->code) >> 3];

	if (BPF_MODE(insn->code) == BPF_ABS) {
		verbose(priv, "(%02x) r0 = *(%s *)skb[%d]\n", insn->code, size, insn->imm);
	} else if (BPF_MODE(insn->code) == BPF_IND) {
		verbose(priv, "(%02x) r0 = *(%s *)skb[r%d + %d]\n", insn->code, size, insn->src_reg,
			insn->imm);
	} else if (BPF_MODE(insn->code) == BPF_IMM && BPF_SIZE(insn->code) == BPF_DW) {
		/* A map's address stays hidden from loaders that may not see pointers. */
		bool is_ptr = insn->src_reg == BPF_PSEUDO_MAP_FD ||
			      insn->src_reg == BPF_PSEUDO_MAP_VALUE;
		u64 imm = ((u64)(u32)insn[1].imm << 32) | (u32)insn->imm;
		char tmp[64];

		if (is_ptr && !allow_ptr_leaks)
			imm = 0;
		const char *text = nullptr;
		if (cbs->cb_imm)
			text = cbs->cb_imm(priv, insn, imm);
		if (!text) {
			snprintf(tmp, sizeof(tmp), "0x%llx", (unsigned long long)imm);
			text = tmp;
		}
		verbose(priv, "(%02x) r%d = %s\n", insn->code, insn->dst_reg, text);
	} else {
		verbose(priv, "BUG_ld_%02x\n", insn->code);
	}
}

void print_jmp(const struct bpf_insn_cbs *cbs, const struct bpf_insn *insn)
{
	bpf_insn_print_t verbose = cbs->cb_print;
	void *priv = cbs->private_data;
	u8 op = BPF_OP(insn->code);
	char r = BPF_CLASS(insn->code) == BPF_JMP32 ? 'w' : 'r';
	char buf[32];

	if (op == BPF_CALL) {
		const char *name = call_name(cbs, insn, buf, sizeof(buf));
		if (insn->src_reg == BPF_PSEUDO_CALL)
			verbose(priv, "(%02x) call pc%s\n", insn->code, name);
		else
			verbose(priv, "(%02x) call %s#%d\n", insn->code, name, insn->imm);
	} else if (insn->code == (BPF_JMP | BPF_JA)) {
		verbose(priv, "(%02x) goto pc%+d\n", insn->code, insn->off);
	} else if (insn->code == (BPF_JMP | BPF_JCOND) && insn->src_reg == 0) {
		verbose(priv, "(%02x) may_goto pc%+d\n", insn->code, insn->off);
	} else if (insn->code == (BPF_JMP32 | BPF_JA)) {
		verbose(priv, "(%02x) gotol pc%+d\n", insn->code, insn->imm);
	} else if (insn->code == (BPF_JMP | BPF_EXIT)) {
		verbose(priv, "(%02x) exit\n", insn->code);
	} else if (BPF_SRC(insn->code) == BPF_X) {
		verbose(priv, "(%02x) if %c%d %s %c%d goto pc%+d\n", insn->code, r, insn->dst_reg,
			str_or_empty(bpf_jmp_string[op >> 4]), r, insn->src_reg, insn->off);
	} else {
		verbose(priv, "(%02x) if %c%d %s 0x%x goto pc%+d\n", insn->code, r, insn->dst_reg,
			str_or_empty(bpf_jmp_string[op >> 4]), (u32)insn->imm, insn->off);
	}
}

} // namespace

extern "C" {

const char *const bpf_class_string[8] = {
	"ld", "ldx", "st", "stx", "alu", "jmp", "jmp32", "alu64",
};

const char *const bpf_alu_string[16] = {
	"+=", "-=", "*=", "/=", "|=", "&=", "<<=", ">>=", "neg", "%=", "^=", "=", "s>>=", "endian",
};

const char *func_id_name(int id)
{
	if (id >= 0 && id < __BPF_FUNC_MAX_ID && func_id_str.s[id])
		return func_id_str.s[id];
	return "unknown";
}

void print_bpf_insn(const struct bpf_insn_cbs *cbs, const struct bpf_insn *insn,
		    bool allow_ptr_leaks)
{
	u8 cls = BPF_CLASS(insn->code);

	switch (cls) {
	case BPF_ALU:
	case BPF_ALU64:
		print_alu(cbs, insn);
		break;
	case BPF_STX:
		print_stx(cbs, insn);
		break;
	case BPF_ST:
		if (BPF_MODE(insn->code) == BPF_MEM)
			cbs->cb_print(cbs->private_data, "(%02x) *(%s *)(r%d %+d) = %d\n", insn->code,
				      bpf_ldst_string[BPF_SIZE(insn->code) >> 3], insn->dst_reg,
				      insn->off, insn->imm);
		else if (BPF_MODE(insn->code) == BPF_NOSPEC)
			cbs->cb_print(cbs->private_data, "(%02x) nospec\n", insn->code);
		else
			cbs->cb_print(cbs->private_data, "BUG_st_%02x\n", insn->code);
		break;
	case BPF_LDX:
		if (BPF_MODE(insn->code) != BPF_MEM && BPF_MODE(insn->code) != BPF_MEMSX) {
			cbs->cb_print(cbs->private_data, "BUG_ldx_%02x\n", insn->code);
			break;
		}
		cbs->cb_print(cbs->private_data, "(%02x) r%d = *(%s *)(r%d %+d)\n", insn->code,
			      insn->dst_reg,
			      str_or_empty(BPF_MODE(insn->code) == BPF_MEM
						   ? bpf_ldst_string[BPF_SIZE(insn->code) >> 3]
						   : bpf_ldsx_string[BPF_SIZE(insn->code) >> 3]),
			      insn->src_reg, insn->off);
		break;
	case BPF_LD:
		print_ld(cbs, insn, allow_ptr_leaks);
		break;
	default: /* BPF_JMP, BPF_JMP32 */
		print_jmp(cbs, insn);
	}
}

} /* extern "C" */
