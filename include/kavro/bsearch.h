/* Binary search of a sorted array of fixed-size elements. */
#pragma once

#include <kavro/sort.h>
#include <kavro/types.h>

extern "C" void *bsearch(const void *key, const void *base, size_t num, size_t size, cmp_func_t cmp);
