/*
 * Algorithm lookup by name, references on algorithm records, larvals (the
 * placeholders that hold a name while an instance is built or a new
 * implementation is self-tested) and the transform life cycle.
 */

#include <kavro/compiler.h>
#include <kavro/completion.h>
#include <kavro/jiffies.h>
#include <kavro/crypto/algapi.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include <kavro/bug.h>

#include "internal.h"

extern "C" {

LIST_HEAD(crypto_alg_list);
DECLARE_RWSEM(crypto_alg_sem);
BLOCKING_NOTIFIER_HEAD(crypto_chain);
bool crypto_boot_test_finished;

/* How long a lookup waits for a test or a build: 60 seconds. */
#define CRYPTO_LARVAL_WAIT (60 * HZ)

/* Built-in code only: a record's module can always be held. */
struct crypto_alg *crypto_mod_get(struct crypto_alg *alg)
{
	if (!alg)
		return nullptr;
	refcount_inc(&alg->cra_refcnt);
	return alg;
}

void crypto_mod_put(struct crypto_alg *alg)
{
	if (refcount_dec_and_test(&alg->cra_refcnt) && alg->cra_destroy)
		alg->cra_destroy(alg);
}

static void crypto_larval_destroy(struct crypto_alg *alg)
{
	struct crypto_larval *larval = container_of(alg, struct crypto_larval, alg);

	BUG_ON(!crypto_is_larval(alg));
	if (!IS_ERR_OR_NULL(larval->adult))
		crypto_mod_put(larval->adult);
	kfree(larval);
}

struct crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask)
{
	auto *larval = (struct crypto_larval *)kzalloc(sizeof(struct crypto_larval), GFP_KERNEL);
	if (!larval)
		return (struct crypto_larval *)ERR_PTR(-ENOMEM);

	/* The kind bits survive only where the lookup asked for them. */
	if (mask)
		type &= ~CRA_TYPE_MASK | mask;
	larval->mask = mask;
	larval->alg.cra_flags = CRA_LARVAL | type;
	larval->alg.cra_priority = -1;
	larval->alg.cra_destroy = crypto_larval_destroy;
	INIT_LIST_HEAD(&larval->alg.cra_list);
	INIT_LIST_HEAD(&larval->alg.cra_users);
	/* Truncated to the name limit; byte by byte, the name may end anywhere. */
	unsigned int i = 0;
	for (; name[i] && i < CRYPTO_MAX_ALG_NAME - 1; i++)
		larval->alg.cra_name[i] = name[i];
	init_completion(&larval->completion);
	return larval;
}

void crypto_larval_kill(struct crypto_larval *larval)
{
	bool unlinked;

	{
		alg_sem_write guard;
		unlinked = !list_empty(&larval->alg.cra_list);
		list_del_init(&larval->alg.cra_list);
	}
	if (!unlinked)
		return;
	complete_all(&larval->completion);
	crypto_mod_put(&larval->alg);
}

int crypto_probing_notify(unsigned long val, void *v)
{
	/* The manager is built in, so there is no module to request. */
	return blocking_notifier_call_chain(&crypto_chain, val, v);
}

struct crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *q, *alg = nullptr;
	int best = -2;

	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		if (crypto_alg_gone(q) || !crypto_alg_matches(q, type, mask))
			continue;
		bool exact = !strcmp(q->cra_driver_name, name);
		bool fuzzy = !strcmp(q->cra_name, name);
		if (!exact && !(fuzzy && q->cra_priority > best))
			continue;
		if (!crypto_mod_get(q))
			continue;
		best = q->cra_priority;
		if (alg)
			crypto_mod_put(alg);
		alg = q;
		if (exact)
			break;
	}
	return alg;
}

static struct crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
	const u32 fips = CRA_FIPS_INTERNAL;
	u32 test = 0;

	if (!((type | mask) & CRA_TESTED))
		test |= CRA_TESTED;

	struct crypto_alg *alg;
	{
		alg_sem_read guard;
		alg = __crypto_alg_lookup(name, (type | test) & ~fips, (mask | test) & ~fips);
		if (alg) {
			if (!crypto_is_larval(alg)) {
				bool refuse = ((type | mask) & fips) ?
						      ((alg->cra_flags ^ type) & mask & fips) :
						      (alg->cra_flags & fips);
				if (refuse) {
					crypto_mod_put(alg);
					alg = (struct crypto_alg *)ERR_PTR(-ENOENT);
				}
			}
		} else if (test) {
			alg = __crypto_alg_lookup(name, type, mask);
			if (alg && !crypto_is_larval(alg)) {
				/* Registered, but failed or not yet through its test. */
				crypto_mod_put(alg);
				alg = (struct crypto_alg *)ERR_PTR(-ELIBBAD);
			}
		}
	}
	return alg;
}

static struct crypto_alg *crypto_larval_wait(struct crypto_alg *alg, u32 type, u32 mask)
{
	for (;;) {
		auto *larval = container_of(alg, struct crypto_larval, alg);

		/* Before the late sweep, a test nobody started starts for this waiter. */
		if (!READ_ONCE(crypto_boot_test_finished) && crypto_is_test_larval(larval)) {
			bool start = false;
			{
				alg_sem_write guard;
				if (!larval->test_started)
					start = larval->test_started = true;
			}
			if (start)
				crypto_schedule_test(larval);
		}

		long left = wait_for_completion_killable_timeout(&larval->completion,
								 CRYPTO_LARVAL_WAIT);
		struct crypto_alg *res = larval->adult;
		if (left < 0) {
			res = (struct crypto_alg *)ERR_PTR(-EINTR);
		} else if (!left) {
			/* A test that never answers leaves its algorithm untested. */
			if (crypto_is_test_larval(larval))
				crypto_larval_kill(larval);
			res = (struct crypto_alg *)ERR_PTR(-ETIMEDOUT);
		} else if (!res || PTR_ERR(res) == -EEXIST) {
			bool was_null = !res;
			res = crypto_alg_lookup(alg->cra_name, type, mask);
			if (!res)
				res = (struct crypto_alg *)ERR_PTR(was_null ? -EAGAIN : -EEXIST);
		} else if (IS_ERR(res)) {
			/* that error */
		} else if ((crypto_is_test_larval(larval) && !(res->cra_flags & CRA_TESTED)) ||
			   (res->cra_flags & CRA_FIPS_INTERNAL) || !crypto_mod_get(res)) {
			res = (struct crypto_alg *)ERR_PTR(-EAGAIN);
		}
		crypto_mod_put(alg);
		if (IS_ERR(res) || !crypto_is_larval(res))
			return res;
		alg = res;
	}
}

static struct crypto_alg *crypto_larval_add(const char *name, u32 type, u32 mask)
{
	struct crypto_larval *larval = crypto_larval_alloc(name, type, mask);
	if (IS_ERR(larval))
		return (struct crypto_alg *)larval;
	refcount_set(&larval->alg.cra_refcnt, 2);

	struct crypto_alg *alg;
	{
		alg_sem_write guard;
		alg = __crypto_alg_lookup(name, type, mask);
		if (!alg) {
			alg = &larval->alg;
			list_add(&alg->cra_list, &crypto_alg_list);
		}
	}
	if (alg != &larval->alg) {
		kfree(larval);
		if (crypto_is_larval(alg))
			alg = crypto_larval_wait(alg, type, mask);
	}
	return alg;
}

struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask)
{
	if (!((type | mask) & CRA_INTERNAL))
		mask |= CRA_INTERNAL;
	if (!name)
		return (struct crypto_alg *)ERR_PTR(-ENOENT);

	type &= ~(CRA_LARVAL | CRA_DEAD);
	mask &= ~(CRA_LARVAL | CRA_DEAD);
	struct crypto_alg *larval = crypto_alg_lookup(name, type, mask);
	/* Every implementation is built in: there are no modules to request. */
	if (!larval) {
		if (mask & CRA_TESTED)
			return (struct crypto_alg *)ERR_PTR(-ENOENT);
		larval = crypto_larval_add(name, type, mask);
		if (IS_ERR(larval) || !crypto_is_larval(larval) ||
		    crypto_is_test_larval(container_of(larval, struct crypto_larval, alg)))
			return larval;
	} else {
		if (IS_ERR(larval) || !crypto_is_larval(larval))
			return larval;
		return crypto_larval_wait(larval, type, mask);
	}

	/* A fresh lookup larval: ask the manager to build the name. */
	auto *l = container_of(larval, struct crypto_larval, alg);
	struct crypto_alg *alg;
	int ok = crypto_probing_notify(CRYPTO_MSG_ALG_REQUEST, larval);
	if (ok == NOTIFY_STOP) {
		/* The wait drops the caller's reference; the kill drops the list's. */
		alg = crypto_larval_wait(larval, type, mask);
		crypto_larval_kill(l);
	} else {
		crypto_larval_kill(l);
		crypto_mod_put(larval);
		alg = (struct crypto_alg *)ERR_PTR(-ENOENT);
	}
	return alg;
}

void crypto_shoot_alg(struct crypto_alg *alg)
{
	alg_sem_write guard;
	alg->cra_flags |= CRA_DYING;
}

unsigned int crypto_alg_extsize(struct crypto_alg *alg)
{
	return alg->cra_ctxsize + (alg->cra_alignmask & ~7U);
}

static unsigned int crypto_ctxsize(struct crypto_alg *alg, u32 type, u32 mask)
{
	unsigned int len = alg->cra_alignmask & ~7U;
	if (alg->cra_type)
		return len + alg->cra_type->ctxsize(alg, type, mask);
	switch (alg->cra_flags & CRA_TYPE_MASK) {
	case CRA_TYPE_CIPHER:
	case CRA_TYPE_COMPRESS:
		return len + alg->cra_ctxsize;
	default:
		BUG();
	}
}

struct crypto_tfm *__crypto_alloc_tfmgfp(struct crypto_alg *alg, u32 type, u32 mask, gfp_t gfp)
{
	unsigned int size = sizeof(struct crypto_tfm) + crypto_ctxsize(alg, type, mask);
	auto *tfm = (struct crypto_tfm *)kzalloc(size, gfp);
	if (!tfm)
		return (struct crypto_tfm *)ERR_PTR(-ENOMEM);
	tfm->__crt_alg = alg;
	refcount_set(&tfm->refcnt, 1);
	if (alg->cra_init) {
		int err = alg->cra_init(tfm);
		if (err) {
			if (err == -EAGAIN)
				crypto_shoot_alg(alg);
			kfree(tfm);
			return (struct crypto_tfm *)ERR_PTR(err);
		}
	}
	return tfm;
}

struct crypto_tfm *__crypto_alloc_tfm(struct crypto_alg *alg, u32 type, u32 mask)
{
	return __crypto_alloc_tfmgfp(alg, type, mask, GFP_KERNEL);
}

static bool crypto_retry(int err)
{
	return err == -EAGAIN && !fatal_signal_pending(current);
}

struct crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask)
{
	for (;;) {
		struct crypto_alg *alg = crypto_alg_mod_lookup(alg_name, type, mask);
		int err;
		if (IS_ERR(alg)) {
			err = PTR_ERR(alg);
		} else {
			struct crypto_tfm *tfm = __crypto_alloc_tfm(alg, type, mask);
			if (!IS_ERR(tfm))
				return tfm;
			crypto_mod_put(alg);
			err = PTR_ERR(tfm);
		}
		if (err != -EAGAIN)
			return (struct crypto_tfm *)ERR_PTR(err);
		if (!crypto_retry(err))
			return (struct crypto_tfm *)ERR_PTR(-EINTR);
	}
}

static void *crypto_alloc_tfmmem(struct crypto_alg *alg, const struct crypto_type *frontend,
				 int node, gfp_t gfp)
{
	size_t total = frontend->tfmsize + sizeof(struct crypto_tfm) + frontend->extsize(alg);
	char *mem = (char *)kzalloc(total, gfp);
	if (!mem)
		return ERR_PTR(-ENOMEM);
	auto *tfm = (struct crypto_tfm *)(mem + frontend->tfmsize);
	tfm->__crt_alg = alg;
	tfm->node = node;
	refcount_set(&tfm->refcnt, 1);
	return mem;
}

void *crypto_create_tfm_node(struct crypto_alg *alg, const struct crypto_type *frontend, int node)
{
	char *mem = (char *)crypto_alloc_tfmmem(alg, frontend, node, GFP_KERNEL);
	if (IS_ERR(mem))
		return mem;
	auto *tfm = (struct crypto_tfm *)(mem + frontend->tfmsize);

	int err = frontend->init_tfm(tfm);
	if (!err && !tfm->exit && alg->cra_init) {
		err = alg->cra_init(tfm);
		if (err && alg->cra_type && tfm->exit)
			tfm->exit(tfm);
	}
	if (!err)
		return mem;
	if (err == -EAGAIN)
		crypto_shoot_alg(alg);
	kfree(mem);
	return ERR_PTR(err);
}

struct crypto_alg *crypto_find_alg(const char *alg_name, const struct crypto_type *frontend,
				   u32 type, u32 mask)
{
	if (frontend) {
		type &= frontend->maskclear;
		mask &= frontend->maskclear;
		type |= frontend->type;
		mask |= frontend->maskset;
	}
	return crypto_alg_mod_lookup(alg_name, type, mask);
}

void *crypto_alloc_tfm_node(const char *alg_name, const struct crypto_type *frontend, u32 type,
			    u32 mask, int node)
{
	for (;;) {
		struct crypto_alg *alg = crypto_find_alg(alg_name, frontend, type, mask);
		int err;
		if (IS_ERR(alg)) {
			err = PTR_ERR(alg);
		} else {
			void *tfm = crypto_create_tfm_node(alg, frontend, node);
			if (!IS_ERR(tfm))
				return tfm;
			crypto_mod_put(alg);
			err = PTR_ERR(tfm);
		}
		if (err != -EAGAIN)
			return ERR_PTR(err);
		if (!crypto_retry(err))
			return ERR_PTR(-EINTR);
	}
}

void *crypto_clone_tfm(const struct crypto_type *frontend, struct crypto_tfm *otfm)
{
	struct crypto_alg *alg = otfm->__crt_alg;
	if (!crypto_mod_get(alg))
		return ERR_PTR(-ESTALE);
	char *mem = (char *)crypto_alloc_tfmmem(alg, frontend, otfm->node, GFP_ATOMIC);
	if (IS_ERR(mem)) {
		crypto_mod_put(alg);
		return mem;
	}
	auto *tfm = (struct crypto_tfm *)(mem + frontend->tfmsize);
	tfm->crt_flags = otfm->crt_flags;
	tfm->exit = otfm->exit;
	return mem;
}

void crypto_destroy_tfm(void *mem, struct crypto_tfm *tfm)
{
	if (IS_ERR_OR_NULL(mem))
		return;
	if (!refcount_dec_and_test(&tfm->refcnt))
		return;
	struct crypto_alg *alg = tfm->__crt_alg;
	if (!tfm->exit && alg->cra_exit)
		alg->cra_exit(tfm);
	if (alg->cra_type && tfm->exit)
		tfm->exit(tfm);
	crypto_mod_put(alg);
	kfree_sensitive(mem);
}

int crypto_has_alg(const char *name, u32 type, u32 mask)
{
	return crypto_type_has_alg(name, nullptr, type, mask);
}

int crypto_type_has_alg(const char *name, const struct crypto_type *frontend, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_find_alg(name, frontend, type, mask);
	if (IS_ERR(alg))
		return 0;
	crypto_mod_put(alg);
	return 1;
}

void crypto_req_done(void *data, int err)
{
	auto *wait = (struct crypto_wait *)data;
	if (err == -EINPROGRESS)
		return;
	wait->err = err;
	complete(&wait->completion);
}

} // extern "C"
