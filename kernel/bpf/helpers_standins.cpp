/*
 * Stand-ins for what special fields of map values point to once programs
 * can fill them: BPF timers and work items, and the objects programs
 * allocate and link into lists and trees or store as kernel pointers.
 * None of those can be made yet (their helpers and kernel functions are
 * not built), so a field reaching these is in its empty state and there is
 * nothing to release; one that is not says so, since its object would be
 * left behind.
 */
#include <kavro/bpf.h>
#include <kavro/btf.h>
#include <kavro/list.h>
#include <kavro/standin.h>

namespace {

/* A handle's first word points to its kernel object; zero means none. */
bool handle_empty(const void *val)
{
	return !__atomic_load_n((void *const *)val, __ATOMIC_ACQUIRE);
}

} // namespace

extern "C" {

__attribute__((weak)) void bpf_timer_cancel_and_free(void *val)
{
	if (!handle_empty(val))
		STANDIN_WARN_ONCE("a BPF timer is not cancelled");
}

__attribute__((weak)) void bpf_wq_cancel_and_free(void *val)
{
	if (!handle_empty(val))
		STANDIN_WARN_ONCE("a BPF work item is not cancelled");
}

/* A head never set up (zero) or empty is made an empty list under the value's lock. */
__attribute__((weak)) void bpf_list_head_free(const struct btf_field *, void *list_head,
					      struct bpf_spin_lock *spin_lock)
{
	auto *head = (struct list_head *)list_head;

	__bpf_spin_lock_irqsave(spin_lock);
	if (!head->next || list_empty(head))
		INIT_LIST_HEAD(head);
	else
		STANDIN_WARN_ONCE("the objects on a BPF list are not freed");
	__bpf_spin_unlock_irqrestore(spin_lock);
}

__attribute__((weak)) void bpf_rb_root_free(const struct btf_field *, void *rb_root,
					    struct bpf_spin_lock *spin_lock)
{
	__bpf_spin_lock_irqsave(spin_lock);
	if (!handle_empty(rb_root))
		STANDIN_WARN_ONCE("the objects in a BPF tree are not freed");
	__bpf_spin_unlock_irqrestore(spin_lock);
}

__attribute__((weak)) void __bpf_obj_drop_impl(void *, const struct btf_record *, bool)
{
	STANDIN_WARN_ONCE("a program-allocated object is not freed");
}

} /* extern "C" */
