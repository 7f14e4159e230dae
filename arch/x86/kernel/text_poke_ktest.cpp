// In-kernel tests of writing live kernel text: a plain write through the
// temporary mapping, and the breakpoint protocol changing a NOP into a
// jump, a conditional jump and a call in code that runs before and after.
#include <kavro/ktest.h>
#include <kavro/mutex.h>
#include <kavro/string.h>
#include <asm/text-patching.h>

// Small functions in the image's text whose bytes the tests rewrite.
asm(".pushsection .text, \"ax\"\n"
    ".globl poke_mov_fn\n"
    "poke_mov_fn:\n\t"
    "movl $1, %eax\n\t"
    "ret\n"
    ".globl poke_jmp_fn\n"
    "poke_jmp_fn:\n"
    ".globl poke_jmp_site\n"
    "poke_jmp_site:\n\t"
    ".byte 0x0f, 0x1f, 0x44, 0x00, 0x00\n\t"
    "movl $1, %eax\n\t"
    "ret\n\t"
    "movl $2, %eax\n\t"
    "ret\n"
    // Returns 1 when the site does nothing, 3 after the site becomes
    // "call poke_three; ret" semantics: the call sets eax and the site's
    // fall-through returns it.
    ".globl poke_call_fn\n"
    "poke_call_fn:\n\t"
    "movl $1, %eax\n"
    ".globl poke_call_site\n"
    "poke_call_site:\n\t"
    ".byte 0x0f, 0x1f, 0x44, 0x00, 0x00\n\t"
    "ret\n"
    ".globl poke_three\n"
    "poke_three:\n\t"
    "movl $3, %eax\n\t"
    "ret\n"
    // Returns 1 unless ZF is set at the site after it becomes a 6-byte JE.
    ".globl poke_jcc_fn\n"
    "poke_jcc_fn:\n\t"
    "xorl %eax, %eax\n\t"
    "incl %eax\n\t"
    "cmpl %edi, %eax\n"
    ".globl poke_jcc_site\n"
    "poke_jcc_site:\n\t"
    ".byte 0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00\n\t"
    "ret\n\t"
    "movl $5, %eax\n\t"
    "ret\n"
    ".popsection\n");

extern "C" {
int poke_mov_fn(void);
int poke_jmp_fn(void);
int poke_call_fn(void);
int poke_jcc_fn(int v);
void poke_three(void);
extern u8 poke_jmp_site[], poke_call_site[], poke_jcc_site[];
}

namespace {

void rel32(u8 *insn, int at, const void *from_next, const void *target)
{
	s32 d = (s32)((const u8 *)target - (const u8 *)from_next);
	memcpy(insn + at, &d, 4);
}

} // namespace

KTEST(textpoke, plain_write_changes_running_code)
{
	const u8 two[] = {0xb8, 0x02, 0x00, 0x00, 0x00};
	const u8 one[] = {0xb8, 0x01, 0x00, 0x00, 0x00};

	KEXPECT_EQ(poke_mov_fn(), 1);
	mutex_lock(&text_mutex);
	text_poke((void *)poke_mov_fn, two, sizeof(two));
	text_poke_sync();
	mutex_unlock(&text_mutex);
	KEXPECT_EQ(poke_mov_fn(), 2, "the write did not reach the text");
	KEXPECT_EQ(memcmp((void *)poke_mov_fn, two, sizeof(two)), 0);

	mutex_lock(&text_mutex);
	text_poke((void *)poke_mov_fn, one, sizeof(one));
	mutex_unlock(&text_mutex);
	KEXPECT_EQ(poke_mov_fn(), 1);
}

KTEST(textpoke, breakpoint_protocol_rewrites_nops_into_branches)
{
	u8 jmp[5] = {0xe9};
	u8 call[5] = {0xe8};
	u8 je[6] = {0x0f, 0x84};

	KEXPECT_EQ(poke_jmp_fn(), 1);
	KEXPECT_EQ(poke_call_fn(), 1);
	KEXPECT_EQ(poke_jcc_fn(1), 1);

	// Over the mov and ret (6 bytes) to the second return.
	rel32(jmp, 1, poke_jmp_site + 5, poke_jmp_site + 11);
	rel32(call, 1, poke_call_site + 5, (const void *)poke_three);
	rel32(je, 2, poke_jcc_site + 6, poke_jcc_site + 7);

	mutex_lock(&text_mutex);
	text_poke_bp(poke_jmp_site, jmp, sizeof(jmp), nullptr);
	// Two sites in one batch, queued in address order.
	KEXPECT_TRUE((unsigned long)poke_call_site < (unsigned long)poke_jcc_site);
	text_poke_queue(poke_call_site, call, sizeof(call), nullptr);
	text_poke_queue(poke_jcc_site, je, sizeof(je), nullptr);
	text_poke_finish();
	mutex_unlock(&text_mutex);

	KEXPECT_EQ(poke_jmp_fn(), 2, "the jump was not written");
	KEXPECT_EQ(poke_call_fn(), 3, "the call was not written");
	KEXPECT_EQ(poke_jcc_fn(1), 5, "the taken conditional jump was not written");
	KEXPECT_EQ(poke_jcc_fn(0), 1, "the conditional jump is taken when it should not be");
	KEXPECT_EQ(memcmp(poke_jcc_site, je, sizeof(je)), 0);

	// And back to NOPs.
	mutex_lock(&text_mutex);
	text_poke_bp(poke_jmp_site, x86_nops[5], 5, nullptr);
	text_poke_bp(poke_call_site, x86_nops[5], 5, nullptr);
	mutex_unlock(&text_mutex);
	KEXPECT_EQ(poke_jmp_fn(), 1);
	KEXPECT_EQ(poke_call_fn(), 1);
}
