/* Stable merge sort of a whole list_head list. */
#pragma once

#include <kavro/types.h>

typedef int (*list_cmp_func_t)(void *priv, const struct list_head *a, const struct list_head *b);

extern "C" void list_sort(void *priv, struct list_head *head, list_cmp_func_t cmp);
