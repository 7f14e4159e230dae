/*
 * The generic interrupt core: interrupt descriptors, chips, flow handlers
 * and the per-line controls. An interrupt number (virq) names one
 * descriptor; the controller's own number for it is its hardware number
 * within an interrupt domain (<kavro/irqdomain.h>).
 */
#pragma once

#include <kavro/cpumask.h>
#include <kavro/interrupt.h>
#include <kavro/kobject.h>
#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/rcupdate.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/wait.h>

struct irq_desc;
struct irq_domain;
struct msi_desc;
struct msi_msg;
struct module;
struct seq_file;
struct proc_dir_entry;

typedef unsigned long irq_hw_number_t;
typedef void (*irq_flow_handler_t)(struct irq_desc *desc);

/* Settings word (irq_desc.status_use_accessors). */
enum {
	IRQ_TYPE_NONE = 0x0,
	IRQ_TYPE_EDGE_RISING = 0x1,
	IRQ_TYPE_EDGE_FALLING = 0x2,
	IRQ_TYPE_EDGE_BOTH = 0x3,
	IRQ_TYPE_LEVEL_HIGH = 0x4,
	IRQ_TYPE_LEVEL_LOW = 0x8,
	IRQ_TYPE_LEVEL_MASK = 0xc,
	IRQ_TYPE_SENSE_MASK = 0xf,
	IRQ_TYPE_DEFAULT = 0xf,
	IRQ_TYPE_PROBE = 0x10,
	IRQ_LEVEL = 0x100,
	IRQ_PER_CPU = 0x200,
	IRQ_NOPROBE = 0x400,
	IRQ_NOREQUEST = 0x800,
	IRQ_NOAUTOEN = 0x1000,
	IRQ_NO_BALANCING = 0x2000,
	IRQ_MOVE_PCNTXT = 0x4000,
	IRQ_NESTED_THREAD = 0x8000,
	IRQ_NOTHREAD = 0x10000,
	IRQ_PER_CPU_DEVID = 0x20000,
	IRQ_IS_POLLED = 0x40000,
	IRQ_DISABLE_UNLAZY = 0x80000,
	IRQ_HIDDEN = 0x100000,
	IRQ_NO_DEBUG = 0x200000,
};
#define _IRQF_MODIFY_MASK 0x1fff0fu
#define _IRQ_DEFAULT_INIT_FLAGS 0u

/* Core state word (irq_desc.core_internal_state__do_not_mess_with_it). */
enum {
	IRQS_AUTODETECT = 0x1,
	IRQS_SPURIOUS_DISABLED = 0x2,
	IRQS_POLL_INPROGRESS = 0x8,
	IRQS_ONESHOT = 0x20,
	IRQS_REPLAY = 0x40,
	IRQS_WAITING = 0x80,
	IRQS_PENDING = 0x200,
	IRQS_SUSPENDED = 0x800,
	IRQS_TIMINGS = 0x1000,
	IRQS_NMI = 0x2000,
	IRQS_SYSFS = 0x4000,
};

/* Data state word (irq_common_data.state_use_accessors). */
enum {
	IRQD_TRIGGER_MASK = 0xf,
	IRQD_SETAFFINITY_PENDING = 0x100,
	IRQD_ACTIVATED = 0x200,
	IRQD_NO_BALANCING = 0x400,
	IRQD_PER_CPU = 0x800,
	IRQD_AFFINITY_SET = 0x1000,
	IRQD_LEVEL = 0x2000,
	IRQD_WAKEUP_STATE = 0x4000,
	IRQD_MOVE_PCNTXT = 0x8000,
	IRQD_IRQ_DISABLED = 0x10000,
	IRQD_IRQ_MASKED = 0x20000,
	IRQD_IRQ_INPROGRESS = 0x40000,
	IRQD_WAKEUP_ARMED = 0x80000,
	IRQD_FORWARDED_TO_VCPU = 0x100000,
	IRQD_AFFINITY_MANAGED = 0x200000,
	IRQD_IRQ_STARTED = 0x400000,
	IRQD_MANAGED_SHUTDOWN = 0x800000,
	IRQD_SINGLE_TARGET = 0x1000000,
	IRQD_DEFAULT_TRIGGER_SET = 0x2000000,
	IRQD_CAN_RESERVE = 0x4000000,
	IRQD_HANDLE_ENFORCE_IRQCTX = 0x8000000,
	IRQD_AFFINITY_ON_ACTIVATE = 0x10000000,
	IRQD_IRQ_ENABLED_ON_SUSPEND = 0x20000000,
	IRQD_RESEND_WHEN_IN_PROGRESS = 0x40000000,
};

/* Results of irq_set_affinity and irq_set_type. */
enum {
	IRQ_SET_MASK_OK = 0,
	IRQ_SET_MASK_OK_NOCOPY,
	IRQ_SET_MASK_OK_DONE,
};

/* Chip flags. */
enum {
	IRQCHIP_SET_TYPE_MASKED = 0x1,
	IRQCHIP_EOI_IF_HANDLED = 0x2,
	IRQCHIP_MASK_ON_SUSPEND = 0x4,
	IRQCHIP_ONOFFLINE_ENABLED = 0x8,
	IRQCHIP_SKIP_SET_WAKE = 0x10,
	IRQCHIP_ONESHOT_SAFE = 0x20,
	IRQCHIP_EOI_THREADED = 0x40,
	IRQCHIP_SUPPORTS_LEVEL_MSI = 0x80,
	IRQCHIP_SUPPORTS_NMI = 0x100,
	IRQCHIP_ENABLE_WAKEUP_ON_SUSPEND = 0x200,
	IRQCHIP_AFFINITY_PRE_STARTUP = 0x400,
	IRQCHIP_IMMUTABLE = 0x800,
};

enum irqchip_irq_state {
	IRQCHIP_STATE_PENDING = 0,
	IRQCHIP_STATE_ACTIVE,
	IRQCHIP_STATE_MASKED,
	IRQCHIP_STATE_LINE_LEVEL,
};

struct irq_common_data {
	unsigned int state_use_accessors;
	unsigned int node;
	void *handler_data;
	struct msi_desc *msi_desc;
	cpumask_var_t affinity;
	cpumask_var_t effective_affinity;
};

struct irq_data {
	u32 mask;
	unsigned int irq;
	irq_hw_number_t hwirq;
	struct irq_common_data *common;
	struct irq_chip *chip;
	struct irq_domain *domain;
	struct irq_data *parent_data;
	void *chip_data;
};

struct irq_chip {
	const char *name;
	unsigned int (*irq_startup)(struct irq_data *data);
	void (*irq_shutdown)(struct irq_data *data);
	void (*irq_enable)(struct irq_data *data);
	void (*irq_disable)(struct irq_data *data);
	void (*irq_ack)(struct irq_data *data);
	void (*irq_mask)(struct irq_data *data);
	void (*irq_mask_ack)(struct irq_data *data);
	void (*irq_unmask)(struct irq_data *data);
	void (*irq_eoi)(struct irq_data *data);
	int (*irq_set_affinity)(struct irq_data *data, const struct cpumask *dest, bool force);
	int (*irq_retrigger)(struct irq_data *data);
	int (*irq_set_type)(struct irq_data *data, unsigned int flow_type);
	int (*irq_set_wake)(struct irq_data *data, unsigned int on);
	void (*irq_bus_lock)(struct irq_data *data);
	void (*irq_bus_sync_unlock)(struct irq_data *data);
	void (*irq_suspend)(struct irq_data *data);
	void (*irq_resume)(struct irq_data *data);
	void (*irq_pm_shutdown)(struct irq_data *data);
	void (*irq_calc_mask)(struct irq_data *data);
	void (*irq_print_chip)(struct irq_data *data, struct seq_file *p);
	int (*irq_request_resources)(struct irq_data *data);
	void (*irq_release_resources)(struct irq_data *data);
	void (*irq_compose_msi_msg)(struct irq_data *data, struct msi_msg *msg);
	void (*irq_write_msi_msg)(struct irq_data *data, struct msi_msg *msg);
	int (*irq_get_irqchip_state)(struct irq_data *data, enum irqchip_irq_state which, bool *state);
	int (*irq_set_irqchip_state)(struct irq_data *data, enum irqchip_irq_state which, bool state);
	int (*irq_set_vcpu_affinity)(struct irq_data *data, void *vcpu_info);
	void (*ipi_send_single)(struct irq_data *data, unsigned int cpu);
	void (*ipi_send_mask)(struct irq_data *data, const struct cpumask *dest);
	int (*irq_nmi_setup)(struct irq_data *data);
	void (*irq_nmi_teardown)(struct irq_data *data);
	unsigned long flags;
};

struct irqstat {
	unsigned int cnt;
};

struct irq_desc {
	struct irq_common_data irq_common_data;
	struct irq_data irq_data;
	struct irqstat *kstat_irqs;	/* per-CPU */
	irq_flow_handler_t handle_irq;
	struct irqaction *action;
	unsigned int status_use_accessors;
	unsigned int core_internal_state__do_not_mess_with_it;
	unsigned int depth;
	unsigned int wake_depth;
	unsigned int tot_count;
	unsigned int irq_count;
	unsigned long last_unhandled;
	unsigned int irqs_unhandled;
	atomic_t threads_handled;
	int threads_handled_last;
	raw_spinlock_t lock;
	struct cpumask *percpu_enabled;
	const struct cpumask *percpu_affinity;
	const struct cpumask *affinity_hint;
	struct irq_affinity_notify *affinity_notify;
	cpumask_var_t pending_mask;
	unsigned long threads_oneshot;
	atomic_t threads_active;
	wait_queue_head_t wait_for_threads;
	unsigned int nr_actions;
	unsigned int no_suspend_depth;
	unsigned int cond_suspend_depth;
	unsigned int force_resume_depth;
	struct proc_dir_entry *dir;
	struct rcu_head rcu;
	struct kobject kobj;
	struct mutex request_mutex;
	int parent_irq;
	struct module *owner;
	const char *name;
	struct hlist_node resend_node;
};

struct irq_affinity_desc {
	struct cpumask mask;
	unsigned int is_managed : 1;
};

/* State-word accessors. */
static inline unsigned int irqd_get(const struct irq_data *d) { return d->common->state_use_accessors; }
static inline bool irqd_has(const struct irq_data *d, unsigned int bits)
{
	return d->common->state_use_accessors & bits;
}
static inline void irqd_set(struct irq_data *d, unsigned int bits) { d->common->state_use_accessors |= bits; }
static inline void irqd_clear(struct irq_data *d, unsigned int bits)
{
	d->common->state_use_accessors &= ~bits;
}
static inline bool irqd_irq_disabled(const struct irq_data *d) { return irqd_has(d, IRQD_IRQ_DISABLED); }
static inline bool irqd_irq_masked(const struct irq_data *d) { return irqd_has(d, IRQD_IRQ_MASKED); }
static inline bool irqd_is_activated(const struct irq_data *d) { return irqd_has(d, IRQD_ACTIVATED); }
static inline bool irqd_is_started(const struct irq_data *d) { return irqd_has(d, IRQD_IRQ_STARTED); }
static inline bool irqd_affinity_is_managed(const struct irq_data *d)
{
	return irqd_has(d, IRQD_AFFINITY_MANAGED);
}
static inline bool irqd_is_level_type(const struct irq_data *d) { return irqd_has(d, IRQD_LEVEL); }
static inline unsigned int irqd_get_trigger_type(const struct irq_data *d)
{
	return irqd_get(d) & IRQD_TRIGGER_MASK;
}
static inline void irqd_set_trigger_type(struct irq_data *d, unsigned int type)
{
	d->common->state_use_accessors &= ~IRQD_TRIGGER_MASK;
	d->common->state_use_accessors |= type & IRQD_TRIGGER_MASK;
	d->common->state_use_accessors |= IRQD_DEFAULT_TRIGGER_SET;
}
static inline const struct cpumask *irq_data_get_affinity_mask(const struct irq_data *d)
{
	return d->common->affinity;
}
static inline const struct cpumask *irq_data_get_effective_affinity_mask(const struct irq_data *d)
{
	return d->common->effective_affinity;
}
static inline void irq_data_update_effective_affinity(struct irq_data *d, const struct cpumask *m)
{
	cpumask_copy(d->common->effective_affinity, m);
}
static inline int irq_data_get_node(const struct irq_data *d) { return d->common->node; }
static inline void *irq_data_get_irq_chip_data(const struct irq_data *d) { return d->chip_data; }
static inline struct irq_desc *irq_data_to_desc(struct irq_data *d)
{
	return container_of(d->common, struct irq_desc, irq_common_data);
}
static inline unsigned int irq_desc_get_irq(const struct irq_desc *desc) { return desc->irq_data.irq; }
static inline struct irq_data *irq_desc_get_irq_data(struct irq_desc *desc) { return &desc->irq_data; }
static inline struct irq_chip *irq_desc_get_chip(struct irq_desc *desc) { return desc->irq_data.chip; }
static inline void *irq_desc_get_handler_data(struct irq_desc *desc)
{
	return desc->irq_common_data.handler_data;
}
static inline unsigned int irq_settings_get_trigger_mask(const struct irq_desc *desc)
{
	return desc->status_use_accessors & IRQ_TYPE_SENSE_MASK;
}

extern "C" {
extern int nr_irqs;
extern struct irq_chip no_irq_chip;
extern struct irq_chip dummy_irq_chip;
extern struct irqaction chained_action;
extern cpumask_var_t irq_default_affinity;

/* Descriptors. */
struct irq_desc *irq_to_desc(unsigned int irq);
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner,
		      const struct irq_affinity_desc *affinity);
void irq_free_descs(unsigned int from, unsigned int cnt);
unsigned int irq_get_next_irq(unsigned int offset);
void irq_lock_sparse(void);
void irq_unlock_sparse(void);
struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus,
				     unsigned int check);
void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus);
int handle_irq_desc(struct irq_desc *desc);
int generic_handle_irq(unsigned int irq);
int generic_handle_irq_safe(unsigned int irq);
int generic_handle_domain_irq(struct irq_domain *domain, irq_hw_number_t hwirq);
int generic_handle_domain_irq_safe(struct irq_domain *domain, irq_hw_number_t hwirq);
void kstat_incr_irq_this_cpu(unsigned int irq);
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs_desc(struct irq_desc *desc, const struct cpumask *cpumask);
unsigned int kstat_irqs_usr(unsigned int irq);
int irq_set_percpu_devid_partition(unsigned int irq, const struct cpumask *affinity);
int irq_set_percpu_devid(unsigned int irq);
int irq_get_percpu_devid_partition(unsigned int irq, struct cpumask *affinity);
void early_irq_init(void);
int arch_probe_nr_irqs(void);
int arch_early_irq_init(void);
unsigned int arch_dynirq_lower_bound(unsigned int from);

/* Flow handlers. */
void handle_level_irq(struct irq_desc *desc);
void handle_edge_irq(struct irq_desc *desc);
void handle_fasteoi_irq(struct irq_desc *desc);
void handle_simple_irq(struct irq_desc *desc);
void handle_untracked_irq(struct irq_desc *desc);
void handle_nested_irq(unsigned int irq);
void handle_percpu_irq(struct irq_desc *desc);
void handle_percpu_devid_irq(struct irq_desc *desc);
void handle_fasteoi_nmi(struct irq_desc *desc);
void handle_percpu_devid_fasteoi_nmi(struct irq_desc *desc);
void handle_bad_irq(struct irq_desc *desc);
void ack_bad_irq(unsigned int irq);

/* Chip-level line state (descriptor lock held). */
int irq_startup(struct irq_desc *desc, bool resend, bool force);
int irq_activate(struct irq_desc *desc);
int irq_activate_and_startup(struct irq_desc *desc, bool resend);
void irq_shutdown(struct irq_desc *desc);
void irq_shutdown_and_deactivate(struct irq_desc *desc);
void irq_enable(struct irq_desc *desc);
void irq_disable(struct irq_desc *desc);
void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu);
void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu);
void mask_irq(struct irq_desc *desc);
void unmask_irq(struct irq_desc *desc);
void unmask_threaded_irq(struct irq_desc *desc);
int __irq_set_trigger(struct irq_desc *desc, unsigned long flags);

/* Setters by number. */
int irq_set_chip(unsigned int irq, const struct irq_chip *chip);
int irq_set_irq_type(unsigned int irq, unsigned int type);
int irq_set_handler_data(unsigned int irq, void *data);
int irq_set_chip_data(unsigned int irq, void *data);
struct irq_data *irq_get_irq_data(unsigned int irq);
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name);
void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data);
void irq_set_chip_and_handler_name(unsigned int irq, const struct irq_chip *chip,
				   irq_flow_handler_t handle, const char *name);

/* Hierarchy helpers. */
void irq_chip_enable_parent(struct irq_data *data);
void irq_chip_disable_parent(struct irq_data *data);
void irq_chip_ack_parent(struct irq_data *data);
void irq_chip_mask_parent(struct irq_data *data);
void irq_chip_mask_ack_parent(struct irq_data *data);
void irq_chip_unmask_parent(struct irq_data *data);
void irq_chip_eoi_parent(struct irq_data *data);
int irq_chip_set_affinity_parent(struct irq_data *data, const struct cpumask *dest, bool force);
int irq_chip_set_type_parent(struct irq_data *data, unsigned int type);
int irq_chip_set_wake_parent(struct irq_data *data, unsigned int on);
int irq_chip_retrigger_hierarchy(struct irq_data *data);
int irq_chip_compose_msi_msg(struct irq_data *data, struct msi_msg *msg);
int irq_chip_pm_get(struct irq_data *data);
int irq_chip_pm_put(struct irq_data *data);

/* Line control. */
void disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
bool disable_hardirq(unsigned int irq);
void enable_irq(unsigned int irq);
void __disable_irq(struct irq_desc *desc);
void __enable_irq(struct irq_desc *desc);
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);
bool irq_percpu_is_enabled(unsigned int irq);
int irq_set_irq_wake(unsigned int irq, unsigned int on);
int irq_get_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool *state);
void synchronize_irq(unsigned int irq);
bool synchronize_hardirq(unsigned int irq);
bool irq_has_action(unsigned int irq);
int can_request_irq(unsigned int irq, unsigned long irqflags);

/* Affinity. */
int irq_set_affinity(unsigned int irq, const struct cpumask *cpumask);
int irq_force_affinity(unsigned int irq, const struct cpumask *cpumask);
int irq_do_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force);
int irq_setup_affinity(struct irq_desc *desc);
int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force);
/* Pending moves, carried out from the line's own interrupt path. */
void __irq_move_irq(struct irq_data *idata);
void irq_move_masked_irq(struct irq_data *idata);
bool irq_fixup_move_pending(struct irq_desc *desc, bool force_clear);
/* On a CPU going down, interrupts off: every line leaves it. */
void irq_migrate_all_off_this_cpu(void);
/* On a CPU coming up: managed lines with it in their mask are started again
 * and placed anew. Always 0. */
int irq_affinity_online_cpu(unsigned int cpu);

/* Spurious accounting and resend. */
void note_interrupt(struct irq_desc *desc, irqreturn_t action_ret);
int check_irq_resend(struct irq_desc *desc, bool inject);
void clear_irq_resend(struct irq_desc *desc);
void irq_resend_init(struct irq_desc *desc);
}

static inline unsigned int irq_get_trigger_type(unsigned int irq)
{
	struct irq_data *d = irq_get_irq_data(irq);
	return d ? irqd_get_trigger_type(d) : 0;
}

static inline void *irq_get_chip_data(unsigned int irq)
{
	struct irq_data *d = irq_get_irq_data(irq);
	return d ? d->chip_data : nullptr;
}

/* Takes a descriptor's lock (and bus lock) for one per-number service. */
class IrqDescLockGuard {
public:
	IrqDescLockGuard(unsigned int irq, bool bus, unsigned int check)
		: bus_(bus), desc_(__irq_get_desc_lock(irq, &flags_, bus, check)) {}
	~IrqDescLockGuard()
	{
		if (desc_)
			__irq_put_desc_unlock(desc_, flags_, bus_);
	}
	IrqDescLockGuard(const IrqDescLockGuard &) = delete;
	IrqDescLockGuard &operator=(const IrqDescLockGuard &) = delete;
	struct irq_desc *get() const { return desc_; }
	explicit operator bool() const { return desc_ != nullptr; }
	struct irq_desc *operator->() const { return desc_; }

private:
	unsigned long flags_ = 0;
	bool bus_;
	struct irq_desc *desc_;
};

#define IRQ_GET_DESC_CHECK_GLOBAL 0x1
#define IRQ_GET_DESC_CHECK_PERCPU 0x3

static inline void irq_move_irq(struct irq_data *data)
{
	if (irqd_has(data, IRQD_SETAFFINITY_PENDING))
		__irq_move_irq(data);
}
