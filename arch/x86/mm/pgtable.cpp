// Page-table pages shared between address spaces: the list of every
// process's top-level table, which new kernel top-level entries are copied
// into.
#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/spinlock.h>
#include <asm/pgtable.h>

#include "mm_internal.h"

extern "C" {
LIST_HEAD(pgd_list);
DEFINE_SPINLOCK(pgd_lock);
}
