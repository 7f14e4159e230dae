/* Boundaries of the kernel image's sections. */
#pragma once

#include <kavro/init.h>

extern "C" {
extern char __per_cpu_load[], __per_cpu_start[], __per_cpu_end[];
extern char _sinittext[], _einittext[];
extern char __start_ro_after_init[], __end_ro_after_init[];
extern char init_thread_union[], __end_init_stack[];
/* The end of read-only data rounded up to 2 MiB; data starts there. */
extern char __end_rodata_hpage_align[];
/* The end of the brk area's used part. */
extern unsigned long _brk_end;
}

/* The image bounds the page-attribute checks compare addresses with. */
struct kernel_image_bounds {
	unsigned long text;
	unsigned long etext;
	unsigned long start_rodata;
	unsigned long end_rodata;
	unsigned long end_rodata_hpage_align;
	unsigned long brk_end;
};

static inline struct kernel_image_bounds kernel_image_bounds(void)
{
	return {(unsigned long)_text,		 (unsigned long)_etext,
		(unsigned long)__start_rodata,	 (unsigned long)__end_rodata,
		(unsigned long)__end_rodata_hpage_align, _brk_end};
}

/* Where kernel-image symbols live: the image itself and its init text. */
struct ksym_image_ranges {
	unsigned long text;
	unsigned long end;
	unsigned long inittext;
	unsigned long einittext;
	unsigned long init_begin;
	unsigned long init_end;
};

static inline struct ksym_image_ranges ksym_image_ranges(void)
{
	return {(unsigned long)_stext,	   (unsigned long)_end,
		(unsigned long)_sinittext, (unsigned long)_einittext,
		(unsigned long)__init_begin, (unsigned long)__init_end};
}
