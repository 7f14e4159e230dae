/*
 * In-kernel tests that need user memory: the boot task runs in a fresh
 * address space for the life of a UserSpace object, where anonymous
 * mappings give addresses the user copies accept.
 */
#pragma once

#include <kavro/ktest.h>
#include <kavro/mm.h>
#include <kavro/mmap.h>
#include <kavro/sched.h>
#include <kavro/user_ptr.h>

namespace ktest {

class UserSpace {
public:
	UserSpace() : mm_(mm_alloc())
	{
		if (!mm_)
			return;
		arch_pick_mmap_layout(mm_, nullptr);
		enter(mm_);
	}
	~UserSpace()
	{
		leave();
		if (mm_)
			mmput(mm_);
	}
	UserSpace(const UserSpace &) = delete;
	UserSpace &operator=(const UserSpace &) = delete;
	struct mm_struct *mm() const { return mm_; }

	static void enter(struct mm_struct *mm)
	{
		current->mm = mm;
		current->active_mm = mm;
		switch_mm(nullptr, mm, current);
	}
	static void leave()
	{
		current->mm = nullptr;
		current->active_mm = &init_mm;
		switch_mm(nullptr, &init_mm, current);
	}

private:
	struct mm_struct *mm_;
};

inline unsigned long map_anon(unsigned long len, unsigned long prot)
{
	return vm_mmap(nullptr, 0, len, prot, MAP_PRIVATE | MAP_ANONYMOUS, 0);
}

inline UserPtr<void> uptr(unsigned long addr)
{
	return UserPtr<void>::from_addr(addr);
}

} // namespace ktest
