/* Reader-writer spinlocks live with the spinlocks: one set of entry points. */
#pragma once

#include <kavro/spinlock.h>
