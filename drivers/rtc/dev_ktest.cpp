// In-kernel tests of /dev/rtc0 on the CMOS clock: its node, one open file
// at a time, reads of the interrupt word in both sizes, and the ioctls
// through user memory: the time, parameters, an alarm the clock does not
// have, and a command nobody knows.

#include <kavro/ktest.h>
// First: the device headers use "current" as a member name, which the
// scheduler header makes a macro.
#include <kavro/rtc_class.h>
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/mc146818rtc.h>
#include <kavro/namei.h>
#include <kavro/poll.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <kavro/ktest_user.h>

extern "C" {
int rtc_init(void);
int add_rtc_cmos(void);
int cmos_init(void);
}

namespace {

using ktest::map_anon;
using ktest::uptr;
using ktest::UserSpace;

constexpr const char *NODE = "/ktest-rtc-dev/rtc0";

// The start-up routines are initcalls, which this image may not run: the
// first case runs them while boot-only code is still there.
void start_rtc()
{
	if (!class_is_registered(&rtc_class)) {
		rtc_init();
		add_rtc_cmos();
		cmos_init();
	}
	init_mkdir("/ktest-rtc-dev", 0755);
	init_mount("devtmpfs", "/ktest-rtc-dev", "devtmpfs", 0, nullptr);
}

struct rtc_device *rtc0()
{
	if (!class_is_registered(&rtc_class))
		return nullptr;
	struct device *dev = class_find_device(&rtc_class, nullptr, "rtc0", device_match_name);
	return dev ? to_rtc_device(dev) : nullptr;
}

long ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	return f->f_op->unlocked_ioctl(f, cmd, arg);
}

struct rtc_param {
	u64 param;
	u64 value;
	u32 index;
	u32 pad;
};

} // namespace

KTEST(rtcdev, rtc0_has_a_character_device_node)
{
	start_rtc();
	KASSERT_TRUE(rtc0(), "no rtc0");
	struct kstat st;
	KASSERT_EQ(init_stat(NODE, &st, 0), 0, "no node %s", NODE);
	KEXPECT_TRUE(S_ISCHR(st.mode));
	KEXPECT_EQ(st.rdev, rtc0()->dev.devt);
	KEXPECT_EQ(MINOR(st.rdev), 0U);
}

KTEST_LATE(rtcdev, rtc0_opens_once_and_reads_the_interrupt_word)
{
	struct rtc_device *rtc = rtc0();
	KASSERT_TRUE(rtc, "no rtc0");

	struct file *f = filp_open(NODE, O_RDONLY | O_NONBLOCK, 0);
	KASSERT_FALSE(IS_ERR(f), "open: %ld", PTR_ERR(f));
	struct file *again = filp_open(NODE, O_RDONLY, 0);
	KEXPECT_EQ(PTR_ERR(again), (long)-EBUSY, "a second open was allowed");
	if (!IS_ERR(again))
		fput(again);

	u8 buf[16];
	loff_t pos = 0;
	static const size_t odd_sizes[] = {5, 6, 7};
	for (size_t n : odd_sizes)
		KEXPECT_EQ(kernel_read(f, buf, n, &pos), (ssize_t)-EINVAL, "a read of %zu bytes", n);
	KEXPECT_EQ(kernel_read(f, buf, 4, &pos), (ssize_t)-EAGAIN, "nothing pending");
	KEXPECT_EQ(f->f_op->poll(f, nullptr), 0U);

	// One alarm interrupt reported: count 1, the flag and the alarm bit.
	rtc->irq_data = 0x1A0;
	KEXPECT_EQ(f->f_op->poll(f, nullptr), (unsigned int)(POLLIN | POLLRDNORM));
	u32 word = 0;
	KEXPECT_EQ(kernel_read(f, &word, 4, &pos), 4L);
	KEXPECT_EQ(word, 0x1A0U);
	rtc->irq_data = 0x3C0;
	unsigned long wide = 0;
	KEXPECT_EQ(kernel_read(f, buf, 16, &pos), 8L, "a long read returns the whole word");
	memcpy(&wide, buf, sizeof(wide));
	KEXPECT_EQ(wide, 0x3C0UL);
	KEXPECT_EQ(rtc->irq_data, 0UL, "reading left the word set");
	fput(f);

	f = filp_open(NODE, O_RDONLY, 0);
	KEXPECT_FALSE(IS_ERR(f), "the first close did not free the clock");
	if (!IS_ERR(f))
		fput(f);
}

KTEST_LATE(rtcdev, ioctls_read_the_time_and_refuse_what_the_clock_lacks)
{
	struct rtc_device *rtc = rtc0();
	KASSERT_TRUE(rtc, "no rtc0");
	UserSpace us;
	KASSERT_TRUE(us.mm(), "no address space");
	unsigned long u = map_anon(PAGE_SIZE, PROT_READ | PROT_WRITE);
	KASSERT_FALSE(IS_ERR_VALUE(u));
	struct file *f = filp_open(NODE, O_RDONLY, 0);
	KASSERT_FALSE(IS_ERR(f), "open: %ld", PTR_ERR(f));

	struct rtc_time tm, now;
	KEXPECT_EQ(ioctl(f, 0x80247009 /* RTC_RD_TIME */, u), 0L);
	KEXPECT_EQ(copy_from_user(&tm, uptr(u), sizeof(tm)), 0UL);
	KASSERT_EQ(rtc_read_time(rtc, &now), 0);
	s64 diff = rtc_tm_to_time64(&now) - rtc_tm_to_time64(&tm);
	KEXPECT_TRUE(diff >= 0 && diff < 5, "the ioctl's time is %lld s off", (long long)diff);

	unsigned long freq = 0;
	KEXPECT_EQ(ioctl(f, 0x8008700b /* RTC_IRQP_READ */, u), 0L);
	KEXPECT_EQ(copy_from_user(&freq, uptr(u), sizeof(freq)), 0UL);
	KEXPECT_EQ(freq, rtc->irq_freq);

	// Parameters: the feature bits (no alarm without set_alarm), no
	// correction, and features never set.
	struct rtc_param p = {0, 0, 0, 0};
	KEXPECT_EQ(copy_to_user(uptr(u), &p, sizeof(p)), 0UL);
	KEXPECT_EQ(ioctl(f, 0x40187013 /* RTC_PARAM_GET */, u), 0L);
	KEXPECT_EQ(copy_from_user(&p, uptr(u), sizeof(p)), 0UL);
	KEXPECT_EQ(p.value, 1UL << 4, "feature bits");
	static const struct {
		unsigned int cmd;
		u64 param;
		u32 index;
	} refused[] = {
		{0x40187013, 0, 1}, // features have index 0 only
		{0x40187013, 1, 0}, // no read_offset
		{0x40187014, 0, 0}, // features cannot be set
		{0x40187013, 7, 0}, // the driver has no parameters
	};
	for (const auto &r : refused) {
		struct rtc_param q = {r.param, 0, r.index, 0};
		KEXPECT_EQ(copy_to_user(uptr(u), &q, sizeof(q)), 0UL);
		KEXPECT_EQ(ioctl(f, r.cmd, u), (long)-EINVAL, "%#x param %llu index %u", r.cmd,
			   (unsigned long long)r.param, r.index);
	}

	// The CMOS driver keeps no alarm and knows no commands of its own.
	KEXPECT_EQ(ioctl(f, 0x80247008 /* RTC_ALM_READ */, u), (long)-EINVAL);
	KEXPECT_EQ(ioctl(f, 0x80287010 /* RTC_WKALM_RD */, u), (long)-EINVAL);
	KEXPECT_EQ(ioctl(f, 0x7006 /* RTC_PIE_OFF */, 0), 0L);
	KEXPECT_EQ(ioctl(f, 0x7099, 0), (long)-ENOTTY);
	KEXPECT_EQ(ioctl(f, 0x80247009, 0), (long)-EFAULT, "a bad address was written");
	fput(f);
}
