/*
 * Hosted layer: a host program cannot place symbols at kernel-image
 * addresses, so the image bounds are numbers a test sets.
 */
#pragma once

struct kernel_image_bounds {
	unsigned long text;
	unsigned long etext;
	unsigned long start_rodata;
	unsigned long end_rodata;
	unsigned long end_rodata_hpage_align;
	unsigned long brk_end;
};

extern "C" struct kernel_image_bounds hosted_kernel_image;

static inline struct kernel_image_bounds kernel_image_bounds(void)
{
	return hosted_kernel_image;
}

/* Where kernel-image symbols live; a test sets the numbers. */
struct ksym_image_ranges {
	unsigned long text;
	unsigned long end;
	unsigned long inittext;
	unsigned long einittext;
	unsigned long init_begin;
	unsigned long init_end;
};

extern "C" struct ksym_image_ranges hosted_ksym_image;

static inline struct ksym_image_ranges ksym_image_ranges(void)
{
	return hosted_ksym_image;
}
