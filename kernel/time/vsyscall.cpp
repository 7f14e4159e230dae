// Keeps the user-readable time data in step with the timekeeper, so that
// user processes can read the clocks without a system call.

#include <kavro/timekeeper_internal.h>
#include <kavro/timekeeping.h>
#include <kavro/time.h>
#include <kavro/jiffies.h>
#include <kavro/compiler.h>
#include <kavro/vdso_datapage.h>

extern "C" {

// The page user processes map read-only as the first page of "[vvar]":
// alone in its page, since all of it is visible to every process.
alignas(4096) struct vdso_data_page __vvar_page;
#define _vdso_data (__vvar_page.data)
extern unsigned int hrtimer_resolution;

static inline void update_vdso_data(struct vdso_data *vdata, struct timekeeper *tk)
{
	struct vdso_timestamp *vdso_ts;
	u64 nsec, sec;

	vdata[0].cycle_last = tk->tkr_mono.cycle_last;
	vdata[0].mask = tk->tkr_mono.mask;
	vdata[0].mult = tk->tkr_mono.mult;
	vdata[0].shift = tk->tkr_mono.shift;
	vdata[0].max_cycles = tk->tkr_mono.clock->max_cycles;

	vdata[1].cycle_last = tk->tkr_raw.cycle_last;
	vdata[1].mask = tk->tkr_raw.mask;
	vdata[1].mult = tk->tkr_raw.mult;
	vdata[1].shift = tk->tkr_raw.shift;
	vdata[1].max_cycles = tk->tkr_raw.clock->max_cycles;

	// Shifted nanoseconds: the reader adds its own cycles times mult.
	vdso_ts = &vdata[0].basetime[CLOCK_MONOTONIC];
	vdso_ts->sec = tk->xtime_sec + (u64)tk->wall_to_monotonic.tv_sec;
	nsec = tk->tkr_mono.xtime_nsec;
	nsec += ((u64)tk->wall_to_monotonic.tv_nsec << tk->tkr_mono.shift);
	while (nsec >= (((u64)NSEC_PER_SEC) << tk->tkr_mono.shift)) {
		nsec -= (((u64)NSEC_PER_SEC) << tk->tkr_mono.shift);
		vdso_ts->sec++;
	}
	vdso_ts->nsec = nsec;

	sec = vdso_ts->sec;
	sec += (u64)tk->monotonic_to_boot.tv_sec;
	nsec += (u64)tk->monotonic_to_boot.tv_nsec << tk->tkr_mono.shift;
	vdso_ts = &vdata[0].basetime[CLOCK_BOOTTIME];
	vdso_ts->sec = sec;
	while (nsec >= (((u64)NSEC_PER_SEC) << tk->tkr_mono.shift)) {
		nsec -= (((u64)NSEC_PER_SEC) << tk->tkr_mono.shift);
		vdso_ts->sec++;
	}
	vdso_ts->nsec = nsec;

	vdso_ts = &vdata[1].basetime[CLOCK_MONOTONIC_RAW];
	vdso_ts->sec = tk->raw_sec;
	vdso_ts->nsec = tk->tkr_raw.xtime_nsec;

	vdso_ts = &vdata[0].basetime[CLOCK_TAI];
	vdso_ts->sec = tk->xtime_sec + (u64)(s64)tk->tai_offset;
	vdso_ts->nsec = tk->tkr_mono.xtime_nsec;
}

void update_vsyscall(struct timekeeper *tk)
{
	struct vdso_data *vdata = _vdso_data;
	struct vdso_timestamp *vdso_ts;
	s32 clock_mode;
	u64 nsec;

	WRITE_ONCE(vdata[0].seq, vdata[0].seq + 1);
	WRITE_ONCE(vdata[1].seq, vdata[1].seq + 1);
	barrier();

	clock_mode = tk->tkr_mono.clock->vdso_clock_mode;
	vdata[0].clock_mode = clock_mode;
	vdata[1].clock_mode = clock_mode;

	vdso_ts = &vdata[0].basetime[CLOCK_REALTIME];
	vdso_ts->sec = tk->xtime_sec;
	vdso_ts->nsec = tk->tkr_mono.xtime_nsec;

	vdso_ts = &vdata[0].basetime[CLOCK_REALTIME_COARSE];
	vdso_ts->sec = tk->xtime_sec;
	vdso_ts->nsec = tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift;

	vdso_ts = &vdata[0].basetime[CLOCK_MONOTONIC_COARSE];
	vdso_ts->sec = tk->xtime_sec + (u64)tk->wall_to_monotonic.tv_sec;
	nsec = tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift;
	nsec = nsec + (u64)tk->wall_to_monotonic.tv_nsec;
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		vdso_ts->sec++;
	}
	vdso_ts->nsec = nsec;

	WRITE_ONCE(vdata[0].hrtimer_res, hrtimer_resolution);

	if (clock_mode != VDSO_CLOCKMODE_NONE)
		update_vdso_data(vdata, tk);

	barrier();
	WRITE_ONCE(vdata[0].seq, vdata[0].seq + 1);
	WRITE_ONCE(vdata[1].seq, vdata[1].seq + 1);
}

void update_vsyscall_tz(void)
{
	_vdso_data[0].tz_minuteswest = sys_tz.tz_minuteswest;
	_vdso_data[0].tz_dsttime = sys_tz.tz_dsttime;
}

} // extern "C"
