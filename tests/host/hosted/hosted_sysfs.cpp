// Hosted layer: sysfs directories as a tree of named nodes, each tagged
// with its namespace. Stands in for sysfs and kernfs until they exist;
// duplicate names within one directory and tag fail with -EEXIST as there.
#include <cerrno>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hosted_sysfs.h"
#include "kavro_host.h"
#include <kavro/kobject.h>

struct kernfs_node {
	std::string name;
	const void *ns;
	kernfs_node *parent;
	std::vector<kernfs_node *> children;
	int refs;
	bool ns_enabled;
	bool removed;
};

namespace {

std::recursive_mutex sysfs_mutex;
// Nodes are owned here and never freed before a reset, so a stale
// reference in a test shows up as a wrong count, not a crash.
std::list<std::unique_ptr<kernfs_node>> nodes;
kernfs_node root{"", nullptr, nullptr, {}, 0, false, false};
int fail_next_create;

kernfs_node *dir_of(struct kobject *kobj)
{
	return kobj && kobj->sd ? kobj->sd : &root;
}

kernfs_node *find_child(kernfs_node *dir, const std::string &name, const void *ns)
{
	for (auto *c : dir->children)
		if (c->name == name && c->ns == ns)
			return c;
	return nullptr;
}

void unlink(kernfs_node *kn)
{
	auto &siblings = kn->parent->children;
	for (auto it = siblings.begin(); it != siblings.end(); ++it)
		if (*it == kn) {
			siblings.erase(it);
			break;
		}
}

void mark_removed(kernfs_node *kn)
{
	kn->removed = true;
	for (auto *c : kn->children)
		mark_removed(c);
	kn->children.clear();
}

} // namespace

void hosted_sysfs_reset()
{
	std::lock_guard<std::recursive_mutex> g(sysfs_mutex);
	root.children.clear();
	nodes.clear();
	fail_next_create = 0;
}

std::string hosted_sysfs_path(const struct kernfs_node *kn)
{
	std::string path;
	for (; kn && kn != &root; kn = kn->parent)
		path = "/" + kn->name + path;
	return path;
}

bool hosted_sysfs_exists(const std::string &path)
{
	std::lock_guard<std::recursive_mutex> g(sysfs_mutex);
	for (auto &n : nodes)
		if (!n->removed && hosted_sysfs_path(n.get()) == path)
			return true;
	return false;
}

int hosted_sysfs_refs(const struct kernfs_node *kn)
{
	return kn->refs;
}

bool hosted_sysfs_ns_enabled(const struct kernfs_node *kn)
{
	return kn->ns_enabled;
}

void hosted_sysfs_fail_next_create(int error)
{
	fail_next_create = error;
}

extern "C" {

int sysfs_create_dir_ns(struct kobject *kobj, const void *ns)
{
	std::lock_guard<std::recursive_mutex> g(sysfs_mutex);
	if (fail_next_create) {
		int err = fail_next_create;
		fail_next_create = 0;
		return err;
	}
	kernfs_node *parent = dir_of(kobj->parent);
	if (find_child(parent, kobj->name, ns))
		return -EEXIST;
	nodes.push_back(std::make_unique<kernfs_node>(
		kernfs_node{kobj->name, ns, parent, {}, 0, false, false}));
	parent->children.push_back(nodes.back().get());
	kobj->sd = nodes.back().get();
	return 0;
}

void sysfs_remove_dir(struct kobject *kobj)
{
	std::lock_guard<std::recursive_mutex> g(sysfs_mutex);
	kernfs_node *kn = kobj->sd;
	kobj->sd = nullptr;
	if (!kn || kn->removed)
		return;
	unlink(kn);
	mark_removed(kn);
}

int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns)
{
	std::lock_guard<std::recursive_mutex> g(sysfs_mutex);
	kernfs_node *kn = kobj->sd;
	if (find_child(kn->parent, new_name, new_ns))
		return -EEXIST;
	kn->name = new_name;
	kn->ns = new_ns;
	return 0;
}

int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent, const void *new_ns)
{
	std::lock_guard<std::recursive_mutex> g(sysfs_mutex);
	kernfs_node *kn = kobj->sd;
	kernfs_node *to = dir_of(new_parent);
	if (find_child(to, kn->name, new_ns))
		return -EEXIST;
	unlink(kn);
	kn->parent = to;
	kn->ns = new_ns;
	to->children.push_back(kn);
	return 0;
}

int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	return 0;
}

void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups) {}

void kernfs_get(struct kernfs_node *kn)
{
	if (kn)
		kn->refs++;
}

void kernfs_put(struct kernfs_node *kn)
{
	if (kn)
		kn->refs--;
}

void kernfs_enable_ns(struct kernfs_node *kn)
{
	kn->ns_enabled = true;
}

} // extern "C"
