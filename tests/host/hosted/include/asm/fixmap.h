/*
 * Hosted layer: the fixmap area is wherever the test reserved host address
 * space for it; the slot layout is the kernel's.
 */
#pragma once

extern "C" unsigned long hosted_fixaddr_top;
#define FIXADDR_TOP hosted_fixaddr_top

#include_next <asm/fixmap.h>
