// The collector of local sockets kept alive only by their own descriptors
// in flight. A socket whose descriptor sits in a queued message is a vertex
// of a graph, each such descriptor an edge from that socket to the socket
// whose queue holds it. Sets of sockets that no process holds any more, and
// that reach each other only through those messages, are the graph's dead
// strongly connected components: their queues are purged, which closes the
// descriptors and lets the sockets go.
#include <kavro/bug.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/list.h>
#include <kavro/process.h>
#include <kavro/sched.h>
#include <kavro/skbuff.h>
#include <kavro/slab.h>
#include <kavro/sock.h>
#include <kavro/spinlock.h>
#include <kavro/workqueue.h>
#include "af_unix.h"

struct unix_vertex {
	struct list_head edges;
	struct list_head entry;
	struct list_head scc_entry;
	unsigned long out_degree;
	unsigned long index;
	unsigned long scc_index;
};

struct unix_edge {
	struct unix_sock *predecessor;
	struct unix_sock *successor;
	struct list_head vertex_entry;
	struct list_head stack_entry;
};

// Descriptors a user has queued in local-socket messages. There is no
// per-user record in this kernel, so the family keeps its own, by real uid,
// alive while a descriptor list refers to it.
struct unix_user {
	struct hlist_node node;
	kuid_t uid;
	long refs;
	long unix_inflight;
};

namespace {

constexpr long UNIX_INFLIGHT_TRIGGER_GC = 16000;
constexpr long UNIX_INFLIGHT_SANE_USER = SCM_MAX_FD * 8;

DEFINE_SPINLOCK(unix_gc_lock);
LIST_HEAD(unix_unvisited_vertices);
LIST_HEAD(unix_visited_vertices);
unsigned long unix_vertex_unvisited_index = 0;
unsigned long unix_vertex_grouped_index = 1;
bool unix_graph_maybe_cyclic;
bool unix_graph_grouped;
long unix_tot_inflight;
bool gc_in_progress;
long gc_runs;

constexpr unsigned int UNIX_USER_BITS = 5;
struct hlist_head unix_users[1 << UNIX_USER_BITS];

void __unix_gc(struct work_struct *work);
DECLARE_WORK(unix_gc_work, __unix_gc);

struct unix_user *unix_user_get(kuid_t uid)
{
	struct hlist_head *head = &unix_users[__kuid_val(uid) % (1u << UNIX_USER_BITS)];
	struct unix_user *user, *fresh = nullptr;
	for (;;) {
		spin_lock(&unix_gc_lock);
		hlist_for_each_entry(user, head, node) {
			if (uid_eq(user->uid, uid)) {
				user->refs++;
				spin_unlock(&unix_gc_lock);
				kfree(fresh);
				return user;
			}
		}
		if (fresh) {
			hlist_add_head(&fresh->node, head);
			spin_unlock(&unix_gc_lock);
			return fresh;
		}
		spin_unlock(&unix_gc_lock);
		fresh = static_cast<struct unix_user *>(kzalloc(sizeof(*fresh), GFP_KERNEL));
		if (!fresh)
			return nullptr;
		fresh->uid = uid;
		fresh->refs = 1;
	}
}

void unix_user_put(struct unix_user *user)
{
	if (!user)
		return;
	spin_lock(&unix_gc_lock);
	bool last = --user->refs == 0;
	if (last)
		hlist_del(&user->node);
	spin_unlock(&unix_gc_lock);
	if (last)
		kfree(user);
}

long unix_user_inflight(kuid_t uid)
{
	struct hlist_head *head = &unix_users[__kuid_val(uid) % (1u << UNIX_USER_BITS)];
	struct unix_user *user;
	long n = 0;
	spin_lock(&unix_gc_lock);
	hlist_for_each_entry(user, head, node)
		if (uid_eq(user->uid, uid))
			n = user->unix_inflight;
	spin_unlock(&unix_gc_lock);
	return n;
}

// The socket whose queue really holds an edge's message: an embryo not yet
// accepted is itself held by its listener's queue.
struct unix_vertex *unix_edge_successor(struct unix_edge *edge)
{
	if (edge->successor->listener)
		return unix_sk(edge->successor->listener)->vertex;
	return edge->successor->vertex;
}

void unix_update_graph(struct unix_vertex *vertex)
{
	// An edge to a socket outside the graph cannot close a cycle.
	if (!vertex)
		return;
	unix_graph_maybe_cyclic = true;
	unix_graph_grouped = false;
}

void unix_add_edge(struct scm_fp_list *fpl, struct unix_edge *edge)
{
	struct unix_vertex *vertex = edge->predecessor->vertex;
	if (!vertex) {
		vertex = list_first_entry(&fpl->vertices, struct unix_vertex, entry);
		vertex->index = unix_vertex_unvisited_index;
		vertex->out_degree = 0;
		INIT_LIST_HEAD(&vertex->edges);
		INIT_LIST_HEAD(&vertex->scc_entry);
		list_move_tail(&vertex->entry, &unix_unvisited_vertices);
		edge->predecessor->vertex = vertex;
	}
	vertex->out_degree++;
	list_add_tail(&edge->vertex_entry, &vertex->edges);
	unix_update_graph(unix_edge_successor(edge));
}

void unix_del_edge(struct scm_fp_list *fpl, struct unix_edge *edge)
{
	struct unix_vertex *vertex = edge->predecessor->vertex;
	if (!fpl->dead)
		unix_update_graph(unix_edge_successor(edge));
	list_del(&edge->vertex_entry);
	vertex->out_degree--;
	if (!vertex->out_degree) {
		edge->predecessor->vertex = nullptr;
		list_del_init(&vertex->scc_entry);
		list_move_tail(&vertex->entry, &fpl->vertices);
	}
}

void unix_free_vertices(struct scm_fp_list *fpl)
{
	struct unix_vertex *vertex, *next;
	list_for_each_entry_safe(vertex, next, &fpl->vertices, entry) {
		list_del(&vertex->entry);
		kfree(vertex);
	}
}

bool unix_vertex_dead(struct unix_vertex *vertex)
{
	struct unix_edge *edge;
	list_for_each_entry(edge, &vertex->edges, vertex_entry) {
		struct unix_vertex *next = unix_edge_successor(edge);
		// Held by a socket outside the graph, or by another component.
		if (!next || next->scc_index != vertex->scc_index)
			return false;
	}
	edge = list_first_entry(&vertex->edges, struct unix_edge, vertex_entry);
	struct unix_sock *u = edge->predecessor;
	struct socket *sock = u->sk.sk_socket;
	// Every reference to the socket's file is a queued message's.
	return sock && sock->file &&
	       (unsigned long)atomic_long_read(&sock->file->f_count) == vertex->out_degree;
}

bool unix_scc_cyclic(struct list_head *scc)
{
	// Two or more vertices are strongly connected only through a cycle.
	if (!list_is_singular(scc))
		return true;
	struct unix_vertex *vertex = list_first_entry(scc, struct unix_vertex, scc_entry);
	struct unix_edge *edge;
	list_for_each_entry(edge, &vertex->edges, vertex_entry)
		if (unix_edge_successor(edge) == vertex)
			return true;
	return false;
}

void unix_collect_skb(struct list_head *scc, struct sk_buff_head *hitlist)
{
	struct unix_vertex *vertex;
	list_for_each_entry_reverse(vertex, scc, scc_entry) {
		struct unix_edge *edge =
			list_first_entry(&vertex->edges, struct unix_edge, vertex_entry);
		struct sock *sk = &edge->predecessor->sk;
		struct sk_buff_head *queue = &sk->sk_receive_queue;
		unsigned long flags;
		spin_lock_irqsave(&queue->lock, flags);
		if (sk->sk_state == TCP_LISTEN) {
			struct sk_buff *skb;
			skb_queue_walk(queue, skb) {
				struct sk_buff_head *embryo_queue = &skb->sk->sk_receive_queue;
				spin_lock(&embryo_queue->lock);
				skb_queue_splice_tail_init(embryo_queue, hitlist);
				spin_unlock(&embryo_queue->lock);
			}
		} else {
			skb_queue_splice_tail_init(queue, hitlist);
		}
		spin_unlock_irqrestore(&queue->lock, flags);
	}
}

// Ends a component found by a walk: every vertex leaves for the visited
// list; a dead component's queues go to the hit list.
void unix_finish_scc(struct list_head *scc, struct sk_buff_head *hitlist, bool full_walk)
{
	struct unix_vertex *vertex;
	bool scc_dead = true;
	list_for_each_entry_reverse(vertex, scc, scc_entry) {
		list_move_tail(&vertex->entry, &unix_visited_vertices);
		if (full_walk)
			vertex->index = unix_vertex_grouped_index;
		if (scc_dead)
			scc_dead = unix_vertex_dead(vertex);
	}
	if (scc_dead)
		unix_collect_skb(scc, hitlist);
	else if (!unix_graph_maybe_cyclic)
		unix_graph_maybe_cyclic = unix_scc_cyclic(scc);
}

// Tarjan's search from one vertex, with explicit stacks of vertices and of
// the edges followed, so that a long chain of sockets needs no deep stack.
void __unix_walk_scc(struct unix_vertex *vertex, unsigned long *last_index,
		     struct sk_buff_head *hitlist)
{
	LIST_HEAD(vertex_stack);
	LIST_HEAD(edge_stack);
	struct unix_edge *edge;
	struct unix_vertex *next_vertex;

next_vertex:
	list_add(&vertex->scc_entry, &vertex_stack);
	vertex->index = *last_index;
	vertex->scc_index = *last_index;
	(*last_index)++;

	list_for_each_entry(edge, &vertex->edges, vertex_entry) {
		next_vertex = unix_edge_successor(edge);
		if (!next_vertex)
			continue;
		if (next_vertex->index == unix_vertex_unvisited_index) {
			list_add(&edge->stack_entry, &edge_stack);
			vertex = next_vertex;
			goto next_vertex;
prev_vertex:
			edge = list_first_entry(&edge_stack, struct unix_edge, stack_entry);
			list_del_init(&edge->stack_entry);
			next_vertex = vertex;
			vertex = edge->predecessor->vertex;
			vertex->scc_index = min(vertex->scc_index, next_vertex->scc_index);
		} else if (next_vertex->index != unix_vertex_grouped_index) {
			// On the stack: part of the component being built.
			vertex->scc_index = min(vertex->scc_index, next_vertex->scc_index);
		}
	}

	if (vertex->index == vertex->scc_index) {
		struct list_head scc;
		struct unix_vertex *v;
		__list_cut_position(&scc, &vertex_stack, &vertex->scc_entry);
		// Members may have stopped at a lower bound of their own; the
		// component's number is its root's, which the dead test compares.
		list_for_each_entry(v, &scc, scc_entry)
			v->scc_index = vertex->index;
		unix_finish_scc(&scc, hitlist, true);
		list_del(&scc);
	}

	if (!list_empty(&edge_stack))
		goto prev_vertex;
}

void unix_walk_scc(struct sk_buff_head *hitlist)
{
	unsigned long last_index = 2;
	unix_graph_maybe_cyclic = false;
	while (!list_empty(&unix_unvisited_vertices)) {
		struct unix_vertex *vertex =
			list_first_entry(&unix_unvisited_vertices, struct unix_vertex, entry);
		__unix_walk_scc(vertex, &last_index, hitlist);
	}
	list_replace_init(&unix_visited_vertices, &unix_unvisited_vertices);
	unsigned long grouped = unix_vertex_grouped_index;
	unix_vertex_grouped_index = unix_vertex_unvisited_index;
	unix_vertex_unvisited_index = grouped;
	unix_graph_grouped = true;
}

// The components have not changed since the last full walk: only whether
// they are dead can have.
void unix_walk_scc_fast(struct sk_buff_head *hitlist)
{
	unix_graph_maybe_cyclic = false;
	while (!list_empty(&unix_unvisited_vertices)) {
		struct unix_vertex *vertex =
			list_first_entry(&unix_unvisited_vertices, struct unix_vertex, entry);
		struct list_head scc;
		list_add(&scc, &vertex->scc_entry);
		unix_finish_scc(&scc, hitlist, false);
		list_del(&scc);
	}
	list_replace_init(&unix_visited_vertices, &unix_unvisited_vertices);
}

void __unix_gc(struct work_struct *)
{
	struct sk_buff_head hitlist;
	struct sk_buff *skb;

	__skb_queue_head_init(&hitlist);
	spin_lock(&unix_gc_lock);
	if (!unix_graph_maybe_cyclic) {
		spin_unlock(&unix_gc_lock);
		goto skip_gc;
	}
	if (unix_graph_grouped)
		unix_walk_scc_fast(&hitlist);
	else
		unix_walk_scc(&hitlist);
	spin_unlock(&unix_gc_lock);

	skb_queue_walk(&hitlist, skb) {
		if (UNIXCB(skb).fp)
			UNIXCB(skb).fp->dead = true;
	}
	__skb_queue_purge(&hitlist);
skip_gc:
	__atomic_add_fetch(&gc_runs, 1, __ATOMIC_RELAXED);
	WRITE_ONCE(gc_in_progress, false);
}

} // namespace

struct sock *unix_get_socket(struct file *filp)
{
	struct socket *sock = sock_from_file(filp);
	if (!sock || (filp->f_mode & FMODE_PATH))
		return nullptr;
	struct sock *sk = sock->sk;
	if (sk && sock->ops && sock->ops->family == PF_UNIX)
		return sk;
	return nullptr;
}

int unix_prepare_fpl(struct scm_fp_list *fpl)
{
	INIT_LIST_HEAD(&fpl->vertices);
	fpl->edges = nullptr;
	fpl->user = unix_user_get(current_uid());
	if (!fpl->user)
		return -ENOMEM;
	if (!fpl->count_unix)
		return 0;
	for (int i = 0; i < fpl->count_unix; i++) {
		struct unix_vertex *vertex =
			static_cast<struct unix_vertex *>(kmalloc(sizeof(*vertex), GFP_KERNEL));
		if (!vertex)
			goto err;
		list_add(&vertex->entry, &fpl->vertices);
	}
	fpl->edges = static_cast<struct unix_edge *>(
		kvmalloc_array(fpl->count_unix, sizeof(*fpl->edges), GFP_KERNEL));
	if (!fpl->edges)
		goto err;
	return 0;
err:
	unix_free_vertices(fpl);
	return -ENOMEM;
}

void unix_destroy_fpl(struct scm_fp_list *fpl)
{
	if (fpl->inflight)
		unix_del_edges(fpl);
	kvfree(fpl->edges);
	fpl->edges = nullptr;
	unix_free_vertices(fpl);
	unix_user_put(fpl->user);
	fpl->user = nullptr;
}

void unix_add_edges(struct scm_fp_list *fpl, struct unix_sock *receiver)
{
	int i = 0, j = 0;
	spin_lock(&unix_gc_lock);
	if (fpl->count_unix) {
		do {
			struct unix_sock *inflight =
				reinterpret_cast<struct unix_sock *>(unix_get_socket(fpl->fp[j++]));
			if (!inflight)
				continue;
			struct unix_edge *edge = fpl->edges + i++;
			edge->predecessor = inflight;
			edge->successor = receiver;
			unix_add_edge(fpl, edge);
		} while (i < fpl->count_unix);
		receiver->nr_unix_fds += fpl->count_unix;
		WRITE_ONCE(unix_tot_inflight, unix_tot_inflight + fpl->count_unix);
	}
	fpl->user->unix_inflight += fpl->count;
	spin_unlock(&unix_gc_lock);
	fpl->inflight = true;
	unix_free_vertices(fpl);
}

void unix_del_edges(struct scm_fp_list *fpl)
{
	spin_lock(&unix_gc_lock);
	if (fpl->count_unix) {
		for (int i = 0; i < fpl->count_unix; i++)
			unix_del_edge(fpl, fpl->edges + i);
		if (!fpl->dead)
			fpl->edges[0].successor->nr_unix_fds -= fpl->count_unix;
		WRITE_ONCE(unix_tot_inflight, unix_tot_inflight - fpl->count_unix);
	}
	fpl->user->unix_inflight -= fpl->count;
	spin_unlock(&unix_gc_lock);
	fpl->inflight = false;
}

void unix_update_edges(struct unix_sock *receiver)
{
	// An embryo without descriptors in its queue is no part of the graph.
	if (!receiver->nr_unix_fds) {
		receiver->listener = nullptr;
		return;
	}
	spin_lock(&unix_gc_lock);
	unix_update_graph(unix_sk(receiver->listener)->vertex);
	receiver->listener = nullptr;
	spin_unlock(&unix_gc_lock);
}

bool unix_too_many_fds(void)
{
	long inflight = unix_user_inflight(current_uid());
	return inflight > (long)task_rlimit(current, RLIMIT_NOFILE) && !capable(CAP_SYS_RESOURCE) &&
	       !capable(CAP_SYS_ADMIN);
}

void unix_gc(void)
{
	WRITE_ONCE(gc_in_progress, true);
	queue_work(system_unbound_wq, &unix_gc_work);
}

void wait_for_unix_gc(struct scm_fp_list *fpl)
{
	// Descriptors pile up in flight: make sure the collector looks.
	if (READ_ONCE(unix_tot_inflight) > UNIX_INFLIGHT_TRIGGER_GC && !READ_ONCE(gc_in_progress))
		unix_gc();
	// A user with many of its own in flight waits for the running pass.
	if (!fpl || !fpl->count_unix ||
	    unix_user_inflight(current_uid()) < UNIX_INFLIGHT_SANE_USER)
		return;
	if (READ_ONCE(gc_in_progress))
		flush_work(&unix_gc_work);
}

long unix_inflight_count(void)
{
	return READ_ONCE(unix_tot_inflight);
}

long unix_gc_runs(void)
{
	return __atomic_load_n(&gc_runs, __ATOMIC_RELAXED);
}

void unix_gc_flush(void)
{
	flush_work(&unix_gc_work);
}
