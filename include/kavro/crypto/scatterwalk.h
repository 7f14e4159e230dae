/* A cursor over a scatterlist for the crypto types, and copies through it. */
#pragma once

#include <kavro/mm.h>
#include <kavro/scatterlist.h>

struct scatter_walk {
	struct scatterlist *sg;
	unsigned int offset;
};

static inline void scatterwalk_start(struct scatter_walk *walk, struct scatterlist *sg)
{
	walk->sg = sg;
	walk->offset = sg->offset;
}

static inline unsigned int scatterwalk_pagelen(struct scatter_walk *walk)
{
	unsigned int len = walk->sg->offset + walk->sg->length - walk->offset;
	unsigned int len_this_page = 4096 - (walk->offset & (4096 - 1));
	return len_this_page > len ? len : len_this_page;
}

static inline unsigned int scatterwalk_clamp(struct scatter_walk *walk, unsigned int nbytes)
{
	unsigned int len = scatterwalk_pagelen(walk);
	return nbytes > len ? len : nbytes;
}

static inline void scatterwalk_advance(struct scatter_walk *walk, unsigned int nbytes)
{
	walk->offset += nbytes;
}

static inline struct page *scatterwalk_page(struct scatter_walk *walk)
{
	return sg_page(walk->sg) + (walk->offset >> 12);
}

static inline void *scatterwalk_map(struct scatter_walk *walk)
{
	return (u8 *)page_address(scatterwalk_page(walk)) + (walk->offset & (4096 - 1));
}

static inline void scatterwalk_unmap(void *vaddr) {}

static inline void scatterwalk_pagedone(struct scatter_walk *walk, int out, unsigned int more)
{
	if (more && walk->offset >= walk->sg->offset + walk->sg->length)
		scatterwalk_start(walk, sg_next(walk->sg));
}

static inline void scatterwalk_done(struct scatter_walk *walk, int out, int more)
{
	scatterwalk_pagedone(walk, out, more);
}

static inline void scatterwalk_crypto_chain(struct scatterlist *head, struct scatterlist *sg,
					    int num)
{
	if (sg)
		sg_chain(head, num, sg);
	else
		sg_mark_end(head);
}

extern "C" {
void scatterwalk_copychunks(void *buf, struct scatter_walk *walk, size_t nbytes, int out);
void scatterwalk_map_and_copy(void *buf, struct scatterlist *sg, unsigned int start,
			      unsigned int nbytes, int out);
struct scatterlist *scatterwalk_ffwd(struct scatterlist dst[2], struct scatterlist *src,
				     unsigned int len);
}
