/*
 * Stack depot: stores each distinct call stack once and names it by a
 * 32-bit handle, so that debugging facilities can keep a handle per event
 * instead of a whole trace. Saving never sleeps and works in any context;
 * handle 0 means that no stack is stored.
 */
#pragma once

#include <kavro/gfp_types.h>
#include <kavro/list.h>
#include <kavro/refcount.h>
#include <kavro/types.h>

typedef u32 depot_stack_handle_t;
typedef u32 depot_flags_t;

/* May allocate a new pool (else only existing space is used). */
#define STACK_DEPOT_FLAG_CAN_ALLOC ((depot_flags_t)0x0001)
/* Take a reference, to be dropped with stack_depot_put(). */
#define STACK_DEPOT_FLAG_GET ((depot_flags_t)0x0002)
#define STACK_DEPOT_FLAGS_MASK (STACK_DEPOT_FLAG_CAN_ALLOC | STACK_DEPOT_FLAG_GET)

/* Caller-defined bits at the top of a handle, ignored by the depot. */
#define STACK_DEPOT_EXTRA_BITS 5
#define DEPOT_HANDLE_BITS 32
#define DEPOT_POOL_ORDER 2
#define DEPOT_POOL_SIZE (1UL << (12 + DEPOT_POOL_ORDER))
#define DEPOT_STACK_ALIGN 4
#define DEPOT_OFFSET_BITS (DEPOT_POOL_ORDER + 12 - DEPOT_STACK_ALIGN)
#define DEPOT_POOL_INDEX_BITS (DEPOT_HANDLE_BITS - DEPOT_OFFSET_BITS - STACK_DEPOT_EXTRA_BITS)
#define DEPOT_MAX_POOLS 8192
#define CONFIG_STACKDEPOT_MAX_FRAMES 64

union handle_parts {
	depot_stack_handle_t handle;
	struct {
		u32 pool_index_plus_1 : DEPOT_POOL_INDEX_BITS;
		u32 offset : DEPOT_OFFSET_BITS;
		u32 extra : STACK_DEPOT_EXTRA_BITS;
	};
};
static_assert(sizeof(union handle_parts) == 4);
static_assert(DEPOT_POOL_INDEX_BITS == 17 && DEPOT_OFFSET_BITS == 10);

struct stack_record {
	struct list_head hash_list; /* bucket chain, read under RCU */
	u32 hash;
	u32 size; /* number of entries */
	union handle_parts handle;
	refcount_t count; /* saturated for persistent records, 0 once freed */
	union {
		unsigned long entries[CONFIG_STACKDEPOT_MAX_FRAMES];
		/* Once freed: the free list and the grace period it waits for. */
		struct {
			struct list_head free_list;
			unsigned long rcu_state;
		};
	};
};
static_assert(sizeof(struct stack_record) == 544);
static_assert(__builtin_offsetof(struct stack_record, entries) == 32);

extern "C" {
depot_stack_handle_t stack_depot_save_flags(unsigned long *entries, unsigned int nr_entries,
					    gfp_t alloc_flags, depot_flags_t depot_flags);
depot_stack_handle_t stack_depot_save(unsigned long *entries, unsigned int nr_entries,
				      gfp_t alloc_flags);
unsigned int stack_depot_fetch(depot_stack_handle_t handle, unsigned long **entries);
void stack_depot_put(depot_stack_handle_t handle);
void stack_depot_print(depot_stack_handle_t stack);
int stack_depot_snprint(depot_stack_handle_t handle, char *buf, size_t size, int spaces);
depot_stack_handle_t stack_depot_set_extra_bits(depot_stack_handle_t handle,
						unsigned int extra_bits);
unsigned int stack_depot_get_extra_bits(depot_stack_handle_t handle);
struct stack_record *__stack_depot_get_stack_record(depot_stack_handle_t handle);
[[nodiscard]] int stack_depot_init(void);
void stack_depot_request_early_init(void);
int stack_depot_early_init(void);
/* The statistics text ("pools: N" and one line per counter); its length. */
int stack_depot_format_stats(char *buf, size_t size);
}
