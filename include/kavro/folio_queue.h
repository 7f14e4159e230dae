/*
 * Folio queues: chains of small fixed-size segments, each holding up to
 * 31 folios with their orders. Network file systems build their I/O
 * buffers from them; an iov_iter can walk one directly.
 */
#pragma once

#include <kavro/mm_types.h>
#include <kavro/types.h>

#define PAGEVEC_SIZE 31

struct folio_batch {
	unsigned char nr;
	unsigned char i;
	bool percpu_pvec_drained;
	struct folio *folios[PAGEVEC_SIZE];
};

struct folio_queue {
	struct folio_batch vec; /* the folios of this segment */
	u8 orders[PAGEVEC_SIZE]; /* order of each slot's folio */
	struct folio_queue *next;
	struct folio_queue *prev;
	unsigned long marks; /* one bit per slot, for the queue's owner */
	unsigned long marks2;
	unsigned long marks3;
};

static inline void folioq_init(struct folio_queue *folioq)
{
	*folioq = {};
}

static inline unsigned int folioq_nr_slots(const struct folio_queue *)
{
	return PAGEVEC_SIZE;
}

static inline unsigned int folioq_count(const struct folio_queue *folioq)
{
	return folioq->vec.nr;
}

static inline bool folioq_full(const struct folio_queue *folioq)
{
	return folioq_count(folioq) >= PAGEVEC_SIZE;
}

static inline struct folio *folioq_folio(const struct folio_queue *folioq, unsigned int slot)
{
	return folioq->vec.folios[slot];
}

static inline unsigned int folioq_folio_order(const struct folio_queue *folioq, unsigned int slot)
{
	return folioq->orders[slot];
}

static inline size_t folioq_folio_size(const struct folio_queue *folioq, unsigned int slot)
{
	return (size_t)4096 << folioq_folio_order(folioq, slot);
}

/* Adds a folio of the given order at the next free slot; returns the slot. */
static inline unsigned int folioq_append(struct folio_queue *folioq, struct folio *folio,
					 unsigned int order)
{
	unsigned int slot = folioq->vec.nr++;

	folioq->vec.folios[slot] = folio;
	folioq->orders[slot] = (u8)order;
	return slot;
}
