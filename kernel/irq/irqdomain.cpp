// Interrupt domains: creation and naming, the list of all domains, the
// reverse map from hardware numbers to interrupts, flat mappings, and the
// hierarchy: allocating, freeing, trimming and activating chains of
// per-domain levels of one interrupt.

#include <kavro/atomic.h>
#include <kavro/bug.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include "internals.h"

static LIST_HEAD(irq_domain_list);
static DEFINE_MUTEX(irq_domain_mutex);
static struct irq_domain *irq_default_domain;
static atomic_t unknown_domains = ATOMIC_INIT(0);

static const char *irqchip_fwnode_get_name(const struct fwnode_handle *fwnode)
{
	return container_of(fwnode, struct irqchip_fwid, fwnode)->name;
}

extern "C" {
const struct fwnode_operations irqchip_fwnode_ops = {
	.get_name = irqchip_fwnode_get_name,
};
}

static bool is_fwnode_irqchip(const struct fwnode_handle *fwnode)
{
	return fwnode && fwnode->ops == &irqchip_fwnode_ops;
}

extern "C" struct fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id,
							   const char *name, phys_addr_t *pa)
{
	auto *fwid = static_cast<struct irqchip_fwid *>(kzalloc(sizeof(struct irqchip_fwid), GFP_KERNEL));
	if (!fwid)
		return nullptr;
	char *n;
	switch (type) {
	case IRQCHIP_FWNODE_NAMED:
		n = kasprintf(GFP_KERNEL, "%s", name);
		break;
	case IRQCHIP_FWNODE_NAMED_ID:
		n = kasprintf(GFP_KERNEL, "%s-%d", name, id);
		break;
	default:
		n = kasprintf(GFP_KERNEL, "irqchip@%pa", pa);
		break;
	}
	if (!n) {
		kfree(fwid);
		return nullptr;
	}
	fwid->type = type;
	fwid->name = n;
	fwid->pa = pa;
	fwid->fwnode.ops = &irqchip_fwnode_ops;
	return &fwid->fwnode;
}

extern "C" void irq_domain_free_fwnode(struct fwnode_handle *fwnode)
{
	if (!fwnode || WARN_ON(!is_fwnode_irqchip(fwnode)))
		return;
	struct irqchip_fwid *fwid = container_of(fwnode, struct irqchip_fwid, fwnode);
	kfree(fwid->name);
	kfree(fwid);
}

static int irq_domain_set_name(struct irq_domain *domain, const struct irq_domain_info *info)
{
	enum irq_domain_bus_token bus_token = info->bus_token;
	const struct fwnode_handle *fwnode = info->fwnode;

	if (is_fwnode_irqchip(fwnode)) {
		const struct irqchip_fwid *fwid = container_of(fwnode, struct irqchip_fwid, fwnode);
		if (info->name_suffix)
			return -EINVAL;
		if (fwid->type == IRQCHIP_FWNODE_REAL && bus_token == DOMAIN_BUS_ANY) {
			domain->name = fwid->name;
			return 0;
		}
		domain->name = bus_token == DOMAIN_BUS_ANY
				       ? kasprintf(GFP_KERNEL, "%s", fwid->name)
				       : kasprintf(GFP_KERNEL, "%s-%d", fwid->name, bus_token);
	} else {
		if (fwnode)
			pr_err("irq: Invalid fwnode type for irqdomain\n");
		int n = atomic_inc_return(&unknown_domains);
		domain->name = bus_token == DOMAIN_BUS_ANY
				       ? kasprintf(GFP_KERNEL, "unknown-%d", n)
				       : kasprintf(GFP_KERNEL, "unknown-%d-%d", n, bus_token);
	}
	if (!domain->name)
		return -ENOMEM;
	domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
	return 0;
}

static void irq_domain_free(struct irq_domain *domain)
{
	if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED)
		kfree(domain->name);
	kfree(domain);
}

static int irq_domain_alloc_descs(int virq, unsigned int cnt, irq_hw_number_t hwirq, int node,
				  const struct irq_affinity_desc *affinity)
{
	if (virq >= 0)
		return __irq_alloc_descs(virq, virq, cnt, node, nullptr, affinity);
	unsigned int hint = hwirq % nr_irqs;
	if (hint == 0)
		hint++;
	virq = __irq_alloc_descs(-1, hint, cnt, node, nullptr, affinity);
	if (virq <= 0 && hint > 1)
		virq = __irq_alloc_descs(-1, 1, cnt, node, nullptr, affinity);
	return virq;
}

static struct irq_domain *__irq_domain_instantiate(const struct irq_domain_info *info,
						   bool cond_alloc_descs, bool force_associate)
{
	if (WARN_ON(info->direct_max))
		return static_cast<struct irq_domain *>(ERR_PTR(-EINVAL));
	auto *domain = static_cast<struct irq_domain *>(
		kzalloc(sizeof(struct irq_domain) + sizeof(struct irq_data *) * info->size, GFP_KERNEL));
	if (!domain)
		return static_cast<struct irq_domain *>(ERR_PTR(-ENOMEM));
	int err = irq_domain_set_name(domain, info);
	if (err) {
		kfree(domain);
		return static_cast<struct irq_domain *>(ERR_PTR(err));
	}
	domain->fwnode = info->fwnode;
	xa_init(&domain->revmap_tree);
	domain->ops = info->ops;
	domain->host_data = info->host_data;
	domain->bus_token = info->bus_token;
	domain->hwirq_max = info->hwirq_max;
	domain->revmap_size = info->size;
	mutex_init(&domain->mutex);
	domain->root = domain;
	if (domain->ops && domain->ops->alloc)
		domain->flags |= IRQ_DOMAIN_FLAG_HIERARCHY;
	domain->flags |= info->domain_flags;
	domain->exit = info->exit;
	if (info->parent) {
		domain->parent = info->parent;
		domain->root = info->parent->root;
	}
	if (info->init) {
		err = info->init(domain);
		if (err) {
			irq_domain_free(domain);
			return static_cast<struct irq_domain *>(ERR_PTR(err));
		}
	}
	{
		MutexGuard g(&irq_domain_mutex);
		list_add(&domain->link, &irq_domain_list);
	}
	pr_debug("irq: Added domain %s\n", domain->name);

	if (cond_alloc_descs && info->virq_base > 0) {
		if (irq_domain_alloc_descs(info->virq_base, info->size, 0, NUMA_NO_NODE, nullptr) < 0)
			pr_info("irq: Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n",
				info->virq_base);
	}
	if (force_associate || info->virq_base > 0)
		irq_domain_associate_many(domain, info->virq_base, info->hwirq_base,
					  info->size - info->hwirq_base);
	return domain;
}

extern "C" struct irq_domain *irq_domain_instantiate(const struct irq_domain_info *info)
{
	return __irq_domain_instantiate(info, false, false);
}

extern "C" struct irq_domain *irq_domain_create_hierarchy(struct irq_domain *parent,
							  unsigned int flags, unsigned int size,
							  struct fwnode_handle *fwnode,
							  const struct irq_domain_ops *ops,
							  void *host_data)
{
	struct irq_domain_info info = {};
	info.fwnode = fwnode;
	info.domain_flags = flags;
	info.size = size;
	info.hwirq_max = size ? size : 0xffffffffu;
	info.ops = ops;
	info.host_data = host_data;
	info.parent = parent;
	struct irq_domain *d = irq_domain_instantiate(&info);
	return IS_ERR(d) ? nullptr : d;
}

extern "C" struct irq_domain *irq_domain_create_simple(struct fwnode_handle *fwnode,
						       unsigned int size, unsigned int first_irq,
						       const struct irq_domain_ops *ops,
						       void *host_data)
{
	struct irq_domain_info info = {};
	info.fwnode = fwnode;
	info.size = size;
	info.hwirq_max = size;
	info.virq_base = first_irq;
	info.ops = ops;
	info.host_data = host_data;
	struct irq_domain *d = __irq_domain_instantiate(&info, true, false);
	return IS_ERR(d) ? nullptr : d;
}

extern "C" struct irq_domain *irq_domain_create_legacy(struct fwnode_handle *fwnode,
						       unsigned int size, unsigned int first_irq,
						       irq_hw_number_t first_hwirq,
						       const struct irq_domain_ops *ops,
						       void *host_data)
{
	struct irq_domain_info info = {};
	info.fwnode = fwnode;
	info.size = first_hwirq + size;
	info.hwirq_max = first_hwirq + size;
	info.hwirq_base = first_hwirq;
	info.virq_base = first_irq;
	info.ops = ops;
	info.host_data = host_data;
	struct irq_domain *d = __irq_domain_instantiate(&info, false, true);
	return IS_ERR(d) ? nullptr : d;
}

extern "C" void irq_domain_remove(struct irq_domain *domain)
{
	if (domain->exit)
		domain->exit(domain);
	{
		MutexGuard g(&irq_domain_mutex);
		WARN_ON(!xa_empty(&domain->revmap_tree));
		list_del(&domain->link);
		if (domain == irq_default_domain)
			irq_default_domain = nullptr;
	}
	pr_debug("irq: Removed domain %s\n", domain->name);
	irq_domain_free(domain);
}

extern "C" void irq_domain_update_bus_token(struct irq_domain *domain,
					    enum irq_domain_bus_token bus_token)
{
	if (domain->bus_token == bus_token)
		return;
	MutexGuard g(&irq_domain_mutex);
	domain->bus_token = bus_token;
	char *name = kasprintf(GFP_KERNEL, "%s-%d", domain->name, bus_token);
	if (!name)
		return;
	if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED)
		kfree(domain->name);
	else
		domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
	domain->name = name;
}

extern "C" void irq_set_default_host(struct irq_domain *domain)
{
	pr_debug("irq: Default domain set to @0x%p\n", domain);
	irq_default_domain = domain;
}

extern "C" struct irq_domain *irq_get_default_host(void)
{
	return irq_default_domain;
}

extern "C" struct irq_domain *irq_find_matching_fwspec(struct irq_fwspec *fwspec,
						       enum irq_domain_bus_token bus_token)
{
	MutexGuard g(&irq_domain_mutex);
	struct irq_domain *h;
	list_for_each_entry(h, &irq_domain_list, link) {
		bool rc;
		if (h->ops->select && bus_token != DOMAIN_BUS_ANY)
			rc = h->ops->select(h, fwspec, bus_token);
		else if (h->ops->match)
			rc = h->ops->match(h, nullptr, bus_token);
		else
			rc = fwspec->fwnode && h->fwnode == fwspec->fwnode &&
			     (bus_token == DOMAIN_BUS_ANY || h->bus_token == bus_token);
		if (rc)
			return h;
	}
	return nullptr;
}

// The reverse map.

static void irq_domain_set_mapping(struct irq_domain *domain, irq_hw_number_t hwirq,
				   struct irq_data *irq_data)
{
	if (hwirq < domain->revmap_size)
		rcu_assign_pointer(domain->revmap[hwirq], irq_data);
	else
		xa_store(&domain->revmap_tree, hwirq, irq_data, GFP_KERNEL);
}

static void irq_domain_clear_mapping(struct irq_domain *domain, irq_hw_number_t hwirq)
{
	if (hwirq < domain->revmap_size)
		rcu_assign_pointer(domain->revmap[hwirq], nullptr);
	else
		xa_erase(&domain->revmap_tree, hwirq);
}

extern "C" struct irq_desc *__irq_resolve_mapping(struct irq_domain *domain, irq_hw_number_t hwirq,
						  unsigned int *irq)
{
	if (!domain)
		domain = irq_default_domain;
	if (!domain)
		return nullptr;
	struct irq_desc *desc = nullptr;
	rcu_read_lock();
	struct irq_data *data;
	if (hwirq < domain->revmap_size)
		data = rcu_dereference(domain->revmap[hwirq]);
	else
		data = static_cast<struct irq_data *>(xa_load(&domain->revmap_tree, hwirq));
	if (data) {
		desc = irq_data_to_desc(data);
		if (irq)
			*irq = data->irq;
	}
	rcu_read_unlock();
	return desc;
}

// Flat mappings.

static int irq_domain_associate_locked(struct irq_domain *domain, unsigned int virq,
				       irq_hw_number_t hwirq)
{
	struct irq_data *irq_data = irq_get_irq_data(virq);
	if (WARN(hwirq >= domain->hwirq_max, "error: hwirq 0x%x is too large for %s\n", (int)hwirq,
		 domain->name))
		return -EINVAL;
	if (WARN(!irq_data, "error: virq%i is not allocated", virq))
		return -EINVAL;
	if (WARN(irq_data->domain, "error: virq%i is already associated", virq))
		return -EINVAL;
	irq_data->hwirq = hwirq;
	irq_data->domain = domain;
	if (domain->ops->map) {
		int ret = domain->ops->map(domain, virq, hwirq);
		if (ret) {
			if (ret != -EPERM)
				pr_info("irq: %s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n",
					domain->name, hwirq, virq, ret);
			irq_data->domain = nullptr;
			irq_data->hwirq = 0;
			return ret;
		}
	}
	domain->mapcount++;
	irq_domain_set_mapping(domain, hwirq, irq_data);
	irq_modify_status(virq, IRQ_NOREQUEST, 0);
	return 0;
}

extern "C" int irq_domain_associate(struct irq_domain *domain, unsigned int virq,
				    irq_hw_number_t hwirq)
{
	MutexGuard g(&domain->root->mutex);
	return irq_domain_associate_locked(domain, virq, hwirq);
}

extern "C" void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base,
					  irq_hw_number_t hwirq_base, int count)
{
	pr_debug("irq: %s(%s, irqbase=%i, hwbase=%i, count=%i)\n", __func__, domain->name, irq_base,
		 (int)hwirq_base, count);
	for (int i = 0; i < count; i++)
		(void)irq_domain_associate(domain, irq_base + i, hwirq_base + i);
}

static unsigned int irq_create_mapping_affinity_locked(struct irq_domain *domain,
						       irq_hw_number_t hwirq,
						       const struct irq_affinity_desc *affinity)
{
	int virq = irq_domain_alloc_descs(-1, 1, hwirq, NUMA_NO_NODE, affinity);
	if (virq <= 0) {
		pr_debug("irq: -> virq allocation failed\n");
		return 0;
	}
	if (irq_domain_associate_locked(domain, virq, hwirq)) {
		irq_free_descs(virq, 1);
		return 0;
	}
	pr_debug("irq: irq %lu on domain %s mapped to virtual irq %u\n", hwirq, domain->name, virq);
	return virq;
}

extern "C" unsigned int irq_create_mapping_affinity(struct irq_domain *domain,
						    irq_hw_number_t hwirq,
						    const struct irq_affinity_desc *affinity)
{
	if (!domain)
		domain = irq_default_domain;
	if (WARN(!domain, "%s(, %lx) called with NULL domain\n", __func__, hwirq))
		return 0;
	MutexGuard g(&domain->root->mutex);
	unsigned int virq = irq_find_mapping(domain, hwirq);
	if (virq) {
		pr_debug("irq: existing mapping on virq %d\n", virq);
		return virq;
	}
	return irq_create_mapping_affinity_locked(domain, hwirq, affinity);
}

static int irq_domain_translate(struct irq_domain *d, struct irq_fwspec *fwspec,
				irq_hw_number_t *hwirq, unsigned int *type)
{
	if (d->ops->translate)
		return d->ops->translate(d, fwspec, hwirq, type);
	if (d->ops->xlate)
		return d->ops->xlate(d, nullptr, fwspec->param, fwspec->param_count, hwirq, type);
	*hwirq = fwspec->param[0];
	*type = IRQ_TYPE_NONE;
	return 0;
}

extern "C" unsigned int irq_create_fwspec_mapping(struct irq_fwspec *fwspec)
{
	struct irq_domain *domain;
	if (fwspec->fwnode) {
		domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_WIRED);
		if (!domain)
			domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_ANY);
	} else {
		domain = irq_default_domain;
	}
	if (!domain) {
		pr_warn("irq: no irq domain found for %s !\n", "<no-node>");
		return 0;
	}
	irq_hw_number_t hwirq;
	unsigned int type = IRQ_TYPE_NONE;
	if (irq_domain_translate(domain, fwspec, &hwirq, &type))
		return 0;
	if (WARN_ON(type & ~IRQ_TYPE_SENSE_MASK))
		type &= IRQ_TYPE_SENSE_MASK;

	MutexGuard g(&domain->root->mutex);
	int virq = irq_find_mapping(domain, hwirq);
	if (virq) {
		if (type == IRQ_TYPE_NONE || type == (unsigned int)irq_get_trigger_type(virq))
			return virq;
		if (irq_get_trigger_type(virq) == IRQ_TYPE_NONE) {
			struct irq_data *d = irq_get_irq_data(virq);
			if (!d)
				return 0;
			irqd_set_trigger_type(d, type);
			return virq;
		}
		pr_warn("irq: type mismatch, failed to map hwirq-%lu for %s!\n", hwirq, "<no-node>");
		return 0;
	}
	if (irq_domain_is_hierarchy(domain)) {
		virq = irq_domain_alloc_irqs_locked(domain, -1, 1, NUMA_NO_NODE, fwspec, false, nullptr);
		if (virq <= 0)
			return 0;
	} else {
		virq = irq_create_mapping_affinity_locked(domain, hwirq, nullptr);
		if (!virq)
			return 0;
	}
	struct irq_data *d = irq_get_irq_data(virq);
	if (WARN_ON(!d))
		return 0;
	irqd_set_trigger_type(d, type);
	return virq;
}

extern "C" void irq_dispose_mapping(unsigned int virq)
{
	struct irq_data *irq_data = virq ? irq_get_irq_data(virq) : nullptr;
	if (!irq_data)
		return;
	struct irq_domain *domain = irq_data->domain;
	if (WARN_ON(!domain))
		return;
	if (irq_domain_is_hierarchy(domain)) {
		irq_domain_free_irqs(virq, 1);
		return;
	}
	{
		MutexGuard g(&domain->root->mutex);
		irq_modify_status(virq, 0, IRQ_NOREQUEST);
		irq_set_chip_and_handler_name(virq, nullptr, nullptr, nullptr);
		synchronize_irq(virq);
		if (domain->ops->unmap)
			domain->ops->unmap(domain, virq);
		smp_mb();
		domain->mapcount--;
		irq_domain_clear_mapping(domain, irq_data->hwirq);
		irq_data->domain = nullptr;
		irq_data->hwirq = 0;
	}
	irq_free_descs(virq, 1);
}

extern "C" int irq_domain_translate_onecell(struct irq_domain *d, struct irq_fwspec *fwspec,
					    unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(fwspec->param_count < 1))
		return -EINVAL;
	*out_hwirq = fwspec->param[0];
	*out_type = IRQ_TYPE_NONE;
	return 0;
}

extern "C" int irq_domain_translate_twocell(struct irq_domain *d, struct irq_fwspec *fwspec,
					    unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(fwspec->param_count < 2))
		return -EINVAL;
	*out_hwirq = fwspec->param[0];
	*out_type = fwspec->param[1] & IRQ_TYPE_SENSE_MASK;
	return 0;
}

// The hierarchy.

static void __irq_domain_free_hierarchy(struct irq_data *irq_data)
{
	while (irq_data) {
		struct irq_data *tmp = irq_data;
		irq_data = irq_data->parent_data;
		kfree(tmp);
	}
}

static void irq_domain_free_irq_data(unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irq_data = irq_get_irq_data(virq + i);
		struct irq_data *tail = irq_data->parent_data;
		irq_data->parent_data = nullptr;
		irq_data->domain = nullptr;
		__irq_domain_free_hierarchy(tail);
	}
}

static int irq_domain_alloc_irq_data(struct irq_domain *domain, unsigned int virq,
				     unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irq_data = irq_get_irq_data(virq + i);
		irq_data->domain = domain;
		for (struct irq_domain *parent = domain->parent; parent; parent = parent->parent) {
			auto *p = static_cast<struct irq_data *>(kzalloc(sizeof(struct irq_data), GFP_KERNEL));
			if (!p) {
				irq_domain_free_irq_data(virq, i + 1);
				return -ENOMEM;
			}
			p->irq = irq_data->irq;
			p->common = irq_data->common;
			p->domain = parent;
			irq_data->parent_data = p;
			irq_data = p;
		}
	}
	return 0;
}

static int irq_domain_trim_hierarchy(unsigned int virq)
{
	struct irq_data *irq_data = irq_get_irq_data(virq), *tail = nullptr, *i;
	if (IS_ERR_OR_NULL(irq_data->chip))
		return -EINVAL;
	for (i = irq_data; i; i = i->parent_data) {
		struct irq_data *next = i->parent_data;
		if (!next)
			break;
		if (tail && next->chip)
			return -EINVAL;
		if (!tail && !next->chip)
			return -EINVAL;
		if (IS_ERR(next->chip)) {
			if (PTR_ERR(next->chip) != -ENOTCONN)
				return -EINVAL;
			if (!tail)
				tail = i;
		}
	}
	if (!tail)
		return 0;
	pr_info("irq: IRQ%d: trimming hierarchy from %s\n", virq, tail->parent_data->domain->name);
	i = tail->parent_data;
	tail->parent_data = nullptr;
	__irq_domain_free_hierarchy(i);
	return 0;
}

static void irq_domain_insert_irq(unsigned int virq)
{
	for (struct irq_data *data = irq_get_irq_data(virq); data; data = data->parent_data) {
		data->domain->mapcount++;
		irq_domain_set_mapping(data->domain, data->hwirq, data);
	}
	irq_modify_status(virq, IRQ_NOREQUEST, 0);
}

static void irq_domain_remove_irq(unsigned int virq)
{
	irq_modify_status(virq, 0, IRQ_NOREQUEST);
	irq_set_chip_and_handler_name(virq, nullptr, nullptr, nullptr);
	synchronize_irq(virq);
	smp_mb();
	for (struct irq_data *data = irq_get_irq_data(virq); data; data = data->parent_data) {
		data->domain->mapcount--;
		irq_domain_clear_mapping(data->domain, data->hwirq);
	}
}

extern "C" int irq_domain_alloc_irqs_hierarchy(struct irq_domain *domain, unsigned int irq_base,
					       unsigned int nr_irqs, void *arg)
{
	if (!domain->ops->alloc) {
		pr_debug("irq: domain->ops->alloc() is NULL\n");
		return -ENOSYS;
	}
	return domain->ops->alloc(domain, irq_base, nr_irqs, arg);
}

extern "C" int irq_domain_alloc_irqs_locked(struct irq_domain *domain, int irq_base,
					    unsigned int nr_irqs, int node, void *arg, bool realloc,
					    const struct irq_affinity_desc *affinity)
{
	int virq;
	if (realloc && irq_base >= 0) {
		virq = irq_base;
	} else {
		virq = irq_domain_alloc_descs(irq_base, nr_irqs, 0, node, affinity);
		if (virq < 0) {
			pr_debug("irq: cannot allocate IRQ(base %d, count %d)\n", irq_base, nr_irqs);
			return virq;
		}
	}
	if (irq_domain_alloc_irq_data(domain, virq, nr_irqs)) {
		pr_debug("irq: cannot allocate memory for IRQ%d\n", virq);
		irq_free_descs(virq, nr_irqs);
		return -ENOMEM;
	}
	int ret = irq_domain_alloc_irqs_hierarchy(domain, virq, nr_irqs, arg);
	if (ret < 0)
		goto out_free;
	for (unsigned int i = 0; i < nr_irqs; i++) {
		ret = irq_domain_trim_hierarchy(virq + i);
		if (ret)
			goto out_free;
	}
	for (unsigned int i = 0; i < nr_irqs; i++)
		irq_domain_insert_irq(virq + i);
	return virq;

out_free:
	irq_domain_free_irq_data(virq, nr_irqs);
	irq_free_descs(virq, nr_irqs);
	return ret;
}

extern "C" int __irq_domain_alloc_irqs(struct irq_domain *domain, int irq_base,
				       unsigned int nr_irqs, int node, void *arg, bool realloc,
				       const struct irq_affinity_desc *affinity)
{
	if (!domain)
		domain = irq_default_domain;
	if (WARN(!domain, "domain is NULL; cannot allocate IRQ\n"))
		return -EINVAL;
	MutexGuard g(&domain->root->mutex);
	return irq_domain_alloc_irqs_locked(domain, irq_base, nr_irqs, node, arg, realloc, affinity);
}

static void irq_domain_free_irqs_hierarchy(struct irq_domain *domain, unsigned int irq_base,
					   unsigned int nr_irqs)
{
	if (!domain->ops->free)
		return;
	for (unsigned int i = 0; i < nr_irqs; i++)
		if (irq_domain_get_irq_data(domain, irq_base + i))
			domain->ops->free(domain, irq_base + i, 1);
}

extern "C" void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs)
{
	struct irq_data *data = irq_get_irq_data(virq);
	if (WARN(!data || !data->domain || !data->domain->ops->free,
		 "NULL pointer, cannot free irq\n"))
		return;
	struct irq_domain *domain = data->domain;
	{
		MutexGuard g(&domain->root->mutex);
		for (unsigned int i = 0; i < nr_irqs; i++)
			irq_domain_remove_irq(virq + i);
		irq_domain_free_irqs_hierarchy(domain, virq, nr_irqs);
	}
	irq_domain_free_irq_data(virq, nr_irqs);
	irq_free_descs(virq, nr_irqs);
}

extern "C" int irq_domain_alloc_irqs_parent(struct irq_domain *domain, unsigned int irq_base,
					    unsigned int nr_irqs, void *arg)
{
	if (!domain->parent)
		return -ENOSYS;
	return irq_domain_alloc_irqs_hierarchy(domain->parent, irq_base, nr_irqs, arg);
}

extern "C" void irq_domain_free_irqs_parent(struct irq_domain *domain, unsigned int irq_base,
					    unsigned int nr_irqs)
{
	if (domain->parent)
		irq_domain_free_irqs_hierarchy(domain->parent, irq_base, nr_irqs);
}

extern "C" struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq)
{
	for (struct irq_data *d = irq_get_irq_data(virq); d; d = d->parent_data)
		if (d->domain == domain)
			return d;
	return nullptr;
}

extern "C" int irq_domain_set_hwirq_and_chip(struct irq_domain *domain, unsigned int virq,
					     irq_hw_number_t hwirq, const struct irq_chip *chip,
					     void *chip_data)
{
	struct irq_data *irq_data = irq_domain_get_irq_data(domain, virq);
	if (!irq_data)
		return -ENOENT;
	irq_data->hwirq = hwirq;
	irq_data->chip = const_cast<struct irq_chip *>(chip ? chip : &no_irq_chip);
	irq_data->chip_data = chip_data;
	return 0;
}

extern "C" void irq_domain_set_info(struct irq_domain *domain, unsigned int virq,
				    irq_hw_number_t hwirq, const struct irq_chip *chip,
				    void *chip_data, irq_flow_handler_t handler,
				    void *handler_data, const char *handler_name)
{
	irq_domain_set_hwirq_and_chip(domain, virq, hwirq, chip, chip_data);
	__irq_set_handler(virq, handler, 0, handler_name);
	irq_set_handler_data(virq, handler_data);
}

extern "C" void irq_domain_reset_irq_data(struct irq_data *irq_data)
{
	irq_data->hwirq = 0;
	irq_data->chip = &no_irq_chip;
	irq_data->chip_data = nullptr;
}

extern "C" void irq_domain_free_irqs_common(struct irq_domain *domain, unsigned int virq,
					    unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *d = irq_domain_get_irq_data(domain, virq + i);
		if (d)
			irq_domain_reset_irq_data(d);
	}
	irq_domain_free_irqs_parent(domain, virq, nr_irqs);
}

extern "C" void irq_domain_free_irqs_top(struct irq_domain *domain, unsigned int virq,
					 unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		irq_set_handler_data(virq + i, nullptr);
		__irq_set_handler(virq + i, nullptr, 0, nullptr);
	}
	irq_domain_free_irqs_common(domain, virq, nr_irqs);
}

extern "C" int irq_domain_disconnect_hierarchy(struct irq_domain *domain, unsigned int virq)
{
	struct irq_data *d = irq_domain_get_irq_data(domain, virq);
	if (!d)
		return -EINVAL;
	d->chip = static_cast<struct irq_chip *>(ERR_PTR(-ENOTCONN));
	return 0;
}

// Activation: root first, outermost last; deactivation the other way.

static void __irq_domain_deactivate_irq(struct irq_data *irq_data)
{
	for (; irq_data && irq_data->domain; irq_data = irq_data->parent_data)
		if (irq_data->domain->ops->deactivate)
			irq_data->domain->ops->deactivate(irq_data->domain, irq_data);
}

static int __irq_domain_activate_irq(struct irq_data *irqd, bool reserve)
{
	int ret = 0;
	if (irqd && irqd->domain) {
		struct irq_domain *domain = irqd->domain;
		if (irqd->parent_data)
			ret = __irq_domain_activate_irq(irqd->parent_data, reserve);
		if (!ret && domain->ops->activate) {
			ret = domain->ops->activate(domain, irqd, reserve);
			if (ret && irqd->parent_data)
				__irq_domain_deactivate_irq(irqd->parent_data);
		}
	}
	return ret;
}

extern "C" int irq_domain_activate_irq(struct irq_data *irq_data, bool reserve)
{
	if (irqd_is_activated(irq_data))
		return 0;
	int ret = __irq_domain_activate_irq(irq_data, reserve);
	if (!ret)
		irqd_set(irq_data, IRQD_ACTIVATED);
	return ret;
}

extern "C" void irq_domain_deactivate_irq(struct irq_data *irq_data)
{
	if (!irqd_is_activated(irq_data))
		return;
	__irq_domain_deactivate_irq(irq_data);
	irqd_clear(irq_data, IRQD_ACTIVATED);
}
