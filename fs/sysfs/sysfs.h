// What the sysfs files share among themselves.
#pragma once

#include <kavro/fs.h>
#include <kavro/kernfs.h>
#include <kavro/sysfs.h>

extern "C" {
extern struct kernfs_node *sysfs_root_kn;
}
