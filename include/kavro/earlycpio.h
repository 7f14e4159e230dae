/* Finding a file in an uncompressed "newc" cpio archive in memory, early in boot. */
#pragma once

#include <kavro/types.h>

/* Room for the part of a name after the searched prefix, with its NUL. */
#define MAX_CPIO_FILE_NAME 18

struct cpio_data {
	void *data;
	size_t size;
	char name[MAX_CPIO_FILE_NAME];
};

extern "C" {
struct cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff);
}
