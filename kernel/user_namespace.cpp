// User namespaces: the id maps and the files that show and set them.
//
// Only the initial namespace exists (no call creates another), so every
// map is the identity over the whole id space and none can be written:
// a map is written once, by the parent of a new namespace, and the initial
// one has no parent. The lookups and the readers are the general ones, so
// they serve a namespace with several extents unchanged.

#include <kavro/cred.h>
#include <kavro/ctype.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/mutex.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/string.h>
#include <kavro/uio.h>
#include <kavro/user_namespace.h>

#define ID_MAP_IDENTITY                                                                           \
	{.extent = {{.first = 0, .lower_first = 0, .count = 4294967295U}}, .nr_extents = 1}

struct user_namespace init_user_ns = {
	.uid_map = ID_MAP_IDENTITY,
	.gid_map = ID_MAP_IDENTITY,
	.projid_map = ID_MAP_IDENTITY,
	.parent = nullptr,
	.level = 0,
	.owner = GLOBAL_ROOT_UID,
	.group = GLOBAL_ROOT_GID,
	.ns = {.inum = 0xeffffffdU, .count = ATOMIC_INIT(3)},
	.flags = USERNS_INIT_FLAGS,
	.parent_could_setfcap = false,
};

// Serialises map writes and every look at or change of the setgroups flag.
static DEFINE_MUTEX(userns_state_mutex);

static const struct uid_gid_extent *map_extents(const struct uid_gid_map *map, u32 nr)
{
	return nr <= UID_GID_MAP_MAX_BASE_EXTENTS ? map->extent : map->forward;
}

// The extent holding [id, id + count - 1] on the upper side (down) or the
// lower side (up), or NULL. A written map is never changed again, so the
// count read first tells how many extents are complete.
static const struct uid_gid_extent *map_id_range_find(const struct uid_gid_map *map, u32 id,
							 u32 count, bool down)
{
	u32 nr = READ_ONCE(map->nr_extents);
	smp_rmb();
	u32 last = id + count - 1;
	if (nr <= UID_GID_MAP_MAX_BASE_EXTENTS) {
		for (u32 i = 0; i < nr; i++) {
			const struct uid_gid_extent *e = &map->extent[i];
			u32 first = down ? e->first : e->lower_first;
			u32 end = first + e->count - 1;
			if (id >= first && id <= end && last >= first && last <= end)
				return e;
		}
		return nullptr;
	}
	// The large form keeps one copy sorted each way: binary search.
	const struct uid_gid_extent *arr = down ? map->forward : map->reverse;
	u32 lo = 0, hi = nr;
	while (lo < hi) {
		u32 mid = lo + (hi - lo) / 2;
		const struct uid_gid_extent *e = &arr[mid];
		u32 first = down ? e->first : e->lower_first;
		u32 end = first + e->count - 1;
		if (id >= first && id <= end && last >= first && last <= end)
			return e;
		if (id < first || last < first)
			hi = mid;
		else
			lo = mid + 1;
	}
	return nullptr;
}

extern "C" u32 map_id_range_down(struct uid_gid_map *map, u32 id, u32 count)
{
	const struct uid_gid_extent *e = map_id_range_find(map, id, count, true);
	return e ? id - e->first + e->lower_first : (u32)-1;
}

extern "C" u32 map_id_down(struct uid_gid_map *map, u32 id)
{
	return map_id_range_down(map, id, 1);
}

extern "C" u32 map_id_up(struct uid_gid_map *map, u32 id)
{
	const struct uid_gid_extent *e = map_id_range_find(map, id, 1, false);
	return e ? id - e->lower_first + e->first : (u32)-1;
}

extern "C" bool userns_may_setgroups(const struct user_namespace *ns)
{
	MutexGuard g(&userns_state_mutex);
	return READ_ONCE(ns->gid_map.nr_extents) != 0 && (ns->flags & USERNS_SETGROUPS_ALLOWED);
}

// The namespace a reader sees ids in: its own. Credentials made before any
// namespace was attached to them are in the initial one.
static struct user_namespace *reader_ns(void)
{
	struct user_namespace *ns = current_cred()->user_ns;
	return ns ? ns : &init_user_ns;
}

extern "C" struct user_namespace *task_user_ns(struct task_struct *task)
{
	rcu_read_lock();
	struct user_namespace *ns = rcu_dereference(task->real_cred)->user_ns;
	rcu_read_unlock();
	return ns ? ns : &init_user_ns;
}

// --- Reading a map: one line per extent ---

enum id_kind { ID_UID, ID_GID, ID_PROJID };

static struct uid_gid_map *ns_map(struct user_namespace *ns, enum id_kind kind)
{
	switch (kind) {
	case ID_UID:
		return &ns->uid_map;
	case ID_GID:
		return &ns->gid_map;
	default:
		return &ns->projid_map;
	}
}

static void *m_start(struct seq_file *seq, loff_t *ppos, enum id_kind kind)
{
	struct user_namespace *ns = static_cast<struct user_namespace *>(seq->priv);
	struct uid_gid_map *map = ns_map(ns, kind);
	u32 nr = READ_ONCE(map->nr_extents);
	smp_rmb();
	if (*ppos < 0 || *ppos >= (loff_t)nr)
		return nullptr;
	return const_cast<struct uid_gid_extent *>(&map_extents(map, nr)[*ppos]);
}

static void *uid_m_start(struct seq_file *seq, loff_t *ppos) { return m_start(seq, ppos, ID_UID); }
static void *gid_m_start(struct seq_file *seq, loff_t *ppos) { return m_start(seq, ppos, ID_GID); }
static void *projid_m_start(struct seq_file *seq, loff_t *ppos)
{
	return m_start(seq, ppos, ID_PROJID);
}

static void *m_next(struct seq_file *seq, void *, loff_t *pos)
{
	(*pos)++;
	return seq->op->start(seq, pos);
}

static void m_stop(struct seq_file *, void *) {}

// The lower id is shown as the reader sees it; a reader looking at its own
// namespace sees it as the parent does.
static int m_show(struct seq_file *seq, void *v, enum id_kind kind)
{
	struct user_namespace *ns = static_cast<struct user_namespace *>(seq->priv);
	const struct uid_gid_extent *e = static_cast<const struct uid_gid_extent *>(v);
	struct user_namespace *lower_ns = reader_ns();
	if (lower_ns == ns && lower_ns->parent)
		lower_ns = lower_ns->parent;
	u32 lower = map_id_up(ns_map(lower_ns, kind), e->lower_first);
	seq_printf(seq, "%10u %10u %10u\n", e->first, lower, e->count);
	return 0;
}

static int uid_m_show(struct seq_file *seq, void *v) { return m_show(seq, v, ID_UID); }
static int gid_m_show(struct seq_file *seq, void *v) { return m_show(seq, v, ID_GID); }
static int projid_m_show(struct seq_file *seq, void *v) { return m_show(seq, v, ID_PROJID); }

const struct seq_operations proc_uid_seq_operations = {
	.start = uid_m_start, .stop = m_stop, .next = m_next, .show = uid_m_show};
const struct seq_operations proc_gid_seq_operations = {
	.start = gid_m_start, .stop = m_stop, .next = m_next, .show = gid_m_show};
const struct seq_operations proc_projid_seq_operations = {
	.start = projid_m_start, .stop = m_stop, .next = m_next, .show = projid_m_show};

// --- Writing a map ---

// Only the parent of a namespace may describe it, from inside the namespace
// or from the parent. The initial namespace has no parent, and no other
// namespace can be made here, so every write stops at this rule.
static ssize_t map_write(struct kiocb *iocb)
{
	struct seq_file *seq = static_cast<struct seq_file *>(iocb->ki_filp->private_data);
	struct user_namespace *ns = static_cast<struct user_namespace *>(seq->priv);
	if (!ns->parent)
		return -EPERM;
	struct user_namespace *opener = reader_ns();
	if (opener != ns && opener != ns->parent)
		return -EPERM;
	// A namespace with a parent cannot exist here (see above).
	return -EPERM;
}

extern "C" ssize_t proc_uid_map_write(struct kiocb *iocb, struct iov_iter *)
{
	return map_write(iocb);
}

extern "C" ssize_t proc_gid_map_write(struct kiocb *iocb, struct iov_iter *)
{
	return map_write(iocb);
}

extern "C" ssize_t proc_projid_map_write(struct kiocb *iocb, struct iov_iter *)
{
	return map_write(iocb);
}

// --- The setgroups policy ---

extern "C" int proc_setgroups_show(struct seq_file *seq, void *)
{
	struct user_namespace *ns = static_cast<struct user_namespace *>(seq->priv);
	unsigned long flags = READ_ONCE(ns->flags);
	seq_printf(seq, "%s\n", (flags & USERNS_SETGROUPS_ALLOWED) ? "allow" : "deny");
	return 0;
}

// "deny" takes the right to call setgroups away for good, and only before
// the gid map is written (a map written while it was allowed may rely on
// it); "allow" can never give it back.
extern "C" ssize_t proc_setgroups_write(struct kiocb *iocb, struct iov_iter *from)
{
	struct seq_file *seq = static_cast<struct seq_file *>(iocb->ki_filp->private_data);
	struct user_namespace *ns = static_cast<struct user_namespace *>(seq->priv);
	size_t count = iov_iter_count(from);
	char kbuf[8];
	if (iocb->ki_pos != 0 || count >= sizeof(kbuf))
		return -EINVAL;
	if (copy_from_iter(kbuf, count, from) != count)
		return -EFAULT;
	kbuf[count] = '\0';

	const char *pos = kbuf;
	bool setgroups_allowed;
	if (!strncmp(pos, "allow", 5)) {
		pos += 5;
		setgroups_allowed = true;
	} else if (!strncmp(pos, "deny", 4)) {
		pos += 4;
		setgroups_allowed = false;
	} else {
		return -EINVAL;
	}
	for (; *pos; pos++)
		if (!isspace(*pos))
			return -EINVAL;

	MutexGuard g(&userns_state_mutex);
	if (setgroups_allowed) {
		if (!(ns->flags & USERNS_SETGROUPS_ALLOWED))
			return -EPERM;
	} else {
		if (ns->gid_map.nr_extents != 0)
			return -EPERM;
		WRITE_ONCE(ns->flags, ns->flags & ~USERNS_SETGROUPS_ALLOWED);
	}
	iocb->ki_pos += (loff_t)count;
	return (ssize_t)count;
}
