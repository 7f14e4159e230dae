/*
 * Register sets: the output buffer a set's reader fills. A reader writes
 * whole records until the buffer is full; what does not fit is dropped.
 */
#pragma once

#include <kavro/string.h>
#include <kavro/types.h>

struct user_regset;

struct membuf {
	void *p;
	size_t left;
};

static inline int membuf_write(struct membuf *s, const void *v, size_t size)
{
	if (s->left) {
		if (size > s->left)
			size = s->left;
		memcpy(s->p, v, size);
		s->p = static_cast<char *>(s->p) + size;
		s->left -= size;
	}
	return (int)s->left;
}
