// The x86 instruction decoder. Each step fills one part of the record and
// first runs the step before it; a step that already ran returns at once.
// Every read is checked against the end of the buffer (at most 15 bytes),
// so a truncated instruction fails with -ENODATA instead of reading on.

#include <asm/insn.h>
#include <kavro/errno.h>
#include <kavro/string.h>

namespace {

constexpr insn_byte_t xen_prefix[] = {0x0f, 0x0b, 'x', 'e', 'n'};
constexpr insn_byte_t kvm_prefix[] = {0x0f, 0x0b, 'k', 'v', 'm'};

bool insn_avail(const struct insn *insn, int n)
{
	return insn->next_byte + n <= insn->end_kaddr;
}

// Little-endian reads of 1, 2 and 4 bytes at next_byte, advancing past them.
template <typename T>
T insn_read(struct insn *insn)
{
	T v;
	memcpy(&v, insn->next_byte, sizeof(T));
	insn->next_byte += sizeof(T);
	return v;
}

void insn_field_set(struct insn_field *f, insn_value_t value, unsigned char nbytes)
{
	f->value = value;
	f->nbytes = nbytes;
}

void insn_set_byte(struct insn_field *f, unsigned char n, insn_byte_t v)
{
	f->bytes[n] = v;
}

// The VEX/EVEX "pp" bits, or the identifier of the last legacy prefix.
int insn_last_prefix_id(struct insn *insn)
{
	if (insn_is_avx(insn))
		return insn_vex_p_bits(insn);
	if (insn->prefixes.bytes[3])
		return inat_get_last_prefix_id(insn->prefixes.bytes[3]);
	return 0;
}

// Returns true when the buffer starts with one of the hypervisors' markers
// of an instruction to emulate (compared as far as the buffer reaches).
bool insn_match_prefix(const struct insn *insn, const insn_byte_t *prefix, int len)
{
	for (int i = 0; i < len; i++) {
		if (!insn_avail(insn, i + 1))
			return false;
		if (insn->next_byte[i] != prefix[i])
			return false;
	}
	return true;
}

void insn_get_emulate_prefix(struct insn *insn)
{
	if (insn_match_prefix(insn, xen_prefix, sizeof(xen_prefix)) ||
	    insn_match_prefix(insn, kvm_prefix, sizeof(kvm_prefix))) {
		insn->emulate_prefix_size = sizeof(xen_prefix);
		insn->next_byte += sizeof(xen_prefix);
	}
}

// Reads a signed field of 1, 2 or 4 bytes.
int insn_get_field(struct insn *insn, struct insn_field *f, int n)
{
	insn_value_t v;

	if (!insn_avail(insn, n))
		return -ENODATA;
	switch (n) {
	case 1:
		v = insn_read<s8>(insn);
		break;
	case 2:
		v = insn_read<s16>(insn);
		break;
	case 4:
		v = insn_read<s32>(insn);
		break;
	default:
		return -ENODATA;
	}
	insn_field_set(f, v, (unsigned char)n);
	return 0;
}

// A value of 2, 4 or 8 bytes; 8 bytes are split into a low and a high half.
// Both halves are marked as read.
int insn_get_split(struct insn *insn, struct insn_field *lo, struct insn_field *hi, int n)
{
	int ret;

	if (n == 8) {
		ret = insn_get_field(insn, lo, 4);
		if (!ret)
			ret = insn_get_field(insn, hi, 4);
	} else if (n == 2 || n == 4) {
		ret = insn_get_field(insn, lo, n);
	} else {
		ret = -ENODATA;
	}
	if (ret)
		return ret;
	lo->got = hi->got = 1;
	return 0;
}

// A far pointer: an offset of operand size (a 64-bit one does not exist),
// then a 16-bit selector.
int insn_get_immptr(struct insn *insn)
{
	if (insn->opnd_bytes != 2 && insn->opnd_bytes != 4)
		return -ENODATA;
	int ret = insn_get_field(insn, &insn->immediate1, insn->opnd_bytes);
	if (ret)
		return ret;
	if (!insn_avail(insn, 2))
		return -ENODATA;
	insn_field_set(&insn->immediate2, insn_read<u16>(insn), 2);
	insn->immediate1.got = insn->immediate2.got = 1;
	return 0;
}

} // namespace

extern "C" {

void insn_init(struct insn *insn, const void *kaddr, int buf_len, int x86_64)
{
	if (buf_len > MAX_INSN_SIZE)
		buf_len = MAX_INSN_SIZE;
	memset(insn, 0, sizeof(*insn));
	insn->kaddr = static_cast<const insn_byte_t *>(kaddr);
	insn->end_kaddr = insn->kaddr + buf_len;
	insn->next_byte = insn->kaddr;
	insn->x86_64 = x86_64 ? 1 : 0;
	insn->opnd_bytes = 4;
	insn->addr_bytes = x86_64 ? 8 : 4;
}

int insn_get_prefixes(struct insn *insn)
{
	struct insn_field *prefixes = &insn->prefixes;
	insn_attr_t attr;
	insn_byte_t b, lb = 0;
	int i, nb = 0;

	if (prefixes->got)
		return 0;

	insn_get_emulate_prefix(insn);

	if (!insn_avail(insn, 1))
		return -ENODATA;
	b = insn->next_byte[0];
	attr = inat_get_opcode_attribute(b);
	while (inat_is_legacy_prefix(attr)) {
		// A repeated prefix is only counted.
		for (i = 0; i < nb; i++)
			if (prefixes->bytes[i] == b)
				goto found;
		if (nb == 4)
			break; // a fifth distinct prefix byte is not taken as one
		prefixes->bytes[nb++] = b;
		if (inat_is_address_size_prefix(attr)) {
			if (insn->x86_64)
				insn->addr_bytes ^= 12;
			else
				insn->addr_bytes ^= 6;
		} else if (inat_is_operand_size_prefix(attr)) {
			insn->opnd_bytes ^= 6;
		}
found:
		prefixes->nbytes++;
		insn->next_byte++;
		lb = b;
		if (!insn_avail(insn, 1))
			return -ENODATA;
		b = insn->next_byte[0];
		attr = inat_get_opcode_attribute(b);
	}
	// bytes[3] always holds the last legacy prefix.
	if (lb && lb != prefixes->bytes[3]) {
		if (prefixes->bytes[3]) {
			b = prefixes->bytes[3];
			for (i = 0; i < nb; i++)
				if (prefixes->bytes[i] == lb)
					insn_set_byte(prefixes, i, b);
		}
		insn_set_byte(prefixes, 3, lb);
	}

	if (insn->x86_64) {
		if (!insn_avail(insn, 1))
			return -ENODATA;
		b = insn->next_byte[0];
		attr = inat_get_opcode_attribute(b);
		if (inat_is_rex_prefix(attr)) {
			insn_field_set(&insn->rex_prefix, b, 1);
			insn->next_byte++;
			if (X86_REX_W(b))
				insn->opnd_bytes = 8;
		} else if (inat_is_rex2_prefix(attr)) {
			if (!insn_avail(insn, 2))
				return -ENODATA;
			insn_set_byte(&insn->rex_prefix, 0, b);
			b = insn->next_byte[1];
			insn_set_byte(&insn->rex_prefix, 1, b);
			insn->rex_prefix.nbytes = 2;
			insn->next_byte += 2;
			if (X86_REX_W(b))
				insn->opnd_bytes = 8;
			insn->rex_prefix.got = 1;
			insn->vex_prefix.got = 1;
			prefixes->got = 1;
			return 0;
		}
	}
	insn->rex_prefix.got = 1;

	if (!insn_avail(insn, 1))
		return -ENODATA;
	b = insn->next_byte[0];
	attr = inat_get_opcode_attribute(b);
	if (inat_is_vex_prefix(attr)) {
		insn_byte_t b2;

		if (!insn_avail(insn, 2))
			return -ENODATA;
		b2 = insn->next_byte[1];
		// Outside 64-bit code 0xC4/0xC5/0x62 are LES/LDS/BOUND unless
		// the next byte's mod field is 11.
		if (!insn->x86_64 && X86_MODRM_MOD(b2) != 3)
			goto vex_end;
		insn_set_byte(&insn->vex_prefix, 0, b);
		insn_set_byte(&insn->vex_prefix, 1, b2);
		if (inat_is_evex_prefix(attr)) {
			if (!insn_avail(insn, 4))
				return -ENODATA;
			insn_set_byte(&insn->vex_prefix, 2, insn->next_byte[2]);
			insn_set_byte(&insn->vex_prefix, 3, insn->next_byte[3]);
			insn->vex_prefix.nbytes = 4;
			insn->next_byte += 4;
			if (insn->x86_64 && (insn->vex_prefix.bytes[2] & 0x80))
				insn->opnd_bytes = 8;
		} else if (inat_is_vex3_prefix(attr)) {
			if (!insn_avail(insn, 3))
				return -ENODATA;
			insn_set_byte(&insn->vex_prefix, 2, insn->next_byte[2]);
			insn->vex_prefix.nbytes = 3;
			insn->next_byte += 3;
			if (insn->x86_64 && (insn->vex_prefix.bytes[2] & 0x80))
				insn->opnd_bytes = 8;
		} else {
			// VEX2 has no W bit: a synthetic third byte reads it as 0.
			insn_set_byte(&insn->vex_prefix, 2, b2 & 0x7f);
			insn->vex_prefix.nbytes = 2;
			insn->next_byte += 2;
		}
	}
vex_end:
	insn->vex_prefix.got = 1;
	prefixes->got = 1;
	return 0;
}

int insn_get_opcode(struct insn *insn)
{
	struct insn_field *opcode = &insn->opcode;
	int pfx_id, ret;
	insn_byte_t op;

	if (opcode->got)
		return 0;
	ret = insn_get_prefixes(insn);
	if (ret)
		return ret;

	if (!insn_avail(insn, 1))
		return -ENODATA;
	op = insn_read<insn_byte_t>(insn);
	insn_set_byte(opcode, 0, op);
	opcode->nbytes = 1;

	if (insn_is_avx(insn)) {
		insn_byte_t m = insn_vex_m_bits(insn), p = insn_vex_p_bits(insn);

		insn->attr = inat_get_avx_attribute(op, m, p);
		if (inat_evex_scalable(insn->attr) && !insn_vex_w_bit(insn) && p == INAT_PFX_OPNDSZ)
			insn->opnd_bytes = 2;
		if ((inat_must_evex(insn->attr) && !insn_is_evex(insn)) ||
		    (!inat_accept_vex(insn->attr) && !inat_is_group(insn->attr))) {
			insn->attr = 0;
			return -EINVAL;
		}
		goto end;
	}

	if (insn_is_rex2(insn)) {
		if (insn->rex_prefix.bytes[1] & 0x80)
			insn->attr = inat_get_escape_attribute(op, insn_last_prefix_id(insn),
							       inat_get_opcode_attribute(0x0f));
		else
			insn->attr = inat_get_opcode_attribute(op);
		goto end;
	}

	insn->attr = inat_get_opcode_attribute(op);
	while (inat_is_escape(insn->attr)) {
		if (!insn_avail(insn, 1))
			return -ENODATA;
		op = insn_read<insn_byte_t>(insn);
		insn_set_byte(opcode, opcode->nbytes, op);
		opcode->nbytes++;
		pfx_id = insn_last_prefix_id(insn);
		insn->attr = inat_get_escape_attribute(op, pfx_id, insn->attr);
	}
	if (inat_must_vex(insn->attr)) {
		insn->attr = 0;
		return -EINVAL;
	}
end:
	opcode->got = 1;
	return 0;
}

int insn_get_modrm(struct insn *insn)
{
	struct insn_field *modrm = &insn->modrm;
	insn_byte_t mod;
	int ret;

	if (modrm->got)
		return 0;
	ret = insn_get_opcode(insn);
	if (ret)
		return ret;

	if (inat_has_modrm(insn->attr)) {
		if (!insn_avail(insn, 1))
			return -ENODATA;
		mod = insn_read<insn_byte_t>(insn);
		insn_field_set(modrm, mod, 1);
		if (inat_is_group(insn->attr)) {
			insn->attr = inat_get_group_attribute(mod, insn_last_prefix_id(insn), insn->attr);
			if (insn_is_avx(insn) && !inat_accept_vex(insn->attr)) {
				insn->attr = 0;
				return -EINVAL;
			}
		}
	}
	if (insn->x86_64 && inat_is_force64(insn->attr))
		insn->opnd_bytes = 8;
	modrm->got = 1;
	return 0;
}

int insn_rip_relative(struct insn *insn)
{
	struct insn_field *modrm = &insn->modrm;

	if (!insn->x86_64)
		return 0;
	if (insn_get_modrm(insn))
		return 0;
	return modrm->nbytes && (modrm->bytes[0] & 0xc7) == 0x5;
}

int insn_get_sib(struct insn *insn)
{
	insn_byte_t modrm;
	int ret;

	if (insn->sib.got)
		return 0;
	ret = insn_get_modrm(insn);
	if (ret)
		return ret;

	if (insn->modrm.nbytes) {
		modrm = insn->modrm.bytes[0];
		if (insn->addr_bytes != 2 && X86_MODRM_MOD(modrm) != 3 && X86_MODRM_RM(modrm) == 4) {
			if (!insn_avail(insn, 1))
				return -ENODATA;
			insn_field_set(&insn->sib, insn_read<insn_byte_t>(insn), 1);
		}
	}
	insn->sib.got = 1;
	return 0;
}

int insn_get_displacement(struct insn *insn)
{
	insn_byte_t mod, rm, base;
	int ret;

	if (insn->displacement.got)
		return 0;
	ret = insn_get_sib(insn);
	if (ret)
		return ret;

	if (insn->modrm.nbytes) {
		mod = X86_MODRM_MOD(insn->modrm.bytes[0]);
		rm = X86_MODRM_RM(insn->modrm.bytes[0]);
		base = X86_SIB_BASE(insn->sib.value);
		if (mod == 3)
			goto out;
		int n = 0;
		if (mod == 1)
			n = 1;
		else if (insn->addr_bytes == 2)
			n = (mod == 0 && rm == 6) || mod == 2 ? 2 : 0;
		else
			n = (mod == 0 && rm == 5) || mod == 2 || (mod == 0 && base == 5) ? 4 : 0;
		if (n) {
			ret = insn_get_field(insn, &insn->displacement, n);
			if (ret)
				return ret;
		}
	}
out:
	insn->displacement.got = 1;
	return 0;
}


int insn_get_immediate(struct insn *insn)
{
	int ret;

	if (insn->immediate.got)
		return 0;
	ret = insn_get_displacement(insn);
	if (ret)
		return ret;

	if (inat_has_moffset(insn->attr)) {
		ret = insn_get_split(insn, &insn->moffset1, &insn->moffset2, insn->addr_bytes);
		if (ret)
			return ret;
		goto done;
	}
	if (!inat_has_immediate(insn->attr))
		goto done;

	switch (inat_immediate_size(insn->attr)) {
	case INAT_IMM_BYTE:
		ret = insn_get_field(insn, &insn->immediate, 1);
		break;
	case INAT_IMM_WORD:
		ret = insn_get_field(insn, &insn->immediate, 2);
		break;
	case INAT_IMM_DWORD:
		ret = insn_get_field(insn, &insn->immediate, 4);
		break;
	case INAT_IMM_QWORD:
		ret = insn_get_field(insn, &insn->immediate1, 4);
		if (!ret)
			ret = insn_get_field(insn, &insn->immediate2, 4);
		break;
	case INAT_IMM_PTR:
		ret = insn_get_immptr(insn);
		break;
	case INAT_IMM_VWORD32:
		// Operand size capped at 32 bits.
		ret = insn->opnd_bytes == 2 || insn->opnd_bytes == 4 || insn->opnd_bytes == 8
			? insn_get_field(insn, &insn->immediate, insn->opnd_bytes == 2 ? 2 : 4)
			: -ENODATA;
		break;
	case INAT_IMM_VWORD:
		ret = insn_get_split(insn, &insn->immediate1, &insn->immediate2, insn->opnd_bytes);
		break;
	default:
		ret = -ENODATA;
	}
	if (ret)
		return ret;
	if (inat_has_second_immediate(insn->attr)) {
		ret = insn_get_field(insn, &insn->immediate2, 1);
		if (ret)
			return ret;
	}
done:
	insn->immediate.got = 1;
	return 0;
}

int insn_get_length(struct insn *insn)
{
	int ret;

	if (insn->length)
		return 0;
	ret = insn_get_immediate(insn);
	if (ret)
		return ret;
	insn->length = (unsigned char)(insn->next_byte - insn->kaddr);
	return 0;
}

int insn_decode(struct insn *insn, const void *kaddr, int buf_len, enum insn_mode m)
{
	int ret;

	insn_init(insn, kaddr, buf_len, m == INSN_MODE_KERN || m == INSN_MODE_64);
	ret = insn_get_length(insn);
	if (ret)
		return ret;
	if (insn->opcode.got && insn->modrm.got && insn->sib.got && insn->displacement.got &&
	    insn->immediate.got)
		return 0;
	return -EINVAL;
}

bool insn_has_rep_prefix(struct insn *insn)
{
	if (insn_get_prefixes(insn))
		return false;
	for (int i = 0; i < 4 && insn->prefixes.bytes[i]; i++)
		if (insn->prefixes.bytes[i] == 0xf2 || insn->prefixes.bytes[i] == 0xf3)
			return true;
	return false;
}

} // extern "C"
