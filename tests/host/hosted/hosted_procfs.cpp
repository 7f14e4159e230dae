// Hosted layer: proc entries as a table of names, so that a test can run
// an entry's sequence operations over a buffer; nothing is mounted.
#include <map>
#include <mutex>
#include <string>

#include "hosted_procfs.h"
#include <kavro/proc_fs.h>

struct tty_driver;

namespace {

std::mutex proc_lock;
std::map<std::string, const struct seq_operations *> &proc_entries()
{
	static std::map<std::string, const struct seq_operations *> entries;
	return entries;
}

} // namespace

const struct seq_operations *hosted_proc_seq_ops(const char *name)
{
	std::lock_guard<std::mutex> g(proc_lock);
	auto it = proc_entries().find(name);
	return it == proc_entries().end() ? nullptr : it->second;
}

extern "C" {

struct proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode,
					       struct proc_dir_entry *parent,
					       const struct seq_operations *ops,
					       unsigned int state_size, void *data)
{
	std::lock_guard<std::mutex> g(proc_lock);
	proc_entries()[name] = ops;
	/* Callers only test for none; the table is the entry. */
	return (struct proc_dir_entry *)&proc_entries();
}

void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
	std::lock_guard<std::mutex> g(proc_lock);
	proc_entries().erase(name);
}

/* Nothing is mounted, so tty drivers get no file under /proc/tty/driver. */
void proc_tty_register_driver(struct tty_driver *driver) {}
void proc_tty_unregister_driver(struct tty_driver *driver) {}

} // extern "C"
