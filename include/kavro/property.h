/* Firmware-node properties and the node tree. */
#pragma once

struct fwnode_handle;

extern "C" {
/* The node's own name, or NULL when its type has none. */
const char *fwnode_get_name(const struct fwnode_handle *fwnode);
/* The separator printed before the node's name in a full path, or NULL. */
const char *fwnode_get_name_prefix(const struct fwnode_handle *fwnode);
/* Number of ancestors up to the root. */
unsigned int fwnode_count_parents(const struct fwnode_handle *fwnode);
/* The n-th ancestor with a reference taken, or NULL. */
struct fwnode_handle *fwnode_get_nth_parent(struct fwnode_handle *fwnode, unsigned int depth);
/* Drops a reference; NULL and error values are ignored. */
void fwnode_handle_put(struct fwnode_handle *fwnode);
}
