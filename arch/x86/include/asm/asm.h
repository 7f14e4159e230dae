/* Exception-table entries from inline and stand-alone assembly. */
#pragma once

#include <kavro/compiler.h>
#include <asm/extable_fixup_types.h>

#ifdef __ASSEMBLY__

#define _ASM_EXTABLE_TYPE(from, to, type)	\
	.pushsection __ex_table, "a" ;		\
	.balign 4 ;				\
	.long (from) - . ;			\
	.long (to) - . ;			\
	.long (type) ;				\
	.popsection

#else

#define _ASM_EXTABLE_TYPE(from, to, type)			\
	" .pushsection __ex_table, \"a\"\n"			\
	" .balign 4\n"						\
	" .long (" #from ") - .\n"				\
	" .long (" #to ") - .\n"				\
	" .long " __stringify(type) "\n"			\
	" .popsection\n"

#endif

#define _ASM_EXTABLE(from, to) _ASM_EXTABLE_TYPE(from, to, EX_TYPE_DEFAULT)
