/*
 * Dynamic debug: every debug message site is a descriptor in the
 * "__dyndbg" section, silent until a query switches its print flag on.
 * Queries name sites by module, file, function, format, line range or
 * class; they come from the control interface, the "dyndbg=" boot
 * parameter and per-module "dyndbg" parameters.
 */
#pragma once

#include <stdarg.h>
#include <kavro/atomic.h>
#include <kavro/compiler.h>
#include <kavro/list.h>
#include <kavro/types.h>

struct kernel_param;
struct kernel_param_ops;
struct module;

/* Flag bits of a descriptor; the letters are "pmflst" as listed below. */
#define _DPRINTK_FLAGS_NONE 0
#define _DPRINTK_FLAGS_PRINT (1 << 0)
#define _DPRINTK_FLAGS_INCL_MODNAME (1 << 1)
#define _DPRINTK_FLAGS_INCL_FUNCNAME (1 << 2)
#define _DPRINTK_FLAGS_INCL_LINENO (1 << 3)
#define _DPRINTK_FLAGS_INCL_TID (1 << 4)
#define _DPRINTK_FLAGS_INCL_SOURCENAME (1 << 5)
#define _DPRINTK_FLAGS_INCL_ANY                                                \
	(_DPRINTK_FLAGS_INCL_MODNAME | _DPRINTK_FLAGS_INCL_FUNCNAME |          \
	 _DPRINTK_FLAGS_INCL_LINENO | _DPRINTK_FLAGS_INCL_TID |                \
	 _DPRINTK_FLAGS_INCL_SOURCENAME)
#define _DPRINTK_FLAGS_DEFAULT 0

/* The class of a site that belongs to no class map. */
#define _DPRINTK_CLASS_DFLT 63
#define _DPRINTK_CLASS_BITS 6

/*
 * The switch a call site tests. It is set exactly while the site's print
 * flag is. The call site reads it directly: once code patching exists it
 * becomes a patched branch, and only the enable/disable helpers below and
 * the test in the call-site macro change.
 */
struct ddebug_key {
	atomic_t enabled;
	unsigned long reserved;
};

struct _ddebug {
	const char *modname;
	const char *function;
	const char *filename;
	const char *format;
	unsigned int lineno : 18;
	unsigned int class_id : _DPRINTK_CLASS_BITS;
	unsigned int flags : 8;
	struct ddebug_key key;
} __attribute__((__aligned__(8)));
static_assert(sizeof(struct _ddebug) == 56, "descriptor layout");

enum class_map_type {
	DD_CLASS_TYPE_DISJOINT_BITS,
	DD_CLASS_TYPE_LEVEL_NUM,
	DD_CLASS_TYPE_DISJOINT_NAMES,
	DD_CLASS_TYPE_LEVEL_NAMES,
};

struct ddebug_class_map {
	struct list_head link;
	struct module *mod;
	const char *mod_name;
	const char **class_names;
	const int length;
	const int base;
	enum class_map_type map_type;
};

/* A module's (or the image's) descriptor and class-map sections. */
struct _ddebug_info {
	struct _ddebug *descs;
	struct ddebug_class_map *classes;
	unsigned int num_descs;
	unsigned int num_classes;
};

struct ddebug_class_param {
	union {
		unsigned long *bits;
		unsigned int *lvl;
	};
	char flags[8];
	const struct ddebug_class_map *map;
};

extern "C" {
extern struct _ddebug __start___dyndbg[], __stop___dyndbg[];
extern struct ddebug_class_map __start___dyndbg_classes[], __stop___dyndbg_classes[];
extern bool ddebug_init_success;

__printf(2, 3) void __dynamic_pr_debug(struct _ddebug *descriptor, const char *fmt, ...);

[[nodiscard]] int ddebug_add_module(struct _ddebug_info *info, const char *modname);
int ddebug_remove_module(const char *mod_name);
[[nodiscard]] int ddebug_exec_queries(char *query, const char *modname);
int ddebug_dyndbg_module_param_cb(char *param, char *val, const char *modname);

/*
 * The control file's two halves, for the file system that shows it:
 * writing runs the bytes as queries (returns len or an error), reading
 * formats the listing into buf and returns the length the whole listing
 * has (as snprintf does).
 */
[[nodiscard]] long ddebug_control_write(const char *buf, size_t len);
size_t ddebug_control_read(char *buf, size_t size);

int param_set_dyndbg_classes(const char *instr, const struct kernel_param *kp);
int param_get_dyndbg_classes(char *buffer, const struct kernel_param *kp);
extern const struct kernel_param_ops param_ops_dyndbg_classes;

int dynamic_debug_init(void);
int dynamic_debug_init_control(void);
}

static inline bool ddebug_key_enabled(const struct _ddebug *dp)
{
	return atomic_read(&dp->key.enabled) != 0;
}

/*
 * Module name of a built-in site: the source file's base name without its
 * extension, unless the build names the module.
 */
template <unsigned long N> struct ddebug_modname_buf {
	char s[N];
	constexpr explicit ddebug_modname_buf(const char (&path)[N]) : s{}
	{
		unsigned long start = 0, end = N - 1;

		for (unsigned long i = 0; i + 1 < N; i++)
			if (path[i] == '/')
				start = i + 1;
		for (unsigned long i = start; i + 1 < N; i++)
			if (path[i] == '.') {
				end = i;
				break;
			}
		for (unsigned long i = start; i < end; i++)
			s[i - start] = path[i];
	}
};

#ifdef KBUILD_MODNAME
#define __DDEBUG_MODNAME(id) KBUILD_MODNAME
#define __DDEBUG_MODNAME_DECL(id)
#else
#define __DDEBUG_MODNAME_DECL(id)                                              \
	static constexpr ddebug_modname_buf __PASTE(id, _mod){__FILE__};
#define __DDEBUG_MODNAME(id) __PASTE(id, _mod).s
#endif

#define __DEFINE_DYNAMIC_DEBUG_METADATA_CLS(id, cls, fmt)                      \
	__DDEBUG_MODNAME_DECL(id)                                              \
	static struct _ddebug __used __aligned(8) __section("__dyndbg") id = { \
		__DDEBUG_MODNAME(id), __func__, __FILE__, (fmt), __LINE__,     \
		(cls), _DPRINTK_FLAGS_DEFAULT, {}}

#define __dynamic_func_call_cls(id, cls, fmt, func, ...)                       \
	do {                                                                   \
		__DEFINE_DYNAMIC_DEBUG_METADATA_CLS(id, cls, fmt);             \
		if (unlikely(ddebug_key_enabled(&id)))                         \
			func(&id, ##__VA_ARGS__);                              \
	} while (0)

/* A site of a class; the class comes from the module's class map. */
#define dynamic_pr_debug_cls(cls, fmt, ...)                                    \
	__dynamic_func_call_cls(__UNIQUE_ID(ddebug), cls, fmt, __dynamic_pr_debug, \
				fmt, ##__VA_ARGS__)

#define dynamic_pr_debug(fmt, ...)                                             \
	dynamic_pr_debug_cls(_DPRINTK_CLASS_DFLT, fmt, ##__VA_ARGS__)

/*
 * Declares the class names of a module: classes _base.._base+n-1 carry the
 * given names in order. A class parameter refers to the map by _var.
 */
#define DECLARE_DYNDBG_CLASSMAP(_var, _maptype, _base, ...)                    \
	__DDEBUG_MODNAME_DECL(_var)                                            \
	static const char *_var##_classnames[] = {__VA_ARGS__};                \
	static struct ddebug_class_map __aligned(8) __used                     \
		__section("__dyndbg_classes") _var = {                         \
			{nullptr, nullptr},                                    \
			nullptr,                                               \
			__DDEBUG_MODNAME(_var),                                \
			_var##_classnames,                                     \
			(int)ARRAY_SIZE(_var##_classnames),                    \
			(_base),                                               \
			(_maptype)}
