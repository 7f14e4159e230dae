/*
 * Alternative instruction sequences: a site in the kernel text holds the
 * sequence every x86-64 processor can run, and a table entry names the
 * capability bit under which boot-time patching replaces it with a better
 * one. Replacement bytes live in .altinstr_replacement, which is init
 * memory. Until the site is patched, the original sequence runs.
 *
 * One table entry (14 bytes, packed): the site and the replacement as
 * displacements from their own fields, the capability bit in the low 16
 * bits and flags in the high 16 bits of a 32-bit word, then the site and
 * replacement lengths. The build pads a site with NOPs to the length of
 * its longest replacement, so a replacement is never longer than its site.
 * Entries for one site are consecutive and applied in order, so the last
 * applicable one stays.
 */
#pragma once

#include <asm/cpufeatures.h>

#define ALT_FLAG_NOT (1 << 0)
#define ALT_FLAG_DIRECT_CALL (1 << 1)
#define ALT_FLAGS_SHIFT 16
/* Patch when the capability is absent. */
#define ALT_NOT(feature) ((ALT_FLAG_NOT << ALT_FLAGS_SHIFT) | (feature))

#ifdef __ASSEMBLY__

/* Lengths of a site's original and replacement sequences. */
#define alt_orig_len (.Lalt_old_end_\@ - .Lalt_old_\@)
#define alt_new_len(n) (.Lalt_new_end_##n##_\@ - .Lalt_new_##n##_\@)
/* max(a, b) for the assembler, whose true comparison is -1. */
#define alt_max(a, b) ((a) ^ (((a) ^ (b)) & -(-((a) < (b)))))
#define alt_pad(len) .skip -(((len) - alt_orig_len) > 0) * ((len) - alt_orig_len), 0x90

#define alt_entry(n, ft_flags)						\
	.long .Lalt_old_\@ - . ;					\
	.long .Lalt_new_##n##_\@ - . ;					\
	.4byte ft_flags ;						\
	.byte .Lalt_site_end_\@ - .Lalt_old_\@ ;			\
	.byte alt_new_len(n)

/*
 * Labels carry the macro counter, so sites next to each other never
 * resolve to one another's labels.
 */
.macro ALTERNATIVE oldinstr, newinstr, ft_flags
.Lalt_old_\@:
	\oldinstr
.Lalt_old_end_\@:
	alt_pad(alt_new_len(1))
.Lalt_site_end_\@:
	.pushsection .altinstructions, "a"
	alt_entry(1, \ft_flags)
	.popsection
	.pushsection .altinstr_replacement, "ax"
.Lalt_new_1_\@:
	\newinstr
.Lalt_new_end_1_\@:
	.popsection
.endm

/* Two replacements for one site: the later entry is applied last and wins. */
.macro ALTERNATIVE_2 oldinstr, newinstr1, ft_flags1, newinstr2, ft_flags2
.Lalt_old_\@:
	\oldinstr
.Lalt_old_end_\@:
	alt_pad(alt_max(alt_new_len(1), alt_new_len(2)))
.Lalt_site_end_\@:
	.pushsection .altinstructions, "a"
	alt_entry(1, \ft_flags1)
	alt_entry(2, \ft_flags2)
	.popsection
	.pushsection .altinstr_replacement, "ax"
.Lalt_new_1_\@:
	\newinstr1
.Lalt_new_end_1_\@:
.Lalt_new_2_\@:
	\newinstr2
.Lalt_new_end_2_\@:
	.popsection
.endm

#else /* !__ASSEMBLY__ */

#include <kavro/types.h>

struct alt_instr {
	s32 instr_offset;
	s32 repl_offset;
	union {
		struct {
			u32 cpuid : 16;
			u32 flags : 16;
		};
		u32 ft_flags;
	};
	u8 instrlen;
	u8 replacementlen;
} __attribute__((packed));
static_assert(sizeof(struct alt_instr) == 14);
static_assert(__builtin_offsetof(struct alt_instr, instrlen) == 12);

extern "C" {
extern struct alt_instr __alt_instructions[], __alt_instructions_end[];
/* The kernel's lock sites: each entry the address of a LOCK prefix minus
 * the entry's own address. */
extern s32 __smp_locks[], __smp_locks_end[];
struct module;
void alternatives_smp_module_add(struct module *mod, const char *name, void *locks, void *locks_end,
				 void *text, void *text_end);
void alternatives_smp_module_del(struct module *mod);
void alternatives_enable_smp(void);
int alternatives_text_reserved(void *start, void *end);
void alternatives_smp_boot(void);
/* True while the recorded lock prefixes are DS prefixes (one CPU runs). */
extern bool uniproc_patched;
/* Set by "noreplace-smp": lock prefixes stay even on one CPU. */
extern int noreplace_smp;
}

/* The lock prefix a lock-site entry records, when it lies inside
 * [text, text_end); an entry of 0 records nothing. */
static inline u8 *smp_lock_site(const s32 *entry, u8 *text, u8 *text_end)
{
	if (!*entry)
		return nullptr;
	u8 *site = (u8 *)entry + *entry;
	return site >= text && site < text_end ? site : nullptr;
}

#include <asm/lock_prefix.h>

#include <kavro/compiler.h>

/* One site with one replacement of the same length, in inline assembly. */
#define ALTERNATIVE_SAME_LEN(oldinstr, newinstr, ft_flags)				\
	"661:\n\t" oldinstr "\n662:\n\t"						\
	".pushsection .altinstructions, \"a\"\n\t"					\
	".long 661b - .\n\t.long 663f - .\n\t.4byte " __stringify(ft_flags) "\n\t"	\
	".byte 662b - 661b\n\t.byte 664f - 663f\n\t"					\
	".popsection\n\t"								\
	".pushsection .altinstr_replacement, \"ax\"\n"					\
	"663:\n\t" newinstr "\n664:\n\t"						\
	".popsection\n\t"								\
	".if (664b - 663b) != (662b - 661b)\n\t"					\
	".error \"alternative replacement length differs from the site\"\n\t"		\
	".endif\n"

/*
 * One site with two replacements of the same length as the original, in
 * inline assembly. The second entry is applied after the first, so its
 * capability wins when both are present.
 */
#define ALTERNATIVE_2_SAME_LEN(oldinstr, newinstr1, ft_flags1, newinstr2, ft_flags2)	\
	"661:\n\t" oldinstr "\n662:\n\t"						\
	".pushsection .altinstructions, \"a\"\n\t"					\
	".long 661b - .\n\t.long 663f - .\n\t.4byte " __stringify(ft_flags1) "\n\t"	\
	".byte 662b - 661b\n\t.byte 664f - 663f\n\t"					\
	".long 661b - .\n\t.long 665f - .\n\t.4byte " __stringify(ft_flags2) "\n\t"	\
	".byte 662b - 661b\n\t.byte 666f - 665f\n\t"					\
	".popsection\n\t"								\
	".pushsection .altinstr_replacement, \"ax\"\n"					\
	"663:\n\t" newinstr1 "\n664:\n"							\
	"665:\n\t" newinstr2 "\n666:\n\t"							\
	".popsection\n\t"								\
	".if (664b - 663b) != (662b - 661b) || (666b - 665b) != (662b - 661b)\n\t"	\
	".error \"alternative replacement length differs from the site\"\n\t"		\
	".endif\n"

#endif /* __ASSEMBLY__ */
