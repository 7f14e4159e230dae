/* The generic start routine. */
#pragma once

#include <kavro/compiler.h>

extern "C" {
__noreturn void start_kernel(void);
__noreturn void rest_init(void);
}
