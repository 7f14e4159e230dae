/*
 * The lock-less log ring buffer.
 *
 * Writers reserve a descriptor (by moving head_id with a compare-exchange)
 * and a text block (by moving head_lpos), fill both, and commit. When the
 * rings are full the tail is pushed first: the oldest descriptor is made
 * reusable and its text block invalidated. Every state change of a
 * descriptor is a compare-exchange on its state word, which carries the
 * descriptor id, so a writer working on a stale id simply fails.
 *
 * Readers never write. They copy a record and then re-read its state word:
 * the copy counts only if the record is still finalized with the same
 * sequence number.
 */
#include <kavro/atomic.h>
#include <kavro/errno.h>
#include <kavro/irqflags.h>
#include <kavro/printk.h>

#include "internal.h"
#include "printk_ringbuffer.h"

#define DATA_SIZE(data_ring) _DATA_SIZE((data_ring)->size_bits)
#define DATA_SIZE_MASK(data_ring) (DATA_SIZE(data_ring) - 1)
#define DESCS_COUNT(desc_ring) _DESCS_COUNT((desc_ring)->count_bits)
#define DESCS_COUNT_MASK(desc_ring) (DESCS_COUNT(desc_ring) - 1)

/* Position inside the ring, and how many times the ring has wrapped. */
#define DATA_INDEX(data_ring, lpos) ((lpos) & DATA_SIZE_MASK(data_ring))
#define DATA_WRAPS(data_ring, lpos) ((lpos) >> (data_ring)->size_bits)
#define DATA_THIS_WRAP_START_LPOS(data_ring, lpos) ((lpos) & ~DATA_SIZE_MASK(data_ring))

#define DESC_INDEX(desc_ring, n) ((n) & DESCS_COUNT_MASK(desc_ring))
/* The id that the same slot held one wrap earlier. */
#define DESC_ID_PREV_WRAP(desc_ring, id) DESC_ID((id) - DESCS_COUNT(desc_ring))

#define LPOS_DATALESS(lpos) ((lpos) & 1UL)
#define BLK_DATALESS(blk) (LPOS_DATALESS((blk)->begin) && LPOS_DATALESS((blk)->next))

static struct prb_desc *to_desc(struct prb_desc_ring *desc_ring, u64 n)
{
	return &desc_ring->descs[DESC_INDEX(desc_ring, n)];
}

static struct printk_info *to_info(struct prb_desc_ring *desc_ring, u64 n)
{
	return &desc_ring->infos[DESC_INDEX(desc_ring, n)];
}

static struct prb_data_block *to_block(struct prb_data_ring *data_ring, unsigned long begin_lpos)
{
	return (struct prb_data_block *)&data_ring->data[DATA_INDEX(data_ring, begin_lpos)];
}

/* Header plus text, padded so that every block starts 8-byte aligned. */
static unsigned int to_blk_size(unsigned int size)
{
	struct prb_data_block *db = nullptr;

	size += sizeof(*db);
	size = (size + sizeof(db->id) - 1) & ~(unsigned int)(sizeof(db->id) - 1);
	return size;
}

static bool data_check_size(struct prb_data_ring *data_ring, unsigned int size)
{
	if (size == 0)
		return true;
	/* A block needs room for its header, and the ring never holds just one. */
	return to_blk_size(size) <= DATA_SIZE(data_ring) - sizeof(struct prb_data_block);
}

static enum desc_state get_desc_state(unsigned long id, unsigned long state_val)
{
	if (id != DESC_ID(state_val))
		return desc_miss;
	return (enum desc_state)DESC_STATE(state_val);
}

/*
 * Copies the descriptor of id and, if wanted, the record's seq and caller
 * id. The copies are only valid for the returned state, which is read
 * again after them.
 */
static enum desc_state desc_read(struct prb_desc_ring *desc_ring, unsigned long id,
				 struct prb_desc *desc_out, u64 *seq_out, u32 *caller_id_out)
{
	struct printk_info *info = to_info(desc_ring, id);
	struct prb_desc *desc = to_desc(desc_ring, id);
	atomic_long_t *state_var = &desc->state_var;
	enum desc_state d_state;
	unsigned long state_val;

	state_val = atomic_long_read(state_var);
	d_state = get_desc_state(id, state_val);
	if (d_state == desc_miss || d_state == desc_reserved)
		goto out;

	/* Pairs with the full barrier of the compare-exchange that set the state. */
	smp_rmb();

	if (desc_out) {
		desc_out->text_blk_lpos.begin = READ_ONCE(desc->text_blk_lpos.begin);
		desc_out->text_blk_lpos.next = READ_ONCE(desc->text_blk_lpos.next);
	}
	if (seq_out)
		*seq_out = READ_ONCE(info->seq);
	if (caller_id_out)
		*caller_id_out = READ_ONCE(info->caller_id);

	/* The copies must be complete before the state is checked again. */
	smp_rmb();
	state_val = atomic_long_read(state_var);
	d_state = get_desc_state(id, state_val);
out:
	if (desc_out)
		atomic_long_set(&desc_out->state_var, state_val);
	return d_state;
}

static void desc_make_reusable(struct prb_desc_ring *desc_ring, unsigned long id)
{
	unsigned long val_finalized = DESC_SV(id, desc_finalized);
	unsigned long val_reusable = DESC_SV(id, desc_reusable);
	struct prb_desc *desc = to_desc(desc_ring, id);

	/* Losing the race means another CPU did it already. */
	atomic_long_try_cmpxchg(&desc->state_var, &val_finalized, val_reusable);
}

/*
 * Makes every block from lpos_begin up to lpos_end reusable. Fails on a
 * block whose descriptor is still in use or no longer matches it.
 */
static bool data_make_reusable(struct printk_ringbuffer *rb, unsigned long lpos_begin,
			       unsigned long lpos_end, unsigned long *lpos_out)
{
	struct prb_data_ring *data_ring = &rb->text_data_ring;
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	struct prb_data_blk_lpos *blk_lpos;
	struct prb_data_block *blk;
	enum desc_state d_state;
	struct prb_desc desc;
	unsigned long id;

	blk_lpos = &desc.text_blk_lpos;

	while ((lpos_end - lpos_begin) - 1 < DATA_SIZE(data_ring)) {
		blk = to_block(data_ring, lpos_begin);

		/* Racy: the descriptor read below tells whether it was right. */
		id = READ_ONCE(blk->id);

		d_state = desc_read(desc_ring, id, &desc, nullptr, nullptr);

		switch (d_state) {
		case desc_miss:
		case desc_reserved:
		case desc_committed:
			return false;
		case desc_finalized:
			if (blk_lpos->begin != lpos_begin)
				return false;
			desc_make_reusable(desc_ring, id);
			break;
		case desc_reusable:
			if (blk_lpos->begin != lpos_begin)
				return false;
			break;
		}

		lpos_begin = blk_lpos->next;
	}

	*lpos_out = lpos_begin;
	return true;
}

/* Moves the text tail to at least lpos, invalidating the blocks passed. */
static bool data_push_tail(struct printk_ringbuffer *rb, unsigned long lpos)
{
	struct prb_data_ring *data_ring = &rb->text_data_ring;
	unsigned long tail_lpos_new;
	unsigned long tail_lpos;
	unsigned long next_lpos;

	if (LPOS_DATALESS(lpos))
		return true;

	tail_lpos = atomic_long_read(&data_ring->tail_lpos);

	while ((lpos - tail_lpos) - 1 < DATA_SIZE(data_ring)) {
		if (!data_make_reusable(rb, tail_lpos, lpos, &next_lpos)) {
			/*
			 * The tail may have moved meanwhile (and the blocks
			 * been recycled by another CPU): only an unchanged
			 * tail is a real failure.
			 */
			smp_rmb();
			tail_lpos_new = atomic_long_read(&data_ring->tail_lpos);
			if (tail_lpos_new == tail_lpos)
				return false;
			tail_lpos = tail_lpos_new;
			continue;
		}

		if (atomic_long_try_cmpxchg(&data_ring->tail_lpos, &tail_lpos, next_lpos))
			break;
	}

	return true;
}

/* Frees the oldest descriptor so that its slot can be reserved again. */
static bool desc_push_tail(struct printk_ringbuffer *rb, unsigned long tail_id)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	enum desc_state d_state;
	struct prb_desc desc;

	d_state = desc_read(desc_ring, tail_id, &desc, nullptr, nullptr);

	switch (d_state) {
	case desc_miss:
		/*
		 * Exactly one wrap behind: another writer is reserving the
		 * slot right now. Anything else: the tail was pushed and the
		 * slot recycled already.
		 */
		if (DESC_ID(atomic_long_read(&desc.state_var)) ==
		    DESC_ID_PREV_WRAP(desc_ring, tail_id))
			return false;
		return true;
	case desc_reserved:
	case desc_committed:
		return false;
	case desc_finalized:
		desc_make_reusable(desc_ring, tail_id);
		break;
	case desc_reusable:
		break;
	}

	if (!data_push_tail(rb, desc.text_blk_lpos.next))
		return false;

	d_state = desc_read(desc_ring, DESC_ID(tail_id + 1), &desc, nullptr, nullptr);
	if (d_state == desc_finalized || d_state == desc_reusable) {
		/* A lost race means another CPU moved the tail. */
		unsigned long expect = tail_id;

		atomic_long_try_cmpxchg(&desc_ring->tail_id, &expect, DESC_ID(tail_id + 1));
	} else {
		smp_rmb();
		if ((unsigned long)atomic_long_read(&desc_ring->tail_id) == tail_id)
			return false;
	}

	return true;
}

static bool desc_reserve(struct printk_ringbuffer *rb, unsigned long *id_out)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	unsigned long prev_state_val;
	unsigned long id_prev_wrap;
	struct prb_desc *desc;
	unsigned long head_id;
	unsigned long id;

	head_id = atomic_long_read(&desc_ring->head_id);

	do {
		id = DESC_ID(head_id + 1);
		id_prev_wrap = DESC_ID_PREV_WRAP(desc_ring, id);

		/* The head must be read before the tail it is compared with. */
		smp_rmb();

		if (id_prev_wrap == (unsigned long)atomic_long_read(&desc_ring->tail_id)) {
			if (!desc_push_tail(rb, id_prev_wrap))
				return false;
		}
	} while (!atomic_long_try_cmpxchg(&desc_ring->head_id, (s64 *)&head_id, id));

	desc = to_desc(desc_ring, id);

	prev_state_val = atomic_long_read(&desc->state_var);
	if (prb_warn_once(prev_state_val &&
			  get_desc_state(id_prev_wrap, prev_state_val) != desc_reusable))
		return false;

	if (prb_warn_once(!atomic_long_try_cmpxchg(&desc->state_var, (s64 *)&prev_state_val,
						   DESC_SV(id, desc_reserved))))
		return false;

	*id_out = id;
	return true;
}

/* Where a block of size bytes starting at lpos ends; wrapping blocks restart at 0. */
static unsigned long get_next_lpos(struct prb_data_ring *data_ring, unsigned long lpos,
				   unsigned int size)
{
	unsigned long begin_lpos = lpos;
	unsigned long next_lpos = lpos + size;

	if (DATA_WRAPS(data_ring, begin_lpos) == DATA_WRAPS(data_ring, next_lpos))
		return next_lpos;

	return DATA_THIS_WRAP_START_LPOS(data_ring, next_lpos) + size;
}

static char *data_alloc(struct printk_ringbuffer *rb, unsigned int size,
			struct prb_data_blk_lpos *blk_lpos, unsigned long id)
{
	struct prb_data_ring *data_ring = &rb->text_data_ring;
	struct prb_data_block *blk;
	unsigned long begin_lpos;
	unsigned long next_lpos;

	if (size == 0) {
		blk_lpos->begin = EMPTY_LINE_LPOS;
		blk_lpos->next = EMPTY_LINE_LPOS;
		return nullptr;
	}

	size = to_blk_size(size);

	begin_lpos = atomic_long_read(&data_ring->head_lpos);

	do {
		next_lpos = get_next_lpos(data_ring, begin_lpos, size);

		if (!data_push_tail(rb, next_lpos - DATA_SIZE(data_ring))) {
			blk_lpos->begin = FAILED_LPOS;
			blk_lpos->next = FAILED_LPOS;
			return nullptr;
		}
	} while (!atomic_long_try_cmpxchg(&data_ring->head_lpos, (s64 *)&begin_lpos, next_lpos));

	blk = to_block(data_ring, begin_lpos);
	WRITE_ONCE(blk->id, id);

	if (DATA_WRAPS(data_ring, begin_lpos) != DATA_WRAPS(data_ring, next_lpos)) {
		/* The text lives at the ring's start; its header names the owner too. */
		blk = to_block(data_ring, 0);
		WRITE_ONCE(blk->id, id);
	}

	blk_lpos->begin = begin_lpos;
	blk_lpos->next = next_lpos;

	return &blk->data[0];
}

/* Grows the newest block in place; only the head block can grow. */
static char *data_realloc(struct printk_ringbuffer *rb, unsigned int size,
			  struct prb_data_blk_lpos *blk_lpos, unsigned long id)
{
	struct prb_data_ring *data_ring = &rb->text_data_ring;
	struct prb_data_block *blk;
	unsigned long head_lpos;
	unsigned long next_lpos;
	bool wrapped;

	head_lpos = atomic_long_read(&data_ring->head_lpos);
	if (head_lpos != blk_lpos->next)
		return nullptr;

	wrapped = DATA_WRAPS(data_ring, blk_lpos->begin) != DATA_WRAPS(data_ring, blk_lpos->next);

	size = to_blk_size(size);

	next_lpos = get_next_lpos(data_ring, blk_lpos->begin, size);

	/* The block is big enough already. */
	if (head_lpos - next_lpos < DATA_SIZE(data_ring)) {
		if (wrapped)
			blk = to_block(data_ring, 0);
		else
			blk = to_block(data_ring, blk_lpos->begin);
		return &blk->data[0];
	}

	if (!data_push_tail(rb, next_lpos - DATA_SIZE(data_ring)))
		return nullptr;

	if (!atomic_long_try_cmpxchg(&data_ring->head_lpos, (s64 *)&head_lpos, next_lpos))
		return nullptr;

	blk = to_block(data_ring, blk_lpos->begin);

	if (DATA_WRAPS(data_ring, blk_lpos->begin) != DATA_WRAPS(data_ring, next_lpos)) {
		struct prb_data_block *old_blk = blk;

		blk = to_block(data_ring, 0);
		WRITE_ONCE(blk->id, id);

		if (!wrapped) {
			/* The text moves to the ring's start with the block. */
			__builtin_memcpy(&blk->data[0], &old_blk->data[0],
					 (blk_lpos->next - blk_lpos->begin) - sizeof(blk->id));
		}
	}

	blk_lpos->next = next_lpos;

	return &blk->data[0];
}

/* Bytes of the text ring that a block occupies, wasted tail included. */
static unsigned int space_used(struct prb_data_ring *data_ring, struct prb_data_blk_lpos *blk_lpos)
{
	if (BLK_DATALESS(blk_lpos))
		return 0;

	if (DATA_WRAPS(data_ring, blk_lpos->begin) == DATA_WRAPS(data_ring, blk_lpos->next))
		return DATA_INDEX(data_ring, blk_lpos->next) - DATA_INDEX(data_ring, blk_lpos->begin);

	return DATA_INDEX(data_ring, blk_lpos->next) + DATA_SIZE(data_ring) -
	       DATA_INDEX(data_ring, blk_lpos->begin);
}

/* The text of a block and its usable size, or NULL for a lost or illegal block. */
static const char *get_data(struct prb_data_ring *data_ring, struct prb_data_blk_lpos *blk_lpos,
			    unsigned int *data_size)
{
	struct prb_data_block *db;

	if (BLK_DATALESS(blk_lpos)) {
		if (blk_lpos->begin == EMPTY_LINE_LPOS && blk_lpos->next == EMPTY_LINE_LPOS) {
			*data_size = 0;
			return "";
		}
		return nullptr;
	}

	if (DATA_WRAPS(data_ring, blk_lpos->begin) == DATA_WRAPS(data_ring, blk_lpos->next) &&
	    blk_lpos->begin < blk_lpos->next) {
		db = to_block(data_ring, blk_lpos->begin);
		*data_size = blk_lpos->next - blk_lpos->begin;
	} else if (DATA_WRAPS(data_ring, blk_lpos->begin + DATA_SIZE(data_ring)) ==
		   DATA_WRAPS(data_ring, blk_lpos->next)) {
		db = to_block(data_ring, 0);
		*data_size = DATA_INDEX(data_ring, blk_lpos->next);
	} else {
		prb_warn_once(true);
		return nullptr;
	}

	if (prb_warn_once((blk_lpos->begin & (sizeof(db->id) - 1)) ||
			  (blk_lpos->next & (sizeof(db->id) - 1))))
		return nullptr;

	if (prb_warn_once(*data_size < sizeof(db->id)))
		return nullptr;

	*data_size -= sizeof(db->id);

	return &db->data[0];
}

static void _prb_commit(struct prb_reserved_entry *e, unsigned long state_val)
{
	struct prb_desc_ring *desc_ring = &e->rb->desc_ring;
	struct prb_desc *d = to_desc(desc_ring, e->id);
	unsigned long prev_state_val = DESC_SV(e->id, desc_reserved);

	/* Only the owner moves a reserved descriptor: this cannot fail. */
	prb_warn_once(!atomic_long_try_cmpxchg(&d->state_var, (s64 *)&prev_state_val,
					       DESC_SV(e->id, state_val)));

	local_irq_restore(e->irqflags);
}

static bool _prb_read_valid(struct printk_ringbuffer *rb, u64 *seq, struct printk_record *r,
			    unsigned int *line_count);

/*
 * Moves last_finalized_seq forward over every record that is now
 * readable, so that readers searching for the newest record start close.
 */
static void desc_update_last_finalized(struct printk_ringbuffer *rb)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	u64 old_seq = atomic_long_read(&desc_ring->last_finalized_seq);
	u64 finalized_seq;
	u64 try_seq;

try_again:
	finalized_seq = old_seq;
	try_seq = finalized_seq + 1;

	while (_prb_read_valid(rb, &try_seq, nullptr, nullptr)) {
		finalized_seq = try_seq;
		try_seq++;
	}

	if (finalized_seq == old_seq)
		return;

	s64 oldval = old_seq;
	if (!atomic_long_try_cmpxchg(&desc_ring->last_finalized_seq, &oldval, (s64)finalized_seq)) {
		old_seq = oldval;
		goto try_again;
	}
}

static void desc_make_final(struct printk_ringbuffer *rb, unsigned long id)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	unsigned long prev_state_val = DESC_SV(id, desc_committed);
	struct prb_desc *d = to_desc(desc_ring, id);

	if (atomic_long_try_cmpxchg(&d->state_var, (s64 *)&prev_state_val,
				    DESC_SV(id, desc_finalized)))
		desc_update_last_finalized(rb);
}

extern "C" bool prb_reserve(struct prb_reserved_entry *e, struct printk_ringbuffer *rb,
			    struct printk_record *r)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	struct printk_info *info;
	struct prb_desc *d;
	unsigned long id;
	u64 seq;

	if (!data_check_size(&rb->text_data_ring, r->text_buf_size))
		goto fail;

	/*
	 * A reserved descriptor blocks recycling once the ring has wrapped,
	 * so it is held with interrupts off until the commit.
	 */
	local_irq_save(e->irqflags);

	if (!desc_reserve(rb, &id)) {
		atomic_long_inc(&rb->fail);
		local_irq_restore(e->irqflags);
		goto fail;
	}

	d = to_desc(desc_ring, id);
	info = to_info(desc_ring, id);

	seq = info->seq;
	__builtin_memset(info, 0, sizeof(*info));

	e->rb = rb;
	e->id = id;

	if (seq == 0 && DESC_INDEX(desc_ring, id) != 0)
		info->seq = DESC_INDEX(desc_ring, id);
	else
		info->seq = seq + DESCS_COUNT(desc_ring);

	/* A newer record ends the extendability of the one before it. */
	if (info->seq > 0)
		desc_make_final(rb, DESC_ID(id - 1));

	r->text_buf = data_alloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
	if (r->text_buf_size && !r->text_buf) {
		/* The record stays, data-less; readers skip it as lost. */
		prb_commit(e);
		goto fail;
	}

	r->info = info;
	e->text_space = space_used(&rb->text_data_ring, &d->text_blk_lpos);
	return true;
fail:
	__builtin_memset(r, 0, sizeof(*r));
	return false;
}

/* Reserves the newest descriptor again if it is committed and the caller's. */
static struct prb_desc *desc_reopen_last(struct prb_desc_ring *desc_ring, u32 caller_id,
					 unsigned long *id_out)
{
	unsigned long prev_state_val;
	enum desc_state d_state;
	struct prb_desc desc;
	struct prb_desc *d;
	unsigned long id;
	u32 cid;

	id = atomic_long_read(&desc_ring->head_id);

	d_state = desc_read(desc_ring, id, &desc, nullptr, &cid);
	if (d_state != desc_committed || cid != caller_id)
		return nullptr;

	d = to_desc(desc_ring, id);

	prev_state_val = DESC_SV(id, desc_committed);
	if (!atomic_long_try_cmpxchg(&d->state_var, (s64 *)&prev_state_val,
				     DESC_SV(id, desc_reserved)))
		return nullptr;

	*id_out = id;
	return d;
}

extern "C" bool prb_reserve_in_last(struct prb_reserved_entry *e, struct printk_ringbuffer *rb,
				    struct printk_record *r, u32 caller_id, unsigned int max_size)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	struct printk_info *info;
	unsigned int data_size;
	struct prb_desc *d;
	unsigned long id;

	local_irq_save(e->irqflags);

	d = desc_reopen_last(desc_ring, caller_id, &id);
	if (!d) {
		local_irq_restore(e->irqflags);
		goto fail_reopen;
	}

	/* From here on the writer owns the descriptor again. */

	info = to_info(desc_ring, id);

	e->rb = rb;
	e->id = id;

	/* The caller id may have changed before the reopen took effect. */
	if (caller_id != info->caller_id)
		goto fail;

	if (BLK_DATALESS(&d->text_blk_lpos)) {
		if (info->text_len != 0) {
			pr_warn_once("wrong text_len value (%hu, expecting 0)\n", info->text_len);
			info->text_len = 0;
		}

		if (!data_check_size(&rb->text_data_ring, r->text_buf_size))
			goto fail;

		if (r->text_buf_size > max_size)
			goto fail;

		r->text_buf = data_alloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
	} else {
		if (!get_data(&rb->text_data_ring, &d->text_blk_lpos, &data_size))
			goto fail;

		/* Defend against a corrupt text_len: never read past the block. */
		if (info->text_len > data_size) {
			pr_warn_once("wrong text_len value (%hu, expecting <=%u)\n",
				     info->text_len, data_size);
			info->text_len = data_size;
		}
		r->text_buf_size += info->text_len;

		if (!data_check_size(&rb->text_data_ring, r->text_buf_size))
			goto fail;

		if (r->text_buf_size > max_size)
			goto fail;

		r->text_buf = data_realloc(rb, r->text_buf_size, &d->text_blk_lpos, id);
	}
	if (r->text_buf_size && !r->text_buf)
		goto fail;

	r->info = info;

	e->text_space = space_used(&rb->text_data_ring, &d->text_blk_lpos);

	return true;
fail:
	prb_commit(e);
	/* fall through */
fail_reopen:
	__builtin_memset(r, 0, sizeof(*r));
	return false;
}

extern "C" void prb_commit(struct prb_reserved_entry *e)
{
	struct prb_desc_ring *desc_ring = &e->rb->desc_ring;
	unsigned long head_id;

	_prb_commit(e, desc_committed);

	/*
	 * A newer record reserved meanwhile would have tried to finalize
	 * this one while it was still reserved; do it now.
	 */
	head_id = atomic_long_read(&desc_ring->head_id);
	if (head_id != e->id)
		desc_make_final(e->rb, e->id);
}

extern "C" void prb_final_commit(struct prb_reserved_entry *e)
{
	_prb_commit(e, desc_finalized);

	desc_update_last_finalized(e->rb);
}

extern "C" unsigned int prb_record_text_space(struct prb_reserved_entry *e)
{
	return e->text_space;
}

static unsigned int count_lines(const char *text, unsigned int text_size)
{
	unsigned int next_size = text_size;
	unsigned int line_count = 1;
	const char *next = text;

	while (next_size) {
		next = (const char *)__builtin_memchr(next, '\n', next_size);
		if (!next)
			break;
		line_count++;
		next++;
		next_size = text_size - (next - text);
	}

	return line_count;
}

static bool copy_data(struct prb_data_ring *data_ring, struct prb_data_blk_lpos *blk_lpos,
		      u16 len, char *buf, unsigned int buf_size, unsigned int *line_count)
{
	unsigned int data_size;
	const char *data;

	if ((!buf || !buf_size) && !line_count)
		return true;

	data = get_data(data_ring, blk_lpos, &data_size);
	if (!data)
		return false;

	/* The metadata may be stale; the caller re-checks the state afterwards. */
	if (data_size < (unsigned int)len)
		return false;

	if (line_count)
		*line_count = count_lines(data, len);

	if (buf && buf_size) {
		data_size = buf_size < len ? buf_size : len;
		__builtin_memcpy(&buf[0], data, data_size);
	}

	return true;
}

/* 0, -EINVAL (not there yet or another seq) or -ENOENT (readable slot, text lost). */
static int desc_read_finalized_seq(struct prb_desc_ring *desc_ring, unsigned long id, u64 seq,
				   struct prb_desc *desc_out)
{
	struct prb_data_blk_lpos *blk_lpos = &desc_out->text_blk_lpos;
	enum desc_state d_state;
	u64 s = 0;

	d_state = desc_read(desc_ring, id, desc_out, &s, nullptr);

	if (d_state == desc_miss || d_state == desc_reserved || d_state == desc_committed ||
	    s != seq)
		return -EINVAL;

	if (d_state == desc_reusable ||
	    (blk_lpos->begin == FAILED_LPOS && blk_lpos->next == FAILED_LPOS))
		return -ENOENT;

	return 0;
}

static int prb_read(struct printk_ringbuffer *rb, u64 seq, struct printk_record *r,
		    unsigned int *line_count)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	struct printk_info *info = to_info(desc_ring, seq);
	struct prb_desc *rdesc = to_desc(desc_ring, seq);
	atomic_long_t *state_var = &rdesc->state_var;
	struct prb_desc desc;
	unsigned long id;
	int err;

	id = DESC_ID(atomic_long_read(state_var));

	err = desc_read_finalized_seq(desc_ring, id, seq, &desc);
	if (err || !r)
		return err;

	if (r->info)
		__builtin_memcpy(r->info, info, sizeof(*(r->info)));

	if (!copy_data(&rb->text_data_ring, &desc.text_blk_lpos, READ_ONCE(info->text_len),
		       r->text_buf, r->text_buf_size, line_count))
		return -ENOENT;

	/* The copies count only if the record is still the same and final. */
	return desc_read_finalized_seq(desc_ring, id, seq, &desc);
}

extern "C" u64 prb_first_seq(struct printk_ringbuffer *rb)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	enum desc_state d_state;
	struct prb_desc desc;
	unsigned long id;
	u64 seq = 0;

	for (;;) {
		id = atomic_long_read(&rb->desc_ring.tail_id);

		d_state = desc_read(desc_ring, id, &desc, &seq, nullptr);

		/* The tail is always finalized or reusable unless it just moved. */
		if (d_state == desc_finalized || d_state == desc_reusable)
			break;

		smp_rmb();
	}

	return seq;
}

extern "C" u64 prb_next_reserve_seq(struct printk_ringbuffer *rb)
{
	struct prb_desc_ring *desc_ring = &rb->desc_ring;
	unsigned long last_finalized_id;
	struct prb_desc desc;
	u64 last_finalized_seq;
	unsigned long head_id;
	u64 seq = 0;
	int err;

	do {
		last_finalized_seq = atomic_long_read(&desc_ring->last_finalized_seq);

		/* The head is read after the finalized seq, so it is not older. */
		smp_rmb();
		head_id = atomic_long_read(&desc_ring->head_id);

		last_finalized_id = DESC_ID(atomic_long_read(&to_desc(desc_ring, last_finalized_seq)->state_var));
		err = desc_read_finalized_seq(desc_ring, last_finalized_id, last_finalized_seq, &desc);

		if (err == -EINVAL) {
			if (last_finalized_seq == 0) {
				if (head_id == DESC0_ID(desc_ring->count_bits))
					return 0;
				last_finalized_id = DESC0_ID(desc_ring->count_bits) + 1;
			} else {
				/* Overwritten meanwhile: look again. */
				continue;
			}
		}

		seq = last_finalized_seq + DESC_ID(head_id - last_finalized_id) + 1;
		break;
	} while (true);

	return seq;
}

static bool _prb_read_valid(struct printk_ringbuffer *rb, u64 *seq, struct printk_record *r,
			    unsigned int *line_count)
{
	u64 tail_seq;
	int err;

	while ((err = prb_read(rb, *seq, r, line_count))) {
		tail_seq = prb_first_seq(rb);

		if (*seq < tail_seq) {
			/* Overwritten: continue with the oldest record. */
			*seq = tail_seq;
		} else if (err == -ENOENT) {
			/* The record exists but its text was lost. */
			(*seq)++;
		} else {
			/*
			 * Not finalized yet. A panicking CPU does not wait for
			 * records that stopped CPUs will never finish.
			 */
			if (this_cpu_in_panic() && (*seq + 1) < prb_next_reserve_seq(rb))
				(*seq)++;
			else
				return false;
		}
	}

	return true;
}

extern "C" bool prb_read_valid(struct printk_ringbuffer *rb, u64 seq, struct printk_record *r)
{
	return _prb_read_valid(rb, &seq, r, nullptr);
}

extern "C" bool prb_read_valid_info(struct printk_ringbuffer *rb, u64 seq,
				    struct printk_info *info, unsigned int *line_count)
{
	struct printk_record r;

	prb_rec_init_rd(&r, info, nullptr, 0);

	return _prb_read_valid(rb, &seq, &r, line_count);
}

extern "C" u64 prb_first_valid_seq(struct printk_ringbuffer *rb)
{
	u64 seq = 0;

	if (!_prb_read_valid(rb, &seq, nullptr, nullptr))
		return 0;

	return seq;
}

extern "C" u64 prb_next_seq(struct printk_ringbuffer *rb)
{
	u64 seq;

	seq = atomic_long_read(&rb->desc_ring.last_finalized_seq);

	/* last_finalized_seq 0 may also mean that nothing is finalized yet. */
	if (seq != 0)
		seq++;

	while (_prb_read_valid(rb, &seq, nullptr, nullptr))
		seq++;

	return seq;
}

extern "C" void prb_init(struct printk_ringbuffer *rb, char *text_buf, unsigned int textbits,
			 struct prb_desc *descs, unsigned int descbits, struct printk_info *infos)
{
	__builtin_memset(descs, 0, _DESCS_COUNT(descbits) * sizeof(descs[0]));
	__builtin_memset(infos, 0, _DESCS_COUNT(descbits) * sizeof(infos[0]));

	rb->desc_ring.count_bits = descbits;
	rb->desc_ring.descs = descs;
	rb->desc_ring.infos = infos;
	atomic_long_set(&rb->desc_ring.head_id, DESC0_ID(descbits));
	atomic_long_set(&rb->desc_ring.tail_id, DESC0_ID(descbits));
	atomic_long_set(&rb->desc_ring.last_finalized_seq, 0);

	rb->text_data_ring.size_bits = textbits;
	rb->text_data_ring.data = text_buf;
	atomic_long_set(&rb->text_data_ring.head_lpos, -_DATA_SIZE(textbits));
	atomic_long_set(&rb->text_data_ring.tail_lpos, -_DATA_SIZE(textbits));

	atomic_long_set(&rb->fail, 0);

	atomic_long_set(&descs[_DESCS_COUNT(descbits) - 1].state_var, DESC0_SV(descbits));
	descs[_DESCS_COUNT(descbits) - 1].text_blk_lpos.begin = FAILED_LPOS;
	descs[_DESCS_COUNT(descbits) - 1].text_blk_lpos.next = FAILED_LPOS;

	/* Slot 0's first record gets seq 0, every later one seq + count. */
	infos[0].seq = -(u64)_DESCS_COUNT(descbits);
	infos[_DESCS_COUNT(descbits) - 1].seq = 0;
}
