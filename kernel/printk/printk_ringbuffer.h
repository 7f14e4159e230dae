/*
 * The lock-less log ring buffer: a ring of fixed-size descriptors with
 * their metadata, and a ring of variable-sized text blocks.
 *
 * The layout of these structures is read by crash-dump tools through the
 * VMCOREINFO note, so field order and widths are fixed.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/compiler.h>
#include <kavro/printk.h>
#include <kavro/types.h>

/* printk_info.flags */
enum printk_info_flags {
	LOG_NEWLINE = 2, /* text ended with a newline */
	LOG_CONT = 8,	 /* continuation fragment */
};

struct printk_info {
	u64 seq;
	u64 ts_nsec;
	u16 text_len;
	u8 facility;
	u8 flags : 5;
	u8 level : 3;
	u32 caller_id;
	struct dev_printk_info dev_info;
};

static_assert(sizeof(struct printk_info) == 88);
static_assert(__builtin_offsetof(struct printk_info, ts_nsec) == 8);
static_assert(__builtin_offsetof(struct printk_info, text_len) == 16);
static_assert(__builtin_offsetof(struct printk_info, facility) == 18);
static_assert(__builtin_offsetof(struct printk_info, caller_id) == 20);
static_assert(__builtin_offsetof(struct printk_info, dev_info) == 24);

/* A reader's or writer's view of one record. */
struct printk_record {
	struct printk_info *info;
	char *text_buf;
	unsigned int text_buf_size;
};

struct prb_data_blk_lpos {
	unsigned long begin;
	unsigned long next;
};

struct prb_desc {
	atomic_long_t state_var;
	struct prb_data_blk_lpos text_blk_lpos;
};

static_assert(sizeof(struct prb_desc) == 24);

struct prb_data_ring {
	unsigned int size_bits;
	char *data;
	atomic_long_t head_lpos;
	atomic_long_t tail_lpos;
};

struct prb_desc_ring {
	unsigned int count_bits;
	struct prb_desc *descs;
	struct printk_info *infos;
	atomic_long_t head_id;
	atomic_long_t tail_id;
	atomic_long_t last_finalized_seq;
};

struct printk_ringbuffer {
	struct prb_desc_ring desc_ring;
	struct prb_data_ring text_data_ring;
	atomic_long_t fail;
};

/* A writer's handle between reserve and commit. */
struct prb_reserved_entry {
	struct printk_ringbuffer *rb;
	unsigned long irqflags;
	unsigned long id;
	unsigned int text_space;
};

/* Header of a text block inside the text ring. */
struct prb_data_block {
	unsigned long id;
	char data[];
};

enum desc_state {
	desc_miss = -1,
	desc_reserved = 0x0,
	desc_committed = 0x1,
	desc_finalized = 0x2,
	desc_reusable = 0x3,
};

#define DESC_SV_BITS (sizeof(unsigned long) * 8)
#define DESC_FLAGS_SHIFT (DESC_SV_BITS - 2)
#define DESC_FLAGS_MASK (3UL << DESC_FLAGS_SHIFT)
#define DESC_STATE(sv) (3UL & ((sv) >> DESC_FLAGS_SHIFT))
#define DESC_SV(id, state) (((unsigned long)(state) << DESC_FLAGS_SHIFT) | ((id) & DESC_ID_MASK))
#define DESC_ID_MASK (~DESC_FLAGS_MASK)
#define DESC_ID(sv) ((sv) & DESC_ID_MASK)

/* Block positions of records without stored text. */
#define FAILED_LPOS 0x1
#define EMPTY_LINE_LPOS 0x3

#define _DATA_SIZE(sz_bits) (1UL << (sz_bits))
#define _DESCS_COUNT(ct_bits) (1U << (ct_bits))
/* The first id maps to the last slot, so the first record lands in slot 0. */
#define DESC0_ID(ct_bits) ((unsigned long)(u32)~_DESCS_COUNT(ct_bits))
#define DESC0_SV(ct_bits) DESC_SV(DESC0_ID(ct_bits), desc_reusable)

extern "C" {
extern struct printk_ringbuffer *prb;
extern struct printk_ringbuffer printk_rb_static;
extern struct printk_ringbuffer printk_rb_dynamic;

void prb_init(struct printk_ringbuffer *rb, char *text_buf, unsigned int textbits,
	      struct prb_desc *descs, unsigned int descbits, struct printk_info *infos);

bool prb_reserve(struct prb_reserved_entry *e, struct printk_ringbuffer *rb,
		 struct printk_record *r);
bool prb_reserve_in_last(struct prb_reserved_entry *e, struct printk_ringbuffer *rb,
			 struct printk_record *r, u32 caller_id, unsigned int max_size);
void prb_commit(struct prb_reserved_entry *e);
void prb_final_commit(struct prb_reserved_entry *e);
unsigned int prb_record_text_space(struct prb_reserved_entry *e);

bool prb_read_valid(struct printk_ringbuffer *rb, u64 seq, struct printk_record *r);
bool prb_read_valid_info(struct printk_ringbuffer *rb, u64 seq, struct printk_info *info,
			 unsigned int *line_count);
u64 prb_first_seq(struct printk_ringbuffer *rb);
u64 prb_first_valid_seq(struct printk_ringbuffer *rb);
u64 prb_next_seq(struct printk_ringbuffer *rb);
u64 prb_next_reserve_seq(struct printk_ringbuffer *rb);
}

/* Points a record view at caller-supplied buffers. */
static inline void prb_rec_init_rd(struct printk_record *r, struct printk_info *info,
				   char *text_buf, unsigned int text_buf_size)
{
	r->info = info;
	r->text_buf = text_buf;
	r->text_buf_size = text_buf_size;
}

static inline void prb_rec_init_wr(struct printk_record *r, unsigned int text_buf_size)
{
	r->info = nullptr;
	r->text_buf = nullptr;
	r->text_buf_size = text_buf_size;
}

/* Visits every readable record from seq on; s is the real sequence number. */
#define prb_for_each_record(from, rb, s, r)                                    \
	for ((s) = (from); prb_read_valid(rb, s, r); (s) = (r)->info->seq + 1)

#define prb_for_each_info(from, rb, s, i, lc)                                  \
	for ((s) = (from); prb_read_valid_info(rb, s, i, lc); (s) = (i)->seq + 1)
