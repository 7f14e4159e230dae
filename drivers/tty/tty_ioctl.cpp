/*
 * Termios: the termios ioctls, installing a new termios with its locked
 * bits, draining and flushing, throttling, and the conversions between the
 * user forms and the kernel's.
 */
#include <kavro/bug.h>
#include <kavro/bitops.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/tty.h>
#include <kavro/tty_port.h>
#include <kavro/uaccess.h>
#include <kavro/wait.h>

#include "tty_internal.h"

extern "C" bool capable(int cap);

/* Options of set_termios. */
#define TERMIOS_FLUSH 1
#define TERMIOS_WAIT 2
#define TERMIOS_TERMIO 4
#define TERMIOS_OLD 8

static inline UserPtr<void> uarg(unsigned long arg)
{
	return UserPtr<void>::from_addr(arg);
}

extern "C" {

unsigned int tty_chars_in_buffer(struct tty_struct *tty)
{
	return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}

unsigned int tty_write_room(struct tty_struct *tty)
{
	return tty->ops->write_room ? tty->ops->write_room(tty) : 2048;
}

void tty_driver_flush_buffer(struct tty_struct *tty)
{
	if (tty->ops->flush_buffer)
		tty->ops->flush_buffer(tty);
}

bool tty_throttle_safe(struct tty_struct *tty)
{
	MutexGuard g(&tty->throttle_mutex);
	if (tty_throttled(tty))
		return true;
	if (tty->flow_change != TTY_THROTTLE_SAFE)
		return false;
	set_bit(TTY_FLAG_THROTTLED, &tty->flags);
	if (tty->ops->throttle)
		tty->ops->throttle(tty);
	return true;
}

bool tty_unthrottle_safe(struct tty_struct *tty)
{
	MutexGuard g(&tty->throttle_mutex);
	if (!tty_throttled(tty))
		return true;
	if (tty->flow_change != TTY_UNTHROTTLE_SAFE)
		return false;
	clear_bit(TTY_FLAG_THROTTLED, &tty->flags);
	if (tty->ops->unthrottle)
		tty->ops->unthrottle(tty);
	return true;
}

void tty_unthrottle(struct tty_struct *tty)
{
	WriteSemGuard g(&tty->termios_rwsem);
	if (test_and_clear_bit(TTY_FLAG_THROTTLED, &tty->flags) && tty->ops->unthrottle)
		tty->ops->unthrottle(tty);
	tty->flow_change = TTY_FLOW_NO_CHANGE;
}

void tty_wait_until_sent(struct tty_struct *tty, long timeout)
{
	if (!timeout)
		timeout = MAX_SCHEDULE_TIMEOUT;

	timeout = tty_wait_interruptible_timeout(
		&tty->write_wait, [tty] { return !tty_chars_in_buffer(tty); }, timeout);
	if (timeout <= 0)
		return;
	if (timeout == MAX_SCHEDULE_TIMEOUT)
		timeout = 0;
	if (tty->ops->wait_until_sent)
		tty->ops->wait_until_sent(tty, (int)timeout);
}

void tty_termios_copy_hw(struct ktermios *new_termios, const struct ktermios *old)
{
	// Only HUPCL, CREAD and CLOCAL follow the request; the hardware part
	// stays what the line has.
	new_termios->c_cflag &= HUPCL | CREAD | CLOCAL;
	new_termios->c_cflag |= old->c_cflag & ~(HUPCL | CREAD | CLOCAL);
	new_termios->c_ispeed = old->c_ispeed;
	new_termios->c_ospeed = old->c_ospeed;
}

bool tty_termios_hw_change(const struct ktermios *a, const struct ktermios *b)
{
	if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
		return true;
	return ((a->c_cflag ^ b->c_cflag) & ~(HUPCL | CREAD | CLOCAL)) != 0;
}

} // extern "C"

static void unset_locked_termios(struct tty_struct *tty, const struct ktermios *old)
{
	struct ktermios *termios = &tty->termios;
	struct ktermios *locked = &tty->termios_locked;

#define NOSET_MASK(x, y, z) (x = ((x) & ~(z)) | ((y) & (z)))
	NOSET_MASK(termios->c_iflag, old->c_iflag, locked->c_iflag);
	NOSET_MASK(termios->c_oflag, old->c_oflag, locked->c_oflag);
	NOSET_MASK(termios->c_cflag, old->c_cflag, locked->c_cflag);
	NOSET_MASK(termios->c_lflag, old->c_lflag, locked->c_lflag);
#undef NOSET_MASK
	termios->c_line = locked->c_line ? old->c_line : termios->c_line;
	for (int i = 0; i < NCCS; i++)
		termios->c_cc[i] = locked->c_cc[i] ? old->c_cc[i] : termios->c_cc[i];
}

extern "C" int tty_set_termios(struct tty_struct *tty, struct ktermios *new_termios)
{
	WARN_ON(tty->driver->type == TTYDRV_TYPE_PTY && tty->driver->subtype == TTYDRV_SUB_PTY_MASTER);

	WriteSemGuard g(&tty->termios_rwsem);
	struct ktermios old_termios = tty->termios;
	tty->termios = *new_termios;
	unset_locked_termios(tty, &old_termios);
	// The address bit of 9-bit framing is never changed by a termios set.
	tty->termios.c_cflag ^= (tty->termios.c_cflag ^ old_termios.c_cflag) & CADDRBIT;

	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old_termios);
	else
		tty_termios_copy_hw(&tty->termios, &old_termios);

	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (ld != nullptr) {
		if (ld->ops->set_termios)
			ld->ops->set_termios(tty, &old_termios);
		tty_ldisc_deref(ld);
	}
	return 0;
}

extern "C" {

int user_termio_to_kernel_termios(struct ktermios *termios, UserPtr<const struct termio> termio)
{
	struct termio v;
	if (copy_from_user(&v, termio, sizeof(struct termio)))
		return -EFAULT;
	termios->c_iflag = (0xffff0000 & termios->c_iflag) | v.c_iflag;
	termios->c_oflag = (0xffff0000 & termios->c_oflag) | v.c_oflag;
	termios->c_cflag = (0xffff0000 & termios->c_cflag) | v.c_cflag;
	termios->c_lflag = (0xffff0000 & termios->c_lflag) | v.c_lflag;
	termios->c_line = v.c_line;
	memcpy(termios->c_cc, v.c_cc, NCC);
	return 0;
}

int kernel_termios_to_user_termio(UserPtr<struct termio> termio, const struct ktermios *termios)
{
	struct termio v;
	memset(&v, 0, sizeof(struct termio));
	v.c_iflag = (unsigned short)termios->c_iflag;
	v.c_oflag = (unsigned short)termios->c_oflag;
	v.c_cflag = (unsigned short)termios->c_cflag;
	v.c_lflag = (unsigned short)termios->c_lflag;
	v.c_line = termios->c_line;
	memcpy(v.c_cc, termios->c_cc, NCC);
	return copy_to_user(termio, &v, sizeof(struct termio)) ? -EFAULT : 0;
}

int user_termios_to_kernel_termios(struct ktermios *k, UserPtr<const struct termios2> u)
{
	return copy_from_user(k, u, sizeof(struct termios2)) ? -EFAULT : 0;
}

int kernel_termios_to_user_termios(UserPtr<struct termios2> u, const struct ktermios *k)
{
	return copy_to_user(u, k, sizeof(struct termios2)) ? -EFAULT : 0;
}

int user_termios_to_kernel_termios_1(struct ktermios *k, UserPtr<const struct termios> u)
{
	return copy_from_user(k, u, sizeof(struct termios)) ? -EFAULT : 0;
}

int kernel_termios_to_user_termios_1(UserPtr<struct termios> u, const struct ktermios *k)
{
	return copy_to_user(u, k, sizeof(struct termios)) ? -EFAULT : 0;
}

} // extern "C"

static int set_termios(struct tty_struct *tty, unsigned long arg, int opt)
{
	struct ktermios tmp_termios;
	struct tty_ldisc *ld;
	int retval = tty_check_change(tty);

	if (retval)
		return retval;

	{
		ReadSemGuard g(&tty->termios_rwsem);
		tmp_termios = tty->termios;
	}

	if (opt & TERMIOS_TERMIO) {
		if (user_termio_to_kernel_termios(&tmp_termios,
						  user_ptr_cast<const struct termio>(uarg(arg))))
			return -EFAULT;
	} else if (opt & TERMIOS_OLD) {
		if (user_termios_to_kernel_termios_1(&tmp_termios,
						     user_ptr_cast<const struct termios>(uarg(arg))))
			return -EFAULT;
	} else {
		if (user_termios_to_kernel_termios(&tmp_termios,
						   user_ptr_cast<const struct termios2>(uarg(arg))))
			return -EFAULT;
	}

	// An old-style speed code always yields a usable number.
	tmp_termios.c_ispeed = tty_termios_input_baud_rate(&tmp_termios);
	tmp_termios.c_ospeed = tty_termios_baud_rate(&tmp_termios);

	if (!(opt & (TERMIOS_FLUSH | TERMIOS_WAIT))) {
		tty_set_termios(tty, &tmp_termios);
		return 0;
	}

retry_write_wait:
	retval = tty_wait_interruptible(&tty->write_wait, [tty] { return !tty_chars_in_buffer(tty); });
	if (retval < 0)
		return retval;
	if (tty_write_lock(tty, false) < 0)
		goto retry_write_wait;
	// Output written meanwhile must drain before the change, too.
	if (tty_chars_in_buffer(tty)) {
		tty_write_unlock(tty);
		goto retry_write_wait;
	}

	ld = tty_ldisc_ref(tty);
	if (ld != nullptr) {
		if ((opt & TERMIOS_FLUSH) && ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		tty_ldisc_deref(ld);
	}

	if ((opt & TERMIOS_WAIT) && tty->ops->wait_until_sent) {
		tty->ops->wait_until_sent(tty, 0);
		if (signal_pending(current)) {
			tty_write_unlock(tty);
			return -ERESTARTSYS;
		}
	}

	tty_set_termios(tty, &tmp_termios);
	tty_write_unlock(tty);
	return 0;
}

static void copy_termios(struct tty_struct *tty, struct ktermios *kterm)
{
	ReadSemGuard g(&tty->termios_rwsem);
	*kterm = tty->termios;
}

static void copy_termios_locked(struct tty_struct *tty, struct ktermios *kterm)
{
	ReadSemGuard g(&tty->termios_rwsem);
	*kterm = tty->termios_locked;
}

static int set_termiox_notty(void)
{
	return -ENOTTY;
}

static int tty_change_softcar(struct tty_struct *tty, bool enable)
{
	int ret = 0;
	tcflag_t bit = enable ? CLOCAL : 0;

	WriteSemGuard g(&tty->termios_rwsem);
	struct ktermios old = tty->termios;
	tty->termios.c_cflag &= ~CLOCAL;
	tty->termios.c_cflag |= bit;
	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old);
	if (C_FLAG(tty, CLOCAL) != bit)
		ret = -EINVAL;
	return ret;
}

extern "C" int tty_mode_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *real_tty;
	struct ktermios kterm;
	int ret = 0;

	if (tty->driver->type == TTYDRV_TYPE_PTY && tty->driver->subtype == TTYDRV_SUB_PTY_MASTER)
		real_tty = tty->link;
	else
		real_tty = tty;

	switch (cmd) {
	case TTYIOC_GET_TERMIOS:
		copy_termios(real_tty, &kterm);
		if (kernel_termios_to_user_termios_1(user_ptr_cast<struct termios>(uarg(arg)), &kterm))
			ret = -EFAULT;
		return ret;
	case TTYIOC_SET_TERMIOS_FLUSH:
		return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_OLD);
	case TTYIOC_SET_TERMIOS_DRAIN:
		return set_termios(real_tty, arg, TERMIOS_WAIT | TERMIOS_OLD);
	case TTYIOC_SET_TERMIOS:
		return set_termios(real_tty, arg, TERMIOS_OLD);
	case TTYIOC_GET_TERMIOS2:
		copy_termios(real_tty, &kterm);
		if (kernel_termios_to_user_termios(user_ptr_cast<struct termios2>(uarg(arg)), &kterm))
			ret = -EFAULT;
		return ret;
	case TTYIOC_SET_TERMIOS2_FLUSH:
		return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT);
	case TTYIOC_SET_TERMIOS2_DRAIN:
		return set_termios(real_tty, arg, TERMIOS_WAIT);
	case TTYIOC_SET_TERMIOS2:
		return set_termios(real_tty, arg, 0);
	case TTYIOC_GET_TERMIO:
		copy_termios(real_tty, &kterm);
		return kernel_termios_to_user_termio(user_ptr_cast<struct termio>(uarg(arg)), &kterm);
	case TTYIOC_SET_TERMIO:
		return set_termios(real_tty, arg, TERMIOS_TERMIO);
	case TTYIOC_SET_TERMIO_DRAIN:
		return set_termios(real_tty, arg, TERMIOS_WAIT | TERMIOS_TERMIO);
	case TTYIOC_SET_TERMIO_FLUSH:
		return set_termios(real_tty, arg, TERMIOS_FLUSH | TERMIOS_WAIT | TERMIOS_TERMIO);
	case TTYIOC_GET_LOCKED_TERMIOS:
		copy_termios_locked(real_tty, &kterm);
		if (kernel_termios_to_user_termios_1(user_ptr_cast<struct termios>(uarg(arg)), &kterm))
			ret = -EFAULT;
		return ret;
	case TTYIOC_SET_LOCKED_TERMIOS:
		if (!capable(TTY_CAP_CHECKPOINT_RESTORE) && !capable(TTY_CAP_SYS_ADMIN))
			return -EPERM;
		copy_termios_locked(real_tty, &kterm);
		if (user_termios_to_kernel_termios_1(&kterm,
						     user_ptr_cast<const struct termios>(uarg(arg))))
			return -EFAULT;
		{
			WriteSemGuard g(&real_tty->termios_rwsem);
			real_tty->termios_locked = kterm;
		}
		return 0;
	case 0x5432:
	case 0x5433:
	case 0x5434:
	case 0x5435:
		return set_termiox_notty();
	case TTYIOC_GET_SOFT_CARRIER:
		copy_termios(real_tty, &kterm);
		return put_user((kterm.c_cflag & CLOCAL) ? 1 : 0, user_ptr_cast<int>(uarg(arg)));
	case TTYIOC_SET_SOFT_CARRIER: {
		int v;
		if (get_user(v, user_ptr_cast<const int>(uarg(arg))))
			return -EFAULT;
		return tty_change_softcar(real_tty, v != 0);
	}
	default:
		return -ENOIOCTLCMD;
	}
}

static int __tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
	struct tty_ldisc *ld = tty->ldisc;

	switch (arg) {
	case TCIFLUSH:
		if (ld && ld->ops->flush_buffer) {
			ld->ops->flush_buffer(tty);
			tty_unthrottle(tty);
		}
		break;
	case TCIOFLUSH:
		if (ld && ld->ops->flush_buffer) {
			ld->ops->flush_buffer(tty);
			tty_unthrottle(tty);
		}
		tty_driver_flush_buffer(tty);
		break;
	case TCOFLUSH:
		tty_driver_flush_buffer(tty);
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

extern "C" int tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
	int retval = tty_check_change(tty);
	if (retval)
		return retval;

	struct tty_ldisc *ld = tty_ldisc_ref_wait(tty);
	retval = __tty_perform_flush(tty, arg);
	if (ld)
		tty_ldisc_deref(ld);
	return retval;
}

extern "C" int n_tty_ioctl_helper(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	int retval;

	switch (cmd) {
	case TTYIOC_FLOW:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		switch (arg) {
		case TCOOFF: {
			SpinLockIrqSaveGuard g(&tty->flow.lock);
			if (!tty->flow.tco_stopped) {
				tty->flow.tco_stopped = true;
				__stop_tty(tty);
			}
			break;
		}
		case TCOON: {
			SpinLockIrqSaveGuard g(&tty->flow.lock);
			if (tty->flow.tco_stopped) {
				tty->flow.tco_stopped = false;
				__start_tty(tty);
			}
			break;
		}
		case TCIOFF:
			if (CC_CHAR(tty, VSTOP) != 0)
				return tty_send_xchar(tty, CC_CHAR(tty, VSTOP));
			break;
		case TCION:
			if (CC_CHAR(tty, VSTART) != 0)
				return tty_send_xchar(tty, CC_CHAR(tty, VSTART));
			break;
		default:
			return -EINVAL;
		}
		return 0;
	case TTYIOC_FLUSH:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		return __tty_perform_flush(tty, arg);
	default:
		return tty_mode_ioctl(tty, cmd, arg);
	}
}
