/*
 * The line-discipline registry, the binding of one discipline instance to
 * a tty under its ldisc_sem, switching with its fallback order, and the
 * hang-up, set-up and release steps the tty core takes on the binding.
 * N_NULL, the discipline of last resort, lives here too.
 */
#include <kavro/bug.h>
#include <kavro/bitops.h>
#include <kavro/errno.h>
#include <kavro/poll.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/panic.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/sprintf.h>
#include <kavro/tty.h>
#include <kavro/seq_file.h>
#include <kavro/tty_port.h>

#include "tty_internal.h"

extern "C" bool capable(int cap);

static DEFINE_RAW_SPINLOCK(tty_ldiscs_lock);
static struct tty_ldisc_ops *tty_ldiscs[NR_LDISCS];

int tty_ldisc_autoload = 1;

extern "C" {

int tty_register_ldisc(struct tty_ldisc_ops *new_ldisc)
{
	if ((unsigned int)new_ldisc->num >= NR_LDISCS)
		return -EINVAL;
	unsigned long flags;
	raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
	tty_ldiscs[new_ldisc->num] = new_ldisc;
	raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
	return 0;
}

void tty_unregister_ldisc(struct tty_ldisc_ops *ldisc)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
	tty_ldiscs[ldisc->num] = nullptr;
	raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
}

} // extern "C"

// Disciplines are built in: their owner module can always be referenced.
static struct tty_ldisc_ops *get_ldops(int disc)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
	struct tty_ldisc_ops *ldops = tty_ldiscs[disc];
	raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
	return ldops ? ldops : (struct tty_ldisc_ops *)ERR_PTR(-EINVAL);
}

static struct tty_ldisc *tty_ldisc_get(struct tty_struct *tty, int disc)
{
	if ((unsigned int)disc >= NR_LDISCS)
		return (struct tty_ldisc *)ERR_PTR(-EINVAL);

	struct tty_ldisc_ops *ldops = get_ldops(disc);
	if (IS_ERR(ldops)) {
		if (!capable(TTY_CAP_SYS_MODULE) && !tty_ldisc_autoload)
			return (struct tty_ldisc *)ERR_PTR(-EPERM);
		// No module loader: a discipline that is not built in stays absent.
		ldops = get_ldops(disc);
		if (IS_ERR(ldops))
			return (struct tty_ldisc *)ldops;
	}

	// The binding must not fail to allocate: switching and hang-up have no
	// path for it.
	struct tty_ldisc *ld = (struct tty_ldisc *)kmalloc(sizeof(*ld), GFP_KERNEL | __GFP_NOFAIL);
	ld->ops = ldops;
	ld->tty = tty;
	return ld;
}

static void tty_ldisc_put(struct tty_ldisc *ld)
{
	if (WARN_ON_ONCE(!ld))
		return;
	kfree(ld);
}

// /proc/tty/ldiscs: one line per registered discipline, by number.
static void *tty_ldiscs_seq_start(struct seq_file *m, loff_t *pos)
{
	return (*pos < NR_LDISCS) ? pos : nullptr;
}

static void *tty_ldiscs_seq_next(struct seq_file *m, void *v, loff_t *pos)
{
	(*pos)++;
	return (*pos < NR_LDISCS) ? pos : nullptr;
}

static void tty_ldiscs_seq_stop(struct seq_file *m, void *v) {}

static int tty_ldiscs_seq_show(struct seq_file *m, void *v)
{
	int i = (int)*(loff_t *)v;
	struct tty_ldisc_ops *ldops = get_ldops(i);
	if (IS_ERR(ldops))
		return 0;
	seq_printf(m, "%-10s %2d\n", ldops->name ? ldops->name : "???", i);
	return 0;
}

extern "C" const struct seq_operations tty_ldiscs_seq_ops = {
	.start = tty_ldiscs_seq_start,
	.stop = tty_ldiscs_seq_stop,
	.next = tty_ldiscs_seq_next,
	.show = tty_ldiscs_seq_show,
};

extern "C" {


struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty)
{
	ldsem_down_read(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
	struct tty_ldisc *ld = READ_ONCE(tty->ldisc);
	if (!ld)
		ldsem_up_read(&tty->ldisc_sem);
	return ld;
}

struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty)
{
	struct tty_ldisc *ld = nullptr;
	if (ldsem_down_read_trylock(&tty->ldisc_sem)) {
		ld = tty->ldisc;
		if (!ld)
			ldsem_up_read(&tty->ldisc_sem);
	}
	return ld;
}

void tty_ldisc_deref(struct tty_ldisc *ld)
{
	ldsem_up_read(&ld->tty->ldisc_sem);
}

int tty_ldisc_lock(struct tty_struct *tty, unsigned long timeout)
{
	// Readers sleeping with the read side held look at this flag and back
	// out, so the writer is not kept waiting behind them.
	set_bit(TTY_FLAG_LDISC_CHANGING, &tty->flags);
	wake_up_interruptible_all(&tty->read_wait);
	wake_up_interruptible_all(&tty->write_wait);
	if (!ldsem_down_write(&tty->ldisc_sem, (long)timeout))
		return -EBUSY;
	set_bit(TTY_FLAG_LDISC_HALTED, &tty->flags);
	return 0;
}

void tty_ldisc_unlock(struct tty_struct *tty)
{
	clear_bit(TTY_FLAG_LDISC_HALTED, &tty->flags);
	clear_bit(TTY_FLAG_LDISC_CHANGING, &tty->flags);
	ldsem_up_write(&tty->ldisc_sem);
}

} // extern "C"

static int tty_ldisc_lock_pair_timeout(struct tty_struct *tty, struct tty_struct *tty2,
				       unsigned long timeout)
{
	if (tty < tty2) {
		if (!ldsem_down_write(&tty->ldisc_sem, (long)timeout))
			return -EBUSY;
		if (!ldsem_down_write(&tty2->ldisc_sem, (long)timeout)) {
			ldsem_up_write(&tty->ldisc_sem);
			return -EBUSY;
		}
	} else {
		if (!ldsem_down_write(&tty2->ldisc_sem, (long)timeout))
			return -EBUSY;
		if (!ldsem_down_write(&tty->ldisc_sem, (long)timeout)) {
			ldsem_up_write(&tty2->ldisc_sem);
			return -EBUSY;
		}
	}
	return 0;
}

static void tty_ldisc_lock_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
	if (!tty2) {
		ldsem_down_write(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
		set_bit(TTY_FLAG_LDISC_HALTED, &tty->flags);
		return;
	}
	if (tty_ldisc_lock_pair_timeout(tty, tty2, MAX_SCHEDULE_TIMEOUT))
		return;
	set_bit(TTY_FLAG_LDISC_HALTED, &tty->flags);
	set_bit(TTY_FLAG_LDISC_HALTED, &tty2->flags);
}

static void tty_ldisc_unlock_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
	ldsem_up_write(&tty->ldisc_sem);
	if (tty2)
		ldsem_up_write(&tty2->ldisc_sem);
}

static void tty_set_termios_ldisc(struct tty_struct *tty, int disc)
{
	WriteSemGuard g(&tty->termios_rwsem);
	tty->termios.c_line = (cc_t)disc;
}

static void tty_set_line_state(struct tty_struct *tty, struct tty_ldisc *ld, int disc)
{
	tty->ldisc = ld;
	tty_set_termios_ldisc(tty, disc);
	tty->disc_data = nullptr;
	tty->receive_room = 0;
}

static int tty_ldisc_open(struct tty_struct *tty, struct tty_ldisc *ld)
{
	WARN_ON(test_and_set_bit(TTY_FLAG_LDISC_OPEN, &tty->flags));
	if (ld->ops->open) {
		int ret = ld->ops->open(tty);
		if (ret)
			clear_bit(TTY_FLAG_LDISC_OPEN, &tty->flags);
		return ret;
	}
	return 0;
}

static void tty_ldisc_close(struct tty_struct *tty, struct tty_ldisc *ld)
{
	WARN_ON(!tty_test_flag(tty, TTY_FLAG_LDISC_OPEN));
	clear_bit(TTY_FLAG_LDISC_OPEN, &tty->flags);
	if (ld->ops->close)
		ld->ops->close(tty);
}

// Attaches discipline `disc` afresh; the open's error when it fails (the
// binding is then put back and the tty has the failed binding cleared).
static int tty_ldisc_failto(struct tty_struct *tty, int disc)
{
	struct tty_ldisc *disc_ld = tty_ldisc_get(tty, disc);
	if (IS_ERR(disc_ld))
		return (int)PTR_ERR(disc_ld);
	tty_set_line_state(tty, disc_ld, disc);
	int r = tty_ldisc_open(tty, disc_ld);
	if (r < 0) {
		tty_ldisc_put(disc_ld);
		tty->ldisc = nullptr;
	}
	return r;
}

static void tty_ldisc_restore(struct tty_struct *tty, struct tty_ldisc *old)
{
	if (tty_ldisc_failto(tty, old->ops->num) < 0) {
		const char *name = tty_name(tty);
		printk(KERN_WARNING "Falling back ldisc for %s.\n", name);
		if (tty_ldisc_failto(tty, N_TTY) < 0 && tty_ldisc_failto(tty, N_NULL) < 0)
			panic("Couldn't open N_NULL ldisc for %s.", name);
	}
}

static void tty_buffer_restart_work_of(struct tty_struct *tty)
{
	if (tty->port)
		tty_buffer_restart_work(tty->port);
}

extern "C" {

int tty_set_ldisc(struct tty_struct *tty, int disc)
{
	struct tty_ldisc *new_ldisc = tty_ldisc_get(tty, disc);
	if (IS_ERR(new_ldisc))
		return (int)PTR_ERR(new_ldisc);

	tty_lock(tty);
	int retval = tty_ldisc_lock(tty, TTY_LDISC_LOCK_TIMEOUT);
	if (retval)
		goto err;

	if (!tty->ldisc) {
		retval = -EIO;
		goto out;
	}
	if (tty->ldisc->ops->num == disc)
		goto out;
	if (tty_test_flag(tty, TTY_FLAG_HUNG_UP)) {
		retval = -EIO;
		goto out;
	}
	if (tty->ops->ldisc_ok) {
		retval = tty->ops->ldisc_ok(tty, disc);
		if (retval)
			goto out;
	}

	{
		struct tty_ldisc *old_ldisc = tty->ldisc;
		tty_ldisc_close(tty, old_ldisc);
		tty_set_line_state(tty, new_ldisc, disc);
		retval = tty_ldisc_open(tty, new_ldisc);
		if (retval < 0) {
			tty_ldisc_put(new_ldisc);
			tty->ldisc = nullptr;
			tty_ldisc_restore(tty, old_ldisc);
		}
		if (tty->ldisc->ops->num != old_ldisc->ops->num && tty->ops->set_ldisc) {
			ReadSemGuard g(&tty->termios_rwsem);
			tty->ops->set_ldisc(tty);
		}
		// The binding dropped below is now the old one.
		new_ldisc = old_ldisc;
	}
out:
	tty_ldisc_unlock(tty);
	tty_buffer_restart_work_of(tty);
err:
	tty_ldisc_put(new_ldisc);
	tty_unlock(tty);
	return retval;
}

} // extern "C"

static void tty_ldisc_kill(struct tty_struct *tty)
{
	if (!tty->ldisc)
		return;
	tty_ldisc_close(tty, tty->ldisc);
	tty_ldisc_put(tty->ldisc);
	tty->ldisc = nullptr;
}

static void tty_reset_termios(struct tty_struct *tty)
{
	WriteSemGuard g(&tty->termios_rwsem);
	tty->termios = tty->driver->init_termios;
	tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
	tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
}

extern "C" {

int tty_ldisc_reinit(struct tty_struct *tty, int disc)
{
	if ((unsigned int)disc >= NR_LDISCS)
		return -EINVAL;
	struct tty_ldisc *ld = tty_ldisc_get(tty, disc);
	if (IS_ERR(ld)) {
		BUG_ON(disc == N_TTY);
		return (int)PTR_ERR(ld);
	}
	if (tty->ldisc) {
		tty_ldisc_close(tty, tty->ldisc);
		tty_ldisc_put(tty->ldisc);
	}
	tty_set_line_state(tty, ld, disc);
	int retval = tty_ldisc_open(tty, tty->ldisc);
	if (retval) {
		tty_ldisc_put(tty->ldisc);
		tty->ldisc = nullptr;
	}
	return retval;
}

void tty_ldisc_hangup(struct tty_struct *tty, bool reinit)
{
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		tty_driver_flush_buffer(tty);
		if (tty_test_flag(tty, TTY_FLAG_WRITE_WAKEUP) && ld->ops->write_wakeup)
			ld->ops->write_wakeup(tty);
		if (ld->ops->hangup)
			ld->ops->hangup(tty);
		tty_ldisc_deref(ld);
	}

	wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
	wake_up_interruptible_poll(&tty->read_wait, POLLIN);

	tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT);

	if (tty->driver->flags & TTYDRV_F_RESET_TERMIOS)
		tty_reset_termios(tty);

	if (tty->ldisc) {
		if (reinit) {
			if (tty_ldisc_reinit(tty, tty->termios.c_line) < 0 &&
			    tty_ldisc_reinit(tty, N_TTY) < 0)
				WARN_ON(tty_ldisc_reinit(tty, N_NULL) < 0);
		} else {
			tty_ldisc_kill(tty);
		}
	}
	tty_ldisc_unlock(tty);
}

int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty)
{
	int retval = tty_ldisc_open(tty, tty->ldisc);
	if (retval)
		return retval;
	if (o_tty) {
		retval = tty_ldisc_open(o_tty, o_tty->ldisc);
		if (retval) {
			tty_ldisc_close(tty, tty->ldisc);
			return retval;
		}
	}
	return 0;
}

void tty_ldisc_release(struct tty_struct *tty)
{
	struct tty_struct *o_tty = tty->link;
	WARN_ON(o_tty == tty);

	tty_ldisc_lock_pair(tty, o_tty);
	tty_ldisc_kill(tty);
	if (o_tty)
		tty_ldisc_kill(o_tty);
	tty_ldisc_unlock_pair(tty, o_tty);
}

int tty_ldisc_init(struct tty_struct *tty)
{
	struct tty_ldisc *ld = tty_ldisc_get(tty, N_TTY);
	if (IS_ERR(ld))
		return (int)PTR_ERR(ld);
	tty->ldisc = ld;
	return 0;
}

void tty_ldisc_deinit(struct tty_struct *tty)
{
	if (tty->ldisc)
		tty_ldisc_put(tty->ldisc);
	tty->ldisc = nullptr;
}

void tty_ldisc_flush(struct tty_struct *tty)
{
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	tty_buffer_flush(tty, ld);
	if (ld)
		tty_ldisc_deref(ld);
}

} // extern "C"

// N_NULL: reads and writes are refused; it only exists so that a tty never
// has to be left without a discipline.
static ssize_t n_null_read(struct tty_struct *, struct file *, u8 *, size_t, void **, unsigned long)
{
	return -EOPNOTSUPP;
}

static ssize_t n_null_write(struct tty_struct *, struct file *, const u8 *, size_t)
{
	return -EOPNOTSUPP;
}

static struct tty_ldisc_ops null_ldisc = {
	.name = "n_null",
	.num = N_NULL,
	.read = n_null_read,
	.write = n_null_write,
};

extern "C" void tty_ldisc_begin(void)
{
	if (tty_register_ldisc(&null_ldisc))
		panic("Couldn't register N_NULL ldisc\n");
}
