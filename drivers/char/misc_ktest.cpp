// In-kernel tests of the misc registry: dynamic minors from 127 down and
// then from 256 up, fixed minors refused when taken (tracked or not),
// opens reaching the driver's operations with the record in the file,
// node names and modes in devtmpfs, and /proc/misc newest first.

#include <kavro/ktest.h>
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/miscdevice.h>
#include <kavro/namei.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

namespace {

constexpr const char *DEV = "/ktest-misc-dev";

bool misc_ready()
{
	static bool done;
	if (!done) {
		init_mkdir(DEV, 0755);
		init_mkdir("/ktest-misc-proc", 0755);
		if (init_mount("devtmpfs", DEV, "devtmpfs", 0, nullptr) ||
		    init_mount("proc", "/ktest-misc-proc", "proc", 0, nullptr))
			return false;
		// The registry starts from an initcall, which this image may not run.
		struct kstat st;
		if (init_stat("/ktest-misc-proc/misc", &st, 0))
			misc_init();
		done = true;
	}
	return done;
}

int opened;
struct miscdevice *opened_with;
int kt_open(struct inode *, struct file *file)
{
	opened++;
	opened_with = (struct miscdevice *)file->private_data;
	return 0;
}
const struct file_operations kt_fops = {.open = kt_open};

} // namespace

KTEST(misc, dynamic_minors_count_down_from_127_then_up_from_256)
{
	KASSERT_TRUE(misc_ready(), "the misc registry did not start");
	// Other registrations may hold minors already: count from what is free.
	constexpr int N = 130;
	struct miscdevice *devs = (struct miscdevice *)kcalloc(N, sizeof(*devs), GFP_KERNEL);
	char(*names)[16] = (char(*)[16])kcalloc(N, 16, GFP_KERNEL);
	KASSERT_TRUE(devs && names);
	int low = 0, high = 0, last_low = 128;
	for (int i = 0; i < N; i++) {
		snprintf(names[i], 16, "kt-dyn%d", i);
		devs[i] = {.minor = MISC_DYNAMIC_MINOR, .name = names[i], .fops = &kt_fops};
		KASSERT_EQ(misc_register(&devs[i]), 0, "registration %d", i);
		if (devs[i].minor < 128) {
			KEXPECT_LT(devs[i].minor, last_low, "dynamic minors go down");
			last_low = devs[i].minor;
			low++;
		} else {
			KEXPECT_EQ(devs[i].minor, 256 + high, "above 127 the minors go up from 256");
			high++;
		}
	}
	KEXPECT_GT(high, 0, "the low range never ran out");
	KEXPECT_EQ(low + high, N);
	for (int i = N - 1; i >= 0; i--)
		misc_deregister(&devs[i]);
	kfree(devs);
	kfree(names);
}

KTEST(misc, fixed_minors_in_use_are_refused)
{
	KASSERT_TRUE(misc_ready());
	struct miscdevice a = {.minor = 130, .name = "kt-fixed-a", .fops = &kt_fops};
	struct miscdevice b = {.minor = 130, .name = "kt-fixed-b", .fops = &kt_fops};
	KASSERT_EQ(misc_register(&a), 0);
	KEXPECT_EQ(misc_register(&b), -EBUSY, "an untracked minor was taken twice");
	misc_deregister(&a);

	struct miscdevice dyn = {.minor = MISC_DYNAMIC_MINOR, .name = "kt-dyn", .fops = &kt_fops};
	KASSERT_EQ(misc_register(&dyn), 0);
	struct miscdevice same = {.minor = dyn.minor, .name = "kt-same", .fops = &kt_fops};
	KEXPECT_EQ(misc_register(&same), -EBUSY, "a dynamic device's minor was taken as fixed");
	misc_deregister(&dyn);
	KEXPECT_EQ(misc_register(&same), 0, "the minor stayed taken after deregistration");
	misc_deregister(&same);
}

KTEST(misc, open_reaches_the_driver_and_nodes_follow_the_record)
{
	KASSERT_TRUE(misc_ready());
	struct miscdevice d = {.minor = MISC_DYNAMIC_MINOR,
			       .name = "kt-open",
			       .fops = &kt_fops,
			       .nodename = "kt-sub/kt-node",
			       .mode = 0640};
	KASSERT_EQ(misc_register(&d), 0);
	struct kstat st;
	KEXPECT_EQ(init_stat("/ktest-misc-dev/kt-sub/kt-node", &st, 0), 0, "no node at the node name");
	KEXPECT_EQ(st.mode, (umode_t)(S_IFCHR | 0640));
	KEXPECT_EQ(st.rdev, MKDEV(MISC_MAJOR, d.minor));

	opened = 0;
	opened_with = nullptr;
	struct file *f = filp_open("/ktest-misc-dev/kt-sub/kt-node", O_RDONLY, 0);
	KASSERT_FALSE(IS_ERR(f), "open: %ld", PTR_ERR(f));
	KEXPECT_EQ(opened, 1);
	KEXPECT_EQ(opened_with, &d, "the driver's open did not find its record");
	KEXPECT_TRUE(f->f_op == &kt_fops);
	fput(f);

	// /proc/misc lists the newest first.
	struct miscdevice e = {.minor = 132, .name = "kt-newest", .fops = &kt_fops};
	KASSERT_EQ(misc_register(&e), 0);
	char buf[512], want[64];
	KASSERT_GT(ktest_read_file("/ktest-misc-proc/misc", buf, sizeof(buf)), 0L);
	snprintf(want, sizeof(want), "132 kt-newest\n%3d kt-open\n", d.minor);
	KEXPECT_EQ(strncmp(buf, want, strlen(want)), 0, "/proc/misc begins \"%s\"", buf);
	int minor = d.minor;
	misc_deregister(&e);
	misc_deregister(&d);

	// With the driver gone the open finds nothing, after asking for a module.
	KASSERT_EQ(init_mknod("/ktest-misc-dev/kt-gone", S_IFCHR | 0600,
			      new_encode_dev(MKDEV(MISC_MAJOR, minor))),
		   0);
	f = filp_open("/ktest-misc-dev/kt-gone", O_RDONLY, 0);
	KEXPECT_EQ(PTR_ERR(f), (long)-ENODEV);
	if (!IS_ERR(f))
		fput(f);
	KEXPECT_NE(init_stat("/ktest-misc-dev/kt-sub/kt-node", &st, 0), 0, "the node stayed");
}
