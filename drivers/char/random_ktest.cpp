// In-kernel tests of the random-number generator and the reboot call's
// argument checks: output that differs between calls and fills every
// byte, readiness from the CPU's generator, refused getrandom flags and
// reboot magic numbers.

#include <kavro/ktest.h>
#include <kavro/errno.h>
#include <kavro/random.h>
#include <kavro/string.h>
#include <kavro/user_ptr.h>
#include <uapi/kavro/reboot.h>
#include <asm/cpufeature.h>

extern "C" long ksys_reboot(int magic1, int magic2, unsigned int cmd, UserPtr<void> arg);

KTEST(random, output_differs_and_covers_every_byte)
{
	u8 a[200], b[200];
	memset(a, 0, sizeof(a));
	memset(b, 0, sizeof(b));
	get_random_bytes(a, sizeof(a));
	get_random_bytes(b, sizeof(b));
	KEXPECT_TRUE(memcmp(a, b, sizeof(a)) != 0, "two requests gave the same bytes");
	// A tail that stays zero would be a block never written.
	int zero_tail = 0;
	for (int i = 160; i < 200; i++)
		zero_tail += a[i] == 0;
	KEXPECT_LT(zero_tail, 8, "the end of a request was not filled");
	KEXPECT_NE(get_random_u64(), get_random_u64());
	static const u32 ceils[] = {1, 2, 7, 1000};
	for (u32 ceil : ceils) {
		for (int i = 0; i < 50; i++)
			KEXPECT_LT(__get_random_u32_below(ceil), ceil);
	}
}

KTEST(random, ready_at_boot_when_the_cpu_has_a_generator)
{
	if (!boot_cpu_has(X86_FEATURE_RDRAND) && !boot_cpu_has(X86_FEATURE_RDSEED))
		return;
	KEXPECT_TRUE(rng_is_initialized(), "the CPU's generator was not credited");
	KEXPECT_EQ(wait_for_random_bytes(), 0);
}

KTEST(random, getrandom_refuses_bad_flags)
{
	UserPtr<char> none{};
	KEXPECT_EQ(ksys_getrandom(none, 16, 0x8), -EINVAL, "an unknown flag was taken");
	KEXPECT_EQ(ksys_getrandom(none, 16, GRND_INSECURE | GRND_RANDOM), -EINVAL);
}

KTEST(random, reboot_refuses_wrong_magic_and_commands)
{
	UserPtr<void> none{};
	KEXPECT_EQ(ksys_reboot(0x1234, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_RESTART, none), -EINVAL);
	KEXPECT_EQ(ksys_reboot(LINUX_REBOOT_MAGIC1, 42, LINUX_REBOOT_CMD_RESTART, none), -EINVAL);
	KEXPECT_EQ(ksys_reboot(LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, 0x12345, none), -EINVAL);
	KEXPECT_EQ(ksys_reboot(LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_CAD_OFF, none), 0);
	KEXPECT_EQ(ksys_reboot(LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2C, LINUX_REBOOT_CMD_CAD_ON, none), 0);
}
