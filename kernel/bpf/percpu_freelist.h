/* Per-CPU free lists of preallocated map elements. */
#pragma once

#include <kavro/spinlock.h>
#include <kavro/types.h>

struct pcpu_freelist_node {
	struct pcpu_freelist_node *next;
};

struct pcpu_freelist_head {
	struct pcpu_freelist_node *first;
	raw_spinlock_t lock;
};

struct pcpu_freelist {
	struct pcpu_freelist_head *freelist; /* per-CPU */
	struct pcpu_freelist_head extralist;
};

extern "C" {
int pcpu_freelist_init(struct pcpu_freelist *s);
void pcpu_freelist_destroy(struct pcpu_freelist *s);
void pcpu_freelist_populate(struct pcpu_freelist *s, void *buf, u32 elem_size, u32 nr_elems);
void __pcpu_freelist_push(struct pcpu_freelist *s, struct pcpu_freelist_node *node);
void pcpu_freelist_push(struct pcpu_freelist *s, struct pcpu_freelist_node *node);
struct pcpu_freelist_node *__pcpu_freelist_pop(struct pcpu_freelist *s);
struct pcpu_freelist_node *pcpu_freelist_pop(struct pcpu_freelist *s);
}
