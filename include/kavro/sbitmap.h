/*
 * Scalable bitmaps: small integers ("tags") handed out to many CPUs at once
 * with little cache-line contention. The tags are spread over words on
 * their own cache lines, each CPU starts searching at its own hint, and a
 * free only marks the tag in a separate `cleared` word, which allocators
 * fold back in when a word looks full. A tag queue adds waiting: sleepers
 * on eight wait queues, woken in batches as tags are freed.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/cache.h>
#include <kavro/compiler.h>
#include <kavro/gfp_types.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/wait.h>

struct seq_file;

/* One word of tags; word and cleared sit on separate cache lines. */
struct sbitmap_word {
	unsigned long word __aligned(SMP_CACHE_BYTES);	  /* set: tag in use */
	unsigned long cleared __aligned(SMP_CACHE_BYTES); /* set: freed, not yet folded */
	raw_spinlock_t swap_lock;			  /* serialises folding */
} __aligned(SMP_CACHE_BYTES);
static_assert(sizeof(struct sbitmap_word) == 2 * SMP_CACHE_BYTES);

struct sbitmap {
	unsigned int depth;	   /* number of tags */
	unsigned int shift;	   /* log2 of the tags per word */
	unsigned int map_nr;	   /* words in use */
	bool round_robin;	   /* hand tags out strictly in order from the hint */
	struct sbitmap_word *map;
	/* Where each CPU starts searching (per-CPU); NULL when not requested. */
	unsigned int *alloc_hint;
};

#define SBQ_WAIT_QUEUES 8
#define SBQ_WAKE_BATCH 8

struct sbq_wait_state {
	wait_queue_head_t wait;
} __aligned(SMP_CACHE_BYTES);

struct sbitmap_queue {
	struct sbitmap sb;
	unsigned int wake_batch;    /* frees that wake one batch of waiters */
	atomic_t wake_index;	    /* next wait queue to wake */
	struct sbq_wait_state *ws;  /* SBQ_WAIT_QUEUES wait queues */
	atomic_t ws_active;	    /* waiters registered on any queue */
	unsigned int min_shallow_depth;
	atomic_t completion_cnt;    /* frees counted for batching */
	atomic_t wakeup_cnt;	    /* frees already paid for by wake-ups */
};

/* A waiter; sbq is the queue it is counted in, NULL when it is not. */
struct sbq_wait {
	struct sbitmap_queue *sbq;
	struct wait_queue_entry wait;
};

#define DEFINE_SBQ_WAIT(name)                                                  \
	struct sbq_wait name = {                                               \
		.sbq = nullptr,                                                \
		.wait = {                                                      \
			.flags = 0,                                            \
			.private_ = current,                                   \
			.func = autoremove_wake_function,                      \
			.entry = LIST_HEAD_INIT((name).wait.entry),            \
		},                                                             \
	}

extern "C" {
[[nodiscard]] int sbitmap_init_node(struct sbitmap *sb, unsigned int depth, int shift,
				    gfp_t flags, int node, bool round_robin, bool alloc_hint);
void sbitmap_free(struct sbitmap *sb);
void sbitmap_resize(struct sbitmap *sb, unsigned int depth);
int sbitmap_get(struct sbitmap *sb);
int sbitmap_get_shallow(struct sbitmap *sb, unsigned long shallow_depth);
bool sbitmap_any_bit_set(const struct sbitmap *sb);
unsigned int sbitmap_weight(const struct sbitmap *sb);
void sbitmap_show(struct sbitmap *sb, struct seq_file *m);
void sbitmap_bitmap_show(struct sbitmap *sb, struct seq_file *m);

[[nodiscard]] int sbitmap_queue_init_node(struct sbitmap_queue *sbq, unsigned int depth,
					  int shift, bool round_robin, gfp_t flags, int node);
void sbitmap_queue_free(struct sbitmap_queue *sbq);
void sbitmap_queue_resize(struct sbitmap_queue *sbq, unsigned int depth);
int __sbitmap_queue_get(struct sbitmap_queue *sbq);
int sbitmap_queue_get_shallow(struct sbitmap_queue *sbq, unsigned int shallow_depth);
unsigned long __sbitmap_queue_get_batch(struct sbitmap_queue *sbq, int nr_tags,
					unsigned int *offset);
void sbitmap_queue_clear(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu);
void sbitmap_queue_clear_batch(struct sbitmap_queue *sbq, int offset, int *tags, int nr_tags);
void sbitmap_queue_min_shallow_depth(struct sbitmap_queue *sbq, unsigned int min_shallow_depth);
void sbitmap_queue_recalculate_wake_batch(struct sbitmap_queue *sbq, unsigned int users);
void sbitmap_queue_wake_up(struct sbitmap_queue *sbq, int nr);
void sbitmap_queue_wake_all(struct sbitmap_queue *sbq);
void sbitmap_queue_show(struct sbitmap_queue *sbq, struct seq_file *m);

void sbitmap_prepare_to_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws,
			     struct sbq_wait *sbq_wait, int state);
void sbitmap_finish_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws,
			 struct sbq_wait *sbq_wait);
void sbitmap_add_wait_queue(struct sbitmap_queue *sbq, struct sbq_wait_state *ws,
			    struct sbq_wait *sbq_wait);
void sbitmap_del_wait_queue(struct sbq_wait *sbq_wait);
}

#define SB_NR_TO_INDEX(sb, bitnr) ((bitnr) >> (sb)->shift)
#define SB_NR_TO_BIT(sb, bitnr) ((bitnr) & ((1U << (sb)->shift) - 1U))

static inline unsigned int __map_depth(const struct sbitmap *sb, int index)
{
	if (index == (int)sb->map_nr - 1)
		return sb->depth - (index << sb->shift);
	return 1U << sb->shift;
}

static inline bool sbitmap_test_bit(struct sbitmap *sb, unsigned int bitnr)
{
	return test_bit(SB_NR_TO_BIT(sb, bitnr), &sb->map[SB_NR_TO_INDEX(sb, bitnr)].word);
}

/* Takes a tag out of use at once, bypassing the deferred path. */
static inline void sbitmap_clear_bit(struct sbitmap *sb, unsigned int bitnr)
{
	clear_bit(SB_NR_TO_BIT(sb, bitnr), &sb->map[SB_NR_TO_INDEX(sb, bitnr)].word);
}

/* Marks a tag freed; it becomes allocatable when its word is folded. */
static inline void sbitmap_deferred_clear_bit(struct sbitmap *sb, unsigned int bitnr)
{
	set_bit(SB_NR_TO_BIT(sb, bitnr), &sb->map[SB_NR_TO_INDEX(sb, bitnr)].cleared);
}

static inline int sbitmap_queue_get(struct sbitmap_queue *sbq, unsigned int *cpu)
{
	*cpu = (unsigned int)raw_smp_processor_id();
	return __sbitmap_queue_get(sbq);
}

/* The wait queue to sleep on next, rotating over the eight. */
static inline struct sbq_wait_state *sbq_wait_ptr(struct sbitmap_queue *sbq, atomic_t *wait_index)
{
	int old = atomic_read(wait_index);
	int next = (old + 1) % SBQ_WAIT_QUEUES;
	atomic_cmpxchg(wait_index, old, next);
	return &sbq->ws[old];
}
