// Kernel and module parameters: the name=value parser shared by the
// command line and module load, and the standard parameter types.
#include <kavro/moduleparam.h>
#include <kavro/cmdline.h>
#include <kavro/ctype.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/irqflags.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/mutex.h>
#include <kavro/panic.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

/*
 * The lockdown policy and the taint belong to other subsystems; a kernel
 * built without them refuses nothing and taints nothing.
 */
extern "C" {
int security_locked_down(int what) __weak;
void add_taint(unsigned int flag, enum lockdep_ok lockdep_ok) __weak;
}

namespace {

constexpr int LOCKDOWN_MODULE_PARAMETERS = 13;
constexpr size_t PARAM_PAGE_SIZE = 4096;
/* The longest value a charp parameter takes. */
constexpr size_t CHARP_MAX = 1024;

/* Guards every parameter of the kernel image. */
DEFINE_MUTEX(param_lock);

/*
 * charp values copied after the slab allocator came up. Only these are
 * ever freed: a value set during early boot points into the command line.
 */
struct kmalloced_param {
	struct list_head list;
	char val[];
};

struct list_head kmalloced_params = {&kmalloced_params, &kmalloced_params};
DEFINE_SPINLOCK(kmalloced_params_lock);

void *kmalloc_parameter(size_t size)
{
	auto *p = static_cast<kmalloced_param *>(kmalloc(sizeof(kmalloced_param) + size, GFP_KERNEL));

	if (!p)
		return nullptr;
	SpinLockGuard<spinlock_t> guard(&kmalloced_params_lock);
	p->list.next = kmalloced_params.next;
	p->list.prev = &kmalloced_params;
	kmalloced_params.next->prev = &p->list;
	kmalloced_params.next = &p->list;
	return p->val;
}

void maybe_kfree_parameter(void *param)
{
	kmalloced_param *found = nullptr;

	{
		SpinLockGuard<spinlock_t> guard(&kmalloced_params_lock);
		for (struct list_head *pos = kmalloced_params.next; pos != &kmalloced_params;
		     pos = pos->next) {
			auto *p = container_of(pos, kmalloced_param, list);

			if (p->val == param) {
				pos->prev->next = pos->next;
				pos->next->prev = pos->prev;
				found = p;
				break;
			}
		}
	}
	kfree(found);
}

char dash2underscore(char c)
{
	return c == '-' ? '_' : c;
}

bool param_check_unsafe(const struct kernel_param *kp)
{
	if ((kp->flags & KERNEL_PARAM_FL_HWPARAM) && security_locked_down &&
	    security_locked_down(LOCKDOWN_MODULE_PARAMETERS))
		return false;

	if (kp->flags & KERNEL_PARAM_FL_UNSAFE) {
		pr_notice("Setting dangerous option %s - tainting kernel\n", kp->name);
		if (add_taint)
			add_taint(TAINT_USER, LOCKDEP_STILL_OK);
	}
	return true;
}

int parse_one(char *param, char *val, const char *doing, const struct kernel_param *params,
	      unsigned int num_params, s16 min_level, s16 max_level, void *arg,
	      parse_unknown_fn handle_unknown)
{
	for (unsigned int i = 0; i < num_params; i++) {
		const struct kernel_param *kp = &params[i];
		int err;

		if (!parameq(param, kp->name))
			continue;
		/* Another pass handles this level. */
		if (kp->level < min_level || kp->level > max_level)
			return 0;
		if (!val && !(kp->ops->flags & KERNEL_PARAM_OPS_FL_NOARG))
			return -EINVAL;
		pr_debug("handling %s with %p\n", param, (void *)kp->ops->set);
		kernel_param_lock(kp->mod);
		if (param_check_unsafe(kp))
			err = kp->ops->set(val, kp);
		else
			err = -EPERM;
		kernel_param_unlock(kp->mod);
		return err;
	}

	if (handle_unknown) {
		pr_debug("doing %s: %s='%s'\n", doing, param, val);
		return handle_unknown(param, val, doing, arg);
	}
	pr_debug("Unknown argument '%s'\n", param);
	return -ENOENT;
}

/*
 * Arrays: each comma-separated piece is terminated in place and handed to
 * the element setter through a scratch record pointing at the element.
 */
int param_array(struct module *mod, const char *name, const char *val, unsigned int min,
		unsigned int max, void *elem, int elemsize,
		int (*set)(const char *, const struct kernel_param *kp), s16 level,
		unsigned int *num)
{
	struct kernel_param kp{};
	char save;
	int ret;

	kp.name = name;
	kp.mod = mod;
	kp.arg = elem;
	kp.level = level;

	*num = 0;
	do {
		size_t len;

		if (*num == max) {
			pr_err("%s: can only take %i arguments\n", name, max);
			return -EINVAL;
		}
		len = strcspn(val, ",");
		save = val[len];
		((char *)val)[len] = '\0';
		ret = set(val, &kp);
		if (ret != 0)
			return ret;
		kp.arg = (char *)kp.arg + elemsize;
		val += len + 1;
		(*num)++;
	} while (save == ',');

	if (*num < min) {
		pr_err("%s: needs at least %i arguments\n", name, min);
		return -EINVAL;
	}
	return 0;
}

int param_array_set(const char *val, const struct kernel_param *kp)
{
	const struct kparam_array *arr = kp->arr;
	unsigned int temp_num;

	return param_array(kp->mod, kp->name, val, 1, arr->max, arr->elem, arr->elemsize,
			   arr->ops->set, kp->level, arr->num ? arr->num : &temp_num);
}

/*
 * Elements are joined with commas into the page. Each element getter
 * assumes a whole page of its own, so it formats into a scratch page and
 * only what still fits is copied: a long array is cut, never overrun.
 */
int param_array_get(char *buffer, const struct kernel_param *kp)
{
	const struct kparam_array *arr = kp->arr;
	struct kernel_param p = *kp;
	unsigned int count = arr->num ? *arr->num : arr->max;
	size_t off = 0;
	char *scratch;

	scratch = static_cast<char *>(kmalloc(PARAM_PAGE_SIZE, GFP_KERNEL));
	if (!scratch)
		return -ENOMEM;

	for (unsigned int i = 0; i < count; i++) {
		int ret;

		/* The previous element's newline becomes the separator. */
		if (i)
			buffer[off - 1] = ',';
		p.arg = (char *)arr->elem + arr->elemsize * i;
		ret = arr->ops->get(scratch, &p);
		if (ret < 0) {
			kfree(scratch);
			return ret;
		}
		if ((size_t)ret > PARAM_PAGE_SIZE - 1 - off)
			ret = PARAM_PAGE_SIZE - 1 - off;
		memcpy(buffer + off, scratch, ret);
		off += ret;
		if (off == PARAM_PAGE_SIZE - 1)
			break;
	}
	buffer[off] = '\0';
	kfree(scratch);
	return off;
}

void param_array_free(void *arg)
{
	const struct kparam_array *arr = static_cast<const kparam_array *>(arg);

	if (arr->ops->free) {
		for (unsigned int i = 0; i < arr->max; i++)
			arr->ops->free((char *)arr->elem + arr->elemsize * i);
	}
}

} // namespace

extern "C" {

bool parameqn(const char *a, const char *b, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (dash2underscore(a[i]) != dash2underscore(b[i]))
			return false;
	}
	return true;
}

bool parameq(const char *a, const char *b)
{
	return parameqn(a, b, strlen(a) + 1);
}

/*
 * Module parameters take their module's own lock once modules exist; the
 * kernel image's parameters share param_lock.
 */
void kernel_param_lock(struct module *mod)
{
	mutex_lock(&param_lock);
}

void kernel_param_unlock(struct module *mod)
{
	mutex_unlock(&param_lock);
}

char *parse_args(const char *doing, char *args, const struct kernel_param *params,
		 unsigned int num, s16 min_level, s16 max_level, void *arg,
		 parse_unknown_fn unknown)
{
	char *param, *val, *err = nullptr;

	args = skip_spaces(args);
	if (*args)
		pr_debug("doing %s, parsing ARGS: '%s'\n", doing, args);

	while (*args) {
		bool irq_was_disabled;
		int ret;

		args = next_arg(args, &param, &val);
		/* A lone "--" ends the parameters; the rest is the caller's. */
		if (!val && strcmp(param, "--") == 0)
			return err ? err : args;
		irq_was_disabled = irqs_disabled();
		ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
		if (irq_was_disabled && !irqs_disabled())
			pr_warn("%s: option '%s' enabled irq's!\n", doing, param);

		switch (ret) {
		case 0:
			continue;
		case -ENOENT:
			pr_err("%s: Unknown parameter `%s'\n", doing, param);
			break;
		case -ENOSPC:
			pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ? val : "", param);
			break;
		default:
			pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ? val : "", param);
			break;
		}
		err = (char *)ERR_PTR(ret);
	}
	return err;
}

#define STANDARD_PARAM_DEF(name, type, format, strtolfn)                       \
	int param_set_##name(const char *val, const struct kernel_param *kp)   \
	{                                                                      \
		return strtolfn(val, 0, (type *)kp->arg);                      \
	}                                                                      \
	int param_get_##name(char *buffer, const struct kernel_param *kp)      \
	{                                                                      \
		return scnprintf(buffer, PARAM_PAGE_SIZE, format "\n",         \
				 *((type *)kp->arg));                          \
	}                                                                      \
	const struct kernel_param_ops param_ops_##name = {                     \
		0, param_set_##name, param_get_##name, nullptr};

STANDARD_PARAM_DEF(byte, unsigned char, "%hhu", kstrtou8)
STANDARD_PARAM_DEF(short, short, "%hi", kstrtos16)
STANDARD_PARAM_DEF(ushort, unsigned short, "%hu", kstrtou16)
STANDARD_PARAM_DEF(int, int, "%i", kstrtoint)
STANDARD_PARAM_DEF(uint, unsigned int, "%u", kstrtouint)
STANDARD_PARAM_DEF(long, long, "%li", kstrtol)
STANDARD_PARAM_DEF(ulong, unsigned long, "%lu", kstrtoul)
STANDARD_PARAM_DEF(ullong, unsigned long long, "%llu", kstrtoull)
STANDARD_PARAM_DEF(hexint, unsigned int, "%#08x", kstrtouint)

int param_set_uint_minmax(const char *val, const struct kernel_param *kp, unsigned int min,
			  unsigned int max)
{
	unsigned int num;
	int ret;

	if (!val)
		return -EINVAL;
	ret = kstrtouint(val, 0, &num);
	if (ret)
		return ret;
	if (num < min || num > max)
		return -EINVAL;
	*((unsigned int *)kp->arg) = num;
	return 0;
}

/*
 * The new copy is made before the old one is released, so a failed
 * allocation leaves the variable pointing at its old, still valid text.
 */
int param_set_charp(const char *val, const struct kernel_param *kp)
{
	size_t len = strnlen(val, CHARP_MAX + 1);
	char **var = static_cast<char **>(kp->arg);

	if (len == CHARP_MAX + 1) {
		pr_err("%s: string parameter too long\n", kp->name);
		return -ENOSPC;
	}

	if (slab_is_available()) {
		char *copy = static_cast<char *>(kmalloc_parameter(len + 1));

		if (!copy)
			return -ENOMEM;
		memcpy(copy, val, len + 1);
		maybe_kfree_parameter(*var);
		*var = copy;
	} else {
		maybe_kfree_parameter(*var);
		*var = (char *)val;
	}
	return 0;
}

int param_get_charp(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PARAM_PAGE_SIZE, "%s\n", *((char **)kp->arg));
}

void param_free_charp(void *arg)
{
	maybe_kfree_parameter(*((char **)arg));
}

const struct kernel_param_ops param_ops_charp = {0, param_set_charp, param_get_charp,
						 param_free_charp};

int param_set_bool(const char *val, const struct kernel_param *kp)
{
	/* A bare name means "set". */
	if (!val)
		val = "1";
	return kstrtobool(val, (bool *)kp->arg);
}

int param_get_bool(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%c\n", *(bool *)kp->arg ? 'Y' : 'N');
}

const struct kernel_param_ops param_ops_bool = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bool,
						param_get_bool, nullptr};

/* Once enabled, such a parameter stays enabled. */
int param_set_bool_enable_only(const char *val, const struct kernel_param *kp)
{
	bool new_value;
	bool orig_value = *(bool *)kp->arg;
	struct kernel_param dummy_kp = *kp;
	int err;

	dummy_kp.arg = &new_value;
	err = param_set_bool(val, &dummy_kp);
	if (err)
		return err;
	if (!new_value && orig_value)
		return -EROFS;
	if (new_value)
		err = param_set_bool(val, kp);
	return err;
}

const struct kernel_param_ops param_ops_bool_enable_only = {
	KERNEL_PARAM_OPS_FL_NOARG, param_set_bool_enable_only, param_get_bool, nullptr};

int param_set_invbool(const char *val, const struct kernel_param *kp)
{
	struct kernel_param dummy{};
	bool boolval;
	int ret;

	dummy.arg = &boolval;
	ret = param_set_bool(val, &dummy);
	if (ret == 0)
		*(bool *)kp->arg = !boolval;
	return ret;
}

int param_get_invbool(char *buffer, const struct kernel_param *kp)
{
	return sprintf(buffer, "%c\n", (*(bool *)kp->arg) ? 'N' : 'Y');
}

const struct kernel_param_ops param_ops_invbool = {0, param_set_invbool, param_get_invbool,
						   nullptr};

int param_set_bint(const char *val, const struct kernel_param *kp)
{
	struct kernel_param boolkp = *kp;
	bool v;
	int ret;

	boolkp.arg = &v;
	ret = param_set_bool(val, &boolkp);
	if (ret == 0)
		*(int *)kp->arg = v;
	return ret;
}

const struct kernel_param_ops param_ops_bint = {KERNEL_PARAM_OPS_FL_NOARG, param_set_bint,
						param_get_int, nullptr};

const struct kernel_param_ops param_array_ops = {0, param_array_set, param_array_get,
						 param_array_free};

int param_set_copystring(const char *val, const struct kernel_param *kp)
{
	const struct kparam_string *kps = kp->str;

	if (strnlen(val, kps->maxlen) == kps->maxlen) {
		pr_err("%s: string doesn't fit in %u chars.\n", kp->name, kps->maxlen - 1);
		return -ENOSPC;
	}
	strcpy(kps->string, val);
	return 0;
}

int param_get_string(char *buffer, const struct kernel_param *kp)
{
	return scnprintf(buffer, PARAM_PAGE_SIZE, "%s\n", kp->str->string);
}

const struct kernel_param_ops param_ops_string = {0, param_set_copystring, param_get_string,
						  nullptr};

void destroy_params(const struct kernel_param *params, unsigned int num)
{
	for (unsigned int i = 0; i < num; i++) {
		if (params[i].ops->free)
			params[i].ops->free(params[i].arg);
	}
}

} // extern "C"
