/*
 * Writing instruction bytes into kernel text: boot-time patching of the
 * alternatives table, the early write used while one CPU runs, and the
 * breakpoint emulation helpers for a CPU that runs into a site under change.
 */
#pragma once

#include <kavro/mutex.h>
#include <kavro/types.h>
#include <asm/alternative.h>
#include <asm/ptrace.h>

#define INT3_INSN_SIZE 1
#define INT3_INSN_OPCODE 0xcc
#define RET_INSN_SIZE 1
#define RET_INSN_OPCODE 0xc3
#define CALL_INSN_SIZE 5
#define CALL_INSN_OPCODE 0xe8
#define JMP32_INSN_SIZE 5
#define JMP32_INSN_OPCODE 0xe9
#define JMP8_INSN_SIZE 2
#define JMP8_INSN_OPCODE 0xeb
#define JCC8_INSN_OPCODE 0x70
#define JCC32_INSN_SIZE 6

/* The longest single NOP. */
#define ASM_NOP_MAX 11

extern "C" {
extern const unsigned char *const x86_nops[ASM_NOP_MAX + 1];
extern int alternatives_patched;
extern unsigned int debug_alternative;

void text_poke_early(void *addr, const void *opcode, size_t len);
void apply_alternatives(struct alt_instr *start, struct alt_instr *end);
void apply_relocation(u8 *buf, const u8 *instr, size_t instrlen, u8 *repl, size_t repl_len);
void optimize_nops(const u8 *instr, u8 *buf, size_t len);
void alternative_instructions(void);

/* Live text: every writer holds text_mutex (the _copy and _set forms take
 * it themselves). */
extern struct mutex text_mutex;
void *text_poke(void *addr, const void *opcode, size_t len);
void *text_poke_kgdb(void *addr, const void *opcode, size_t len);
void *text_poke_copy_locked(void *addr, const void *opcode, size_t len, bool core_ok);
void *text_poke_copy(void *addr, const void *opcode, size_t len);
void *text_poke_set(void *addr, int c, size_t len);
void text_poke_sync(void);
void text_poke_bp(void *addr, const void *opcode, size_t len, const void *emulate);
void text_poke_queue(void *addr, const void *opcode, size_t len, const void *emulate);
void text_poke_finish(void);
int poke_int3_handler(struct pt_regs *regs);

/* The placeholder target of a direct-call site whose pointer is NULL. */
void BUG_func(void);
/* A function that only returns: a direct-call site to it becomes NOPs. */
void nop_func(void);
}

/* Breakpoint emulation: the #BP entry leaves room below the interrupted
 * stack pointer, so a CALL can be emulated by pushing there. */
static inline void int3_emulate_jmp(struct pt_regs *regs, unsigned long ip)
{
	regs->ip = ip;
}

static inline void int3_emulate_push(struct pt_regs *regs, unsigned long val)
{
	regs->sp -= sizeof(unsigned long);
	*(unsigned long *)regs->sp = val;
}

static inline unsigned long int3_emulate_pop(struct pt_regs *regs)
{
	unsigned long val = *(unsigned long *)regs->sp;
	regs->sp += sizeof(unsigned long);
	return val;
}

static inline void int3_emulate_call(struct pt_regs *regs, unsigned long func)
{
	int3_emulate_push(regs, regs->ip - INT3_INSN_SIZE + CALL_INSN_SIZE);
	int3_emulate_jmp(regs, func);
}

static inline void int3_emulate_ret(struct pt_regs *regs)
{
	int3_emulate_jmp(regs, int3_emulate_pop(regs));
}

/* Whether condition code cc (the low nibble of Jcc) holds for these flags. */
static inline bool x86_condition_true(unsigned long flags, u8 cc)
{
	constexpr unsigned long CF = 1UL << 0, PF = 1UL << 2, ZF = 1UL << 6, SF = 1UL << 7,
				OF = 1UL << 11;
	bool match;

	switch (cc >> 1) {
	case 0: match = flags & OF; break;
	case 1: match = flags & CF; break;
	case 2: match = flags & ZF; break;
	case 3: match = flags & (CF | ZF); break;
	case 4: match = flags & SF; break;
	case 5: match = flags & PF; break;
	case 6: match = !(flags & SF) != !(flags & OF); break;
	default: match = (flags & ZF) || (!(flags & SF) != !(flags & OF)); break;
	}
	return match != (cc & 1);
}

static inline void int3_emulate_jcc(struct pt_regs *regs, u8 cc, unsigned long ip, unsigned long disp)
{
	if (x86_condition_true(regs->flags, cc))
		ip += disp;
	int3_emulate_jmp(regs, ip);
}
