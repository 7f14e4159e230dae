// Scalable bitmaps and tag queues.
#include <kavro/bitmap.h>
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/percpu.h>
#include <kavro/sbitmap.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/sprintf.h>
#include <kavro/wait.h>

extern "C" {
// Weak: the random generator and sequential files are optional here.
void get_random_bytes(void *buf, size_t len) __weak;
__printf(2, 3) void seq_printf(struct seq_file *m, const char *fmt, ...) __weak;
void seq_putc(struct seq_file *m, char c) __weak;
}

namespace {

/*
 * Word arrays and wait states need cache-line alignment, which the general
 * allocator promises only for some sizes. The block is over-allocated and
 * aligned by hand; just before the aligned start sits where it came from
 * and how many elements it holds.
 */
struct aligned_header {
	void *raw;
	unsigned int nr;
};

void *alloc_aligned(size_t elem_size, unsigned int nr, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(elem_size, (size_t)nr, &bytes) ||
	    __builtin_add_overflow(bytes, SMP_CACHE_BYTES + sizeof(aligned_header), &bytes))
		return nullptr;
	char *raw = static_cast<char *>(kzalloc(bytes, flags));
	if (!raw)
		return nullptr;
	uintptr_t start = ALIGN((uintptr_t)raw + sizeof(aligned_header), SMP_CACHE_BYTES);
	auto *h = reinterpret_cast<aligned_header *>(start) - 1;
	h->raw = raw;
	h->nr = nr;
	return reinterpret_cast<void *>(start);
}

unsigned int aligned_nr(const void *p)
{
	return (reinterpret_cast<const aligned_header *>(p) - 1)->nr;
}

void free_aligned(void *p)
{
	if (p)
		kfree((reinterpret_cast<aligned_header *>(p) - 1)->raw);
}

unsigned int random_below(unsigned int ceil)
{
	u32 r = 0;
	if (get_random_bytes)
		get_random_bytes(&r, sizeof(r));
	else
		r = (u32)raw_smp_processor_id() * 2654435761u;
	return (u32)(((u64)r * ceil) >> 32);
}

// Spread tags over at least four words when there are four or more.
int sbitmap_calculate_shift(unsigned int depth)
{
	int shift = 6;
	if (depth >= 4) {
		while ((4U << shift) > depth)
			shift--;
	}
	return shift;
}

unsigned int *this_cpu_hint(struct sbitmap *sb)
{
	return raw_cpu_ptr(sb->alloc_hint);
}

// The per-CPU hints are read and written without synchronisation: a race
// only changes where a search starts.
unsigned int update_alloc_hint_before_get(struct sbitmap *sb, unsigned int depth)
{
	unsigned int *p = this_cpu_hint(sb);
	unsigned int hint = READ_ONCE(*p);
	if (unlikely(hint >= depth)) {
		hint = depth ? random_below(depth) : 0;
		WRITE_ONCE(*p, hint);
	}
	return hint;
}

void update_alloc_hint_after_get(struct sbitmap *sb, unsigned int depth, unsigned int hint,
				 int nr)
{
	unsigned int *p = this_cpu_hint(sb);
	if (nr == -1) {
		// A full map: a hint is of no use.
		WRITE_ONCE(*p, 0U);
	} else if ((unsigned int)nr == hint || unlikely(sb->round_robin)) {
		// Only a hint that was used moves on.
		hint = (unsigned int)nr + 1;
		if (hint >= depth - 1)
			hint = 0;
		WRITE_ONCE(*p, hint);
	}
}

/*
 * Moves deferred frees back into the word, under its swap lock. Returns
 * whether a new search of the word can succeed: after a fold always; with
 * nothing to fold, only if the searched part of the word (from alloc_hint
 * when not wrapping) still has a free bit that a racing allocator did not
 * take, so a full word is given up instead of spun on.
 */
bool sbitmap_deferred_clear(struct sbitmap_word *map, unsigned int depth, unsigned int alloc_hint,
			    bool wrap)
{
	unsigned long flags;
	bool ret;

	raw_spin_lock_irqsave(&map->swap_lock, flags);
	if (!READ_ONCE(map->cleared)) {
		if (depth == 0) {
			ret = false;
		} else {
			unsigned long word_mask = ~0UL >> (BITS_PER_LONG - depth);
			if (!wrap && alloc_hint)
				word_mask &= ~((1UL << alloc_hint) - 1);
			ret = (READ_ONCE(map->word) & word_mask) != word_mask;
		}
	} else {
		unsigned long mask = xchg(&map->cleared, 0UL);
		__atomic_fetch_and(&map->word, ~mask, __ATOMIC_SEQ_CST);
		ret = true;
	}
	raw_spin_unlock_irqrestore(&map->swap_lock, flags);
	return ret;
}

int __sbitmap_get_word(unsigned long *word, unsigned long depth, unsigned int hint, bool wrap)
{
	unsigned int nr;

	// Starting at 0 there is nothing to wrap to.
	wrap = wrap && hint;
	for (;;) {
		nr = find_next_zero_bit(word, depth, hint);
		if (unlikely(nr >= depth)) {
			if (hint && wrap) {
				hint = 0;
				continue;
			}
			return -1;
		}
		// Acquire: the tag's owner sees what its previous owner released.
		if (!test_and_set_bit_lock(nr, word))
			break;
		hint = nr + 1;
		if (hint >= depth - 1)
			hint = 0;
	}
	return (int)nr;
}

int sbitmap_find_bit_in_word(struct sbitmap_word *map, unsigned int depth, unsigned int alloc_hint,
			     bool wrap)
{
	int nr;
	do {
		nr = __sbitmap_get_word(&map->word, depth, alloc_hint, wrap);
		if (nr != -1)
			break;
	} while (sbitmap_deferred_clear(map, depth, alloc_hint, wrap));
	return nr;
}

// The part of word index that a shallow allocation may use.
unsigned int map_depth_with_shallow(const struct sbitmap *sb, unsigned int index,
				    unsigned int shallow_depth)
{
	unsigned int word_depth = __map_depth(sb, (int)index);
	if (shallow_depth >= sb->depth)
		return word_depth;
	unsigned int product = word_depth * shallow_depth;
	unsigned int q = product / sb->depth;
	unsigned int r = product % sb->depth;
	if (r >= (index + 1) * word_depth)
		q++;
	return q;
}

int sbitmap_find_bit(struct sbitmap *sb, unsigned int shallow_depth, unsigned int index,
		     unsigned int alloc_hint, bool wrap)
{
	int nr = -1;

	for (unsigned int i = 0; i < sb->map_nr; i++) {
		unsigned int depth = map_depth_with_shallow(sb, index, shallow_depth);
		if (depth) {
			nr = sbitmap_find_bit_in_word(&sb->map[index], depth, alloc_hint, wrap);
			if (nr != -1) {
				nr += (int)(index << sb->shift);
				break;
			}
		}
		// Later words are searched from their start.
		alloc_hint = 0;
		if (++index >= sb->map_nr)
			index = 0;
	}
	return nr;
}

unsigned int __sbitmap_weight(const struct sbitmap *sb, bool set)
{
	unsigned int weight = 0;

	for (unsigned int i = 0; i < sb->map_nr; i++) {
		const struct sbitmap_word *word = &sb->map[i];
		unsigned int word_depth = __map_depth(sb, (int)i);
		unsigned long bits = READ_ONCE(set ? word->word : word->cleared);
		weight += bitmap_weight(&bits, word_depth);
	}
	return weight;
}

} // namespace

extern "C" {

int sbitmap_init_node(struct sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node,
		      bool round_robin, bool alloc_hint)
{
	if (shift < 0)
		shift = sbitmap_calculate_shift(depth);
	if (shift > 6)
		return -EINVAL;
	unsigned int bits_per_word = 1U << shift;

	sb->shift = (unsigned int)shift;
	sb->depth = depth;
	sb->map_nr = DIV_ROUND_UP(sb->depth, bits_per_word);
	sb->round_robin = round_robin;

	// No hint either: sbitmap_free() must find nothing to free.
	if (depth == 0) {
		sb->map = nullptr;
		sb->alloc_hint = nullptr;
		return 0;
	}

	if (alloc_hint) {
		sb->alloc_hint = alloc_percpu_gfp(unsigned int, flags);
		if (!sb->alloc_hint)
			return -ENOMEM;
		if (!round_robin) {
			unsigned int cpu;
			for_each_possible_cpu(cpu)
				*per_cpu_ptr(sb->alloc_hint, cpu) = random_below(depth);
		}
	} else {
		sb->alloc_hint = nullptr;
	}

	sb->map = static_cast<struct sbitmap_word *>(
		alloc_aligned(sizeof(struct sbitmap_word), sb->map_nr, flags));
	if (!sb->map) {
		free_percpu(sb->alloc_hint);
		sb->alloc_hint = nullptr;
		return -ENOMEM;
	}
	for (unsigned int i = 0; i < sb->map_nr; i++)
		raw_spin_lock_init(&sb->map[i].swap_lock);
	return 0;
}

void sbitmap_free(struct sbitmap *sb)
{
	free_percpu(sb->alloc_hint);
	sb->alloc_hint = nullptr;
	free_aligned(sb->map);
	sb->map = nullptr;
}

void sbitmap_resize(struct sbitmap *sb, unsigned int depth)
{
	unsigned int bits_per_word = 1U << sb->shift;

	for (unsigned int i = 0; i < sb->map_nr; i++)
		sbitmap_deferred_clear(&sb->map[i], 0, 0, false);

	// The words are never reallocated: a depth needing more than exist is cut to fit.
	if (sb->map) {
		unsigned int capacity = aligned_nr(sb->map) * bits_per_word;
		if (WARN_ON_ONCE(depth > capacity))
			depth = capacity;
	}
	sb->depth = depth;
	sb->map_nr = DIV_ROUND_UP(sb->depth, bits_per_word);
}

int sbitmap_get(struct sbitmap *sb)
{
	if (!sb->map_nr)
		return -1;
	if (WARN_ON_ONCE(unlikely(!sb->alloc_hint)))
		return -1;

	unsigned int depth = READ_ONCE(sb->depth);
	unsigned int hint = update_alloc_hint_before_get(sb, depth);
	unsigned int index = SB_NR_TO_INDEX(sb, hint);
	// Unless round-robin, low tags are reused: start at the word's first bit.
	unsigned int alloc_hint = sb->round_robin ? SB_NR_TO_BIT(sb, hint) : 0;
	int nr = sbitmap_find_bit(sb, UINT_MAX, index, alloc_hint, !sb->round_robin);

	update_alloc_hint_after_get(sb, depth, hint, nr);
	return nr;
}

int sbitmap_get_shallow(struct sbitmap *sb, unsigned long shallow_depth)
{
	if (!sb->map_nr)
		return -1;
	if (WARN_ON_ONCE(unlikely(!sb->alloc_hint)))
		return -1;

	unsigned int depth = READ_ONCE(sb->depth);
	unsigned int hint = update_alloc_hint_before_get(sb, depth);
	unsigned int index = SB_NR_TO_INDEX(sb, hint);
	unsigned int shallow = (unsigned int)kmin<unsigned long>(shallow_depth, UINT_MAX);
	int nr = sbitmap_find_bit(sb, shallow, index, SB_NR_TO_BIT(sb, hint), true);

	update_alloc_hint_after_get(sb, depth, hint, nr);
	return nr;
}

bool sbitmap_any_bit_set(const struct sbitmap *sb)
{
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		if (READ_ONCE(sb->map[i].word) & ~READ_ONCE(sb->map[i].cleared))
			return true;
	}
	return false;
}

unsigned int sbitmap_weight(const struct sbitmap *sb)
{
	return __sbitmap_weight(sb, true) - __sbitmap_weight(sb, false);
}

void sbitmap_show(struct sbitmap *sb, struct seq_file *m)
{
	if (!seq_printf)
		return;
	seq_printf(m, "depth=%u\n", sb->depth);
	seq_printf(m, "busy=%u\n", sbitmap_weight(sb));
	seq_printf(m, "cleared=%u\n", __sbitmap_weight(sb, false));
	seq_printf(m, "bits_per_word=%u\n", 1U << sb->shift);
	seq_printf(m, "map_nr=%u\n", sb->map_nr);
}

} // extern "C"

namespace {

void emit_byte(struct seq_file *m, unsigned int offset, u8 byte)
{
	if ((offset & 0xf) == 0) {
		if (offset != 0)
			seq_putc(m, '\n');
		seq_printf(m, "%08x:", offset);
	}
	if ((offset & 0x1) == 0)
		seq_putc(m, ' ');
	seq_printf(m, "%02x", byte);
}

} // namespace

extern "C" {

// The in-use tags as a byte stream: every word contributes its depth in bits.
void sbitmap_bitmap_show(struct sbitmap *sb, struct seq_file *m)
{
	u8 byte = 0;
	unsigned int byte_bits = 0;
	unsigned int offset = 0;

	if (!seq_printf || !seq_putc)
		return;
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		unsigned long word = READ_ONCE(sb->map[i].word) & ~READ_ONCE(sb->map[i].cleared);
		unsigned int word_bits = __map_depth(sb, (int)i);

		while (word_bits > 0) {
			unsigned int bits = kmin(8 - byte_bits, word_bits);

			byte |= (u8)((word & ((1UL << bits) - 1)) << byte_bits);
			byte_bits += bits;
			if (byte_bits == 8) {
				emit_byte(m, offset, byte);
				byte = 0;
				byte_bits = 0;
				offset++;
			}
			word >>= bits;
			word_bits -= bits;
		}
	}
	if (byte_bits) {
		emit_byte(m, offset, byte);
		offset++;
	}
	if (offset)
		seq_putc(m, '\n');
}

} // extern "C"

namespace {

unsigned int sbq_calc_wake_batch(unsigned int depth)
{
	return clamp_t(unsigned int, depth / SBQ_WAIT_QUEUES, 1, SBQ_WAKE_BATCH);
}

void sbitmap_queue_update_wake_batch(struct sbitmap_queue *sbq, unsigned int depth)
{
	unsigned int wake_batch = sbq_calc_wake_batch(kmin(depth, sbq->min_shallow_depth));
	if (sbq->wake_batch != wake_batch)
		WRITE_ONCE(sbq->wake_batch, wake_batch);
}

// Wakes up to nr exclusive waiters, rotating over the queues from wake_index.
void __sbitmap_queue_wake_up(struct sbitmap_queue *sbq, int nr)
{
	if (!atomic_read(&sbq->ws_active))
		return;

	int wake_index = atomic_read(&sbq->wake_index);
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		struct sbq_wait_state *ws = &sbq->ws[wake_index];

		// Moving on before looking lets every queue have its turn.
		wake_index = (wake_index + 1) % SBQ_WAIT_QUEUES;
		if (waitqueue_active(&ws->wait)) {
			int woken = __wake_up(&ws->wait, TASK_NORMAL, nr, nullptr);
			if (woken == nr)
				break;
			nr -= woken;
		}
	}
	if (wake_index != atomic_read(&sbq->wake_index))
		atomic_set(&sbq->wake_index, wake_index);
}

void sbitmap_update_cpu_hint(struct sbitmap *sb, unsigned int cpu, unsigned int tag)
{
	if (likely(!sb->round_robin && tag < sb->depth && cpu < nr_cpu_ids))
		WRITE_ONCE(*per_cpu_ptr(sb->alloc_hint, cpu), tag);
}

} // namespace

extern "C" {

int sbitmap_queue_init_node(struct sbitmap_queue *sbq, unsigned int depth, int shift,
			    bool round_robin, gfp_t flags, int node)
{
	int ret = sbitmap_init_node(&sbq->sb, depth, shift, flags, node, round_robin, true);
	if (ret)
		return ret;

	sbq->min_shallow_depth = UINT_MAX;
	sbq->wake_batch = sbq_calc_wake_batch(depth);
	atomic_set(&sbq->wake_index, 0);
	atomic_set(&sbq->ws_active, 0);
	atomic_set(&sbq->completion_cnt, 0);
	atomic_set(&sbq->wakeup_cnt, 0);

	sbq->ws = static_cast<struct sbq_wait_state *>(
		alloc_aligned(sizeof(struct sbq_wait_state), SBQ_WAIT_QUEUES, flags));
	if (!sbq->ws) {
		sbitmap_free(&sbq->sb);
		return -ENOMEM;
	}
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
		init_waitqueue_head(&sbq->ws[i].wait);
	return 0;
}

void sbitmap_queue_free(struct sbitmap_queue *sbq)
{
	free_aligned(sbq->ws);
	sbq->ws = nullptr;
	sbitmap_free(&sbq->sb);
}

void sbitmap_queue_recalculate_wake_batch(struct sbitmap_queue *sbq, unsigned int users)
{
	unsigned int depth = DIV_ROUND_UP(sbq->sb.depth, kmax(users, 1U));
	unsigned int wake_batch = sbq_calc_wake_batch(depth);
	if (READ_ONCE(sbq->wake_batch) != wake_batch)
		WRITE_ONCE(sbq->wake_batch, wake_batch);
}

void sbitmap_queue_resize(struct sbitmap_queue *sbq, unsigned int depth)
{
	sbitmap_queue_update_wake_batch(sbq, depth);
	sbitmap_resize(&sbq->sb, depth);
}

int __sbitmap_queue_get(struct sbitmap_queue *sbq)
{
	return sbitmap_get(&sbq->sb);
}

int sbitmap_queue_get_shallow(struct sbitmap_queue *sbq, unsigned int shallow_depth)
{
	WARN_ON_ONCE(shallow_depth < sbq->min_shallow_depth);
	return sbitmap_get_shallow(&sbq->sb, shallow_depth);
}

unsigned long __sbitmap_queue_get_batch(struct sbitmap_queue *sbq, int nr_tags,
					unsigned int *offset)
{
	struct sbitmap *sb = &sbq->sb;

	if (unlikely(sb->round_robin) || !sb->map_nr || nr_tags <= 0 || nr_tags >= BITS_PER_LONG)
		return 0;

	unsigned int depth = READ_ONCE(sb->depth);
	unsigned int hint = update_alloc_hint_before_get(sb, depth);
	unsigned int index = SB_NR_TO_INDEX(sb, hint);

	for (unsigned int i = 0; i < sb->map_nr; i++) {
		struct sbitmap_word *map = &sb->map[index];
		unsigned int map_depth = __map_depth(sb, (int)index);

		sbitmap_deferred_clear(map, 0, 0, false);
		unsigned long val = READ_ONCE(map->word);
		if ((val & BITMAP_LAST_WORD_MASK(map_depth)) != BITMAP_LAST_WORD_MASK(map_depth)) {
			unsigned int nr = find_first_zero_bit(&map->word, map_depth);
			if (nr + (unsigned int)nr_tags <= map_depth) {
				unsigned long get_mask = ((1UL << nr_tags) - 1) << nr;

				while (!__atomic_compare_exchange_n(&map->word, &val, val | get_mask,
								    false, __ATOMIC_ACQUIRE,
								    __ATOMIC_RELAXED))
					;
				// Tags another CPU already held are holes in the result.
				get_mask = (get_mask & ~val) >> nr;
				if (get_mask) {
					*offset = nr + (index << sb->shift);
					update_alloc_hint_after_get(sb, depth, hint,
								    (int)(*offset + nr_tags - 1));
					return get_mask;
				}
			}
		}
		// Jump to the next word.
		if (++index >= sb->map_nr)
			index = 0;
	}
	return 0;
}

void sbitmap_queue_min_shallow_depth(struct sbitmap_queue *sbq, unsigned int min_shallow_depth)
{
	sbq->min_shallow_depth = min_shallow_depth;
	sbitmap_queue_update_wake_batch(sbq, sbq->sb.depth);
}

void sbitmap_queue_wake_up(struct sbitmap_queue *sbq, int nr)
{
	unsigned int wake_batch = READ_ONCE(sbq->wake_batch);

	if (!atomic_read(&sbq->ws_active))
		return;

	atomic_add(nr, &sbq->completion_cnt);
	int wakeups = atomic_read(&sbq->wakeup_cnt);

	// Only the CPU that advances wakeup_cnt by a batch does the waking.
	do {
		if ((unsigned int)(atomic_read(&sbq->completion_cnt) - wakeups) < wake_batch)
			return;
	} while (!atomic_try_cmpxchg(&sbq->wakeup_cnt, &wakeups, wakeups + (int)wake_batch));

	__sbitmap_queue_wake_up(sbq, (int)wake_batch);
}

void sbitmap_queue_clear(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu)
{
	// Everything the owner did with the tag is ordered before its reuse.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	sbitmap_deferred_clear_bit(&sbq->sb, nr);
	// Pairs with the barrier in set_current_state(): a waiter either sees
	// the free or is seen in ws_active and its queue.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	sbitmap_queue_wake_up(sbq, 1);
	sbitmap_update_cpu_hint(&sbq->sb, cpu, nr);
}

void sbitmap_queue_clear_batch(struct sbitmap_queue *sbq, int offset, int *tags, int nr_tags)
{
	struct sbitmap *sb = &sbq->sb;
	unsigned long *addr = nullptr;
	unsigned long mask = 0;

	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	for (int i = 0; i < nr_tags; i++) {
		unsigned int tag = (unsigned int)(tags[i] - offset);
		unsigned long *this_addr = &sb->map[SB_NR_TO_INDEX(sb, tag)].word;

		if (!addr) {
			addr = this_addr;
		} else if (addr != this_addr) {
			__atomic_fetch_and(addr, ~mask, __ATOMIC_RELEASE);
			mask = 0;
			addr = this_addr;
		}
		mask |= 1UL << SB_NR_TO_BIT(sb, tag);
	}
	if (mask)
		__atomic_fetch_and(addr, ~mask, __ATOMIC_RELEASE);

	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	sbitmap_queue_wake_up(sbq, nr_tags);
	if (nr_tags > 0)
		sbitmap_update_cpu_hint(sb, (unsigned int)raw_smp_processor_id(),
					(unsigned int)(tags[nr_tags - 1] - offset));
}

void sbitmap_queue_wake_all(struct sbitmap_queue *sbq)
{
	// Pairs with the barrier in set_current_state() like a free does.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);

	int wake_index = atomic_read(&sbq->wake_index);
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		struct sbq_wait_state *ws = &sbq->ws[wake_index];

		if (waitqueue_active(&ws->wait))
			__wake_up(&ws->wait, TASK_NORMAL, 1, nullptr);
		wake_index = (wake_index + 1) % SBQ_WAIT_QUEUES;
	}
}

void sbitmap_queue_show(struct sbitmap_queue *sbq, struct seq_file *m)
{
	if (!seq_printf || !seq_putc)
		return;
	sbitmap_show(&sbq->sb, m);

	seq_printf(m, "alloc_hint={");
	bool first = true;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (!sbq->sb.alloc_hint)
			break;
		if (!first)
			seq_printf(m, ", ");
		first = false;
		seq_printf(m, "%u", READ_ONCE(*per_cpu_ptr(sbq->sb.alloc_hint, cpu)));
	}
	seq_printf(m, "}\n");

	seq_printf(m, "wake_batch=%u\n", sbq->wake_batch);
	seq_printf(m, "wake_index=%d\n", atomic_read(&sbq->wake_index));
	seq_printf(m, "ws_active=%d\n", atomic_read(&sbq->ws_active));

	seq_printf(m, "ws={\n");
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
		seq_printf(m, "\t{.wait=%s},\n",
			   waitqueue_active(&sbq->ws[i].wait) ? "active" : "inactive");
	seq_printf(m, "}\n");

	seq_printf(m, "round_robin=%d\n", sbq->sb.round_robin);
	seq_printf(m, "min_shallow_depth=%u\n", sbq->min_shallow_depth);
}

void sbitmap_add_wait_queue(struct sbitmap_queue *sbq, struct sbq_wait_state *ws,
			    struct sbq_wait *sbq_wait)
{
	if (!sbq_wait->sbq) {
		sbq_wait->sbq = sbq;
		atomic_inc(&sbq->ws_active);
		add_wait_queue(&ws->wait, &sbq_wait->wait);
	}
}

void sbitmap_del_wait_queue(struct sbq_wait *sbq_wait)
{
	// Re-initialised afterwards, so a second removal is harmless.
	list_del_init(&sbq_wait->wait.entry);
	if (sbq_wait->sbq) {
		atomic_dec(&sbq_wait->sbq->ws_active);
		sbq_wait->sbq = nullptr;
	}
}

void sbitmap_prepare_to_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws,
			     struct sbq_wait *sbq_wait, int state)
{
	if (!sbq_wait->sbq) {
		atomic_inc(&sbq->ws_active);
		sbq_wait->sbq = sbq;
	}
	prepare_to_wait_exclusive(&ws->wait, &sbq_wait->wait, state);
}

void sbitmap_finish_wait(struct sbitmap_queue *sbq, struct sbq_wait_state *ws,
			 struct sbq_wait *sbq_wait)
{
	finish_wait(&ws->wait, &sbq_wait->wait);
	if (sbq_wait->sbq) {
		atomic_dec(&sbq->ws_active);
		sbq_wait->sbq = nullptr;
	}
}

} // extern "C"
