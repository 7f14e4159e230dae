/*
 * FIPS mode: a switch set once from the command line ("fips="), read by the
 * registry, the lookups and the self-tests, and the chain told when a
 * self-test fails under it.
 */

#include <kavro/crypto/algapi.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/notifier.h>
#include <kavro/printk.h>

extern "C" {

int fips_enabled;
ATOMIC_NOTIFIER_HEAD(fips_fail_notif_chain);

const char fips_name[] = "Kavro Kernel Cryptographic API";

int fips_enable(char *str)
{
	fips_enabled = !!simple_strtol(str, nullptr, 0);
	pr_info("fips mode: %s\n", fips_enabled ? "enabled" : "disabled");
	return 1;
}
__setup("fips=", fips_enable);

void fips_fail_notify(void)
{
	if (fips_enabled)
		atomic_notifier_call_chain(&fips_fail_notif_chain, 0, nullptr);
}

} // extern "C"
