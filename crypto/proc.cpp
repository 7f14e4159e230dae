/*
 * /proc/crypto: every record of the algorithm registry, larvals included,
 * in list order (most recent first), one block of label lines each. The
 * registry's read lock is held for a whole read pass, so one pass is
 * consistent.
 */

#include <kavro/crypto/algapi.h>
#include <kavro/module.h>
#include <kavro/proc_fs.h>
#include <kavro/seq_file.h>

#include "internal.h"

namespace {

struct list_head *crypto_list_at(loff_t pos)
{
	struct list_head *lh;
	list_for_each(lh, &crypto_alg_list) {
		if (pos-- == 0)
			return lh;
	}
	return nullptr;
}

void *c_start(struct seq_file *m, loff_t *pos)
{
	down_read(&crypto_alg_sem);
	return crypto_list_at(*pos);
}

void *c_next(struct seq_file *m, void *p, loff_t *pos)
{
	auto *lh = (struct list_head *)p;
	++*pos;
	return lh->next == &crypto_alg_list ? nullptr : lh->next;
}

void c_stop(struct seq_file *m, void *p)
{
	up_read(&crypto_alg_sem);
}

int c_show(struct seq_file *m, void *p)
{
	struct crypto_alg *alg = list_entry((struct list_head *)p, struct crypto_alg, cra_list);

	seq_printf(m, "name         : %s\n", alg->cra_name);
	seq_printf(m, "driver       : %s\n", alg->cra_driver_name);
	seq_printf(m, "module       : %s\n", alg->cra_module ? alg->cra_module->name : "kernel");
	seq_printf(m, "priority     : %d\n", alg->cra_priority);
	seq_printf(m, "refcnt       : %u\n", refcount_read(&alg->cra_refcnt));
	seq_printf(m, "selftest     : %s\n", (alg->cra_flags & CRA_TESTED) ? "passed" : "unknown");
	seq_printf(m, "internal     : %s\n", (alg->cra_flags & CRA_INTERNAL) ? "yes" : "no");
	if (fips_enabled)
		seq_printf(m, "fips         : %s\n",
			   (alg->cra_flags & CRA_FIPS_INTERNAL) ? "no" : "yes");

	if (alg->cra_flags & CRA_LARVAL) {
		seq_printf(m, "type         : larval\n");
		seq_printf(m, "flags        : 0x%x\n", alg->cra_flags);
		goto out;
	}
	if (alg->cra_type && alg->cra_type->show) {
		alg->cra_type->show(m, alg);
		goto out;
	}
	switch (alg->cra_flags & CRA_TYPE_MASK) {
	case CRA_TYPE_CIPHER:
		seq_printf(m, "type         : cipher\n");
		seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
		seq_printf(m, "min keysize  : %u\n", alg->cra_u.cipher.cia_min_keysize);
		seq_printf(m, "max keysize  : %u\n", alg->cra_u.cipher.cia_max_keysize);
		break;
	case CRA_TYPE_COMPRESS:
		seq_printf(m, "type         : compression\n");
		break;
	default:
		seq_printf(m, "type         : unknown\n");
		break;
	}
out:
	seq_putc(m, '\n');
	return 0;
}

const struct seq_operations crypto_seq_ops = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = c_show,
};

} // namespace

extern "C" {

void crypto_init_proc(void)
{
	proc_create_seq("crypto", 0, nullptr, &crypto_seq_ops);
}

void crypto_exit_proc(void)
{
	remove_proc_entry("crypto", nullptr);
}

} // extern "C"
