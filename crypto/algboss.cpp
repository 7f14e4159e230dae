/*
 * The crypto manager: the listener on the algorithm chain that builds
 * template instances for names nobody registered ("hmac(sha256)") and runs
 * the self-test of each new registration, reporting the result to the
 * registry.
 *
 * Each job runs in a kernel thread of its own: the events may come with
 * the registry's lock held, and the caller never waits on the work here.
 */

#include <kavro/crypto/algapi.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kthread.h>
#include <kavro/notifier.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include <kavro/bug.h>

#include "internal.h"

namespace {

struct cryptomgr_param {
	struct rtattr *tb[CRYPTO_MAX_ATTRS + 2];
	struct {
		struct rtattr attr;
		struct crypto_attr_type data;
	} type;
	struct {
		struct rtattr attr;
		struct crypto_attr_alg data;
	} attrs[CRYPTO_MAX_ATTRS];
	char template_[CRYPTO_MAX_ALG_NAME];
	struct crypto_larval *larval;
	u32 otype;
	u32 omask;
};

bool is_name_char(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
	       c == '-' || c == '_';
}

struct crypto_test_param {
	char driver[CRYPTO_MAX_ALG_NAME];
	char alg[CRYPTO_MAX_ALG_NAME];
	u32 type;
};

int cryptomgr_probe(void *data)
{
	auto *param = (struct cryptomgr_param *)data;
	int err = -ENOENT;
	struct crypto_template *tmpl = crypto_lookup_template(param->template_);
	if (tmpl) {
		do {
			err = tmpl->create(tmpl, param->tb);
		} while (err == -EAGAIN && !fatal_signal_pending(current));
	}
	struct crypto_larval *larval = param->larval;
	larval->adult = err ? (struct crypto_alg *)ERR_PTR(err) : nullptr;
	larval->alg.cra_flags |= CRA_DEAD;
	complete_all(&larval->completion);
	crypto_mod_put(&larval->alg);
	kfree(param);
	return 0;
}

int cryptomgr_schedule_probe(struct crypto_larval *larval)
{
	const char *name = larval->alg.cra_name;
	const char *p = name;
	unsigned int len;

	while (is_name_char(*p))
		p++;
	len = p - name;
	if (!len || *p != '(')
		return NOTIFY_OK;

	auto *param = (struct cryptomgr_param *)kzalloc(sizeof(struct cryptomgr_param), GFP_KERNEL);
	if (!param)
		return NOTIFY_OK;
	memcpy(param->template_, name, len);

	/*
	 * Each argument is a name, optionally followed by its own bracketed
	 * argument list; a comma separates arguments and ")" ends the list.
	 * What follows that ")" is not looked at.
	 */
	int i = 0;
	for (;;) {
		name = ++p;
		while (is_name_char(*p))
			p++;
		if (*p == '(') {
			int depth = 0;
			for (; *p; p++) {
				if (*p == '(')
					depth++;
				else if (*p == ')' && !--depth)
					break;
			}
			if (!*p)
				goto err_free;
			p++;
		}
		len = p - name;
		if (!len || i >= CRYPTO_MAX_ATTRS - 1)
			goto err_free;
		param->attrs[i].attr.rta_len = sizeof(param->attrs[i]);
		param->attrs[i].attr.rta_type = CRYPTOA_ALG;
		memcpy(param->attrs[i].data.name, name, len);
		param->tb[i + 1] = &param->attrs[i].attr;
		i++;
		if (*p == ')')
			break;
		if (*p != ',')
			goto err_free;
	}

	param->tb[i + 1] = nullptr;
	param->type.attr.rta_len = sizeof(param->type);
	param->type.attr.rta_type = CRYPTOA_TYPE;
	param->type.data.type = larval->alg.cra_flags & ~CRA_TESTED;
	param->type.data.mask = larval->mask & ~CRA_TESTED;
	param->tb[0] = &param->type.attr;
	param->otype = larval->alg.cra_flags;
	param->omask = larval->mask;

	crypto_mod_get(&larval->alg);
	param->larval = larval;
	if (IS_ERR(kthread_run(cryptomgr_probe, param, "cryptomgr_probe"))) {
		crypto_mod_put(&larval->alg);
		goto err_free;
	}
	return NOTIFY_STOP;

err_free:
	kfree(param);
	return NOTIFY_OK;
}

int cryptomgr_test(void *data)
{
	auto *param = (struct crypto_test_param *)data;
	int err = alg_test(param->driver, param->alg, param->type, CRA_TESTED);
	crypto_alg_tested(param->driver, err);
	kfree(param);
	return 0;
}

int cryptomgr_schedule_test(struct crypto_alg *alg)
{
	auto *param = (struct crypto_test_param *)kzalloc(sizeof(struct crypto_test_param),
							  GFP_KERNEL);
	if (!param)
		return NOTIFY_OK;
	memcpy(param->driver, alg->cra_driver_name, sizeof(param->driver));
	memcpy(param->alg, alg->cra_name, sizeof(param->alg));
	param->type = alg->cra_flags;
	if (IS_ERR(kthread_run(cryptomgr_test, param, "cryptomgr_test"))) {
		kfree(param);
		return NOTIFY_OK;
	}
	return NOTIFY_STOP;
}

int cryptomgr_notify(struct notifier_block *this_, unsigned long msg, void *data)
{
	switch (msg) {
	case CRYPTO_MSG_ALG_REQUEST:
		return cryptomgr_schedule_probe((struct crypto_larval *)data);
	case CRYPTO_MSG_ALG_REGISTER:
		return cryptomgr_schedule_test((struct crypto_alg *)data);
	case CRYPTO_MSG_ALG_LOADED:
		break;
	}
	return NOTIFY_DONE;
}

struct notifier_block cryptomgr_notifier = {
	.notifier_call = cryptomgr_notify,
	.next = nullptr,
	.priority = 0,
};

} // namespace

extern "C" {

int cryptomgr_init(void)
{
	return crypto_register_notifier(&cryptomgr_notifier);
}
arch_initcall(cryptomgr_init);

void cryptomgr_exit(void)
{
	int err = crypto_unregister_notifier(&cryptomgr_notifier);
	BUG_ON(err);
}

} // extern "C"
