// The name cache: directory entries by (parent, name), their tree, their
// references and their release.
//
// One lock, dcache_lock, covers every entry's reference count, flags,
// links into its parent's list of children, the hash chains and the
// inodes' alias lists. Lookups take it briefly; nothing sleeps under it.
//
// The path walk also reads entries with no lock and no reference
// (__d_lookup_rcu): the hash chains change only with their RCU forms, an
// entry is freed a grace period after it was killed, and every change of
// an entry's name, parent or inode is enclosed in its d_seq, every move in
// rename_lock, so that such a reader can tell that what it read held.

#include <kavro/dcache.h>
#include <kavro/fs.h>
#include <kavro/lockdep.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/printk.h>
#include <kavro/bug.h>
#include <kavro/init.h>
#include <kavro/cache.h>
#include <kavro/jhash.h>
#include <kavro/rculist.h>
#include <kavro/list_lru.h>
#include <kavro/shrinker.h>
#include <kavro/sysctl.h>
#include "internal.h"

static DEFINE_SPINLOCK(dcache_lock);
static struct kmem_cache *dentry_cache;
static long nr_dentry;
static long nr_dentry_unused;   // on an LRU or a shrink list
static long nr_dentry_negative; // negative and on an LRU proper
// Bumped around every move of an entry to another name or parent.
seqcount_t rename_lock = SEQCNT_ZERO(rename_lock);

#define D_HASHBITS 10
static struct hlist_head dentry_hashtable[1 << D_HASHBITS];

void dcache_lock_acquire(void) { spin_lock(&dcache_lock); }
void dcache_lock_release(void) { spin_unlock(&dcache_lock); }

static struct hlist_head *d_hash(const struct dentry *parent, u32 hash)
{
	u32 h = hash + (u32)((unsigned long)parent / L1_CACHE_BYTES);
	h ^= h >> D_HASHBITS;
	return &dentry_hashtable[h & ((1 << D_HASHBITS) - 1)];
}

static struct dentry *__d_alloc(struct super_block *sb, const struct qstr *name)
{
	struct dentry *d = static_cast<struct dentry *>(kmem_cache_alloc(dentry_cache, GFP_KERNEL));
	if (!d)
		return nullptr;
	memset(d, 0, sizeof(*d));
	unsigned char *dname = d->d_iname;
	if (name->len >= DNAME_INLINE_LEN) {
		dname = static_cast<unsigned char *>(kmalloc(name->len + 1, GFP_KERNEL));
		if (!dname) {
			kmem_cache_free(dentry_cache, d);
			return nullptr;
		}
	}
	memcpy(dname, name->name, name->len);
	dname[name->len] = 0;
	d->d_name.name = dname;
	d->d_name.len = name->len;
	d->d_name.hash = name->hash;
	d->d_count = 1;
	spin_lock_init(&d->d_lock);
	seqcount_init(&d->d_seq);
	d->d_flags = DCACHE_UNHASHED;
	d->d_sb = sb;
	d->d_op = sb ? sb->s_d_op : nullptr;
	if (d->d_op && d->d_op->d_delete)
		d->d_flags |= DCACHE_OP_DELETE;
	d->d_parent = d;
	INIT_HLIST_NODE(&d->d_hash);
	INIT_LIST_HEAD(&d->d_child);
	INIT_LIST_HEAD(&d->d_subdirs);
	INIT_HLIST_NODE(&d->d_alias);
	INIT_LIST_HEAD(&d->d_lru);
	spin_lock(&dcache_lock);
	nr_dentry++;
	spin_unlock(&dcache_lock);
	return d;
}

extern "C" struct dentry *d_alloc(struct dentry *parent, const struct qstr *name)
{
	struct dentry *d = __d_alloc(parent->d_sb, name);
	if (!d)
		return nullptr;
	spin_lock(&dcache_lock);
	parent->d_count++;
	d->d_parent = parent;
	list_add(&d->d_child, &parent->d_subdirs);
	spin_unlock(&dcache_lock);
	return d;
}

extern "C" struct dentry *d_alloc_name(struct dentry *parent, const char *name)
{
	struct qstr q;
	q.name = reinterpret_cast<const unsigned char *>(name);
	q.hash_len = hashlen_string(parent, name);
	return d_alloc(parent, &q);
}

extern "C" struct dentry *d_alloc_anon(struct super_block *sb)
{
	static const struct qstr anon = QSTR_INIT("/", 1);
	return __d_alloc(sb, &anon);
}

// An entry of a file that lives in no directory (pipes, sockets, anonymous
// inodes): never hashed, its path text made by the file system on demand.
extern "C" struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name)
{
	static const struct dentry_operations pseudo_ops = {.d_dname = simple_dname};
	struct dentry *d = __d_alloc(sb, name);
	if (d && !d->d_op)
		d->d_op = &pseudo_ops;
	return d;
}

static void d_free_rcu(struct rcu_head *head)
{
	struct dentry *d = container_of(head, struct dentry, d_rcu);
	if (d->d_name.name != d->d_iname)
		kfree(d->d_name.name);
	kmem_cache_free(dentry_cache, d);
}

// A walk without references may still be reading the entry and its name.
static void d_free(struct dentry *d) { call_rcu(&d->d_rcu, d_free_rcu); }

// The inode an entry names changes (instantiation, deletion, death).
static bool on_lru_proper(const struct dentry *d)
{
	return (d->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) == DCACHE_LRU_LIST;
}

static void d_set_inode(struct dentry *d, struct inode *inode)
{
	lockdep_assert_held(&dcache_lock);
	if (on_lru_proper(d) && !d->d_inode != !inode)
		nr_dentry_negative += inode ? -1 : 1;
	write_seqcount_begin(&d->d_seq);
	WRITE_ONCE(d->d_inode, inode);
	write_seqcount_end(&d->d_seq);
}

extern "C" struct dentry *d_make_root(struct inode *root_inode)
{
	if (!root_inode)
		return nullptr;
	struct dentry *res = d_alloc_anon(root_inode->i_sb);
	if (res) {
		// The root is reached from its super block, never by name.
		d_instantiate(res, root_inode);
	} else {
		iput(root_inode);
	}
	return res;
}

extern "C" void d_instantiate(struct dentry *entry, struct inode *inode)
{
	BUG_ON(!hlist_unhashed(&entry->d_alias));
	spin_lock(&dcache_lock);
	if (inode)
		hlist_add_head(&entry->d_alias, &inode->i_dentry);
	d_set_inode(entry, inode);
	spin_unlock(&dcache_lock);
}

static void __d_rehash(struct dentry *d)
{
	d->d_flags &= ~DCACHE_UNHASHED;
	hlist_add_head_rcu(&d->d_hash, d_hash(d->d_parent, d->d_name.hash));
}

// The entry keeps its forward link: a lockless reader standing on it
// goes on down the chain.
static void __d_drop(struct dentry *d)
{
	if (!(d->d_flags & DCACHE_UNHASHED)) {
		hlist_del_rcu(&d->d_hash);
		d->d_flags |= DCACHE_UNHASHED;
	}
}

extern "C" void d_rehash(struct dentry *entry)
{
	spin_lock(&dcache_lock);
	if (entry->d_flags & DCACHE_UNHASHED)
		__d_rehash(entry);
	spin_unlock(&dcache_lock);
}

extern "C" void d_drop(struct dentry *dentry)
{
	spin_lock(&dcache_lock);
	// A walk standing on it without a reference must not go on from it.
	write_seqcount_begin(&dentry->d_seq);
	__d_drop(dentry);
	write_seqcount_end(&dentry->d_seq);
	spin_unlock(&dcache_lock);
}

extern "C" void d_add(struct dentry *entry, struct inode *inode)
{
	spin_lock(&dcache_lock);
	if (inode)
		hlist_add_head(&entry->d_alias, &inode->i_dentry);
	d_set_inode(entry, inode);
	__d_rehash(entry);
	spin_unlock(&dcache_lock);
}

extern "C" struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry)
{
	if (IS_ERR(inode))
		return static_cast<struct dentry *>(ERR_CAST(inode));
	// Directories of in-memory file systems have exactly one name, so
	// no existing alias has to be moved here.
	d_add(dentry, inode);
	return nullptr;
}

static struct dentry *__d_lookup(const struct dentry *parent, const struct qstr *name)
{
	struct dentry *d;
	hlist_for_each_entry(d, d_hash(parent, name->hash), d_hash) {
		if (d->d_parent != parent || d->d_name.hash != name->hash ||
		    d->d_name.len != name->len)
			continue;
		if (memcmp(d->d_name.name, name->name, name->len))
			continue;
		return d;
	}
	return nullptr;
}

// The lockless lookup of the path walk (caller in an RCU read-side
// section): no reference is taken; *seqp gets the entry's d_seq sampled
// before its fields were compared, with the low bit cleared, so that a
// sample taken during a change never validates. A miss is not final: an
// entry being moved may have been skipped.
extern "C" struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name,
					 unsigned *seqp)
{
	struct dentry *d;
	hlist_for_each_entry_rcu(d, d_hash(parent, name->hash), d_hash) {
		unsigned seq = READ_ONCE(d->d_seq.sequence) & ~1u;
		smp_rmb();
		if (READ_ONCE(d->d_parent) != parent)
			continue;
		if (READ_ONCE(d->d_name.hash_len) != name->hash_len)
			continue;
		const unsigned char *n = READ_ONCE(d->d_name.name);
		// A length and a name read across a move may not belong
		// together: never read past the inline buffer.
		if (n == d->d_iname && name->len >= DNAME_INLINE_LEN)
			continue;
		if (memcmp(n, name->name, name->len))
			continue;
		if (READ_ONCE(d->d_flags) & DCACHE_UNHASHED)
			continue;
		*seqp = seq;
		return d;
	}
	return nullptr;
}

// A reference on an entry reached without one, unless it was killed.
extern "C" bool dget_not_dead(struct dentry *d)
{
	spin_lock(&dcache_lock);
	bool ok = !(d->d_flags & DCACHE_DEAD);
	if (ok)
		d->d_count++;
	spin_unlock(&dcache_lock);
	return ok;
}

extern "C" struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name)
{
	spin_lock(&dcache_lock);
	struct dentry *d = __d_lookup(parent, name);
	// A used entry stays on the LRU: the next scan takes it off.
	if (d)
		d->d_count++;
	spin_unlock(&dcache_lock);
	return d;
}

extern "C" struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name)
{
	name->hash = full_name_hash(dir, reinterpret_cast<const char *>(name->name), name->len);
	return d_lookup(dir, name);
}

extern "C" struct dentry *dget(struct dentry *dentry)
{
	if (dentry) {
		spin_lock(&dcache_lock);
		dentry->d_count++;
		spin_unlock(&dcache_lock);
	}
	return dentry;
}

extern "C" struct dentry *dget_parent(struct dentry *dentry)
{
	spin_lock(&dcache_lock);
	struct dentry *p = dentry->d_parent;
	p->d_count++;
	spin_unlock(&dcache_lock);
	return p;
}

// Unused entries that stay findable wait on their super block's LRU
// (DCACHE_LRU_LIST), oldest first, with DCACHE_REFERENCED for a second
// chance when used again; reclaim moves them to a private shrink list
// (both bits) and kills them there. An entry on someone's shrink list may
// still be found and used again; when another task kills it meanwhile,
// the list's owner frees it (DCACHE_KILLED tells it the killer is done).

static void d_lru_add(struct dentry *d)
{
	lockdep_assert_held(&dcache_lock);
	if (WARN_ON_ONCE(d->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) || !d->d_sb)
		return;
	d->d_flags = (d->d_flags & ~DCACHE_REFERENCED) | DCACHE_LRU_LIST;
	nr_dentry_unused++;
	if (!d->d_inode)
		nr_dentry_negative++;
	WARN_ON_ONCE(!list_lru_add_obj(&d->d_sb->s_dentry_lru, &d->d_lru));
}

static void d_lru_del(struct dentry *d)
{
	lockdep_assert_held(&dcache_lock);
	if (WARN_ON_ONCE(!on_lru_proper(d)))
		return;
	d->d_flags &= ~DCACHE_LRU_LIST;
	nr_dentry_unused--;
	if (!d->d_inode)
		nr_dentry_negative--;
	WARN_ON_ONCE(!list_lru_del_obj(&d->d_sb->s_dentry_lru, &d->d_lru));
}

static void d_shrink_del(struct dentry *d)
{
	lockdep_assert_held(&dcache_lock);
	list_del_init(&d->d_lru);
	d->d_flags &= ~(DCACHE_LRU_LIST | DCACHE_SHRINK_LIST);
	nr_dentry_unused--;
}

static void to_shrink_list(struct dentry *d, struct list_head *list)
{
	lockdep_assert_held(&dcache_lock);
	if (d->d_flags & DCACHE_SHRINK_LIST)
		return;
	if (d->d_flags & DCACHE_LRU_LIST)
		d_lru_del(d);
	list_add(&d->d_lru, list);
	d->d_flags |= DCACHE_LRU_LIST | DCACHE_SHRINK_LIST;
	nr_dentry_unused++;
}

static bool retain_unused(struct dentry *d)
{
	if (d->d_flags & (DCACHE_UNHASHED | DCACHE_DISCONNECTED))
		return false;
	if ((d->d_flags & DCACHE_OP_DELETE) && d->d_op->d_delete(d))
		return false;
	return true;
}

// Keeps an unused entry cached: onto the LRU, or marked as used again.
static void retain(struct dentry *d)
{
	if (!(d->d_flags & DCACHE_LRU_LIST))
		d_lru_add(d);
	else if (!(d->d_flags & DCACHE_REFERENCED))
		d->d_flags |= DCACHE_REFERENCED;
}

// Kills an unused entry; drops dcache_lock, which the caller took.
// Returns the parent when its last reference went with this entry and it
// is not to be kept (already marked dead, so nothing revives it). An entry
// used again before this got the lock is left alone.
static struct dentry *dentry_kill(struct dentry *d)
{
	lockdep_assert_held(&dcache_lock);
	if (d->d_count) {
		spin_unlock(&dcache_lock);
		return nullptr;
	}
	struct inode *inode = d->d_inode;
	struct dentry *parent = IS_ROOT(d) ? nullptr : d->d_parent;
	if (d->d_op && d->d_op->d_prune)
		d->d_op->d_prune(d);
	write_seqcount_begin(&d->d_seq);
	d->d_flags |= DCACHE_DEAD;
	__d_drop(d);
	if (on_lru_proper(d))
		d_lru_del(d);
	if (inode) {
		hlist_del_init(&d->d_alias);
		WRITE_ONCE(d->d_inode, nullptr);
	}
	write_seqcount_end(&d->d_seq);
	if (parent)
		list_del_init(&d->d_child);
	nr_dentry--;
	bool parent_dead = false;
	if (parent && --parent->d_count == 0) {
		if (retain_unused(parent)) {
			retain(parent);
		} else {
			parent_dead = true;
			parent->d_flags |= DCACHE_DEAD;
		}
	}
	spin_unlock(&dcache_lock);
	if (d->d_op && d->d_op->d_release)
		d->d_op->d_release(d);
	if (inode)
		iput(inode);
	spin_lock(&dcache_lock);
	d->d_flags |= DCACHE_KILLED;
	bool owned = d->d_flags & DCACHE_SHRINK_LIST; // its list's owner frees it
	spin_unlock(&dcache_lock);
	if (!owned)
		d_free(d);
	return parent_dead ? parent : nullptr;
}

// Kills d (lock held, dropped) and every parent that dies with it.
static void kill_upwards(struct dentry *d)
{
	while ((d = dentry_kill(d)))
		spin_lock(&dcache_lock);
}

extern "C" void dput(struct dentry *dentry)
{
	if (!dentry)
		return;
	spin_lock(&dcache_lock);
	BUG_ON(dentry->d_count <= 0);
	if (--dentry->d_count > 0) {
		spin_unlock(&dcache_lock);
		return;
	}
	if (retain_unused(dentry)) {
		retain(dentry);
		spin_unlock(&dcache_lock);
		return;
	}
	// A parent handed back has already lost its last reference with its
	// child: it is killed as it is, not released a second time.
	kill_upwards(dentry);
}

extern "C" void d_delete(struct dentry *dentry)
{
	// The name stays but no longer names anything: if only the caller
	// holds it, it turns negative; otherwise it is dropped from the hash
	// so that a new lookup makes a fresh entry.
	spin_lock(&dcache_lock);
	struct inode *inode = dentry->d_inode;
	if (dentry->d_count == 1 && inode) {
		hlist_del_init(&dentry->d_alias);
		d_set_inode(dentry, nullptr);
		spin_unlock(&dcache_lock);
		iput(inode);
		return;
	}
	write_seqcount_begin(&dentry->d_seq);
	__d_drop(dentry);
	write_seqcount_end(&dentry->d_seq);
	spin_unlock(&dcache_lock);
}

extern "C" void d_invalidate(struct dentry *dentry) { d_drop(dentry); }

extern "C" struct dentry *d_find_alias(struct inode *inode)
{
	struct dentry *d;
	spin_lock(&dcache_lock);
	hlist_for_each_entry(d, &inode->i_dentry, d_alias) {
		if (d->d_flags & DCACHE_DEAD)
			continue;
		d->d_count++;
		spin_unlock(&dcache_lock);
		return d;
	}
	spin_unlock(&dcache_lock);
	return nullptr;
}

// Moves dentry to target's place: target's name and parent; target is
// dropped. The caller (rename) locked both parents' inodes.
extern "C" void d_move(struct dentry *dentry, struct dentry *target)
{
	lockdep_assert_held(&dentry->d_parent->d_inode->i_rwsem);
	lockdep_assert_held(&target->d_parent->d_inode->i_rwsem);
	spin_lock(&dcache_lock);
	write_seqcount_begin(&rename_lock);
	write_seqcount_begin(&dentry->d_seq);
	write_seqcount_begin(&target->d_seq);
	__d_drop(dentry);
	__d_drop(target);
	struct dentry *old_parent = dentry->d_parent;
	struct dentry *new_parent = target->d_parent;
	// Swap the names: the target keeps the old name until it dies.
	struct qstr n1 = dentry->d_name, n2 = target->d_name;
	unsigned char buf[DNAME_INLINE_LEN];
	if (n1.name == dentry->d_iname && n2.name == target->d_iname) {
		memcpy(buf, dentry->d_iname, DNAME_INLINE_LEN);
		memcpy(dentry->d_iname, target->d_iname, DNAME_INLINE_LEN);
		memcpy(target->d_iname, buf, DNAME_INLINE_LEN);
	} else if (n1.name == dentry->d_iname) {
		memcpy(target->d_iname, dentry->d_iname, DNAME_INLINE_LEN);
		dentry->d_name.name = n2.name;
		target->d_name.name = target->d_iname;
	} else if (n2.name == target->d_iname) {
		memcpy(dentry->d_iname, target->d_iname, DNAME_INLINE_LEN);
		target->d_name.name = n1.name;
		dentry->d_name.name = dentry->d_iname;
	} else {
		dentry->d_name.name = n2.name;
		target->d_name.name = n1.name;
	}
	dentry->d_name.hash_len = n2.hash_len;
	target->d_name.hash_len = n1.hash_len;
	if (old_parent != new_parent) {
		list_del(&dentry->d_child);
		list_add(&dentry->d_child, &new_parent->d_subdirs);
		list_del(&target->d_child);
		list_add(&target->d_child, &old_parent->d_subdirs);
		WRITE_ONCE(dentry->d_parent, new_parent);
		WRITE_ONCE(target->d_parent, old_parent);
	}
	__d_rehash(dentry);
	write_seqcount_end(&target->d_seq);
	write_seqcount_end(&dentry->d_seq);
	write_seqcount_end(&rename_lock);
	spin_unlock(&dcache_lock);
}

extern "C" void d_exchange(struct dentry *d1, struct dentry *d2)
{
	d_move(d1, d2);
	d_rehash(d2);
}

extern "C" bool is_subdir(struct dentry *new_dentry, struct dentry *old_dentry)
{
	bool res = false;
	spin_lock(&dcache_lock);
	for (struct dentry *d = new_dentry;; d = d->d_parent) {
		if (d == old_dentry) {
			res = true;
			break;
		}
		if (IS_ROOT(d))
			break;
	}
	spin_unlock(&dcache_lock);
	return res;
}

// Kills what a shrink list holds, newest last: entries used again since
// are only taken off (their next last put brings them back to the LRU).
extern "C" void shrink_dentry_list(struct list_head *list)
{
	spin_lock(&dcache_lock);
	while (!list_empty(list)) {
		struct dentry *d = list_last_entry(list, struct dentry, d_lru);
		d_shrink_del(d);
		if (d->d_flags & DCACHE_KILLED) {
			// Killed by another task, which left the freeing to us.
			spin_unlock(&dcache_lock);
			d_free(d);
			spin_lock(&dcache_lock);
			continue;
		}
		if (d->d_count || (d->d_flags & DCACHE_DEAD))
			continue; // in use, or its killer frees it now that it is off the list
		kill_upwards(d);
		cond_resched();
		spin_lock(&dcache_lock);
	}
	spin_unlock(&dcache_lock);
}

// Reclaim's choice: entries used since they were put leave the LRU, those
// used again get a second chance, the others go to the dispose list.
static enum lru_status dentry_lru_isolate(struct list_head *item, struct list_lru_one *lru,
					  void *arg)
{
	struct dentry *d = container_of(item, struct dentry, d_lru);
	lockdep_assert_held(&dcache_lock);
	if (d->d_count) {
		d->d_flags &= ~DCACHE_LRU_LIST;
		nr_dentry_unused--;
		if (!d->d_inode)
			nr_dentry_negative--;
		list_lru_isolate(lru, item);
		return LRU_REMOVED;
	}
	if (d->d_flags & DCACHE_REFERENCED) {
		d->d_flags &= ~DCACHE_REFERENCED;
		return LRU_ROTATE;
	}
	d->d_flags |= DCACHE_SHRINK_LIST;
	if (!d->d_inode)
		nr_dentry_negative--;
	list_lru_isolate_move(lru, item, static_cast<struct list_head *>(arg));
	return LRU_REMOVED;
}

// The same at unmount and on request: everything goes.
static enum lru_status dentry_lru_isolate_shrink(struct list_head *item, struct list_lru_one *lru,
						 void *arg)
{
	struct dentry *d = container_of(item, struct dentry, d_lru);
	d->d_flags |= DCACHE_SHRINK_LIST;
	if (!d->d_inode)
		nr_dentry_negative--;
	list_lru_isolate_move(lru, item, static_cast<struct list_head *>(arg));
	return LRU_REMOVED;
}

// The super block shrinker's dentry half.
extern "C" long prune_dcache_sb(struct super_block *sb, struct shrink_control *sc)
{
	LIST_HEAD(dispose);
	spin_lock(&dcache_lock);
	long freed = (long)list_lru_walk_one(&sb->s_dentry_lru, sc->nid, sc->memcg,
					     dentry_lru_isolate, &dispose, &sc->nr_to_scan);
	spin_unlock(&dcache_lock);
	shrink_dentry_list(&dispose);
	return freed;
}

extern "C" void shrink_dcache_sb(struct super_block *sb)
{
	do {
		LIST_HEAD(dispose);
		spin_lock(&dcache_lock);
		list_lru_walk(&sb->s_dentry_lru, dentry_lru_isolate_shrink, &dispose, 1024);
		spin_unlock(&dcache_lock);
		shrink_dentry_list(&dispose);
	} while (list_lru_count(&sb->s_dentry_lru) > 0);
}

// Every unused entry below parent (not parent itself) onto dispose, in
// depth-first order; whether any unused one was seen.
static bool collect_unused(struct dentry *parent, struct list_head *dispose)
{
	lockdep_assert_held(&dcache_lock);
	bool found = false;
	struct dentry *dir = parent;
	struct list_head *next = parent->d_subdirs.next;
	for (;;) {
		if (next == &dir->d_subdirs) {
			if (dir == parent)
				return found;
			next = dir->d_child.next;
			dir = dir->d_parent;
			continue;
		}
		struct dentry *d = list_entry(next, struct dentry, d_child);
		if (d->d_flags & DCACHE_SHRINK_LIST) {
			found = true;
		} else if (!d->d_count) {
			to_shrink_list(d, dispose);
			found = true;
		}
		if (!list_empty(&d->d_subdirs)) {
			dir = d;
			next = d->d_subdirs.next;
			continue;
		}
		next = d->d_child.next;
	}
}

// Kills every unused entry below parent, until none is left: a killed
// child may leave its directory unused in turn.
extern "C" void shrink_dcache_parent(struct dentry *parent)
{
	for (;;) {
		LIST_HEAD(dispose);
		spin_lock(&dcache_lock);
		bool found = collect_unused(parent, &dispose);
		spin_unlock(&dcache_lock);
		if (!found)
			return;
		if (list_empty(&dispose)) {
			// Everything found sits on other tasks' shrink lists.
			schedule_timeout_uninterruptible(1);
			continue;
		}
		shrink_dentry_list(&dispose);
		cond_resched();
	}
}

// Drops the pin an in-memory file system keeps on each of its names, so
// that the tree can go.
// The first pinned entry below root, in depth-first order.
static struct dentry *find_pinned(struct dentry *root)
{
	lockdep_assert_held(&dcache_lock);
	struct dentry *parent = root;
	struct list_head *next = root->d_subdirs.next;
	for (;;) {
		if (next == &parent->d_subdirs) {
			if (parent == root)
				return nullptr;
			next = parent->d_child.next;
			parent = parent->d_parent;
			continue;
		}
		struct dentry *d = list_entry(next, struct dentry, d_child);
		if (d->d_flags & DCACHE_PINNED)
			return d;
		if (!list_empty(&d->d_subdirs)) {
			parent = d;
			next = d->d_subdirs.next;
			continue;
		}
		next = d->d_child.next;
	}
}

// Drops the pin an in-memory file system keeps on each of its names, so
// that the tree can go. A directory outlives its pin while children hold
// it, so the walk restarts from the root after each drop.
extern "C" void d_genocide(struct dentry *root)
{
	for (;;) {
		spin_lock(&dcache_lock);
		struct dentry *found = find_pinned(root);
		if (!found) {
			spin_unlock(&dcache_lock);
			return;
		}
		found->d_flags &= ~DCACHE_PINNED;
		spin_unlock(&dcache_lock);
		dput(found);
	}
}

extern "C" void shrink_dcache_for_umount(struct super_block *sb)
{
	struct dentry *root = sb->s_root;
	sb->s_root = nullptr;
	shrink_dcache_parent(root);
	shrink_dcache_sb(sb);
	spin_lock(&dcache_lock);
	if (root->d_count != 1 || !list_empty(&root->d_subdirs)) {
		pr_err("BUG: Dentry %px{n=%s,c=%d} still in use [unmount of %s %s]\n", root,
		       root->d_name.name, root->d_count, sb->s_type->name, sb->s_id);
		spin_unlock(&dcache_lock);
		return; // leaked rather than freed while in use
	}
	root->d_count = 0;
	if (root->d_flags & DCACHE_LRU_LIST)
		d_lru_del(root);
	dentry_kill(root);
}

// /proc/sys/fs/dentry-state: allocated, unused, age limit, wanted pages,
// negative, and a spare.
static long dentry_stat[6];

static int proc_nr_dentry(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			  loff_t *ppos)
{
	spin_lock(&dcache_lock);
	dentry_stat[0] = nr_dentry;
	dentry_stat[1] = nr_dentry_unused;
	dentry_stat[4] = nr_dentry_negative;
	spin_unlock(&dcache_lock);
	for (long &v : dentry_stat)
		if (v < 0)
			v = 0;
	dentry_stat[2] = 45;
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

static const struct ctl_table fs_dcache_sysctls[] = {
	{.procname = "dentry-state", .data = &dentry_stat, .maxlen = sizeof(dentry_stat),
	 .mode = 0444, .proc_handler = proc_nr_dentry},
};

static int __init init_fs_dcache_sysctls(void)
{
	register_sysctl_init("fs", fs_dcache_sysctls);
	return 0;
}
fs_initcall(init_fs_dcache_sysctls);

extern "C" long dcache_nr_dentry(void)
{
	spin_lock(&dcache_lock);
	long n = nr_dentry;
	spin_unlock(&dcache_lock);
	return n;
}

extern "C" void dcache_init_early(void)
{
	for (auto &h : dentry_hashtable)
		INIT_HLIST_HEAD(&h);
}

extern "C" void dcache_init(void)
{
	// Directory reads copy short names out of the dentry itself.
	dentry_cache = kmem_cache_create_usercopy(
		"dentry", sizeof(struct dentry), alignof(struct dentry), SLAB_PANIC | SLAB_HWCACHE_ALIGN,
		offsetof(struct dentry, d_iname), sizeof(((struct dentry *)nullptr)->d_iname), nullptr);
}
