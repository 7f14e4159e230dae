// Hosted sysfs: a directory tree in memory, enough to see what the
// kernel-object core creates, renames, moves and removes.
#pragma once

#include <string>

struct kernfs_node;

// Forget every directory (between tests).
void hosted_sysfs_reset();
// Whether a directory exists at this path ("/devices/system").
bool hosted_sysfs_exists(const std::string &path);
std::string hosted_sysfs_path(const struct kernfs_node *kn);
// References held on a node by kernfs_get, less those dropped.
int hosted_sysfs_refs(const struct kernfs_node *kn);
// Whether the directory was switched to namespace-tagged lookups.
bool hosted_sysfs_ns_enabled(const struct kernfs_node *kn);
// Make the next directory creation fail with this error (0: none).
void hosted_sysfs_fail_next_create(int error);
