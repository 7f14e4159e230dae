/*
 * Firmware nodes: a handle that names a piece of hardware described by
 * firmware (or made up by a driver that has no firmware description).
 * Only the name operation exists so far.
 */
#pragma once

struct fwnode_handle;

struct fwnode_operations {
	const char *(*get_name)(const struct fwnode_handle *fwnode);
};

struct fwnode_handle {
	const struct fwnode_operations *ops;
	unsigned int flags;
};
