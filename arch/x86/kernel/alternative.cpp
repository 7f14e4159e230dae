// Boot-time code patching: the kernel is built for the least capable
// x86-64 processor, and the alternatives table names better sequences for
// processors with given capabilities. Once the boot CPU's capabilities are
// final, each site is rewritten in place: the replacement is moved to the
// site with its relative branches and RIP-relative operands corrected, and
// runs of NOPs are folded into the fewest instructions.

#define pr_fmt(fmt) "SMP alternatives: " fmt

#include <kavro/bug.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/kernel.h>
#include <kavro/notifier.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <asm/cpufeature.h>
#include <asm/insn.h>
#include <asm/nmi.h>
#include <asm/sync_core.h>
#include <asm/text-patching.h>

// The direct-call placeholders: a call of BUG_func traps, a site calling
// nop_func is patched away.
asm(".pushsection .text, \"ax\"\n"
    ".globl BUG_func\n"
    ".type BUG_func, @function\n"
    "BUG_func:\n\t"
    "ud2\n"
    ".size BUG_func, . - BUG_func\n"
    ".globl nop_func\n"
    ".type nop_func, @function\n"
    "nop_func:\n\t"
    "ret\n"
    ".size nop_func, . - nop_func\n"
    ".popsection\n");

namespace {

constexpr unsigned char nop1[] = {0x90};
constexpr unsigned char nop2[] = {0x66, 0x90};
constexpr unsigned char nop3[] = {0x0f, 0x1f, 0x00};
constexpr unsigned char nop4[] = {0x0f, 0x1f, 0x40, 0x00};
constexpr unsigned char nop5[] = {0x0f, 0x1f, 0x44, 0x00, 0x00};
constexpr unsigned char nop6[] = {0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00};
constexpr unsigned char nop7[] = {0x0f, 0x1f, 0x80, 0x00, 0x00, 0x00, 0x00};
constexpr unsigned char nop8[] = {0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr unsigned char nop9[] = {0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr unsigned char nop10[] = {0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr unsigned char nop11[] = {0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00};

constexpr size_t MAX_PATCH_LEN = 255 - 1;

enum : unsigned int {
	DA_ALT = 0x01,
	DA_RET = 0x02,
	DA_RETPOLINE = 0x04,
	DA_ENDBR = 0x08,
	DA_SMP = 0x10,
};

#define DPRINTK(type, fmt, ...)                                         \
	do {                                                            \
		if (debug_alternative & (type))                         \
			printk(KERN_DEBUG pr_fmt(fmt "\n"), ##__VA_ARGS__); \
	} while (0)

// A debug line: the head, then the bytes in hex.
__printf(4, 5) void dump_bytes(unsigned int type, const u8 *buf, size_t len, const char *fmt, ...)
{
	va_list args;

	if (!(debug_alternative & type) || !len)
		return;
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
	for (size_t i = 0; i < len; i++)
		pr_cont("%02x%s", buf[i], i + 1 < len ? " " : "\n");
}

bool insn_is_nop(struct insn *insn)
{
	// A REP-prefixed 0x90 is PAUSE, not a NOP.
	if (insn->opcode.bytes[0] == 0x90 && (!insn->prefixes.nbytes || insn->prefixes.bytes[0] != 0xf3))
		return true;
	// Long NOPs.
	return insn->opcode.bytes[0] == 0x0f && insn->opcode.bytes[1] == 0x1f;
}

// The offset just past the run of NOPs starting at off.
int skip_nops(u8 *buf, int off, int len)
{
	struct insn insn;

	for (; off < len; off += insn.length) {
		if (insn_decode_kernel(&insn, &buf[off]))
			break;
		if (!insn_is_nop(&insn))
			break;
	}
	return off;
}

// Fills buf[0..len) with the fewest instructions that do nothing: one NOP
// up to the longest, else a jump over INT3 padding.
void add_nop(u8 *buf, unsigned int len)
{
	u8 *target = buf + len;

	if (!len)
		return;
	if (len <= ASM_NOP_MAX) {
		memcpy(buf, x86_nops[len], len);
		return;
	}
	if (len < 128) {
		buf[0] = JMP8_INSN_OPCODE;
		buf[1] = (u8)(target - (buf + 2));
		buf += 2;
	} else {
		s32 disp = (s32)(target - (buf + 5));
		buf[0] = JMP32_INSN_OPCODE;
		memcpy(buf + 1, &disp, sizeof(disp));
		buf += 5;
	}
	memset(buf, INT3_INSN_OPCODE, target - buf);
}

int optimize_nops_range(u8 *instr, u8 *buf, int off, int len)
{
	int next = skip_nops(buf, off, len);

	add_nop(buf + off, next - off);
	dump_bytes(DA_ALT, buf, len, KERN_DEBUG pr_fmt("%px: [%d:%d) optimized NOPs: "), instr, off, next);
	return next;
}

bool need_reloc(unsigned long offset, u8 *src, size_t src_len)
{
	u8 *target = src + offset;
	// The end of the replacement counts as inside it.
	return target < src || target > src + src_len;
}

// Adds diff to a signed field of type T. A result that does not fit a
// byte or a word cannot be represented; a 32-bit field wraps as the
// addresses it encodes do.
template <typename T>
void apply_reloc(void *ptr, long diff)
{
	T v;
	memcpy(&v, ptr, sizeof(v));
	long r = v + diff;
	BUG_ON(sizeof(T) < 4 && r != (T)r);
	v = (T)r;
	memcpy(ptr, &v, sizeof(v));
}

void apply_reloc_n(int n, void *ptr, long diff)
{
	switch (n) {
	case 1:
		apply_reloc<s8>(ptr, diff);
		break;
	case 2:
		apply_reloc<s16>(ptr, diff);
		break;
	case 4:
		apply_reloc<s32>(ptr, diff);
		break;
	default:
		BUG();
	}
}

void __apply_relocation(u8 *buf, const u8 *instr, size_t instrlen, u8 *repl, size_t repl_len)
{
	long diff = repl - instr;
	struct insn insn;

	for (size_t i = 0; i < instrlen; i += insn.length) {
		unsigned long imm;
		int ret = insn_decode_kernel(&insn, &buf[i]);

		if (ret) {
			WARN_ONCE(1, "alternatives: undecodable replacement bytes at %px", instr + i);
			return;
		}

		switch (insn.opcode.bytes[0]) {
		case 0x0f:
			if (insn.opcode.bytes[1] < 0x80 || insn.opcode.bytes[1] > 0x8f)
				break;
			fallthrough; // near Jcc
		case 0x70 ... 0x7f: // short Jcc
		case JMP8_INSN_OPCODE:
		case JMP32_INSN_OPCODE:
		case CALL_INSN_OPCODE:
			imm = i + insn.length + (long)insn.immediate.value;
			if (need_reloc(imm, repl, repl_len))
				apply_reloc_n(insn.immediate.nbytes, buf + i + insn_offset_immediate(&insn), diff);
			if (insn.opcode.bytes[0] == JMP32_INSN_OPCODE) {
				// A near jump whose target is now close takes the
				// two-byte form, padded with INT3.
				s32 d;
				memcpy(&d, buf + i + insn_offset_immediate(&insn), 4);
				long d8 = (long)d + 3;
				if (d8 == (s8)d8) {
					buf[i] = JMP8_INSN_OPCODE;
					buf[i + 1] = (u8)(s8)d8;
					memset(&buf[i + 2], INT3_INSN_OPCODE, 3);
				}
			}
			break;
		}

		if (insn_rip_relative(&insn)) {
			imm = i + insn.length + (long)insn.displacement.value;
			if (need_reloc(imm, repl, repl_len))
				apply_reloc_n(insn.displacement.nbytes, buf + i + insn_offset_displacement(&insn),
					      diff);
		}
	}
}

} // namespace

extern "C" {

const unsigned char *const x86_nops[ASM_NOP_MAX + 1] = {
	nullptr, nop1, nop2, nop3, nop4, nop5, nop6, nop7, nop8, nop9, nop10, nop11,
};

int alternatives_patched;
unsigned int debug_alternative;

// Only the boot CPU runs, or the bytes are not executable yet: a plain
// write with interrupts off, then the serialising step.
void text_poke_early(void *addr, const void *opcode, size_t len)
{
	unsigned long flags;

	local_irq_save(flags);
	memcpy(addr, opcode, len);
	sync_core();
	local_irq_restore(flags);
}

void optimize_nops(const u8 *instr, u8 *buf, size_t len)
{
	struct insn insn;

	for (int i = 0; i < (int)len; i += insn.length) {
		if (insn_decode_kernel(&insn, &buf[i]))
			return;
		if (insn_is_nop(&insn)) {
			if (i + insn.length == (int)len)
				return; // the last NOP already ends the buffer
			int next = optimize_nops_range(const_cast<u8 *>(instr), buf, i, (int)len);
			insn.length = (unsigned char)(next - i);
		}
	}
}

void apply_relocation(u8 *buf, const u8 *instr, size_t instrlen, u8 *repl, size_t repl_len)
{
	__apply_relocation(buf, instr, instrlen, repl, repl_len);
	optimize_nops(instr, buf, instrlen);
}

} // extern "C"

namespace {

// An indirect call through a pointer (FF 15 rel32) becomes a direct call to
// what the pointer holds; returns the output length (0 for nop_func).
size_t alt_replace_call(u8 *instr, u8 *insn_buff, struct alt_instr *a)
{
	struct insn insn;
	s32 disp;

	if (a->replacementlen != CALL_INSN_SIZE || insn_buff[0] != CALL_INSN_OPCODE) {
		pr_err("ALT_FLAG_DIRECT_CALL set for a non-call replacement instruction\n");
		BUG();
	}
	if (a->instrlen != 6 || instr[0] != 0xff || instr[1] != 0x15) {
		pr_err("ALT_FLAG_DIRECT_CALL set for unrecognized indirect call\n");
		BUG();
	}
	if (insn_decode_kernel(&insn, instr) || !insn_rip_relative(&insn)) {
		pr_err("ALT_FLAG_DIRECT_CALL set for unrecognized indirect call\n");
		BUG();
	}
	void *target;
	memcpy(&target, instr + 6 + insn.displacement.value, sizeof(target));
	if (!target)
		target = (void *)BUG_func;
	else if (target == (void *)nop_func)
		return 0;

	memcpy(&disp, insn_buff + 1, 4);
	disp += (s32)((u8 *)target - (u8 *)BUG_func);
	memcpy(insn_buff + 1, &disp, 4);
	return CALL_INSN_SIZE;
}

u8 *instr_va(struct alt_instr *a)
{
	return (u8 *)&a->instr_offset + a->instr_offset;
}

u8 *repl_va(struct alt_instr *a)
{
	return (u8 *)&a->repl_offset + a->repl_offset;
}

} // namespace

extern "C" {

void apply_alternatives(struct alt_instr *start, struct alt_instr *end)
{
	u8 insn_buff[MAX_PATCH_LEN];

	DPRINTK(DA_ALT, "alt table %px, -> %px", start, end);
	for (struct alt_instr *a = start; a < end; a++) {
		u8 *instr = instr_va(a);
		u8 *replacement = repl_va(a);
		size_t insn_buff_sz;

		// Nested entries for one site all cover its longest length.
		for (struct alt_instr *b = a + 1; b < end && instr_va(b) == instr; b++) {
			u8 len = max(a->instrlen, b->instrlen);
			a->instrlen = b->instrlen = len;
		}

		BUG_ON(a->instrlen > sizeof(insn_buff));
		BUG_ON(a->cpuid >= (NCAPINTS + NBUGINTS) * 32);

		bool present = boot_cpu_has(a->cpuid);
		if (present == !!(a->flags & ALT_FLAG_NOT)) {
			memcpy(insn_buff, instr, a->instrlen);
			optimize_nops(instr, insn_buff, a->instrlen);
			text_poke_early(instr, insn_buff, a->instrlen);
			continue;
		}

		DPRINTK(DA_ALT, "feat: %d*32+%d, old: (%pS (%px) len: %d), repl: (%px, len: %d) flags: 0x%x",
			a->cpuid >> 5, a->cpuid & 0x1f, instr, instr, a->instrlen, replacement,
			a->replacementlen, a->flags);

		memcpy(insn_buff, replacement, a->replacementlen);
		insn_buff_sz = a->replacementlen;

		if (a->flags & ALT_FLAG_DIRECT_CALL)
			insn_buff_sz = alt_replace_call(instr, insn_buff, a);

		for (; insn_buff_sz < a->instrlen; insn_buff_sz++)
			insn_buff[insn_buff_sz] = 0x90;

		apply_relocation(insn_buff, instr, a->instrlen, replacement, a->replacementlen);

		dump_bytes(DA_ALT, instr, a->instrlen, KERN_DEBUG pr_fmt("%px:   old_insn: "), instr);
		dump_bytes(DA_ALT, replacement, a->replacementlen, KERN_DEBUG pr_fmt("%px:   rpl_insn: "),
			   replacement);
		dump_bytes(DA_ALT, insn_buff, insn_buff_sz, KERN_DEBUG pr_fmt("%px: final_insn: "), instr);

		text_poke_early(instr, insn_buff, insn_buff_sz);
	}
}

} // extern "C"
