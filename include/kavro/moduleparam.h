/*
 * Kernel and module parameters. A parameter is a kernel_param record that
 * names a variable, the routines that set and show it, and a sysfs mode.
 * The records of the kernel image live in the "__param" section, which
 * the linker gathers between __start___param and __stop___param; each
 * module carries its own section of that name.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

struct kernel_param;
struct module;

/* The type accepts a bare "name" with no value. */
#define KERNEL_PARAM_OPS_FL_NOARG (1 << 0)

struct kernel_param_ops {
	unsigned int flags;
	/* 0 or a negative error; the variable is unchanged on failure. */
	int (*set)(const char *val, const struct kernel_param *kp);
	/* Formats into a page-sized buffer; returns the bytes written. */
	int (*get)(char *buffer, const struct kernel_param *kp);
	/* Releases what set allocated. */
	void (*free)(void *arg);
};

enum {
	KERNEL_PARAM_FL_UNSAFE = (1 << 0),
	KERNEL_PARAM_FL_HWPARAM = (1 << 1),
};

struct kparam_string {
	unsigned int maxlen; /* including the terminating NUL */
	char *string;
};

struct kparam_array {
	unsigned int max;
	unsigned int elemsize;
	unsigned int *num;
	const struct kernel_param_ops *ops;
	void *elem;
};

struct kernel_param {
	const char *name;
	struct module *mod;
	const struct kernel_param_ops *ops;
	const u16 perm;
	s8 level;
	u8 flags;
	union {
		void *arg;
		const struct kparam_string *str;
		const struct kparam_array *arr;
	};
};

typedef int (*parse_unknown_fn)(char *param, char *val, const char *doing, void *arg);

extern "C" {
extern const struct kernel_param __start___param[], __stop___param[];

char *parse_args(const char *doing, char *args, const struct kernel_param *params,
		 unsigned int num, s16 min_level, s16 max_level, void *arg,
		 parse_unknown_fn unknown);
bool parameq(const char *name1, const char *name2);
bool parameqn(const char *name1, const char *name2, size_t n);
void destroy_params(const struct kernel_param *params, unsigned int num);

void kernel_param_lock(struct module *mod);
void kernel_param_unlock(struct module *mod);

extern const struct kernel_param_ops param_ops_byte;
extern const struct kernel_param_ops param_ops_short;
extern const struct kernel_param_ops param_ops_ushort;
extern const struct kernel_param_ops param_ops_int;
extern const struct kernel_param_ops param_ops_uint;
extern const struct kernel_param_ops param_ops_long;
extern const struct kernel_param_ops param_ops_ulong;
extern const struct kernel_param_ops param_ops_ullong;
extern const struct kernel_param_ops param_ops_hexint;
extern const struct kernel_param_ops param_ops_charp;
extern const struct kernel_param_ops param_ops_bool;
extern const struct kernel_param_ops param_ops_bool_enable_only;
extern const struct kernel_param_ops param_ops_invbool;
extern const struct kernel_param_ops param_ops_bint;
extern const struct kernel_param_ops param_ops_string;
extern const struct kernel_param_ops param_array_ops;

int param_set_byte(const char *val, const struct kernel_param *kp);
int param_get_byte(char *buffer, const struct kernel_param *kp);
int param_set_short(const char *val, const struct kernel_param *kp);
int param_get_short(char *buffer, const struct kernel_param *kp);
int param_set_ushort(const char *val, const struct kernel_param *kp);
int param_get_ushort(char *buffer, const struct kernel_param *kp);
int param_set_int(const char *val, const struct kernel_param *kp);
int param_get_int(char *buffer, const struct kernel_param *kp);
int param_set_uint(const char *val, const struct kernel_param *kp);
int param_get_uint(char *buffer, const struct kernel_param *kp);
int param_set_uint_minmax(const char *val, const struct kernel_param *kp, unsigned int min,
			  unsigned int max);
int param_set_long(const char *val, const struct kernel_param *kp);
int param_get_long(char *buffer, const struct kernel_param *kp);
int param_set_ulong(const char *val, const struct kernel_param *kp);
int param_get_ulong(char *buffer, const struct kernel_param *kp);
int param_set_ullong(const char *val, const struct kernel_param *kp);
int param_get_ullong(char *buffer, const struct kernel_param *kp);
int param_set_hexint(const char *val, const struct kernel_param *kp);
int param_get_hexint(char *buffer, const struct kernel_param *kp);
int param_set_charp(const char *val, const struct kernel_param *kp);
int param_get_charp(char *buffer, const struct kernel_param *kp);
void param_free_charp(void *arg);
int param_set_bool(const char *val, const struct kernel_param *kp);
int param_get_bool(char *buffer, const struct kernel_param *kp);
int param_set_bool_enable_only(const char *val, const struct kernel_param *kp);
int param_set_invbool(const char *val, const struct kernel_param *kp);
int param_get_invbool(char *buffer, const struct kernel_param *kp);
int param_set_bint(const char *val, const struct kernel_param *kp);
int param_set_copystring(const char *val, const struct kernel_param *kp);
int param_get_string(char *buffer, const struct kernel_param *kp);
}

/* The built-in image has no module record. */
#ifndef THIS_MODULE
#define THIS_MODULE ((struct module *)nullptr)
#endif

/*
 * Names of built-in parameters carry their "module" prefix ("printk.time").
 * A file sets it by defining MODULE_PARAM_PREFIX before including this.
 */
#ifndef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX ""
#endif

/* Sysfs modes: a world-writable parameter is refused at build time. */
template <int perm> constexpr u16 __verify_octal_permissions()
{
	static_assert(perm >= 0 && perm <= 0777, "parameter mode out of range");
	static_assert(!(perm & 2), "world-writable parameter");
	return perm;
}
#define VERIFY_OCTAL_PERMISSIONS(perm) __verify_octal_permissions<(perm)>()

#define __module_param_call(prefix, name, ops, arg, perm, level, flags)       \
	static const char __param_str_##name[] = prefix #name;                 \
	static const struct kernel_param __param_##name __used                 \
		__section("__param") __aligned(sizeof(void *)) = {             \
			__param_str_##name, THIS_MODULE, ops,                  \
			VERIFY_OCTAL_PERMISSIONS(perm), level, flags, {arg}}

#define module_param_cb(name, ops, arg, perm)                                  \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1, 0)
#define module_param_cb_unsafe(name, ops, arg, perm)                           \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1,     \
			    KERNEL_PARAM_FL_UNSAFE)
#define __level_param_cb(name, ops, arg, perm, level)                          \
	__module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, level, 0)

/* A compile-time check that the variable has the parameter's type. */
#define __param_check(name, p, type)                                           \
	static_assert(__is_same(__typeof__(*(p)), type), "parameter " #name " has the wrong type")

#define param_check_byte(name, p) __param_check(name, p, unsigned char)
#define param_check_short(name, p) __param_check(name, p, short)
#define param_check_ushort(name, p) __param_check(name, p, unsigned short)
#define param_check_int(name, p) __param_check(name, p, int)
#define param_check_uint(name, p) __param_check(name, p, unsigned int)
#define param_check_long(name, p) __param_check(name, p, long)
#define param_check_ulong(name, p) __param_check(name, p, unsigned long)
#define param_check_ullong(name, p) __param_check(name, p, unsigned long long)
#define param_check_hexint(name, p) __param_check(name, p, unsigned int)
#define param_check_charp(name, p) __param_check(name, p, char *)
#define param_check_bool(name, p) __param_check(name, p, bool)
#define param_check_bool_enable_only param_check_bool
#define param_check_invbool(name, p) __param_check(name, p, bool)
#define param_check_bint param_check_int

#define module_param_named(name, value, type, perm)                            \
	param_check_##type(name, &(value));                                    \
	module_param_cb(name, &param_ops_##type, &value, perm)
#define module_param_named_unsafe(name, value, type, perm)                     \
	param_check_##type(name, &(value));                                    \
	module_param_cb_unsafe(name, &param_ops_##type, &value, perm)
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
#define module_param_unsafe(name, type, perm) module_param_named_unsafe(name, name, type, perm)

/* Parameters of the image itself, without a prefix. */
#define core_param(name, var, type, perm)                                      \
	param_check_##type(name, &(var));                                      \
	__module_param_call("", name, &param_ops_##type, &var, perm, -1, 0)

#define module_param_string(name, string, len, perm)                           \
	static const struct kparam_string __param_string_##name = {len, string}; \
	__module_param_call(MODULE_PARAM_PREFIX, name, &param_ops_string,      \
			    (void *)&__param_string_##name, perm, -1, 0)

#define module_param_array_named(name, array, type, nump, perm)               \
	param_check_##type(name, &(array)[0]);                                 \
	static const struct kparam_array __param_arr_##name = {                \
		sizeof(array) / sizeof((array)[0]), sizeof((array)[0]), nump,  \
		&param_ops_##type, array};                                     \
	__module_param_call(MODULE_PARAM_PREFIX, name, &param_array_ops,       \
			    (void *)&__param_arr_##name, perm, -1, 0)
#define module_param_array(name, type, nump, perm)                             \
	module_param_array_named(name, name, type, nump, perm)
