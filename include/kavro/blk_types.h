/* Block devices as the rest of the kernel sees them. */
#pragma once

#include <kavro/atomic.h>
#include <kavro/types.h>

struct gendisk;

/*
 * A whole disk or one partition of it. Only the fields that the library
 * reads are defined so far; the block layer adds the rest.
 */
struct block_device {
	struct gendisk *bd_disk;
	/* Low 8 bits: the partition number, 0 for the whole disk. */
	atomic_t __bd_flags;
};

static inline u8 bdev_partno(const struct block_device *bdev)
{
	return atomic_read(&bdev->__bd_flags) & 0xff;
}
