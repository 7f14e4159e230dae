/* Greatest common divisor. */
#pragma once

#include <kavro/compiler.h>

extern "C" {
unsigned long gcd(unsigned long a, unsigned long b) __attribute__((__const__));
}
