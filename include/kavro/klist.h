/*
 * Reference-counted lists. Each node carries a count, so a walker can drop
 * the list lock between steps while it stands on a node, and a node can be
 * deleted under a walker: it is only marked dead, and is unlinked when the
 * last reference goes.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/kref.h>
#include <kavro/list.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

struct klist_node;

/* At least 2-byte aligned: bit 0 of a node's owner pointer is the dead mark. */
struct __aligned(sizeof(void *)) klist {
	spinlock_t k_lock;
	struct list_head k_list;
	void (*get)(struct klist_node *);
	void (*put)(struct klist_node *);
};

#define KLIST_INIT(_name, _get, _put)                                          \
	{                                                                      \
		.k_lock = __SPIN_LOCK_UNLOCKED(_name.k_lock),                  \
		.k_list = LIST_HEAD_INIT(_name.k_list), .get = _get, .put = _put, \
	}

#define DEFINE_KLIST(_name, _get, _put) struct klist _name = KLIST_INIT(_name, _get, _put)

struct klist_node {
	/* Owning list, with the dead mark in bit 0; NULL when on no list. */
	void *n_klist;
	struct list_head n_node;
	struct kref n_ref;
};

struct klist_iter {
	struct klist *i_klist;
	struct klist_node *i_cur;
};

extern "C" {
void klist_init(struct klist *k, void (*get)(struct klist_node *),
		void (*put)(struct klist_node *));
void klist_add_head(struct klist_node *n, struct klist *k);
void klist_add_tail(struct klist_node *n, struct klist *k);
void klist_add_behind(struct klist_node *n, struct klist_node *pos);
void klist_add_before(struct klist_node *n, struct klist_node *pos);
void klist_del(struct klist_node *n);
/* Sleeps until n is unlinked; never from atomic context or while walking n. */
void klist_remove(struct klist_node *n);
int klist_node_attached(struct klist_node *n);
void klist_iter_init(struct klist *k, struct klist_iter *i);
void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n);
void klist_iter_exit(struct klist_iter *i);
struct klist_node *klist_prev(struct klist_iter *i);
struct klist_node *klist_next(struct klist_iter *i);
}

/*
 * A walk that cannot forget to release the node it stands on:
 *
 *	for (KlistWalk w(&k); struct klist_node *n = w.next();)
 *		...
 */
class KlistWalk {
public:
	explicit KlistWalk(struct klist *k) { klist_iter_init(k, &i_); }
	KlistWalk(struct klist *k, struct klist_node *start) { klist_iter_init_node(k, &i_, start); }
	~KlistWalk() { klist_iter_exit(&i_); }
	KlistWalk(const KlistWalk &) = delete;
	KlistWalk &operator=(const KlistWalk &) = delete;

	struct klist_node *next() { return klist_next(&i_); }
	struct klist_node *prev() { return klist_prev(&i_); }
	struct klist_node *current() const { return i_.i_cur; }

private:
	struct klist_iter i_;
};
