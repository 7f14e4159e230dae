/* The directory nodes behind sysfs, as the kernel-object core uses them. */
#pragma once

struct kernfs_node;

extern "C" {
/* Take and drop a reference on a node; NULL is ignored. */
void kernfs_get(struct kernfs_node *kn);
void kernfs_put(struct kernfs_node *kn);
/* Switch an empty directory to namespace-tagged lookups. */
void kernfs_enable_ns(struct kernfs_node *kn);
}
