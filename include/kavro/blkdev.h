/* Disks. */
#pragma once

#include <kavro/blk_types.h>

#define DISK_NAME_LEN 32

/* Only the name is defined so far; the block layer adds the rest. */
struct gendisk {
	char disk_name[DISK_NAME_LEN];
};
