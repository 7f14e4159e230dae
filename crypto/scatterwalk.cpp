/* Copies between flat buffers and positions in a scatterlist. */

#include <kavro/crypto/scatterwalk.h>
#include <kavro/string.h>

extern "C" {

void scatterwalk_copychunks(void *buf, struct scatter_walk *walk, size_t nbytes, int out)
{
	for (;;) {
		unsigned int len_this_page = scatterwalk_pagelen(walk);
		if (len_this_page > nbytes)
			len_this_page = nbytes;
		if (out != 2) {
			u8 *vaddr = (u8 *)scatterwalk_map(walk);
			if (out)
				memcpy(vaddr, buf, len_this_page);
			else
				memcpy(buf, vaddr, len_this_page);
			scatterwalk_unmap(vaddr);
		}
		scatterwalk_advance(walk, len_this_page);
		if (nbytes == len_this_page)
			break;
		buf = (u8 *)buf + len_this_page;
		nbytes -= len_this_page;
		scatterwalk_pagedone(walk, out & 1, 1);
	}
}

void scatterwalk_map_and_copy(void *buf, struct scatterlist *sg, unsigned int start,
			      unsigned int nbytes, int out)
{
	struct scatter_walk walk;
	struct scatterlist tmp[2];

	if (!nbytes)
		return;
	sg = scatterwalk_ffwd(tmp, sg, start);
	scatterwalk_start(&walk, sg);
	scatterwalk_copychunks(buf, &walk, nbytes, out);
	scatterwalk_done(&walk, out, 0);
}

struct scatterlist *scatterwalk_ffwd(struct scatterlist dst[2], struct scatterlist *src,
				     unsigned int len)
{
	for (;;) {
		if (!len)
			return src;
		if (src->length > len)
			break;
		len -= src->length;
		src = sg_next(src);
	}
	sg_init_table(dst, 2);
	sg_set_page(dst, sg_page(src), src->length - len, src->offset + len);
	scatterwalk_crypto_chain(dst, sg_next(src), 2);
	return dst;
}

} // extern "C"
