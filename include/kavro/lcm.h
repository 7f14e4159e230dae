/* Least common multiple. */
#pragma once

#include <kavro/compiler.h>

extern "C" {
unsigned long lcm(unsigned long a, unsigned long b) __attribute__((__const__));
unsigned long lcm_not_zero(unsigned long a, unsigned long b) __attribute__((__const__));
}
