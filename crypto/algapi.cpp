/*
 * The algorithm registry: registration checks, test larvals in front of
 * untested implementations, the self-test result, removal of instances
 * built on an algorithm that goes away or is superseded; templates,
 * instances and spawns; the request queue and the counter increment.
 */

#include <kavro/compiler.h>
#include <kavro/crypto/algapi.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

#include <kavro/bug.h>

#include "internal.h"

extern "C" {

static LIST_HEAD(crypto_template_list);

int crypto_check_alg(struct crypto_alg *alg)
{
	/* Every implementation is built into the image: none comes unsigned. */
	if (!alg->cra_name[0] || !alg->cra_driver_name[0])
		return -EINVAL;
	if (alg->cra_alignmask & (alg->cra_alignmask + 1))
		return -EINVAL;
	if (alg->cra_alignmask > 127)
		return -EINVAL;
	if (alg->cra_blocksize > 160)
		return -EINVAL;
	if (!alg->cra_type && (alg->cra_flags & CRA_TYPE_MASK) == CRA_TYPE_CIPHER) {
		if (alg->cra_alignmask > 15 || alg->cra_blocksize > 16)
			return -EINVAL;
	}
	if (alg->cra_priority < 0)
		return -EINVAL;
	refcount_set(&alg->cra_refcnt, 1);
	return 0;
}

static void crypto_free_instance(struct crypto_instance *inst)
{
	inst->alg.cra_type->free(inst);
}

static void crypto_destroy_instance_workfn(struct work_struct *w)
{
	auto *inst = container_of(w, struct crypto_instance, free_work);
	crypto_free_instance(inst);
}

static void crypto_destroy_instance(struct crypto_alg *alg)
{
	auto *inst = container_of(alg, struct crypto_instance, alg);
	INIT_WORK(&inst->free_work, crypto_destroy_instance_workfn);
	schedule_work(&inst->free_work);
}

static void crypto_remove_instance(struct crypto_instance *inst, struct list_head *list)
{
	if (inst->alg.cra_flags & CRA_DEAD)
		return;
	inst->alg.cra_flags |= CRA_DEAD;
	if (!inst->tmpl)
		return;
	list_move(&inst->alg.cra_list, list);
	list_del_init(&inst->list);
	inst->alg.cra_destroy = crypto_destroy_instance;
	BUG_ON(!list_empty(&inst->alg.cra_users));
}

static struct list_head *crypto_more_spawns(struct crypto_alg *alg, struct list_head *stack,
					    struct list_head *top, struct list_head *secondary)
{
	if (!alg || list_empty(stack))
		return nullptr;
	struct crypto_spawn *spawn = list_first_entry(stack, struct crypto_spawn, list);
	struct crypto_spawn *n = list_next_entry(spawn, list);

	list_move(&spawn->list, secondary);
	if (&n->list == stack)
		return top;
	if (!spawn->dead)
		n->dead = false;
	return &n->inst->alg.cra_users;
}

void crypto_remove_spawns(struct crypto_alg *alg, struct list_head *list, struct crypto_alg *nalg)
{
	u32 new_type = (nalg ?: alg)->cra_flags;
	struct crypto_spawn *spawn, *n;
	LIST_HEAD(secondary);
	LIST_HEAD(top);
	LIST_HEAD(stack);
	struct list_head *spawns = &alg->cra_users;

	list_for_each_entry_safe(spawn, n, spawns, list) {
		if ((spawn->alg->cra_flags ^ new_type) & spawn->mask)
			continue;
		list_move(&spawn->list, &top);
	}

	spawns = &top;
	do {
		while (!list_empty(spawns)) {
			spawn = list_first_entry(spawns, struct crypto_spawn, list);
			struct crypto_instance *inst = spawn->inst;

			list_move(&spawn->list, &stack);
			spawn->dead = !spawn->registered || &inst->alg != nalg;
			if (!spawn->registered)
				break;
			BUG_ON(&inst->alg == alg);
			if (&inst->alg == nalg)
				break;
			spawns = &inst->alg.cra_users;
			/* Never registered (its registration failed): no users. */
			if (!spawns->next)
				break;
		}
	} while ((spawns = crypto_more_spawns(alg, &stack, &top, &secondary)));

	list_for_each_entry_safe(spawn, n, &secondary, list) {
		if (!spawn->dead)
			list_move(&spawn->list, &spawn->alg->cra_users);
		else if (spawn->registered)
			crypto_remove_instance(spawn->inst, list);
	}
}

void crypto_remove_final(struct list_head *list)
{
	struct crypto_alg *alg, *n;
	list_for_each_entry_safe(alg, n, list, cra_list) {
		list_del_init(&alg->cra_list);
		crypto_mod_put(alg);
	}
}

void crypto_alg_finish_registration(struct crypto_alg *alg, struct list_head *list)
{
	struct crypto_alg *q;
	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		if (q == alg || crypto_is_larval(q) || crypto_alg_gone(q))
			continue;
		if (strcmp(alg->cra_name, q->cra_name))
			continue;
		if (strcmp(alg->cra_driver_name, q->cra_driver_name) &&
		    q->cra_priority > alg->cra_priority)
			continue;
		crypto_remove_spawns(q, list, alg);
	}
	/* Listeners must not take crypto_alg_sem: it is held here. */
	crypto_probing_notify(CRYPTO_MSG_ALG_LOADED, alg);
}

struct crypto_larval *__crypto_register_alg(struct crypto_alg *alg, struct list_head *list)
{
	struct crypto_alg *q;

	if (alg->cra_flags & CRA_DEAD)
		return (struct crypto_larval *)ERR_PTR(-EAGAIN);
	INIT_LIST_HEAD(&alg->cra_users);

	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		if (q == alg)
			return (struct crypto_larval *)ERR_PTR(-EEXIST);
		if (crypto_alg_gone(q))
			continue;
		if (crypto_is_larval(q)) {
			if (!strcmp(alg->cra_driver_name, q->cra_driver_name))
				return (struct crypto_larval *)ERR_PTR(-EEXIST);
			continue;
		}
		if (!strcmp(q->cra_driver_name, alg->cra_name) ||
		    !strcmp(q->cra_driver_name, alg->cra_driver_name) ||
		    !strcmp(q->cra_name, alg->cra_driver_name))
			return (struct crypto_larval *)ERR_PTR(-EEXIST);
	}

	if (alg->cra_flags & CRA_INTERNAL) {
		list_add(&alg->cra_list, &crypto_alg_list);
		alg->cra_flags |= CRA_TESTED;
		crypto_alg_finish_registration(alg, list);
		return nullptr;
	}

	struct crypto_larval *larval =
		crypto_larval_alloc(alg->cra_name, alg->cra_flags | CRA_TESTED, 0);
	if (IS_ERR(larval))
		return larval;
	larval->adult = crypto_mod_get(alg);
	if (!larval->adult) {
		kfree(larval);
		return (struct crypto_larval *)ERR_PTR(-ENOENT);
	}
	refcount_set(&larval->alg.cra_refcnt, 1);
	memcpy(larval->alg.cra_driver_name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
	larval->alg.cra_priority = alg->cra_priority;

	alg->cra_flags &= ~CRA_TESTED;
	list_add(&alg->cra_list, &crypto_alg_list);
	list_add(&larval->alg.cra_list, &crypto_alg_list);
	return larval;
}

void crypto_schedule_test(struct crypto_larval *larval)
{
	int err = crypto_probing_notify(CRYPTO_MSG_ALG_REGISTER, larval->adult);
	WARN_ON_ONCE(err != NOTIFY_STOP);
}

int crypto_register_alg(struct crypto_alg *alg)
{
	LIST_HEAD(algs_to_put);
	struct crypto_larval *larval;

	alg->cra_flags &= ~CRA_DEAD;
	int err = crypto_check_alg(alg);
	if (err)
		return err;

	{
		alg_sem_write guard;
		larval = __crypto_register_alg(alg, &algs_to_put);
		/*
		 * Before the end of start-up the test waits for the late sweep
		 * or a lookup; after it, the test starts now, in a thread of the
		 * manager, so scheduling it under the lock is safe.
		 */
		if (!IS_ERR_OR_NULL(larval) && crypto_boot_test_finished) {
			larval->test_started = true;
			crypto_schedule_test(larval);
		}
	}
	if (IS_ERR(larval))
		return PTR_ERR(larval);
	crypto_remove_final(&algs_to_put);
	return 0;
}

void crypto_unregister_alg(struct crypto_alg *alg)
{
	LIST_HEAD(list);
	{
		alg_sem_write guard;
		if (WARN(list_empty(&alg->cra_list), "Algorithm %s is not registered",
			 alg->cra_driver_name))
			return;
		alg->cra_flags |= CRA_DEAD;
		list_del_init(&alg->cra_list);
		crypto_remove_spawns(alg, &list, nullptr);
	}
	if (WARN_ON(refcount_read(&alg->cra_refcnt) != 1))
		return;
	if (alg->cra_destroy)
		alg->cra_destroy(alg);
	crypto_remove_final(&list);
}

int crypto_register_algs(struct crypto_alg *algs, int count)
{
	for (int i = 0; i < count; i++) {
		int ret = crypto_register_alg(&algs[i]);
		if (ret) {
			while (--i >= 0)
				crypto_unregister_alg(&algs[i]);
			return ret;
		}
	}
	return 0;
}

void crypto_unregister_algs(struct crypto_alg *algs, int count)
{
	for (int i = 0; i < count; i++)
		crypto_unregister_alg(&algs[i]);
}

void crypto_alg_tested(const char *name, int err)
{
	struct crypto_larval *test = nullptr;
	struct crypto_alg *q;
	LIST_HEAD(list);

	{
		alg_sem_write guard;
		list_for_each_entry(q, &crypto_alg_list, cra_list) {
			if (crypto_alg_gone(q) || !crypto_is_larval(q))
				continue;
			auto *l = container_of(q, struct crypto_larval, alg);
			if (!strcmp(l->alg.cra_driver_name, name)) {
				test = l;
				break;
			}
		}
		if (!test) {
			pr_err("alg: Unexpected test result for %s: %d\n", name, err);
			return;
		}

		q->cra_flags |= CRA_DEAD;
		struct crypto_alg *alg = test->adult;
		if (!(alg->cra_flags & CRA_DEAD) && (err == 0 || err == -ECANCELED)) {
			if (err == -ECANCELED)
				alg->cra_flags |= CRA_FIPS_INTERNAL;
			else
				alg->cra_flags &= ~CRA_FIPS_INTERNAL;
			alg->cra_flags |= CRA_TESTED;
			crypto_alg_finish_registration(alg, &list);
		}
		list_del_init(&test->alg.cra_list);
		complete_all(&test->completion);
	}
	crypto_mod_put(&test->alg);
	crypto_remove_final(&list);
}

int crypto_register_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&crypto_chain, nb);
}

int crypto_unregister_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&crypto_chain, nb);
}

/* Starts the tests held back during start-up, one larval at a time. */
int crypto_algapi_init(void)
{
	crypto_init_proc();
	WRITE_ONCE(crypto_boot_test_finished, true);
	for (;;) {
		alg_sem_write guard;
		struct crypto_alg *q;
		struct crypto_larval *found = nullptr;
		list_for_each_entry(q, &crypto_alg_list, cra_list) {
			if (!crypto_is_larval(q) || crypto_alg_gone(q))
				continue;
			auto *l = container_of(q, struct crypto_larval, alg);
			if (!crypto_is_test_larval(l) || l->test_started)
				continue;
			found = l;
			break;
		}
		if (!found)
			return 0;
		found->test_started = true;
		crypto_schedule_test(found);
	}
}
late_initcall(crypto_algapi_init);

/* ---- templates, instances and spawns ---- */

int crypto_register_template(struct crypto_template *tmpl)
{
	alg_sem_write guard;
	struct crypto_template *q;
	list_for_each_entry(q, &crypto_template_list, list) {
		if (q == tmpl)
			return -EEXIST;
	}
	INIT_LIST_HEAD(&tmpl->instances);
	list_add(&tmpl->list, &crypto_template_list);
	return 0;
}

int crypto_register_templates(struct crypto_template *tmpls, int count)
{
	for (int i = 0; i < count; i++) {
		int err = crypto_register_template(&tmpls[i]);
		if (err) {
			while (--i >= 0)
				crypto_unregister_template(&tmpls[i]);
			return err;
		}
	}
	return 0;
}

void crypto_unregister_template(struct crypto_template *tmpl)
{
	struct crypto_instance *inst, *n;
	LIST_HEAD(users);
	LIST_HEAD(gone);

	{
		alg_sem_write guard;
		BUG_ON(list_empty(&tmpl->list));
		list_del_init(&tmpl->list);
		list_for_each_entry_safe(inst, n, &tmpl->instances, list) {
			BUG_ON(list_empty(&inst->alg.cra_list));
			inst->alg.cra_flags |= CRA_DEAD;
			list_del_init(&inst->alg.cra_list);
			crypto_remove_spawns(&inst->alg, &users, nullptr);
			list_move(&inst->list, &gone);
		}
	}
	list_for_each_entry_safe(inst, n, &gone, list) {
		BUG_ON(refcount_read(&inst->alg.cra_refcnt) != 1);
		list_del_init(&inst->list);
		crypto_free_instance(inst);
	}
	crypto_remove_final(&users);
}

void crypto_unregister_templates(struct crypto_template *tmpls, int count)
{
	for (int i = count - 1; i >= 0; --i)
		crypto_unregister_template(&tmpls[i]);
}

struct crypto_template *crypto_lookup_template(const char *name)
{
	/* Templates are built in: a name not on the list has no provider. */
	alg_sem_read guard;
	struct crypto_template *q;
	list_for_each_entry(q, &crypto_template_list, list) {
		if (!strcmp(q->name, name))
			return q;
	}
	return nullptr;
}

int crypto_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst)
{
	LIST_HEAD(algs_to_put);
	u32 fips_internal = 0;
	struct crypto_larval *larval;

	int err = crypto_check_alg(&inst->alg);
	if (err)
		return err;
	inst->alg.cra_module = tmpl->module;
	inst->alg.cra_flags |= CRA_INSTANCE;

	{
		alg_sem_write guard;
		struct crypto_spawn *spawn = inst->spawns;
		while (spawn) {
			struct crypto_spawn *next;
			if (spawn->dead)
				return -EAGAIN;
			next = spawn->next;
			spawn->inst = inst;
			spawn->registered = true;
			fips_internal |= spawn->alg->cra_flags;
			crypto_mod_put(spawn->alg);
			spawn = next;
		}
		inst->alg.cra_flags |= (fips_internal & CRA_FIPS_INTERNAL);

		larval = __crypto_register_alg(&inst->alg, &algs_to_put);
		if (IS_ERR(larval))
			return PTR_ERR(larval);
		list_add(&inst->list, &tmpl->instances);
		inst->tmpl = tmpl;
		/* An instance is tested at once, whatever the start-up phase. */
		if (larval) {
			larval->test_started = true;
			crypto_schedule_test(larval);
		}
	}
	crypto_remove_final(&algs_to_put);
	return 0;
}

void crypto_unregister_instance(struct crypto_instance *inst)
{
	LIST_HEAD(list);
	{
		alg_sem_write guard;
		crypto_remove_spawns(&inst->alg, &list, nullptr);
		crypto_remove_instance(inst, &list);
	}
	crypto_remove_final(&list);
}

int crypto_grab_spawn(struct crypto_spawn *spawn, struct crypto_instance *inst, const char *name,
		      u32 type, u32 mask)
{
	if (WARN_ON_ONCE(!inst))
		return -EINVAL;
	if (IS_ERR(name))
		return PTR_ERR(name);

	struct crypto_alg *alg =
		crypto_find_alg(name, spawn->frontend, type | CRA_FIPS_INTERNAL, mask);
	if (IS_ERR(alg))
		return PTR_ERR(alg);

	{
		alg_sem_write guard;
		if (!crypto_alg_gone(alg)) {
			list_add(&spawn->list, &alg->cra_users);
			spawn->alg = alg;
			spawn->mask = mask;
			spawn->next = inst->spawns;
			inst->spawns = spawn;
			inst->alg.cra_flags |= (alg->cra_flags & CRA_INHERITED_MASK);
			return 0;
		}
	}
	crypto_mod_put(alg);
	return -EAGAIN;
}

void crypto_drop_spawn(struct crypto_spawn *spawn)
{
	if (!spawn->alg)
		return;
	{
		alg_sem_write guard;
		if (!spawn->dead)
			list_del(&spawn->list);
	}
	if (!spawn->registered)
		crypto_mod_put(spawn->alg);
}

static struct crypto_alg *crypto_spawn_alg(struct crypto_spawn *spawn)
{
	alg_sem_read guard;
	if (spawn->dead)
		return (struct crypto_alg *)ERR_PTR(-EAGAIN);
	return crypto_mod_get(spawn->alg);
}

struct crypto_tfm *crypto_spawn_tfm(struct crypto_spawn *spawn, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_spawn_alg(spawn);
	if (IS_ERR(alg))
		return (struct crypto_tfm *)alg;
	struct crypto_tfm *tfm = (struct crypto_tfm *)ERR_PTR(-EINVAL);
	if (!((alg->cra_flags ^ type) & mask))
		tfm = __crypto_alloc_tfm(alg, type, mask);
	if (IS_ERR(tfm))
		crypto_mod_put(alg);
	return tfm;
}

void *crypto_spawn_tfm2(struct crypto_spawn *spawn)
{
	struct crypto_alg *alg = crypto_spawn_alg(spawn);
	if (IS_ERR(alg))
		return alg;
	void *tfm = crypto_create_tfm_node(alg, spawn->frontend, -1);
	if (IS_ERR(tfm))
		crypto_mod_put(alg);
	return tfm;
}

struct crypto_attr_type *crypto_get_attr_type(struct rtattr **tb)
{
	struct rtattr *rta = tb[0];
	if (!rta)
		return (struct crypto_attr_type *)ERR_PTR(-ENOENT);
	if (rta->rta_len < sizeof(struct rtattr) + sizeof(struct crypto_attr_type))
		return (struct crypto_attr_type *)ERR_PTR(-EINVAL);
	if (rta->rta_type != CRYPTOA_TYPE)
		return (struct crypto_attr_type *)ERR_PTR(-EINVAL);
	return (struct crypto_attr_type *)(rta + 1);
}

int crypto_check_attr_type(struct rtattr **tb, u32 type, u32 *mask_ret)
{
	struct crypto_attr_type *algt = crypto_get_attr_type(tb);
	if (IS_ERR(algt))
		return PTR_ERR(algt);
	if ((algt->type ^ type) & algt->mask)
		return -EINVAL;
	*mask_ret = (algt->type ^ CRA_INHERITED_MASK) & algt->mask & CRA_INHERITED_MASK;
	return 0;
}

const char *crypto_attr_alg_name(struct rtattr *rta)
{
	if (!rta)
		return (const char *)ERR_PTR(-ENOENT);
	if (rta->rta_len < sizeof(struct rtattr) + sizeof(struct crypto_attr_alg))
		return (const char *)ERR_PTR(-EINVAL);
	if (rta->rta_type != CRYPTOA_ALG)
		return (const char *)ERR_PTR(-EINVAL);
	auto *alga = (struct crypto_attr_alg *)(rta + 1);
	alga->name[CRYPTO_MAX_ALG_NAME - 1] = '\0';
	return alga->name;
}

int crypto_inst_setname(struct crypto_instance *inst, const char *name, struct crypto_alg *alg)
{
	if (snprintf(inst->alg.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_name) >=
	    CRYPTO_MAX_ALG_NAME)
		return -ENAMETOOLONG;
	if (snprintf(inst->alg.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name,
		     alg->cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
		return -ENAMETOOLONG;
	return 0;
}

/* ---- request queue and counter increment ---- */

void crypto_init_queue(struct crypto_queue *queue, unsigned int max_qlen)
{
	INIT_LIST_HEAD(&queue->list);
	queue->backlog = &queue->list;
	queue->qlen = 0;
	queue->max_qlen = max_qlen;
}

int crypto_enqueue_request(struct crypto_queue *queue, struct crypto_async_request *request)
{
	int err = -EINPROGRESS;
	if (unlikely(queue->qlen >= queue->max_qlen)) {
		if (!(request->flags & CRT_REQ_MAY_BACKLOG))
			return -ENOSPC;
		err = -EBUSY;
		if (queue->backlog == &queue->list)
			queue->backlog = &request->list;
	}
	queue->qlen++;
	list_add_tail(&request->list, &queue->list);
	return err;
}

void crypto_enqueue_request_head(struct crypto_queue *queue, struct crypto_async_request *request)
{
	if (unlikely(queue->qlen >= queue->max_qlen))
		queue->backlog = queue->backlog->prev;
	queue->qlen++;
	list_add(&request->list, &queue->list);
}

struct crypto_async_request *crypto_dequeue_request(struct crypto_queue *queue)
{
	if (unlikely(!queue->qlen))
		return nullptr;
	queue->qlen--;
	if (queue->backlog != &queue->list)
		queue->backlog = queue->backlog->next;
	struct list_head *request = queue->list.next;
	list_del(request);
	return list_entry(request, struct crypto_async_request, list);
}

void crypto_inc(u8 *a, unsigned int size)
{
	while (size >= 4) {
		size -= 4;
		u32 c;
		__builtin_memcpy(&c, a + size, 4);
		c = __builtin_bswap32(__builtin_bswap32(c) + 1);
		__builtin_memcpy(a + size, &c, 4);
		if (c)
			return;
	}
	while (size > 0) {
		if (++a[--size])
			return;
	}
}

} // extern "C"
