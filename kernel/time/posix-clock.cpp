/*
 * Clocks a driver provides through a character device: user space opens
 * the device and turns the descriptor into a clock id (the complemented
 * descriptor shifted left by 3, low bits 3). No driver here registers
 * such a clock, so a descriptor never names one: the clock calls on these
 * ids fail as they would for an ordinary file, and timers and sleeps are
 * not offered on them.
 */
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/posix-timers.h>
#include <kavro/time64.h>

namespace {

inline unsigned int clockid_to_fd(const clockid_t clk)
{
	return (unsigned int)~(clk >> 3);
}

// The dynamic clock behind an id: a closed descriptor or a file that is no
// clock device is no clock.
int get_clock_desc(const clockid_t id)
{
	struct file *fp = fget(clockid_to_fd(id));

	if (!fp)
		return -EINVAL;
	fput(fp);
	return -EINVAL;
}

int pc_clock_gettime(clockid_t id, struct timespec64 *)
{
	return get_clock_desc(id);
}

int pc_clock_getres(clockid_t id, struct timespec64 *)
{
	return get_clock_desc(id);
}

int pc_clock_settime(clockid_t id, const struct timespec64 *ts)
{
	// Checked before the descriptor is even looked up.
	if (!timespec64_valid_strict(ts))
		return -EINVAL;
	return get_clock_desc(id);
}

int pc_clock_adjtime(clockid_t id, struct __kernel_timex *)
{
	return get_clock_desc(id);
}

} // namespace

constexpr struct k_clock clock_posix_dynamic = {
	.clock_getres = pc_clock_getres,
	.clock_set = pc_clock_settime,
	.clock_get_timespec = pc_clock_gettime,
	.clock_adj = pc_clock_adjtime,
};
