// The generic interrupt core on the host: descriptor ranges, a made-up
// chip that records what the flow handlers ask of it, requests with their
// sharing rules, enable and disable, trigger types, and domains with the
// two halves of their reverse map; affinity setting with its notifiers and
// hints, and the spreading of a device's vectors over the CPUs.
#include <set>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "kavro_host.h"
#include "hosted_workqueue.h"

#include <kavro/errno.h>
#include <kavro/hardirq.h>
#include <kavro/interrupt.h>
#include <kavro/irq.h>
#include <kavro/irqdomain.h>
#include <kavro/irqflags.h>
#include <kavro/slab.h>
#include <kavro/timer.h>

// The architecture's side, as the host provides it: no legacy lines, no
// arch domain, and a bad interrupt only counted.
namespace {
int bad_irqs;
std::vector<std::string> chip_log;
}

extern "C" {
unsigned int arch_dynirq_lower_bound(unsigned int from) { return from; }
int arch_probe_nr_irqs(void) { return 0; }
int arch_early_irq_init(void) { return 0; }
void ack_bad_irq(unsigned int irq) { bad_irqs++; }
// Nothing here arms the spurious poll or resends from a tasklet.
void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags,
		    const char *name, struct lock_class_key *key)
{
	timer->function = func;
}
int mod_timer(struct timer_list *timer, unsigned long expires) { return 0; }
void __tasklet_schedule(struct tasklet_struct *t) { chip_log.push_back("tasklet"); }
void add_interrupt_randomness(int irq) {}
// No /proc here: the directories of lines and handlers are not made.
void register_irq_proc(unsigned int irq, struct irq_desc *desc) {}
void unregister_irq_proc(unsigned int irq, struct irq_desc *desc) {}
void register_handler_proc(unsigned int irq, struct irqaction *action) {}
void unregister_handler_proc(unsigned int irq, struct irqaction *action) {}
// No /sys/kernel either: descriptors get no sysfs directory.
struct kobject *kernel_kobj;
}

namespace {

void log_op(const char *what, struct irq_data *d)
{
	chip_log.push_back(std::string(what) + " " + std::to_string(d->irq));
}

void fake_mask(struct irq_data *d) { log_op("mask", d); }
void fake_unmask(struct irq_data *d) { log_op("unmask", d); }
void fake_ack(struct irq_data *d) { log_op("ack", d); }
void fake_eoi(struct irq_data *d) { log_op("eoi", d); }
int fake_set_type(struct irq_data *d, unsigned int type)
{
	log_op("type", d);
	return IRQ_SET_MASK_OK;
}

struct irq_chip fake_chip = [] {
	struct irq_chip c = {};
	c.name = "fake";
	c.irq_ack = fake_ack;
	c.irq_mask = fake_mask;
	c.irq_unmask = fake_unmask;
	c.irq_eoi = fake_eoi;
	c.irq_set_type = fake_set_type;
	return c;
}();

int calls_a, calls_b;
irqreturn_t handler_a(int, void *)
{
	calls_a++;
	return IRQ_HANDLED;
}
irqreturn_t handler_b(int, void *)
{
	calls_b++;
	return IRQ_NONE;
}
irqreturn_t thread_fn(int, void *) { return IRQ_HANDLED; }

class IrqCore : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		static bool once;
		if (!once) {
			early_irq_init();
			once = true;
		}
	}
	void SetUp() override
	{
		chip_log.clear();
		calls_a = calls_b = bad_irqs = 0;
		hosted_take_log();
	}
	void TearDown() override
	{
		for (int irq : lines)
			irq_free_descs(irq, 1);
	}
	// A line on the fake chip with the given flow handler.
	int line(irq_flow_handler_t handler)
	{
		int irq = __irq_alloc_descs(-1, 100, 1, -1, nullptr, nullptr);
		EXPECT_GE(irq, 100);
		lines.push_back(irq);
		irq_set_chip_and_handler_name(irq, &fake_chip, handler, "test");
		irq_modify_status(irq, IRQ_NOREQUEST, 0);
		chip_log.clear();
		return irq;
	}
	// One event, delivered as the architecture would: hard-interrupt
	// context, interrupts off.
	static int fire(int irq)
	{
		unsigned long flags;
		local_irq_save(flags);
		*preempt_count_ptr() += HARDIRQ_OFFSET;
		int ret = generic_handle_irq(irq);
		*preempt_count_ptr() -= HARDIRQ_OFFSET;
		local_irq_restore(flags);
		return ret;
	}
	static unsigned int state(int irq) { return irqd_get(irq_get_irq_data(irq)); }
	static unsigned int core(int irq) { return irq_to_desc(irq)->core_internal_state__do_not_mess_with_it; }
	std::vector<int> lines;
};

TEST_F(IrqCore, fixed_start_on_a_partly_used_range_is_refused_and_creates_nothing)
{
	int a = __irq_alloc_descs(-1, 200, 1, -1, nullptr, nullptr);
	ASSERT_GE(a, 200);
	lines.push_back(a);
	// [a-1, a+1) is partly taken.
	EXPECT_EQ(__irq_alloc_descs(a - 1, a - 1, 2, -1, nullptr, nullptr), -EEXIST);
	EXPECT_EQ(irq_to_desc(a - 1), nullptr);
	EXPECT_EQ(__irq_alloc_descs(5, 6, 1, -1, nullptr, nullptr), -EINVAL) << "start below from";
	EXPECT_EQ(__irq_alloc_descs(-1, 1, 0, -1, nullptr, nullptr), -EINVAL) << "zero count";
	EXPECT_EQ(irq_get_next_irq(a), (unsigned int)a);
	EXPECT_EQ(irq_get_next_irq(nr_irqs), (unsigned int)nr_irqs) << "past the last descriptor";
}

TEST_F(IrqCore, fresh_descriptor_is_disabled_masked_and_handled_as_bad)
{
	int irq = __irq_alloc_descs(-1, 100, 1, -1, nullptr, nullptr);
	ASSERT_GE(irq, 100);
	lines.push_back(irq);
	struct irq_desc *desc = irq_to_desc(irq);
	EXPECT_EQ(desc->depth, 1u);
	EXPECT_TRUE(state(irq) & IRQD_IRQ_DISABLED);
	EXPECT_TRUE(state(irq) & IRQD_IRQ_MASKED);
	EXPECT_EQ(fire(irq), 0);
	EXPECT_EQ(bad_irqs, 1) << "the bad-interrupt handler acknowledged it";
	EXPECT_EQ(fire(100000), -EINVAL) << "no descriptor";
}

TEST_F(IrqCore, level_flow_masks_acks_runs_and_unmasks)
{
	int irq = line(handle_level_irq);
	int cookie;
	ASSERT_EQ(request_irq(irq, handler_a, 0, "a", &cookie), 0);
	chip_log.clear();
	EXPECT_EQ(fire(irq), 0);
	EXPECT_EQ(calls_a, 1);
	std::vector<std::string> want = {"mask " + std::to_string(irq), "ack " + std::to_string(irq),
					 "unmask " + std::to_string(irq)};
	EXPECT_EQ(chip_log, want);
	EXPECT_EQ(kstat_irqs_usr(irq), 1u);
	free_irq(irq, &cookie);
}

TEST_F(IrqCore, fasteoi_line_disabled_lazily_keeps_the_event_pending_and_masks)
{
	int irq = line(handle_fasteoi_irq);
	int cookie;
	ASSERT_EQ(request_irq(irq, handler_a, 0, "a", &cookie), 0);
	disable_irq_nosync(irq);
	EXPECT_FALSE(state(irq) & IRQD_IRQ_MASKED) << "disabled lazily, not masked yet";
	chip_log.clear();
	fire(irq);
	EXPECT_EQ(calls_a, 0);
	EXPECT_TRUE(core(irq) & IRQS_PENDING);
	std::vector<std::string> want = {"mask " + std::to_string(irq), "eoi " + std::to_string(irq)};
	EXPECT_EQ(chip_log, want);
	chip_log.clear();
	enable_irq(irq);
	EXPECT_EQ(irq_to_desc(irq)->depth, 0u);
	EXPECT_FALSE(state(irq) & IRQD_IRQ_MASKED) << "enabling unmasks";
	EXPECT_EQ(chip_log.back(), "tasklet") << "the pending edge is resent by software";
	free_irq(irq, &cookie);
}

TEST_F(IrqCore, sharing_rules_and_trigger_agreement)
{
	int irq = line(handle_simple_irq);
	struct {
		unsigned long flags;
		int want;
		const char *why;
	} cases[] = {
		{IRQ_REQ_SHARED, 0, "first sharer"},
		{IRQ_REQ_SHARED, 0, "second sharer, no type"},
		{IRQ_REQ_SHARED | IRQ_TYPE_LEVEL_LOW, -EBUSY, "a type differing from the fixed one"},
		{0, -EBUSY, "not willing to share"},
		{IRQ_REQ_SHARED | IRQ_REQ_PROBE_SHARED | IRQ_TYPE_EDGE_RISING, -EBUSY, "silently refused"},
	};
	int cookies[5];
	for (size_t i = 0; i < 5; i++)
		EXPECT_EQ(request_irq(irq, handler_a, cases[i].flags, "s", &cookies[i]), cases[i].want)
			<< cases[i].why;
	std::string log = hosted_take_log();
	std::string text = "genirq: Flags mismatch irq " + std::to_string(irq) + ".";
	int mismatches = 0;
	for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
		mismatches++;
	EXPECT_EQ(mismatches, 2) << "the probing request is refused without a message: " << log;
	EXPECT_EQ(fire(irq), 0);
	EXPECT_EQ(calls_a, 2) << "both sharers ran";
	EXPECT_EQ(free_irq(irq, &cookies[4]), nullptr) << "an unknown cookie frees nothing";
	EXPECT_NE(hosted_take_log().find("Trying to free already-free IRQ"), std::string::npos);
	EXPECT_STREQ(static_cast<const char *>(free_irq(irq, &cookies[0])), "s");
	EXPECT_STREQ(static_cast<const char *>(free_irq(irq, &cookies[1])), "s");
	EXPECT_FALSE(irq_has_action(irq));
	EXPECT_TRUE(state(irq) & IRQD_IRQ_DISABLED) << "the last free shuts the line down";
}

TEST_F(IrqCore, request_without_autoenable_leaves_the_line_off_until_enabled)
{
	int irq = line(handle_simple_irq);
	int cookie;
	ASSERT_EQ(request_irq(irq, handler_a, IRQ_REQ_NO_AUTOEN, "a", &cookie), 0);
	EXPECT_EQ(irq_to_desc(irq)->depth, 1u);
	EXPECT_FALSE(state(irq) & IRQD_IRQ_STARTED);
	fire(irq);
	EXPECT_EQ(calls_a, 0);
	enable_irq(irq);
	EXPECT_TRUE(state(irq) & IRQD_IRQ_STARTED);
	fire(irq);
	EXPECT_GE(calls_a, 1);
	free_irq(irq, &cookie);
}

TEST_F(IrqCore, bad_requests_fail_before_anything_is_installed)
{
	int irq = line(handle_simple_irq);
	int cookie;
	EXPECT_EQ(request_irq(IRQ_NOTCONNECTED, handler_a, 0, "a", &cookie), -ENOTCONN);
	EXPECT_EQ(request_irq(irq, handler_a, IRQ_REQ_SHARED, "a", nullptr), -EINVAL)
		<< "sharing needs a cookie";
	EXPECT_EQ(request_irq(irq, handler_a, IRQ_REQ_SHARED | IRQ_REQ_NO_AUTOEN, "a", &cookie), -EINVAL);
	EXPECT_EQ(request_irq(irq, handler_a, IRQ_REQ_COND_SUSPEND, "a", &cookie), -EINVAL);
	EXPECT_EQ(request_threaded_irq(irq, nullptr, nullptr, 0, "a", &cookie), -EINVAL);
	// A thread only, without one-shot, on a chip that needs it.
	EXPECT_EQ(request_threaded_irq(irq, nullptr, thread_fn, 0, "a", &cookie), -EINVAL);
	EXPECT_FALSE(irq_has_action(irq));
	irq_modify_status(irq, 0, IRQ_NOREQUEST);
	EXPECT_EQ(request_irq(irq, handler_a, 0, "a", &cookie), -EINVAL) << "not requestable";
}

TEST_F(IrqCore, level_low_trigger_sets_both_words)
{
	int irq = line(handle_level_irq);
	EXPECT_EQ(irq_set_irq_type(irq, IRQ_TYPE_LEVEL_LOW), 0);
	EXPECT_EQ(state(irq) & IRQD_TRIGGER_MASK, (unsigned int)IRQ_TYPE_LEVEL_LOW);
	EXPECT_TRUE(state(irq) & IRQD_LEVEL);
	unsigned int settings = irq_to_desc(irq)->status_use_accessors;
	EXPECT_EQ(settings & IRQ_TYPE_SENSE_MASK, (unsigned int)IRQ_TYPE_LEVEL_LOW);
	EXPECT_TRUE(settings & IRQ_LEVEL);
	EXPECT_EQ(irq_set_irq_type(irq, IRQ_TYPE_EDGE_RISING), 0);
	EXPECT_FALSE(state(irq) & IRQD_LEVEL);
}

TEST_F(IrqCore, nested_disables_need_as_many_enables)
{
	int irq = line(handle_simple_irq);
	int cookie;
	ASSERT_EQ(request_irq(irq, handler_a, 0, "a", &cookie), 0);
	disable_irq_nosync(irq);
	disable_irq_nosync(irq);
	enable_irq(irq);
	fire(irq);
	EXPECT_EQ(calls_a, 0) << "still disabled once";
	enable_irq(irq);
	fire(irq);
	EXPECT_GE(calls_a, 1);
	enable_irq(irq);
	EXPECT_NE(hosted_take_log().find("Unbalanced enable for IRQ"), std::string::npos);
	free_irq(irq, &cookie);
}

// A chip whose affinity can be set, answering with a chosen result.
int affinity_result;
int fake_set_affinity(struct irq_data *d, const struct cpumask *m, bool force)
{
	log_op(affinity_result == -EBUSY ? "affinity-busy" : "affinity", d);
	if (affinity_result == IRQ_SET_MASK_OK)
		irq_data_update_effective_affinity(d, m);
	return affinity_result;
}

// Moves carried out from the interrupt path: a chip that cannot be
// reprogrammed from any context gets the new mask only at the next
// interrupt, masked around the change; a vector layer still busy with the
// previous move turns a move into a pending one, retried until it takes.
TEST_F(IrqCore, affinity_changes_wait_for_the_interrupt_path_when_they_must)
{
	static struct irq_chip movable = [] {
		struct irq_chip c = fake_chip;
		c.irq_set_affinity = fake_set_affinity;
		return c;
	}();
	struct {
		const char *name;
		bool pcntxt;
		std::vector<int> results;
		std::vector<std::string> at_set, at_move;
		bool pending_after_move;
	} cases[] = {
		{"masked reprogramming", false, {IRQ_SET_MASK_OK}, {}, {"mask", "affinity", "unmask"}, false},
		{"busy, then programmed", true, {-EBUSY, IRQ_SET_MASK_OK}, {"affinity-busy"},
		 {"mask", "affinity", "unmask"}, false},
		{"busy twice", true, {-EBUSY, -EBUSY}, {"affinity-busy"}, {"mask", "affinity-busy", "unmask"},
		 true},
		{"programmed at once", true, {IRQ_SET_MASK_OK}, {"affinity"}, {}, false},
	};
	// The pending mask is carried out only while it has an online CPU.
	set_cpu_online(0, true);
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		int irq = line(handle_simple_irq);
		irq_set_chip(irq, &movable);
		if (c.pcntxt)
			irq_modify_status(irq, 0, IRQ_MOVE_PCNTXT);
		int cookie;
		ASSERT_EQ(request_irq(irq, handler_a, 0, "a", &cookie), 0);
		struct irq_data *d = irq_get_irq_data(irq);
		auto ops = [&](std::vector<std::string> names) {
			std::vector<std::string> v;
			for (auto &n : names)
				v.push_back(n + " " + std::to_string(irq));
			return v;
		};

		chip_log.clear();
		affinity_result = c.results[0];
		EXPECT_EQ(irq_set_affinity(irq, cpumask_of(0)), 0);
		EXPECT_EQ(chip_log, ops(c.at_set));
		bool pending = irqd_has(d, IRQD_SETAFFINITY_PENDING);
		EXPECT_EQ(pending, c.at_move.size() > 0);
		if (pending)
			EXPECT_TRUE(cpumask_equal(irq_to_desc(irq)->pending_mask, cpumask_of(0)));

		chip_log.clear();
		if (c.results.size() > 1)
			affinity_result = c.results[1];
		raw_spin_lock(&irq_to_desc(irq)->lock);
		irq_move_irq(d);
		raw_spin_unlock(&irq_to_desc(irq)->lock);
		EXPECT_EQ(chip_log, ops(c.at_move));
		EXPECT_EQ(irqd_has(d, IRQD_SETAFFINITY_PENDING), c.pending_after_move);
		free_irq(irq, &cookie);
	}
	affinity_result = IRQ_SET_MASK_OK;
}

// A chip reprogrammable from any context, answering with the chosen result.
struct irq_chip movable_chip = [] {
	struct irq_chip c = fake_chip;
	c.irq_set_affinity = fake_set_affinity;
	return c;
}();

std::set<unsigned> cpus_of(const struct cpumask *m)
{
	std::set<unsigned> s;
	unsigned cpu;
	for_each_cpu(cpu, m)
		s.insert(cpu);
	return s;
}

// What reaches the chip: not forced, only the online CPUs of the mask (none
// online is refused before the chip is asked); forced, the mask as given.
// The line's affinity becomes the caller's mask either way.
TEST_F(IrqCore, the_chip_gets_the_online_part_unless_the_move_is_forced)
{
	static std::set<unsigned> programmed;
	static struct irq_chip recording = [] {
		struct irq_chip c = fake_chip;
		c.irq_set_affinity = [](struct irq_data *d, const struct cpumask *m, bool) {
			programmed = cpus_of(m);
			irq_data_update_effective_affinity(d, m);
			return (int)IRQ_SET_MASK_OK;
		};
		return c;
	}();
	struct cpumask saved_online = __cpu_online_mask;
	cpumask_clear(&__cpu_online_mask);
	set_cpu_online(0, true);
	set_cpu_online(2, true);
	struct {
		const char *name;
		std::set<unsigned> mask;
		bool force;
		int ret;
		std::set<unsigned> at_chip;
	} cases[] = {
		{"online and offline CPUs", {0, 1, 2}, false, 0, {0, 2}},
		{"only offline CPUs", {1, 3}, false, -EINVAL, {}},
		{"forced onto an offline CPU", {1}, true, 0, {1}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		int irq = line(handle_simple_irq);
		irq_set_chip(irq, &recording);
		irq_modify_status(irq, 0, IRQ_MOVE_PCNTXT);
		struct cpumask m;
		cpumask_clear(&m);
		for (unsigned cpu : c.mask)
			cpumask_set_cpu(cpu, &m);
		programmed.clear();
		EXPECT_EQ(c.force ? irq_force_affinity(irq, &m) : irq_set_affinity(irq, &m), c.ret);
		EXPECT_EQ(programmed, c.at_chip);
		if (!c.ret)
			EXPECT_EQ(cpus_of(irq_data_get_affinity_mask(irq_get_irq_data(irq))), c.mask);
	}
	__cpu_online_mask = saved_online;
}

// Notifiers hear about each change from process context with the new mask;
// a replaced notifier's queued report is cancelled and its release runs
// exactly once, as does the last one's when it is removed.
struct counting_notify {
	struct irq_affinity_notify n;
	int notified = 0, released = 0;
	std::set<unsigned> last;
};

TEST_F(IrqCore, affinity_notifiers_report_changes_and_are_released_once)
{
	set_cpu_online(0, true);
	set_cpu_online(1, true);
	int irq = line(handle_simple_irq);
	irq_set_chip(irq, &movable_chip);
	irq_modify_status(irq, 0, IRQ_MOVE_PCNTXT);
	affinity_result = IRQ_SET_MASK_OK;
	hosted_run_work();

	counting_notify a, b;
	for (counting_notify *c : {&a, &b}) {
		c->n.notify = [](struct irq_affinity_notify *n, const cpumask_t *mask) {
			auto *self = container_of(n, counting_notify, n);
			self->notified++;
			self->last = cpus_of(mask);
		};
		c->n.release = [](struct kref *ref) {
			container_of(ref, counting_notify, n.kref)->released++;
		};
	}
	EXPECT_EQ(irq_set_affinity_notifier(irq, &a.n), 0);
	EXPECT_EQ(irq_set_affinity(irq, cpumask_of(1)), 0);
	EXPECT_EQ(a.notified, 0) << "reported from the work queue, not from the setter";
	hosted_run_work();
	EXPECT_EQ(a.notified, 1);
	EXPECT_EQ(a.last, std::set<unsigned>{1});

	// Two changes before the work runs make one report.
	EXPECT_EQ(irq_set_affinity(irq, cpumask_of(0)), 0);
	EXPECT_EQ(irq_set_affinity(irq, cpumask_of(1)), 0);
	EXPECT_EQ(hosted_pending_work(), 1);
	// Replacing the notifier cancels the queued report.
	EXPECT_EQ(irq_set_affinity_notifier(irq, &b.n), 0);
	EXPECT_EQ(hosted_pending_work(), 0);
	EXPECT_EQ(a.notified, 1);
	EXPECT_EQ(a.released, 1);

	EXPECT_EQ(irq_set_affinity(irq, cpumask_of(0)), 0);
	hosted_run_work();
	EXPECT_EQ(b.notified, 1);
	EXPECT_EQ(b.last, std::set<unsigned>{0});
	EXPECT_EQ(irq_set_affinity_notifier(irq, nullptr), 0);
	EXPECT_EQ(b.released, 1);
	EXPECT_EQ(a.released, 1);

	EXPECT_EQ(irq_set_affinity_notifier(100000, &a.n), -EINVAL) << "no such line";
}

TEST_F(IrqCore, an_affinity_hint_is_stored_and_optionally_applied)
{
	set_cpu_online(0, true);
	set_cpu_online(1, true);
	int irq = line(handle_simple_irq);
	irq_set_chip(irq, &movable_chip);
	irq_modify_status(irq, 0, IRQ_MOVE_PCNTXT);
	affinity_result = IRQ_SET_MASK_OK;
	EXPECT_EQ(irq_set_affinity(irq, cpumask_of(0)), 0);

	EXPECT_EQ(__irq_apply_affinity_hint(irq, cpumask_of(1), false), 0);
	EXPECT_EQ(irq_to_desc(irq)->affinity_hint, cpumask_of(1));
	EXPECT_EQ(cpus_of(irq_data_get_affinity_mask(irq_get_irq_data(irq))), std::set<unsigned>{0}) << "only a hint";
	EXPECT_EQ(__irq_apply_affinity_hint(irq, cpumask_of(1), true), 0);
	EXPECT_EQ(cpus_of(irq_data_get_affinity_mask(irq_get_irq_data(irq))), std::set<unsigned>{1});
	EXPECT_EQ(__irq_apply_affinity_hint(irq, nullptr, true), 0);
	EXPECT_EQ(irq_to_desc(irq)->affinity_hint, nullptr);
	EXPECT_EQ(cpus_of(irq_data_get_affinity_mask(irq_get_irq_data(irq))), std::set<unsigned>{1}) << "clearing the hint moves nothing";
	EXPECT_EQ(__irq_apply_affinity_hint(100000, cpumask_of(0), false), -EINVAL);
	EXPECT_EQ(irq_update_affinity_desc(irq, nullptr), -EOPNOTSUPP);
}

// Spreading over eight possible CPUs on one node.
class IrqSpread : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		static bool once;
		if (!once) {
			early_irq_init();
			once = true;
		}
	}
	void SetUp() override
	{
		saved_ids = nr_cpu_ids;
		saved_possible = __cpu_possible_mask;
		saved_present = __cpu_present_mask;
		nr_cpu_ids = 8;
		cpumask_clear(&__cpu_possible_mask);
		for (unsigned cpu = 0; cpu < 8; cpu++)
			cpumask_set_cpu(cpu, &__cpu_possible_mask);
		__cpu_present_mask = __cpu_possible_mask;
		hosted_take_log();
	}
	void TearDown() override
	{
		__cpu_possible_mask = saved_possible;
		__cpu_present_mask = saved_present;
		nr_cpu_ids = saved_ids;
	}
	unsigned int saved_ids;
	struct cpumask saved_possible, saved_present;
};

// A driver's own split, recorded so that the test sees what it was asked.
unsigned int asked_affvecs;
std::vector<unsigned> driver_sets;
void driver_calc_sets(struct irq_affinity *affd, unsigned int affvecs)
{
	asked_affvecs = affvecs;
	affd->nr_sets = (unsigned)driver_sets.size();
	for (size_t i = 0; i < driver_sets.size() && i < IRQ_AFFINITY_MAX_SETS; i++)
		affd->set_size[i] = driver_sets[i];
}

// Each case: vectors, reserved ones at either end, the driver's sets (none:
// one set of everything), and which entries are spread (each range of a
// set partitions the CPUs) or default; the reserved ones are unmanaged.
TEST_F(IrqSpread, vectors_are_spread_over_the_cpus_set_by_set)
{
	struct {
		const char *name;
		unsigned nvecs, pre, post;
		bool callback;
		std::vector<unsigned> sets;
		bool none;
		std::vector<std::pair<unsigned, unsigned>> spread; // [first, end) per set
	} cases[] = {
		{"one set between reserved vectors", 8, 1, 1, false, {}, false, {{1, 7}}},
		{"more vectors than CPUs", 10, 0, 0, false, {}, false, {{0, 10}}},
		{"two sets of a driver", 6, 1, 0, true, {3, 2}, false, {{1, 4}, {4, 6}}},
		{"a driver using fewer than it has", 5, 0, 1, true, {2}, false, {{0, 2}}},
		{"only reserved vectors", 2, 1, 1, false, {}, true, {}},
		{"too many sets", 8, 0, 0, true, {1, 1, 1, 1, 1}, true, {}},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct irq_affinity affd = {};
		affd.pre_vectors = c.pre;
		affd.post_vectors = c.post;
		asked_affvecs = ~0u;
		driver_sets = c.sets;
		if (c.callback)
			affd.calc_sets = driver_calc_sets;
		struct irq_affinity_desc *masks = irq_create_affinity_masks(c.nvecs, &affd);
		if (c.callback)
			EXPECT_EQ(asked_affvecs, c.nvecs > c.pre + c.post ? c.nvecs - c.pre - c.post : 0);
		if (c.none) {
			EXPECT_EQ(masks, nullptr);
			continue;
		}
		ASSERT_NE(masks, nullptr);
		std::vector<bool> spread(c.nvecs);
		for (auto [first, end] : c.spread) {
			std::set<unsigned> all;
			for (unsigned v = first; v < end; v++) {
				spread[v] = true;
				auto cpus = cpus_of(&masks[v].mask);
				// Vectors beyond the number of CPUs are left without one.
				if (end - first <= 8)
					EXPECT_FALSE(cpus.empty()) << "vector " << v;
				for (unsigned cpu : cpus)
					EXPECT_TRUE(all.insert(cpu).second) << "CPU " << cpu << " twice in one set";
			}
			EXPECT_EQ(all.size(), 8u) << "set [" << first << "," << end << ") covers every CPU";
		}
		for (unsigned v = 0; v < c.nvecs; v++) {
			if (!spread[v])
				EXPECT_TRUE(cpumask_equal(&masks[v].mask, irq_default_affinity)) << "vector " << v;
			bool managed = v >= c.pre && v < c.nvecs - c.post;
			EXPECT_EQ((bool)masks[v].is_managed, managed) << "vector " << v;
		}
		kfree(masks);
	}
	EXPECT_NE(hosted_take_log().find("WARNING"), std::string::npos) << "too many sets warns";
}

TEST_F(IrqSpread, vectors_worth_allocating_are_bounded_by_the_possible_cpus)
{
	struct {
		unsigned minvec, maxvec, pre, post;
		bool callback;
		unsigned want;
	} cases[] = {
		{2, 32, 1, 0, false, 9},  // one reserved plus one per CPU
		{2, 4, 1, 0, false, 4},   // capped by maxvec
		{1, 32, 1, 1, false, 0},  // fewer than the reserved ones
		{2, 32, 1, 1, false, 10},
		{2, 32, 1, 0, true, 32},  // a driver with its own sets decides
	};
	for (auto &c : cases) {
		struct irq_affinity affd = {};
		affd.pre_vectors = c.pre;
		affd.post_vectors = c.post;
		if (c.callback)
			affd.calc_sets = driver_calc_sets;
		EXPECT_EQ(irq_calc_affinity_vectors(c.minvec, c.maxvec, &affd), c.want)
			<< c.minvec << ".." << c.maxvec << " pre " << c.pre << " post " << c.post;
	}
}

// A flat domain: hardware numbers below its size live in the linear map,
// the others in the tree, and both resolve.
TEST(IrqDomain, linear_and_tree_reverse_maps_both_resolve)
{
	static const struct irq_domain_ops ops = {};
	struct fwnode_handle *fn = irq_domain_alloc_named_fwnode("test-flat");
	ASSERT_NE(fn, nullptr);
	struct irq_domain *d = irq_domain_create_simple(fn, 4, 0, &ops, nullptr);
	ASSERT_NE(d, nullptr);
	EXPECT_STREQ(d->name, "test-flat");
	d->hwirq_max = 100;
	unsigned int below = irq_create_mapping_affinity(d, 3, nullptr);
	unsigned int above = irq_create_mapping_affinity(d, 4, nullptr);
	ASSERT_NE(below, 0u);
	ASSERT_NE(above, 0u);
	EXPECT_NE(below, above);
	EXPECT_EQ(irq_find_mapping(d, 3), below);
	EXPECT_EQ(irq_find_mapping(d, 4), above);
	EXPECT_EQ(irq_create_mapping_affinity(d, 4, nullptr), above) << "an existing mapping is reused";
	EXPECT_EQ(d->mapcount, 2u);
	irq_dispose_mapping(below);
	irq_dispose_mapping(above);
	EXPECT_EQ(irq_find_mapping(d, 3), 0u);
	EXPECT_EQ(irq_find_mapping(d, 4), 0u);
	EXPECT_EQ(d->mapcount, 0u);
	irq_domain_remove(d);
	irq_domain_free_fwnode(fn);
}

TEST(IrqDomain, hierarchy_without_size_takes_any_32_bit_number)
{
	static const struct irq_domain_ops ops = {};
	struct irq_domain *d = irq_domain_create_hierarchy(nullptr, 0, 0, nullptr, &ops, nullptr);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->hwirq_max, 0xffffffffUL);
	EXPECT_EQ(std::string(d->name).rfind("unknown-", 0), 0u) << d->name;
	irq_domain_remove(d);
}

} // namespace
