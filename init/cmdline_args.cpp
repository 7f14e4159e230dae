// The command line at start-up: early set-up hooks, kernel parameters,
// and the words nothing claims, which become the first program's
// arguments and environment.

#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/memblock.h>
#include <kavro/moduleparam.h>
#include <kavro/string.h>
#include <kavro/kstrtox.h>
#include <kavro/cache.h>
#include <kavro/sprintf.h>
#include <kavro/sysctl.h>
#include <kavro/cmdline.h>
#include <asm/setup.h>
#include "cmdline_args.h"

extern "C" {
const char *argv_init[MAX_INIT_ARGS + 2] = {"init", nullptr};
const char *envp_init[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=kavro", nullptr};
const char *panic_later, *panic_param;
char *execute_command;
char *ramdisk_execute_command = const_cast<char *>("/init");
bool initcall_debug;
int reset_devices;
bool rodata_enabled __ro_after_init = true;
}
core_param(initcall_debug, initcall_debug, bool, 0644);

// The parser cut "name=value" in two; put the "=" back. A quoted value
// starts two bytes after the name: the "=" goes there and the value moves
// one byte left over the opening quote.
static void repair_env_string(char *param, char *val)
{
	if (!val)
		return;
	if (val == param + strlen(param) + 1) {
		val[-1] = '=';
	} else if (val == param + strlen(param) + 2) {
		val[-2] = '=';
		memmove(val - 1, val, strlen(val) + 1);
	}
}

// Set-up hooks: a word naming one is handled by it. Early hooks have
// already run and only mark their words as handled.
static bool obsolete_checksetup(char *line)
{
	bool had_early_param = false;

	for (const struct obs_kernel_param *p = __start_init_setup; p < __stop_init_setup; p++) {
		size_t n = strlen(p->str);
		if (!parameqn(line, p->str, n))
			continue;
		if (p->early) {
			if (line[n] == '\0' || line[n] == '=')
				had_early_param = true;
		} else if (!p->setup_func) {
			pr_warn("Parameter %s is obsolete, ignored\n", p->str);
			return true;
		} else if (p->setup_func(line + n)) {
			return true;
		}
	}
	return had_early_param;
}

extern "C" int unknown_bootoption(char *param, char *val, const char *unused, void *arg)
{
	size_t len = strlen(param);

	if (sysctl_is_alias(param))
		return 0;

	repair_env_string(param, val);

	if (!strncmp(param, "BOOT_IMAGE=", 11) || !strncmp(param, "kexec", 5))
		return 0;

	if (obsolete_checksetup(param))
		return 0;

	// An unused module parameter: "module.name=value".
	if (strnchr(param, len, '.'))
		return 0;

	if (panic_later)
		return 0;

	if (val) {
		unsigned int i;
		for (i = 0; envp_init[i]; i++) {
			if (i == MAX_INIT_ENVS) {
				panic_later = "env";
				panic_param = param;
			}
			if (!strncmp(param, envp_init[i], len + 1))
				break;
		}
		if (!panic_later)
			envp_init[i] = param;
	} else {
		unsigned int i;
		for (i = 0; argv_init[i]; i++) {
			if (i == MAX_INIT_ARGS) {
				panic_later = "init";
				panic_param = param;
			}
		}
		if (!panic_later)
			argv_init[i] = param;
	}
	return 0;
}

extern "C" int set_init_arg(char *param, char *val, const char *unused, void *arg)
{
	if (panic_later)
		return 0;

	repair_env_string(param, val);

	unsigned int i;
	for (i = 0; argv_init[i]; i++) {
		if (i == MAX_INIT_ARGS) {
			panic_later = "init";
			panic_param = param;
			return 0;
		}
	}
	argv_init[i] = param;
	return 0;
}

extern "C" int do_early_param(char *param, char *val, const char *unused, void *arg)
{
	for (const struct obs_kernel_param *p = __start_init_setup; p < __stop_init_setup; p++) {
		if ((p->early && parameq(param, p->str)) ||
		    (strcmp(param, "console") == 0 && strcmp(p->str, "earlycon") == 0)) {
			if (p->setup_func(val) != 0)
				pr_warn("Malformed early option '%s'\n", param);
		}
	}
	return 0;
}

extern "C" void parse_early_options(char *cmdline)
{
	parse_args("early options", cmdline, nullptr, 0, 0, 0, nullptr, do_early_param);
}

extern "C" void parse_early_param(void)
{
	static int done;
	static char tmp_cmdline[COMMAND_LINE_SIZE];

	if (done)
		return;

	strscpy(tmp_cmdline, boot_command_line, COMMAND_LINE_SIZE);
	parse_early_options(tmp_cmdline);
	done = 1;
}

char *parse_kernel_args(char *static_command_line)
{
	return parse_args("Booting kernel", static_command_line, __start___param,
			  __stop___param - __start___param, -1, -1, nullptr, unknown_bootoption);
}

void parse_init_args(char *after_dashes)
{
	parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr, set_init_arg);
}

// One notice listing every word that will reach the first program.
void print_unknown_bootoptions(void)
{
	if (panic_later)
		return;
	if (!argv_init[1] && !envp_init[2])
		return;

	size_t len = 1;
	for (const char *const *p = &argv_init[1]; *p; p++)
		len += 1 + strlen(*p);
	for (const char *const *p = &envp_init[2]; *p; p++)
		len += 1 + strlen(*p);

	char *unknown_options = static_cast<char *>(memblock_alloc(len, SMP_CACHE_BYTES));
	if (!unknown_options) {
		pr_err("%s: Failed to allocate %zu bytes\n", __func__, len);
		return;
	}
	char *end = unknown_options;
	for (const char *const *p = &argv_init[1]; *p; p++)
		end += sprintf(end, " %s", *p);
	for (const char *const *p = &envp_init[2]; *p; p++)
		end += sprintf(end, " %s", *p);

	pr_notice("Unknown kernel command line parameters \"%s\", will be passed to user space.\n",
		  &unknown_options[1]);
	memblock_free(unknown_options, len);
}

static int __init init_setup(char *str)
{
	execute_command = str;
	// Words before "init=" were meant for the kernel, not for init.
	for (unsigned int i = 1; i < MAX_INIT_ARGS; i++)
		argv_init[i] = nullptr;
	return 1;
}
__setup("init=", init_setup);

static int __init rdinit_setup(char *str)
{
	ramdisk_execute_command = str;
	for (unsigned int i = 1; i < MAX_INIT_ARGS; i++)
		argv_init[i] = nullptr;
	return 1;
}
__setup("rdinit=", rdinit_setup);

static int __init set_reset_devices(char *str)
{
	reset_devices = 1;
	return 1;
}
__setup("reset_devices", set_reset_devices);

static int __init debug_kernel(char *str)
{
	console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
	return 0;
}
early_param("debug", debug_kernel);

static int __init quiet_kernel(char *str)
{
	console_loglevel = 4; /* warnings and worse */
	return 0;
}
early_param("quiet", quiet_kernel);

static int __init loglevel(char *str)
{
	int newlevel;
	if (get_option(&str, &newlevel)) {
		console_loglevel = newlevel;
		return 0;
	}
	return -EINVAL;
}
early_param("loglevel", loglevel);

static int __init parse_rodata(char *arg)
{
	if (arg && !strcmp(arg, "on"))
		rodata_enabled = true;
	else if (arg && !strcmp(arg, "off"))
		rodata_enabled = false;
	else
		pr_warn("Invalid option string for rodata: '%s'\n", arg ? arg : "");
	return 0;
}
early_param("rodata", parse_rodata);

static int __init warn_bootconfig(char *str)
{
	pr_warn("WARNING: 'bootconfig' found on the kernel command line but CONFIG_BOOT_CONFIG is not set.\n");
	return 0;
}
early_param("bootconfig", warn_bootconfig);
