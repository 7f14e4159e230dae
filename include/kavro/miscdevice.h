/*
 * Misc devices: small drivers that each need one node share character
 * major 10; the registry hands out their minors and dispatches opens.
 */
#pragma once

#include <kavro/list.h>
#include <kavro/types.h>

struct device;
struct file_operations;
struct attribute_group;

#define MISC_MAJOR 10
/* Asks misc_register for a minor of its own choosing. */
#define MISC_DYNAMIC_MINOR 255

#define HWRNG_MINOR 183

struct miscdevice {
	int minor;
	const char *name;
	const struct file_operations *fops;
	struct list_head list;
	struct device *parent;
	struct device *this_device;
	const struct attribute_group **groups;
	const char *nodename;
	umode_t mode;
};

extern "C" {
[[nodiscard]] int misc_register(struct miscdevice *misc);
void misc_deregister(struct miscdevice *misc);
int misc_init(void);
}
