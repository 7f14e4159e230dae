/* Concatenation of two NULL-terminated pointer arrays. */
#pragma once

extern "C" {
/* A new array of a's entries, then b's, then NULL; NULL if out of memory. May sleep. */
void **__memcat_p(void **a, void **b);
}

#define memcat_p(a, b) ((__typeof__(*(a)) *)__memcat_p((void **)(a), (void **)(b)))
