/*
 * The layout of the 64-bit vDSO: one read+execute segment at address 0
 * holding the dynamic tables, the notes, the unwind tables and the code,
 * with the "[vvar]" data pages in the four pages below it.
 */

SECTIONS
{
	/* The data pages, at fixed offsets below the image (see vma.cpp). */
	vvar_start = . - 4 * 4096;
	vvar_page = vvar_start;
	pvclock_page = vvar_start + 4096;
	hvclock_page = vvar_start + 2 * 4096;
	timens_page = vvar_start + 3 * 4096;

	. = SIZEOF_HEADERS;

	.hash : { *(.hash) } :text
	.gnu.hash : { *(.gnu.hash) }
	.dynsym : { *(.dynsym) }
	.dynstr : { *(.dynstr) }
	.gnu.version : { *(.gnu.version) }
	.gnu.version_d : { *(.gnu.version_d) }
	.gnu.version_r : { *(.gnu.version_r) }
	.dynamic : { *(.dynamic) } :text :dynamic
	.rodata : {
		*(.rodata*)
		*(.data*)
		*(.got.plt) *(.got)
		*(.bss*)
	} :text
	.note : { *(.note.Kavro) *(.note.*) } :text :note
	.eh_frame_hdr : { *(.eh_frame_hdr) } :text :eh_frame_hdr
	.eh_frame : { KEEP (*(.eh_frame)) } :text
	.text : { *(.text*) } :text =0x90909090
	.altinstructions : { *(.altinstructions) } :text
	.altinstr_replacement : { *(.altinstr_replacement) } :text

	/DISCARD/ : { *(.discard) *(.discard.*) *(.note.GNU-stack) *(.note.gnu.property) }
}

PHDRS
{
	text PT_LOAD FLAGS(5) FILEHDR PHDRS; /* read + execute */
	dynamic PT_DYNAMIC FLAGS(4);
	note PT_NOTE FLAGS(4);
	eh_frame_hdr PT_GNU_EH_FRAME;
}

VERSION
{
	KAVRO_2.6 {
	global:
		clock_gettime;
		__vdso_clock_gettime;
		gettimeofday;
		__vdso_gettimeofday;
		getcpu;
		__vdso_getcpu;
		time;
		__vdso_time;
		clock_getres;
		__vdso_clock_getres;
	local: *;
	};
}
