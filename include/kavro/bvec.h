/* A page segment of block I/O: a byte range that may span several pages. */
#pragma once

#include <kavro/types.h>

struct page;

struct bio_vec {
	struct page *bv_page;
	unsigned int bv_len;
	/* May exceed the page size: the segment then starts in a later page. */
	unsigned int bv_offset;
};
static_assert(sizeof(struct bio_vec) == 16);
