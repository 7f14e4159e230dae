/*
 * The capability rules that follow a change of user ids: a process that
 * stops being root in every id loses its capabilities, and the effective
 * set tracks whether the effective (or file-system) id is root.
 */
#include <kavro/cred.h>
#include <kavro/errno.h>

namespace {

constexpr u32 SECBIT_NO_SETUID_FIXUP = 1u << 2;
constexpr u32 SECBIT_KEEP_CAPS = 1u << 4;

// What file-system checks consult: chown, DAC override and read-search,
// fowner, fsetid, linux-immutable, mknod and MAC override.
constexpr u64 CAP_FS_MASK = (1ULL << 0) | (1ULL << 1) | (1ULL << 2) | (1ULL << 3) | (1ULL << 4) |
			    (1ULL << 9) | (1ULL << 27) | (1ULL << 32);

bool is_root(kuid_t id)
{
	return id.val == 0;
}

void emulate_setxuid(struct cred *nw, const struct cred *old)
{
	bool old_root = is_root(old->uid) || is_root(old->euid) || is_root(old->suid);
	bool new_root = is_root(nw->uid) || is_root(nw->euid) || is_root(nw->suid);

	if (old_root && !new_root) {
		if (!(old->securebits & SECBIT_KEEP_CAPS)) {
			nw->cap_permitted = CAP_EMPTY_SET;
			nw->cap_effective = CAP_EMPTY_SET;
		}
		nw->cap_ambient = CAP_EMPTY_SET;
	}
	if (is_root(old->euid) && !is_root(nw->euid))
		nw->cap_effective = CAP_EMPTY_SET;
	if (!is_root(old->euid) && is_root(nw->euid))
		nw->cap_effective = nw->cap_permitted;
}

} // namespace

extern "C" int cap_task_fix_setuid(struct cred *nw, const struct cred *old, int flags)
{
	switch (flags) {
	case LSM_SETID_RE:
	case LSM_SETID_ID:
	case LSM_SETID_RES:
		if (!(old->securebits & SECBIT_NO_SETUID_FIXUP))
			emulate_setxuid(nw, old);
		break;
	case LSM_SETID_FS:
		if (old->securebits & SECBIT_NO_SETUID_FIXUP)
			break;
		if (is_root(old->fsuid) && !is_root(nw->fsuid))
			nw->cap_effective.val &= ~CAP_FS_MASK;
		if (!is_root(old->fsuid) && is_root(nw->fsuid))
			nw->cap_effective.val |= CAP_FS_MASK & nw->cap_permitted.val;
		break;
	default:
		return -EINVAL;
	}
	return 0;
}
