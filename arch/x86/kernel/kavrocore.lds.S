/*
 * Layout of the kernel image. Linked at 0xffffffff81000000 (the kernel map
 * base 0xffffffff80000000 plus 16 MiB), loaded at physical 16 MiB.
 */
#define LOAD_OFFSET 0xffffffff80000000
#define KERNEL_START 0xffffffff81000000

OUTPUT_FORMAT("elf64-x86-64", "elf64-x86-64", "elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(phys_startup_64)

PHDRS {
	text PT_LOAD FLAGS(5);
	data PT_LOAD FLAGS(6);
	percpu PT_LOAD FLAGS(6);
	init PT_LOAD FLAGS(7);
	note PT_NOTE FLAGS(0);
}

SECTIONS
{
	. = KERNEL_START;
	phys_startup_64 = ABSOLUTE(startup_64 - LOAD_OFFSET);

	.text : AT(ADDR(.text) - LOAD_OFFSET) {
		_text = .;
		_stext = .;
		KEEP(*(.head.text))
		*(.text.hot .text.hot.*)
		*(.text .text.*)
		/* Entry code, which stack dumps and tracing recognise by address. */
		. = ALIGN(16);
		__entry_text_start = .;
		*(.entry.text)
		. = ALIGN(16);
		__irqentry_text_start = .;
		*(.irqentry.text)
		__irqentry_text_end = .;
		__entry_text_end = .;
		/* Lock functions, so a stack walk can step over them. */
		. = ALIGN(16);
		__lock_text_start = .;
		*(.spinlock.text)
		__lock_text_end = .;
		*(.fixup)
		_etext = .;
	} :text

	/*
	 * Read-only data and data each start on a 2 MiB boundary, so that text,
	 * read-only data and data keep large pages of their own once the text
	 * is made read-only and the rest non-executable. The gaps are freed at
	 * the end of boot.
	 */
	. = ALIGN(0x200000);
	.rodata : AT(ADDR(.rodata) - LOAD_OFFSET) {
		__start_rodata = .;
		/*
		 * The scheduling classes in precedence order: a class is above
		 * another exactly when its table comes first.
		 */
		. = ALIGN(64);
		__sched_class_highest = .;
		KEEP(*(__stop_sched_class))
		KEEP(*(__dl_sched_class))
		KEEP(*(__rt_sched_class))
		KEEP(*(__fair_sched_class))
		KEEP(*(__idle_sched_class))
		__sched_class_lowest = .;
		*(.rodata .rodata.*)
		/*
		 * Written during boot, read-only with the rest once the kernel is
		 * write-protected.
		 */
		. = ALIGN(8);
		__start_ro_after_init = .;
		*(.data..ro_after_init)
		__end_ro_after_init = .;
		. = ALIGN(8);
		__start___param = .;
		KEEP(*(__param))
		__stop___param = .;
		. = ALIGN(8);
		__earlycon_table = .;
		KEEP(*(__earlycon_table))
		__earlycon_table_end = .;
		. = ALIGN(8);
		__start___ex_table = .;
		KEEP(*(__ex_table))
		__stop___ex_table = .;
		/*
		 * The test initcalls, and the in-kernel test cases they run, are
		 * only in the test image; the shipped image's table is empty.
		 */
		. = ALIGN(8);
		__test_initcall_start = .;
		KEEP(*(.test_initcall))
		__test_initcall_end = .;
#ifdef KAVRO_KTEST
		. = ALIGN(8);
		__ktest_cases_start = .;
		KEEP(*(.ktest.cases))
		__ktest_cases_end = .;
#endif
	} :text

	/* The build ID and the hypervisor start notes. */
	.notes : AT(ADDR(.notes) - LOAD_OFFSET) {
		__start_notes = .;
		KEEP(*(.note.Xen))
		KEEP(*(.note.gnu.build-id))
		__stop_notes = .;
	} :text :note

	. = ALIGN(4096);
	__end_rodata = .;
	. = ALIGN(0x200000);
	__end_rodata_hpage_align = .;

	.data : AT(ADDR(.data) - LOAD_OFFSET) {
		_sdata = .;
		*(.data..page_aligned)
		/* Not the per-CPU sections: they form the load area below. */
		*(.data .data.[!.]* .data..[!p]*)
		/* WARN_ONCE sites mark themselves done: the table is written. */
		. = ALIGN(8);
		__start___bug_table = .;
		KEEP(*(__bug_table))
		__stop___bug_table = .;
		/* Dynamic-debug sites and class maps: their flags are written. */
		. = ALIGN(8);
		__start___dyndbg_classes = .;
		KEEP(*(__dyndbg_classes))
		__stop___dyndbg_classes = .;
		. = ALIGN(8);
		__start___dyndbg = .;
		KEEP(*(__dyndbg))
		__stop___dyndbg = .;
		_edata = .;
	} :data

	/*
	 * The per-CPU load area: the boot CPU's per-CPU data until the per-CPU
	 * allocator gives every CPU its own copy. The section is linked at 0,
	 * so a per-CPU variable's address is its offset in every CPU's area
	 * and "%gs:var" reaches the running CPU's copy; it is loaded in the
	 * image at __per_cpu_load.
	 */
	. = ALIGN(4096);
	__per_cpu_load = .;
	.data..percpu 0 : AT(__per_cpu_load - LOAD_OFFSET) {
		__per_cpu_start = .;
		KEEP(*(.data..percpu..first))
		. = ALIGN(4096);
		*(.data..percpu..page_aligned)
		. = ALIGN(64);
		*(.data..percpu..read_mostly)
		. = ALIGN(64);
		*(.data..percpu..shared_aligned)
		*(.data..percpu)
		. = ALIGN(64);
		__per_cpu_end = .;
	} :percpu
	. = __per_cpu_load + SIZEOF(.data..percpu);

	. = ALIGN(4096);
	__init_begin = .;
	.init.text : AT(ADDR(.init.text) - LOAD_OFFSET) {
		_sinittext = .;
		*(.init.text .init.text.*)
		_einittext = .;
		/* Replacement bytes are only copied from, at boot patching. */
		*(.altinstr_replacement)
	} :init

	.init.data : AT(ADDR(.init.data) - LOAD_OFFSET) {
		*(.init.data .init.data.*)
		*(.init.rodata .init.rodata.*)
		/* Alternative sequences, applied once at boot. */
		. = ALIGN(8);
		__alt_instructions = .;
		KEEP(*(.altinstructions))
		__alt_instructions_end = .;
		. = ALIGN(16);
		__start_init_setup = .;
		KEEP(*(init_setup))
		__stop_init_setup = .;
		. = ALIGN(4);
		__initcall_start = .;
		KEEP(*(.initcallearly.init))
		__initcall0_start = .;
		KEEP(*(.initcall0.init))
		__initcall1_start = .;
		KEEP(*(.initcall1.init))
		__initcall2_start = .;
		KEEP(*(.initcall2.init))
		__initcall3_start = .;
		KEEP(*(.initcall3.init))
		__initcall4_start = .;
		KEEP(*(.initcall4.init))
		__initcall5_start = .;
		KEEP(*(.initcall5.init))
		KEEP(*(.initcallrootfs.init))
		__initcall6_start = .;
		KEEP(*(.initcall6.init))
		__initcall7_start = .;
		KEEP(*(.initcall7.init))
		__initcall_end = .;
		. = ALIGN(8);
		__con_initcall_start = .;
		KEEP(*(.con_initcall.init))
		__con_initcall_end = .;
		. = ALIGN(8);
		__init_array_start = .;
		KEEP(*(.init_array .init_array.* .ctors .ctors.*))
		__init_array_end = .;
	} :init

	. = ALIGN(4096);
	__init_end = .;

	/* Lock sites: kept while one CPU runs and more may come, else freed. */
	.smp_locks : AT(ADDR(.smp_locks) - LOAD_OFFSET) {
		__smp_locks = .;
		KEEP(*(.smp_locks))
		. = ALIGN(4096);
		__smp_locks_end = .;
	} :init

	.bss : AT(ADDR(.bss) - LOAD_OFFSET) {
		__bss_start = .;
		*(.bss..page_aligned)
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(4096);
		__bss_stop = .;
	} :init

	/* Early allocations before memblock: 192 KiB after the BSS. */
	. = ALIGN(4096);
	.brk (NOLOAD) : AT(ADDR(.brk) - LOAD_OFFSET) {
		__brk_base = .;
		. += 0x30000;
		__brk_limit = .;
	} :init

	. = ALIGN(4096);
	_end = .;

	/DISCARD/ : {
		*(.discard) *(.discard.*)
		*(.eh_frame) *(.eh_frame_hdr)
		*(.comment)
		*(.note.GNU-stack)
		*(.note.gnu.property)
	}
}

ASSERT(__per_cpu_start == 0, "the per-CPU section must be linked at 0")
ASSERT(_end - LOAD_OFFSET <= 0x40000000, "kernel image larger than 1 GiB")
ASSERT(__init_array_end == __init_array_start, "static constructors are not run in the kernel")
