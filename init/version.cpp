// The kernel's identity: the initial UTS record and the boot banner.

#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/string.h>
#include <kavro/utsname.h>
#include <kavro/utsrelease.h>
#include <generated/compile.h>

#define UTS_SYSNAME "Kavro"
#define UTS_VERSION "#1 SMP PREEMPT_DYNAMIC SuvaloOS 6.12.57-1 (2025-12-03)"
#define UTS_MACHINE "x86_64"

extern "C" {

struct uts_namespace init_uts_ns = {
	.name = {
		.sysname = UTS_SYSNAME,
		.nodename = "(none)",
		.release = UTS_RELEASE,
		.version = UTS_VERSION,
		.machine = UTS_MACHINE,
		.domainname = "(none)",
	},
	.user_ns = nullptr,
	.ucounts = nullptr,
	.ns = {
		.ops = nullptr,
		.inum = 0xEFFFFFFEU,
		.count = {2},
	},
};

const char kavro_banner[] = "Kavro version " UTS_RELEASE " (" KAVRO_COMPILE_BY ") (" KAVRO_COMPILER
			    ") " UTS_VERSION "\n";

const char kavro_proc_banner[] = "%s version %s (" KAVRO_COMPILE_BY ") (" KAVRO_COMPILER ") %s\n";
}

static int __init early_hostname(char *arg)
{
	size_t bufsize = sizeof(init_uts_ns.name.nodename);
	size_t maxlen = bufsize - 1;

	// A bare "hostname" names nothing: the node name stays as it is.
	if (!arg)
		return -EINVAL;
	if (strlen(arg) > maxlen)
		pr_warn("hostname parameter exceeds %zd characters and will be truncated", maxlen);
	strscpy(init_uts_ns.name.nodename, arg, bufsize);
	return 0;
}
early_param("hostname", early_hostname);
