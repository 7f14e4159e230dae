/*
 * Load balancing of the fair class across the scheduling-domain levels:
 * a periodic pass per domain from the scheduler softirq, a pass when a CPU
 * is about to go idle, and, when nothing could be pulled, an active
 * balance in which the busiest CPU's stopper pushes its running task.
 *
 * The imbalance is computed from two group statistics only: the number
 * of fair tasks (a group with idle CPUs pulls from a group with more
 * tasks than CPUs, or than itself by two) and the load per capacity (two
 * busy groups are evened out by load once they differ by more than the
 * domain's imbalance percentage).
 */
#include <kavro/cpumask.h>
#include <kavro/init.h>
#include <kavro/interrupt.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/list.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/sched/clock.h>
#include <kavro/sched/topology.h>
#include <kavro/smp.h>
#include <kavro/stop_machine.h>

#include "balance.h"
#include "sched.h"

namespace {

// Tasks examined per pass at most; the source lock is dropped between
// batches of this many.
constexpr unsigned int sched_nr_migrate = 32;
// A task that ran less than this long ago (ns) still has a warm cache.
constexpr u64 sched_migration_cost = 500000ULL;

enum cpu_idle_type { CPU_IDLE, CPU_NOT_IDLE, CPU_NEWLY_IDLE };

enum {
	BALANCE_ALL_PINNED = 0x01,
	BALANCE_SOME_PINNED = 0x02,
	BALANCE_ACTIVE = 0x04,
};

struct lb_env {
	struct sched_domain *sd;
	struct rq *src_rq;
	struct rq *dst_rq;
	int dst_cpu;
	enum cpu_idle_type idle;
	long imbalance;
	unsigned int flags;
	unsigned int loop;
	unsigned int loop_max;
	int mtype;
	struct cpumask cpus;
	struct list_head tasks;
};

inline unsigned int fair_tasks(int cpu)
{
	return READ_ONCE(cpu_rq(cpu)->cfs.h_nr_queued);
}

void group_stats(struct sched_group *sg, const struct cpumask *cpus, struct sg_stats *s)
{
	unsigned int cpu;

	*s = {};
	for_each_cpu_and(cpu, sched_group_span(sg), cpus) {
		struct rq *rq = cpu_rq(cpu);

		s->load += READ_ONCE(rq->cfs.avg.load_avg);
		s->capacity += rq->cpu_capacity;
		s->nr_tasks += fair_tasks((int)cpu);
		if (idle_cpu((int)cpu))
			s->idle_cpus++;
		s->weight++;
	}
}

} // namespace

namespace {

struct sched_group *find_busiest_group(struct lb_env *env)
{
	struct sched_group *sg = env->sd->groups, *busiest = nullptr;
	struct sg_stats local = {}, best = {}, s;
	bool have_local = false;

	do {
		group_stats(sg, &env->cpus, &s);
		if (cpumask_test_cpu((unsigned int)env->dst_cpu, sched_group_span(sg))) {
			local = s;
			have_local = true;
		} else if (s.weight && (!busiest || s.nr_tasks * best.weight > best.nr_tasks * s.weight ||
					(s.nr_tasks * best.weight == best.nr_tasks * s.weight &&
					 sg_avg_load(&s) > sg_avg_load(&best)))) {
			busiest = sg;
			best = s;
		}
		sg = sg->next;
	} while (sg != env->sd->groups);
	if (!busiest || !have_local)
		return nullptr;
	env->mtype = migrate_task;
	env->imbalance = sched_calc_imbalance(&local, &best, env->sd->imbalance_pct, &env->mtype);
	return env->imbalance > 0 ? busiest : nullptr;
}

struct rq *find_busiest_queue(struct lb_env *env, struct sched_group *group)
{
	struct rq *busiest = nullptr;
	unsigned long best_load = 0, best_cap = 1;
	unsigned int best_nr = 0, cpu;

	for_each_cpu_and(cpu, sched_group_span(group), &env->cpus) {
		struct rq *rq = cpu_rq(cpu);
		unsigned int nr = fair_tasks((int)cpu);

		if (!nr)
			continue;
		if (env->mtype == migrate_task) {
			if (nr > best_nr) {
				best_nr = nr;
				busiest = rq;
			}
		} else {
			unsigned long load = READ_ONCE(rq->cfs.avg.load_avg);

			if (nr == 1 && (long)load > env->imbalance)
				continue;
			if (!busiest || load * best_cap > best_load * rq->cpu_capacity) {
				best_load = load;
				best_cap = rq->cpu_capacity;
				busiest = rq;
			}
		}
	}
	return busiest;
}

bool task_hot(struct task_struct *p, struct lb_env *env)
{
	if (p->sched_class != &fair_sched_class || (env->sd->flags & SD_SHARE_CPUCAPACITY))
		return false;
	if (!p->se.exec_start)
		return false;
	return (s64)(rq_clock_task(env->src_rq) - p->se.exec_start) < (s64)sched_migration_cost;
}

bool can_migrate_task(struct task_struct *p, struct lb_env *env)
{
	if ((p->flags & PF_KTHREAD) && p->nr_cpus_allowed == 1)
		return false;
	if (p->migration_disabled)
		return false;
	if (!cpumask_test_cpu((unsigned int)env->dst_cpu, p->cpus_ptr)) {
		env->flags |= BALANCE_SOME_PINNED;
		return false;
	}
	env->flags &= ~BALANCE_ALL_PINNED;
	if (task_on_cpu(env->src_rq, p))
		return false;
	if (env->flags & BALANCE_ACTIVE)
		return true;
	return !task_hot(p, env) || env->sd->nr_balance_failed > env->sd->cache_nice_tries;
}

void detach_task(struct task_struct *p, struct lb_env *env)
{
	deactivate_task(env->src_rq, p, DEQUEUE_CLOCK_FRESH);
	set_task_cpu(p, (unsigned int)env->dst_cpu);
}

// From the least recently run end of the source's fair tasks.
int detach_tasks(struct lb_env *env)
{
	struct list_head *tasks = &env->src_rq->cfs_tasks;
	int detached = 0;

	if (env->src_rq->nr_running <= 1) {
		env->flags &= ~BALANCE_ALL_PINNED;
		return 0;
	}
	while (!list_empty(tasks) && env->imbalance > 0) {
		if (env->idle != CPU_NOT_IDLE && env->src_rq->nr_running <= 1)
			break;
		if (++env->loop > env->loop_max)
			break;
		struct task_struct *p = list_last_entry(tasks, struct task_struct, se.group_node);

		if (!can_migrate_task(p, env))
			goto next;
		if (env->mtype == migrate_load) {
			unsigned long load = max(p->se.avg.load_avg, 1UL);

			if ((long)(load >> min(env->sd->nr_balance_failed, 63U)) > env->imbalance)
				goto next;
			env->imbalance -= (long)load;
		} else {
			env->imbalance--;
		}
		detach_task(p, env);
		list_add(&p->se.group_node, &env->tasks);
		detached++;
		// Going idle takes one task: a short way to the next one.
		if (env->idle == CPU_NEWLY_IDLE)
			break;
		continue;
next:
		list_move(&p->se.group_node, tasks);
	}
	return detached;
}

void attach_tasks(struct lb_env *env)
{
	struct rq *rq = env->dst_rq;

	raw_spin_rq_lock_nested(rq, 0);
	update_rq_clock(rq);
	while (!list_empty(&env->tasks)) {
		struct task_struct *p = list_first_entry(&env->tasks, struct task_struct, se.group_node);

		list_del_init(&p->se.group_node);
		activate_task(rq, p, ENQUEUE_CLOCK_FRESH);
		wakeup_preempt(rq, p, 0);
	}
	raw_spin_rq_unlock(rq);
}

// The first idle CPU of the local group balances for it; without one, the
// group's first CPU.
bool should_we_balance(struct lb_env *env)
{
	struct sched_group *sg = env->sd->groups;
	unsigned int cpu;

	if (!cpumask_test_cpu((unsigned int)env->dst_cpu, &env->cpus))
		return false;
	if (env->idle == CPU_NEWLY_IDLE)
		return !env->dst_rq->nr_running && !READ_ONCE(env->dst_rq->ttwu_pending);
	for_each_cpu_and(cpu, sched_group_span(sg), &env->cpus) {
		if (idle_cpu((int)cpu))
			return (int)cpu == env->dst_cpu;
	}
	return (int)cpumask_first_and(sched_group_span(sg), &env->cpus) == env->dst_cpu;
}

int active_load_balance_cpu_stop(void *data);

// One pass for this CPU at one domain level; the number of tasks moved.
int sched_balance_rq(int this_cpu, struct rq *this_rq, struct sched_domain *sd, enum cpu_idle_type idle,
		     int *continue_balancing)
{
	struct lb_env env = {};
	unsigned long flags;
	int moved = 0;

	env.sd = sd;
	env.dst_cpu = this_cpu;
	env.dst_rq = this_rq;
	env.idle = idle;
	INIT_LIST_HEAD(&env.tasks);
	cpumask_and(&env.cpus, sched_domain_span(sd), cpu_active_mask);

redo:
	if (!should_we_balance(&env)) {
		*continue_balancing = 0;
		goto balanced;
	}
	{
		struct sched_group *group = find_busiest_group(&env);

		if (!group)
			goto balanced;
		struct rq *busiest = find_busiest_queue(&env, group);

		if (!busiest || busiest == this_rq)
			goto balanced;
		env.src_rq = busiest;
		env.flags = BALANCE_ALL_PINNED;
		if (busiest->nr_running > 1) {
			env.loop = 0;
			env.loop_max = min(sched_nr_migrate, busiest->nr_running);
			local_irq_save(flags);
			raw_spin_rq_lock_nested(busiest, 0);
			update_rq_clock(busiest);
			int n = detach_tasks(&env);
			raw_spin_rq_unlock(busiest);
			if (n) {
				attach_tasks(&env);
				moved += n;
			}
			local_irq_restore(flags);
			if (env.flags & BALANCE_ALL_PINNED) {
				cpumask_clear_cpu((unsigned int)cpu_of(busiest), &env.cpus);
				if (!cpumask_subset(&env.cpus, sched_group_span(sd->groups)))
					goto redo;
				goto out_all_pinned;
			}
		}
		if (!moved) {
			if (idle != CPU_NEWLY_IDLE)
				sd->nr_balance_failed++;
			// Only the running task is left there, or every waiting one
			// is hot: its stopper pushes the running one over.
			if (idle != CPU_NEWLY_IDLE && env.mtype == migrate_task &&
			    sd->nr_balance_failed > sd->cache_nice_tries + 2) {
				bool start = false;

				local_irq_save(flags);
				raw_spin_rq_lock_nested(busiest, 0);
				if (!cpumask_test_cpu((unsigned int)this_cpu, busiest->curr->cpus_ptr)) {
					raw_spin_rq_unlock(busiest);
					local_irq_restore(flags);
					goto out_one_pinned;
				}
				if (!busiest->active_balance) {
					busiest->active_balance = 1;
					busiest->push_cpu = this_cpu;
					start = true;
				}
				preempt_disable();
				raw_spin_rq_unlock(busiest);
				local_irq_restore(flags);
				if (start)
					stop_one_cpu_nowait((unsigned int)cpu_of(busiest), active_load_balance_cpu_stop,
							    busiest, &busiest->active_balance_work);
				preempt_enable();
				sd->nr_balance_failed = sd->cache_nice_tries + 1;
			}
		} else {
			sd->nr_balance_failed = 0;
		}
		sd->balance_interval = (unsigned int)sd->min_interval;
		return moved;
	}

balanced:
out_all_pinned:
	sd->nr_balance_failed = 0;
out_one_pinned:
	if (idle != CPU_NEWLY_IDLE &&
	    (((env.flags & BALANCE_ALL_PINNED) && sd->balance_interval < 512) ||
	     sd->balance_interval < sd->max_interval))
		sd->balance_interval *= 2;
	return 0;
}

// In the busiest CPU's stopper: the task that ran there is now only
// queued, so it can move to the CPU that asked.
int active_load_balance_cpu_stop(void *data)
{
	struct rq *busiest = (struct rq *)data;
	int busiest_cpu = cpu_of(busiest), target_cpu = busiest->push_cpu;
	struct rq *target = cpu_rq(target_cpu);
	struct lb_env env = {};
	struct sched_domain *sd;
	bool moved = false;

	INIT_LIST_HEAD(&env.tasks);
	local_irq_disable();
	raw_spin_rq_lock_nested(busiest, 0);
	if (!cpu_active((unsigned int)busiest_cpu) || !cpu_active((unsigned int)target_cpu) ||
	    busiest_cpu != smp_processor_id() || !busiest->active_balance || busiest->nr_running <= 1)
		goto out_unlock;
	WARN_ON_ONCE(busiest == target);
	rcu_read_lock();
	for_each_domain(target_cpu, sd) {
		if (cpumask_test_cpu((unsigned int)busiest_cpu, sched_domain_span(sd)))
			break;
	}
	if (sd) {
		env.sd = sd;
		env.dst_cpu = target_cpu;
		env.dst_rq = target;
		env.src_rq = busiest;
		env.idle = CPU_IDLE;
		env.flags = BALANCE_ACTIVE;
		cpumask_copy(&env.cpus, cpu_active_mask);
		update_rq_clock(busiest);
		struct task_struct *p;

		list_for_each_entry_reverse(p, &busiest->cfs_tasks, se.group_node) {
			if (!can_migrate_task(p, &env))
				continue;
			detach_task(p, &env);
			list_add(&p->se.group_node, &env.tasks);
			moved = true;
			sd->nr_balance_failed = 0;
			break;
		}
	}
	rcu_read_unlock();
out_unlock:
	busiest->active_balance = 0;
	raw_spin_rq_unlock(busiest);
	if (moved)
		attach_tasks(&env);
	local_irq_enable();
	return 0;
}

unsigned long max_load_balance_interval = HZ / 10;

// A CPU whose queue holds only idle-policy tasks counts as not busy.
inline bool sched_idle_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);

	return rq->nr_running && rq->nr_running == rq->cfs.idle_h_nr_running;
}

// One CPU at a time balances the domains that span nodes.
atomic_t sched_balance_running = ATOMIC_INIT(0);

unsigned long balance_interval(struct sched_domain *sd, bool busy)
{
	unsigned long interval = sd->balance_interval;

	if (busy)
		interval *= sd->busy_factor;
	interval = msecs_to_jiffies((unsigned int)interval);
	// Busy periods of nested domains are kept from being multiples of
	// each other, so their passes do not all fall on one tick.
	if (busy)
		interval -= 1;
	return clamp(interval, 1UL, max_load_balance_interval);
}

bool update_newidle_cost(struct sched_domain *sd, u64 cost)
{
	return sched_newidle_cost_update(&sd->max_newidle_lb_cost, &sd->last_decay_max_lb_cost, cost, jiffies,
					 sched_migration_cost);
}

// Every domain of this CPU whose interval has passed gets a pass.
void sched_balance_domains(struct rq *rq, enum cpu_idle_type idle)
{
	int cpu = cpu_of(rq), continue_balancing = 1;
	unsigned long next_balance = jiffies + 60 * HZ;
	bool busy = idle != CPU_IDLE && !sched_idle_cpu(cpu), update_next_balance = false;
	bool need_decay = false;
	u64 max_cost = 0;
	struct sched_domain *sd;

	rcu_read_lock();
	for_each_domain(cpu, sd) {
		// Costs decay even in domains not balanced now.
		need_decay = update_newidle_cost(sd, 0);
		max_cost += sd->max_newidle_lb_cost;
		if (!continue_balancing) {
			if (need_decay)
				continue;
			break;
		}
		unsigned long interval = balance_interval(sd, busy);
		bool serialize = sd->flags & SD_SERIALIZE;

		if (serialize) {
			int expect = 0;

			if (!atomic_try_cmpxchg_acquire(&sched_balance_running, &expect, 1))
				goto out;
		}
		if (time_after_eq(jiffies, sd->last_balance + interval)) {
			if (sched_balance_rq(cpu, rq, sd, idle, &continue_balancing)) {
				idle = idle_cpu(cpu) ? CPU_IDLE : CPU_NOT_IDLE;
				busy = idle != CPU_IDLE && !sched_idle_cpu(cpu);
			}
			sd->last_balance = jiffies;
			interval = balance_interval(sd, busy);
		}
		if (serialize)
			smp_store_release(&sched_balance_running.counter, 0);
out:
		if (time_after(next_balance, sd->last_balance + interval)) {
			next_balance = sd->last_balance + interval;
			update_next_balance = true;
		}
	}
	if (need_decay)
		rq->max_idle_balance_cost = max(sched_migration_cost, max_cost);
	rcu_read_unlock();
	if (update_next_balance)
		WRITE_ONCE(rq->next_balance, next_balance);
}

void sched_balance_softirq(void)
{
	struct rq *this_rq = this_rq();

	if (!cpu_active((unsigned int)cpu_of(this_rq)))
		return;
	sched_balance_domains(this_rq, idle_cpu(cpu_of(this_rq)) ? CPU_IDLE : CPU_NOT_IDLE);
}

} // namespace

extern "C" {

// From the tick: a pass is due.
void sched_balance_trigger(struct rq *rq)
{
	// Without domains (one CPU) there is nothing to balance.
	if (!READ_ONCE(rq->sd) || !cpu_active((unsigned int)cpu_of(rq)))
		return;
	if (time_after_eq(jiffies, READ_ONCE(rq->next_balance)))
		raise_softirq(SCHED_SOFTIRQ);
}

// A domain's next balancing time, as an idle CPU would see it.
static void update_next_balance(struct sched_domain *sd, unsigned long *next_balance)
{
	unsigned long next = sd->last_balance + balance_interval(sd, false);

	if (time_after(*next_balance, next))
		*next_balance = next;
}

// The CPU is about to go idle, with its runqueue locked and interrupts
// off: the lock is dropped while it pulls from the busiest CPU of its
// domains, innermost first, for as long as the expected idle time pays
// for the passes. The number pulled, or -1 when other work arrived
// meanwhile.
int sched_balance_newidle(struct rq *this_rq)
{
	int this_cpu = cpu_of(this_rq), pulled = 0, continue_balancing = 1;
	unsigned long next_balance = jiffies + HZ;
	u64 t0, t1, curr_cost = 0;
	struct sched_domain *sd;

	if (READ_ONCE(this_rq->ttwu_pending))
		return 0;
	this_rq->idle_stamp = rq_clock(this_rq);
	if (!cpu_active((unsigned int)this_cpu) || !READ_ONCE(this_rq->sd))
		return 0;

	rcu_read_lock();
	sd = rcu_dereference(this_rq->sd);
	// Not worth a pass: the CPU is expected to be idle for less than a
	// pass of its lowest domain costs.
	if (!sd || this_rq->avg_idle < sd->max_newidle_lb_cost) {
		if (sd)
			update_next_balance(sd, &next_balance);
		rcu_read_unlock();
		goto out;
	}
	rcu_read_unlock();

	raw_spin_rq_unlock(this_rq);
	t0 = sched_clock_cpu(this_cpu);
	rcu_read_lock();
	for_each_domain(this_cpu, sd) {
		update_next_balance(sd, &next_balance);
		if (this_rq->avg_idle < curr_cost + sd->max_newidle_lb_cost)
			break;
		if (sd->flags & SD_BALANCE_NEWIDLE) {
			pulled = sched_balance_rq(this_cpu, this_rq, sd, CPU_NEWLY_IDLE, &continue_balancing);
			t1 = sched_clock_cpu(this_cpu);
			u64 domain_cost = t1 - t0;

			curr_cost += domain_cost;
			t0 = t1;
			// A pass that found nothing makes the domain dearer, so
			// that it is tried less.
			if (!pulled)
				domain_cost = (sd->max_newidle_lb_cost * 3) / 2;
			update_newidle_cost(sd, domain_cost);
		}
		if (pulled || this_rq->nr_running || READ_ONCE(this_rq->ttwu_pending) || !continue_balancing)
			break;
	}
	rcu_read_unlock();
	raw_spin_rq_lock_nested(this_rq, 0);

	if (curr_cost > this_rq->max_idle_balance_cost)
		this_rq->max_idle_balance_cost = curr_cost;
	if (this_rq->cfs.h_nr_queued && !pulled)
		pulled = 1;
	if (this_rq->nr_running != this_rq->cfs.h_nr_queued)
		pulled = -1;
out:
	if (time_after(this_rq->next_balance, next_balance))
		this_rq->next_balance = next_balance;
	if (pulled)
		this_rq->idle_stamp = 0;
	return pulled;
}

// The longest balancing interval follows the number of online CPUs.
void update_max_interval(void)
{
	max_load_balance_interval = sched_max_balance_interval(num_online_cpus());
}

void __init init_sched_fair_class(void)
{
	update_max_interval();
	open_softirq(SCHED_SOFTIRQ, sched_balance_softirq);
}

} // extern "C"
