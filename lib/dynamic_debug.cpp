// Dynamic debug: the tables of debug-message descriptors of the image and
// of each module, the query language that switches them, the class-map
// parameters and the printing helper that builds the optional prefix.

#define pr_fmt(fmt) "dyndbg: " fmt
#define MODULE_PARAM_PREFIX "dynamic_debug."

#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/ctype.h>
#include <kavro/dynamic_debug.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/list.h>
#include <kavro/lockdep.h>
#include <kavro/moduleparam.h>
#include <kavro/mutex.h>
#include <kavro/parser.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/string_helpers.h>

// Weak, so that a program with no debug sites at all still links: the
// bounds are then both null and the section counts as empty.
extern "C" {
extern struct _ddebug __start___dyndbg[] __attribute__((weak));
extern struct _ddebug __stop___dyndbg[] __attribute__((weak));
extern struct ddebug_class_map __start___dyndbg_classes[] __attribute__((weak));
extern struct ddebug_class_map __stop___dyndbg_classes[] __attribute__((weak));
}

namespace {

struct ddebug_table {
	struct list_head link;
	struct list_head maps;
	const char *mod_name;
	unsigned int num_ddebugs;
	struct _ddebug *ddebugs;
};
static_assert(sizeof(struct ddebug_table) == 56, "table size used in the start-up report");

struct ddebug_query {
	const char *filename;
	const char *module;
	const char *function;
	const char *format;
	const char *class_string;
	unsigned int first_lineno, last_lineno;
};

struct flag_settings {
	unsigned int flags;
	unsigned int mask;
};

constexpr int MAXWORDS = 9;
constexpr int PREFIX_SIZE = 128;
constexpr size_t USER_BUF_PAGE = 4096;
// Parameter read handlers are given a page.
constexpr size_t PARAM_BUFFER_SIZE = 4096;

LIST_HEAD(ddebug_tables);
DEFINE_MUTEX(ddebug_lock);

int verbose;

// Letters in the order they are listed.
constexpr struct {
	unsigned int flag;
	char opt_char;
} opt_array[] = {
	{_DPRINTK_FLAGS_PRINT, 'p'},
	{_DPRINTK_FLAGS_INCL_MODNAME, 'm'},
	{_DPRINTK_FLAGS_INCL_FUNCNAME, 'f'},
	{_DPRINTK_FLAGS_INCL_SOURCENAME, 's'},
	{_DPRINTK_FLAGS_INCL_LINENO, 'l'},
	{_DPRINTK_FLAGS_INCL_TID, 't'},
	{_DPRINTK_FLAGS_NONE, '_'},
};

struct flagsbuf {
	char buf[ARRAY_SIZE(opt_array) + 1];
};

#define vpr_info(lvl, fmt, ...)                                                \
	do {                                                                   \
		if (verbose >= (lvl))                                          \
			pr_info(fmt, ##__VA_ARGS__);                           \
	} while (0)

const char *ddebug_describe_flags(unsigned int flags, struct flagsbuf *fb)
{
	char *p = fb->buf;

	for (const auto &o : opt_array)
		if (flags & o.flag)
			*p++ = o.opt_char;
	if (p == fb->buf)
		*p++ = '_';
	*p = '\0';
	return fb->buf;
}

// A NUL-terminated copy of len bytes, which need not be terminated.
char *copy_text(const char *s, size_t len)
{
	char *p = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));

	if (p) {
		memcpy(p, s, len);
		p[len] = '\0';
	}
	return p;
}

const char *kbasename(const char *path)
{
	const char *tail = strrchr(path, '/');

	return tail ? tail + 1 : path;
}

void vpr_info_dq(const struct ddebug_query *query, const char *msg)
{
	if (verbose < 3)
		return;

	const char *fmt = query->format ? query->format : "";
	int fmtlen = (int)strlen(fmt);

	// A newline at the end of a format would split the log line.
	while (fmtlen && fmt[fmtlen - 1] == '\n')
		fmtlen--;
	pr_info("%s: func=\"%s\" file=\"%s\" module=\"%s\" format=\"%.*s\" lineno=%u-%u class=%s\n",
		msg, query->function ? query->function : "",
		query->filename ? query->filename : "", query->module ? query->module : "",
		fmtlen, fmt, query->first_lineno, query->last_lineno,
		query->class_string ? query->class_string : "");
}

// The class map of the table that names cls, with the class's id.
const struct ddebug_class_map *ddebug_find_valid_class(const struct ddebug_table *dt,
							const char *class_string,
							int *class_id)
{
	const struct ddebug_class_map *map;

	list_for_each_entry(map, &dt->maps, link) {
		int idx = match_string(map->class_names, map->length, class_string);

		if (idx >= 0) {
			*class_id = idx + map->base;
			return map;
		}
	}
	*class_id = -ENOENT;
	return nullptr;
}

const char *ddebug_class_name(const struct ddebug_table *dt, const struct _ddebug *dp)
{
	const struct ddebug_class_map *map;

	list_for_each_entry(map, &dt->maps, link) {
		if ((int)dp->class_id >= map->base && (int)dp->class_id < map->base + map->length)
			return map->class_names[dp->class_id - map->base];
	}
	return nullptr;
}

void ddebug_key_enable(struct _ddebug *dp)
{
	atomic_set(&dp->key.enabled, 1);
}

void ddebug_key_disable(struct _ddebug *dp)
{
	atomic_set(&dp->key.enabled, 0);
}

// Applies the flag change to every matching site. Returns the number of
// sites matched.
int ddebug_change(const struct ddebug_query *query, const struct flag_settings *modifiers)
{
	lockdep_assert_held(&ddebug_lock);
	struct ddebug_table *dt;
	unsigned int nfound = 0;
	struct flagsbuf fbuf, nbuf;

	list_for_each_entry(dt, &ddebug_tables, link) {
		int valid_class;

		if (query->module && !match_wildcard(query->module, dt->mod_name))
			continue;

		if (query->class_string) {
			if (!ddebug_find_valid_class(dt, query->class_string, &valid_class))
				continue;
		} else {
			// Classed sites are touched only by queries naming the class.
			valid_class = _DPRINTK_CLASS_DFLT;
		}

		for (unsigned int i = 0; i < dt->num_ddebugs; i++) {
			struct _ddebug *dp = &dt->ddebugs[i];

			if ((int)dp->class_id != valid_class)
				continue;
			if (query->filename && !match_wildcard(query->filename, dp->filename) &&
			    !match_wildcard(query->filename, kbasename(dp->filename)))
				continue;
			if (query->function && !match_wildcard(query->function, dp->function))
				continue;
			if (query->format) {
				if (*query->format == '^') {
					const char *anchored = query->format + 1;

					if (strncmp(dp->format, anchored, strlen(anchored)))
						continue;
				} else if (!strstr(dp->format, query->format)) {
					continue;
				}
			}
			if (query->first_lineno && dp->lineno < query->first_lineno)
				continue;
			if (query->last_lineno && dp->lineno > query->last_lineno)
				continue;

			nfound++;

			unsigned int newflags = (dp->flags & modifiers->mask) | modifiers->flags;
			if (newflags == dp->flags)
				continue;
			if (dp->flags & _DPRINTK_FLAGS_PRINT) {
				if (!(newflags & _DPRINTK_FLAGS_PRINT))
					ddebug_key_disable(dp);
			} else if (newflags & _DPRINTK_FLAGS_PRINT) {
				ddebug_key_enable(dp);
			}
			vpr_info(4, "changed %s:%d [%s]%s %s => %s\n", dp->filename, dp->lineno,
				 dt->mod_name, dp->function, ddebug_describe_flags(dp->flags, &fbuf),
				 ddebug_describe_flags(newflags, &nbuf));
			dp->flags = newflags;
		}
	}

	if (!nfound && verbose)
		pr_info("no matches for query\n");
	return (int)nfound;
}

// Splits buf in place into at most maxwords words; quotes group blanks
// into one word and a word starting with '#' ends the query.
int ddebug_tokenize(char *buf, char *words[], int maxwords)
{
	int nwords = 0;

	while (*buf) {
		char *end;

		buf = skip_spaces(buf);
		if (!*buf)
			break;
		if (*buf == '#')
			break;

		if (*buf == '"' || *buf == '\'') {
			int quote = *buf++;

			for (end = buf; *end && *end != quote; end++)
				;
			if (!*end) {
				pr_err("unclosed quote: %s\n", buf);
				return -EINVAL;
			}
		} else {
			for (end = buf; *end && !isspace(*end); end++)
				;
		}

		if (nwords == maxwords) {
			pr_err("too many words, legal max <=%d\n", maxwords);
			return -EINVAL;
		}
		if (*end)
			*end++ = '\0';
		words[nwords++] = buf;
		buf = end;
	}

	if (verbose >= 3) {
		pr_info("split into words:");
		for (int i = 0; i < nwords; i++)
			pr_cont(" \"%s\"", words[i]);
		pr_cont("\n");
	}
	return nwords;
}

// An empty number is an absent bound.
int parse_lineno(const char *str, unsigned int *val)
{
	if (*str == '\0') {
		*val = 0;
		return 0;
	}
	if (kstrtouint(str, 10, val) < 0) {
		pr_err("bad line-number: %s\n", str);
		return -EINVAL;
	}
	return 0;
}

int parse_linerange(struct ddebug_query *query, char *first)
{
	char *last = strchr(first, '-');

	if (query->first_lineno || query->last_lineno) {
		pr_err("match-spec: line used 2x\n");
		return -EINVAL;
	}
	if (last)
		*last++ = '\0';
	if (parse_lineno(first, &query->first_lineno) < 0)
		return -EINVAL;
	if (last) {
		if (parse_lineno(last, &query->last_lineno) < 0)
			return -EINVAL;
		// "N-" is open-ended.
		if (!*last)
			query->last_lineno = UINT_MAX;
		if (query->last_lineno < query->first_lineno) {
			pr_err("last-line:%d < 1st-line:%d\n", query->last_lineno,
			       query->first_lineno);
			return -EINVAL;
		}
	} else {
		query->last_lineno = query->first_lineno;
	}
	vpr_info(3, "parsed line %d-%d\n", query->first_lineno, query->last_lineno);
	return 0;
}

int check_set(const char **dest, char *str, const char *name)
{
	if (*dest) {
		pr_err("match-spec:%s val:%s overridden by %s\n", name, *dest, str);
		return -EINVAL;
	}
	*dest = str;
	return 0;
}

int ddebug_parse_query(char *words[], int nwords, struct ddebug_query *query,
		       const char *modname)
{
	if (nwords % 2 != 0) {
		pr_err("expecting pairs of match-spec <value>\n");
		return -EINVAL;
	}

	for (int i = 0; i < nwords; i += 2) {
		char *keyword = words[i];
		char *arg = words[i + 1];
		int rc;

		if (!strcmp(keyword, "func")) {
			rc = check_set(&query->function, arg, "func");
		} else if (!strcmp(keyword, "file")) {
			if (check_set(&query->filename, arg, "file"))
				return -EINVAL;

			// "file path:tail": the tail is a function or a line range.
			char *fline = strchr(arg, ':');
			if (!fline)
				continue;
			*fline++ = '\0';
			if (isalpha(*fline) || *fline == '*' || *fline == '?')
				rc = check_set(&query->function, fline, "func");
			else
				rc = parse_linerange(query, fline);
		} else if (!strcmp(keyword, "module")) {
			rc = check_set(&query->module, arg, "module");
		} else if (!strcmp(keyword, "format")) {
			string_unescape_inplace(arg, UNESC_SPACE | UNESC_OCTAL | UNESC_SPECIAL);
			rc = check_set(&query->format, arg, "format");
		} else if (!strcmp(keyword, "line")) {
			rc = parse_linerange(query, arg);
		} else if (!strcmp(keyword, "class")) {
			rc = check_set(&query->class_string, arg, "class");
		} else {
			pr_err("unknown keyword \"%s\"\n", keyword);
			return -EINVAL;
		}
		if (rc)
			return rc;
	}
	if (!query->module && modname)
		query->module = modname;

	vpr_info_dq(query, "parsed");
	return 0;
}

int ddebug_parse_flags(const char *str, struct flag_settings *modifiers)
{
	int op = *str++;

	switch (op) {
	case '+':
	case '-':
	case '=':
		break;
	default:
		pr_err("bad flag-op %c, at start of %s\n", op, str - 1);
		return -EINVAL;
	}
	vpr_info(3, "op='%c'\n", op);

	unsigned int letters = 0;
	for (; *str; ++str) {
		bool found = false;

		for (const auto &o : opt_array) {
			if (*str == o.opt_char) {
				letters |= o.flag;
				found = true;
				break;
			}
		}
		if (!found) {
			pr_err("unknown flag '%c'\n", *str);
			return -EINVAL;
		}
	}
	vpr_info(3, "flags=0x%x\n", letters);

	switch (op) {
	case '=':
		modifiers->mask = 0;
		modifiers->flags = letters;
		break;
	case '+':
		modifiers->mask = ~0U;
		modifiers->flags = letters;
		break;
	case '-':
		modifiers->mask = ~letters;
		modifiers->flags = 0;
		break;
	}
	vpr_info(3, "*flagsp=0x%x *maskp=0x%x\n", modifiers->flags, modifiers->mask);
	return 0;
}

int ddebug_exec_query(char *query_string, const char *modname)
{
	struct flag_settings modifiers = {};
	struct ddebug_query query = {};
	char *words[MAXWORDS];
	int nwords, nfound;

	nwords = ddebug_tokenize(query_string, words, MAXWORDS);
	if (nwords <= 0) {
		pr_err("tokenize failed\n");
		return -EINVAL;
	}
	// The last word is the flag change.
	if (ddebug_parse_flags(words[nwords - 1], &modifiers)) {
		pr_err("flags parse failed\n");
		return -EINVAL;
	}
	if (ddebug_parse_query(words, nwords - 1, &query, modname)) {
		pr_err("query parse failed\n");
		return -EINVAL;
	}

	{
		MutexGuard guard(&ddebug_lock);
		nfound = ddebug_change(&query, &modifiers);
	}
	vpr_info_dq(&query, nfound ? "applied" : "no-match");
	return nfound;
}

unsigned long classmap_bitmask(int width)
{
	if (width <= 0)
		return 0;
	if (width >= BITS_PER_LONG)
		return ~0UL;
	return (1UL << width) - 1;
}

// Runs one class query per class whose bit differs between the two sets.
int ddebug_apply_class_bitmap(const struct ddebug_class_param *dcp, const unsigned long *new_bits,
			      const unsigned long *old_bits)
{
	const struct ddebug_class_map *map = dcp->map;
	int matches = 0;
	int nbits = min(map->length, BITS_PER_LONG);
	char query[PREFIX_SIZE];

	if (*new_bits != *old_bits)
		vpr_info(2, "apply: 0x%lx to: 0x%lx\n", *new_bits, *old_bits);

	for (int bi = 0; bi < nbits; bi++) {
		bool on = (*new_bits >> bi) & 1;

		if (on == (bool)((*old_bits >> bi) & 1))
			continue;
		snprintf(query, sizeof(query), "class %s %c%s", map->class_names[bi],
			 on ? '+' : '-', dcp->flags);
		int ct = ddebug_exec_queries(query, nullptr);
		if (ct > 0)
			matches += ct;
		vpr_info(2, "bit_%d: %d matches on class: %s -> 0x%lx\n", bi, ct,
			 map->class_names[bi], *new_bits);
	}
	return matches;
}

int param_set_dyndbg_classnames(const char *instr, const struct kernel_param *kp)
{
	const struct ddebug_class_param *dcp = (const struct ddebug_class_param *)kp->arg;
	const struct ddebug_class_map *map = dcp->map;
	int totct = 0;
	char *cl_str, *tmp;

	cl_str = copy_text(instr, strlen(instr));
	if (!cl_str)
		return -ENOMEM;
	char *nl = strchr(cl_str, '\n');
	if (nl)
		*nl = '\0';

	// Start from the current state and change it item by item; each
	// change is applied at once against the state before it.
	unsigned long curr_bits = map->map_type == DD_CLASS_TYPE_LEVEL_NAMES
					  ? classmap_bitmask((int)*dcp->lvl)
					  : *dcp->bits;
	vpr_info(1, "\"%s\" > %s:0x%lx\n", cl_str, kp->name, curr_bits);

	for (char *item = cl_str; item; item = tmp) {
		bool wanted;

		tmp = strchr(item, ',');
		if (tmp)
			*tmp++ = '\0';
		if (*item == '-') {
			wanted = false;
			item++;
		} else {
			wanted = true;
			if (*item == '+')
				item++;
		}

		int cls_id = match_string(map->class_names, map->length, item);
		if (cls_id < 0) {
			pr_err("%s unknown to %s\n", item, kp->name);
			continue;
		}

		if (map->map_type == DD_CLASS_TYPE_DISJOINT_NAMES) {
			if (cls_id >= BITS_PER_LONG || (bool)((curr_bits >> cls_id) & 1) == wanted) {
				vpr_info(3, "no change on %s\n", item);
				continue;
			}
			unsigned long new_bits = curr_bits ^ BIT(cls_id);
			totct += ddebug_apply_class_bitmap(dcp, &new_bits, &curr_bits);
			curr_bits = new_bits;
			*dcp->bits = curr_bits;
			vpr_info(2, "%s: changed bit %d:%s\n", kp->name, cls_id,
				 map->class_names[cls_id]);
		} else {
			// A level turns on every class below it.
			unsigned int level = wanted ? cls_id + 1 : cls_id;
			unsigned long new_bits = classmap_bitmask((int)level);

			totct += ddebug_apply_class_bitmap(dcp, &new_bits, &curr_bits);
			vpr_info(2, "%s: changed bit-%d: \"%s\" %lx->%lx\n", kp->name, cls_id,
				 map->class_names[cls_id], curr_bits, new_bits);
			curr_bits = new_bits;
			*dcp->lvl = level;
		}
	}
	vpr_info(1, "total matches: %d\n", totct);
	kfree(cl_str);
	return 0;
}

// The table list and the class maps it holds.
void ddebug_table_free(struct ddebug_table *dt)
{
	lockdep_assert_held(&ddebug_lock);
	struct ddebug_class_map *map, *next;

	list_del_init(&dt->link);
	list_for_each_entry_safe(map, next, &dt->maps, link)
		list_del_init(&map->link);
	kfree(dt);
}

void ddebug_remove_all_tables(void)
{
	MutexGuard guard(&ddebug_lock);

	while (!list_empty(&ddebug_tables))
		ddebug_table_free(list_first_entry(&ddebug_tables, struct ddebug_table, link));
}

void ddebug_attach_module_classes(struct ddebug_table *dt, struct ddebug_class_map *classes,
				  unsigned int num_classes)
{
	int ct = 0;

	for (unsigned int i = 0; i < num_classes; i++) {
		struct ddebug_class_map *cm = &classes[i];

		if (strcmp(cm->mod_name, dt->mod_name))
			continue;
		// A map is in one table's list at a time: a second table of
		// the same name (sites of one module that are not adjacent)
		// leaves it where it is.
		if (cm->link.next && !list_empty(&cm->link))
			continue;
		vpr_info(2, "class[%d]: module:%s base:%d len:%d ty:%d\n", i, cm->mod_name,
			 cm->base, cm->length, cm->map_type);
		for (int j = 0; j < cm->length; j++)
			vpr_info(3, " %d: %d %s\n", j + cm->base, j, cm->class_names[j]);
		list_add(&cm->link, &dt->maps);
		ct++;
	}
	if (ct)
		vpr_info(1, "module:%s attached %d classes\n", dt->mod_name, ct);
}

int ddebug_dyndbg_param_cb(char *param, char *val, const char *modname, int on_err)
{
	char *sep = strchr(param, '.');

	if (sep) {
		// "module.dyndbg": a query whose default module is that one.
		*sep = '\0';
		modname = param;
		param = sep + 1;
	}
	if (strcmp(param, "dyndbg"))
		return on_err;

	char plus_p[] = "+p";
	// Failing queries are reported by the query code; they never fail
	// the parameter.
	(void)ddebug_exec_queries(val ? val : plus_p, modname);
	return 0;
}

int ddebug_dyndbg_boot_param_cb(char *param, char *val, const char *unused, void *arg)
{
	vpr_info(1, "%s=\"%s\"\n", param, val ? val : "");
	return ddebug_dyndbg_param_cb(param, val, nullptr, 0);
}

// The "dyndbg=" option is handled with the rest of the command line once
// the tables exist; this only claims it.
int __init dyndbg_setup(char *str)
{
	return 1;
}

struct outbuf {
	char *buf;
	size_t size;
	size_t len;

	char *at() { return len < size ? buf + len : nullptr; }
	size_t room() const { return len < size ? size - len : 0; }
};

__printf(2, 3) void out_printf(struct outbuf *o, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	int n = vsnprintf(o->at(), o->room(), fmt, args);
	va_end(args);
	if (n > 0)
		o->len += n;
}

void out_escaped(struct outbuf *o, const char *s)
{
	int n = string_escape_mem(s, strlen(s), o->at(), o->room(), ESC_SPACE, "\t\r\n\"");

	if (n > 0)
		o->len += n;
	// string_escape_mem does not terminate; vsnprintf afterwards does.
}

} // namespace

module_param(verbose, int, 0644);
__setup("dyndbg=", dyndbg_setup);

extern "C" {

bool ddebug_init_success;

static char *dynamic_emit_prefix(const struct _ddebug *desc, char *buf)
{
	int pos = 0;
	auto remaining = [&pos]() -> size_t { return pos < PREFIX_SIZE ? PREFIX_SIZE - pos : 0; };
	auto at = [&]() { return pos < PREFIX_SIZE ? buf + pos : nullptr; };

	if (desc->flags & _DPRINTK_FLAGS_INCL_TID) {
		if (preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_MASK))
			pos += snprintf(at(), remaining(), "<intr> ");
		else
			pos += snprintf(at(), remaining(), "[%d] ", current->pid);
	}
	int pos_after_tid = pos;
	if (desc->flags & _DPRINTK_FLAGS_INCL_MODNAME)
		pos += snprintf(at(), remaining(), "%s:", desc->modname);
	if (desc->flags & _DPRINTK_FLAGS_INCL_FUNCNAME)
		pos += snprintf(at(), remaining(), "%s:", desc->function);
	if (desc->flags & _DPRINTK_FLAGS_INCL_SOURCENAME)
		pos += snprintf(at(), remaining(), "%s:", desc->filename);
	if (desc->flags & _DPRINTK_FLAGS_INCL_LINENO)
		pos += snprintf(at(), remaining(), "%d:", desc->lineno);
	if (pos - pos_after_tid)
		pos += snprintf(at(), remaining(), " ");
	if (pos >= PREFIX_SIZE)
		buf[PREFIX_SIZE - 1] = '\0';
	return buf;
}

void __dynamic_pr_debug(struct _ddebug *descriptor, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;
	char buf[PREFIX_SIZE] = "";

	BUG_ON(!descriptor);
	BUG_ON(!fmt);

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	if (descriptor->flags & _DPRINTK_FLAGS_INCL_ANY)
		dynamic_emit_prefix(descriptor, buf);
	printk(KERN_DEBUG "%s%pV", buf, &vaf);
	va_end(args);
}

int ddebug_exec_queries(char *query, const char *modname)
{
	char *split;
	int i, errs = 0, exitcode = 0, rc, nfound = 0;

	for (i = 0; query; query = split) {
		split = strpbrk(query, ";\n");
		if (split)
			*split++ = '\0';

		query = skip_spaces(query);
		if (!*query || *query == '#')
			continue;

		vpr_info(1, "query %d: \"%s\" mod:%s\n", i, query, modname ? modname : "*");

		rc = ddebug_exec_query(query, modname);
		if (rc < 0) {
			errs++;
			exitcode = rc;
		} else {
			nfound += rc;
		}
		i++;
	}
	if (i)
		vpr_info(2, "processed %d queries, with %d matches, %d errs\n", i, nfound, errs);

	if (exitcode)
		return exitcode;
	return nfound;
}

int ddebug_add_module(struct _ddebug_info *di, const char *modname)
{
	struct ddebug_table *dt;

	vpr_info(3, "add-module: %s.%d sites\n", modname, di->num_descs);
	if (!di->num_descs) {
		vpr_info(3, " skip %s\n", modname);
		return 0;
	}

	dt = static_cast<struct ddebug_table *>(kzalloc(sizeof(*dt), GFP_KERNEL));
	if (!dt) {
		pr_err("error adding module: %s\n", modname);
		return -ENOMEM;
	}
	// The name is not copied: a built-in name is constant and a module's
	// lives as long as the module.
	dt->mod_name = modname;
	dt->ddebugs = di->descs;
	dt->num_ddebugs = di->num_descs;
	INIT_LIST_HEAD(&dt->link);
	INIT_LIST_HEAD(&dt->maps);

	{
		MutexGuard guard(&ddebug_lock);

		if (di->classes && di->num_classes)
			ddebug_attach_module_classes(dt, di->classes, di->num_classes);
		list_add_tail(&dt->link, &ddebug_tables);
	}

	vpr_info(1, "%3u debug prints in module %s\n", di->num_descs, modname);
	return 0;
}

int ddebug_remove_module(const char *mod_name)
{
	struct ddebug_table *dt, *nextdt;
	int ret = -ENOENT;

	MutexGuard guard(&ddebug_lock);
	list_for_each_entry_safe(dt, nextdt, &ddebug_tables, link) {
		if (dt->mod_name == mod_name) {
			ddebug_table_free(dt);
			ret = 0;
			break;
		}
	}
	if (!ret)
		vpr_info(2, "removed module \"%s\"\n", mod_name);
	return ret;
}

int ddebug_dyndbg_module_param_cb(char *param, char *val, const char *module)
{
	vpr_info(1, "module: %s %s=\"%s\"\n", module, param, val ? val : "");
	return ddebug_dyndbg_param_cb(param, val, module, -ENOENT);
}

long ddebug_control_write(const char *ubuf, size_t len)
{
	if (len == 0)
		return 0;
	if (len > USER_BUF_PAGE - 1) {
		pr_warn("expected <%d bytes into control\n", (int)USER_BUF_PAGE);
		return -E2BIG;
	}
	char *tmpbuf = copy_text(ubuf, len);
	if (!tmpbuf)
		return -ENOMEM;
	vpr_info(2, "read %zu bytes from userspace\n", len);

	int ret = ddebug_exec_queries(tmpbuf, nullptr);
	kfree(tmpbuf);
	if (ret < 0)
		return ret;
	return (long)len;
}

size_t ddebug_control_read(char *buf, size_t size)
{
	struct outbuf o = {buf, size, 0};
	struct ddebug_table *dt;
	struct flagsbuf flags;

	if (size)
		buf[0] = '\0';

	MutexGuard guard(&ddebug_lock);
	out_printf(&o, "# filename:lineno [module]function flags format\n");
	list_for_each_entry(dt, &ddebug_tables, link) {
		for (unsigned int i = dt->num_ddebugs; i-- > 0;) {
			const struct _ddebug *dp = &dt->ddebugs[i];

			out_printf(&o, "%s:%u [%s]%s =%s \"", dp->filename, dp->lineno, dt->mod_name,
				   dp->function, ddebug_describe_flags(dp->flags, &flags));
			out_escaped(&o, dp->format);
			out_printf(&o, "\"");
			if (dp->class_id != _DPRINTK_CLASS_DFLT) {
				const char *name = ddebug_class_name(dt, dp);

				if (name)
					out_printf(&o, " class:%s", name);
				else
					out_printf(&o, " class unknown, _id:%d", dp->class_id);
			}
			out_printf(&o, "\n");
		}
	}
	return o.len;
}

int param_set_dyndbg_classes(const char *instr, const struct kernel_param *kp)
{
	const struct ddebug_class_param *dcp = (const struct ddebug_class_param *)kp->arg;
	const struct ddebug_class_map *map = dcp->map;
	unsigned long inrep, new_bits, old_bits;
	int totct = 0;

	switch (map->map_type) {
	case DD_CLASS_TYPE_DISJOINT_NAMES:
	case DD_CLASS_TYPE_LEVEL_NAMES:
		return param_set_dyndbg_classnames(instr, kp);

	case DD_CLASS_TYPE_DISJOINT_BITS:
	case DD_CLASS_TYPE_LEVEL_NUM:
		if (kstrtoul(instr, 0, &inrep)) {
			pr_err("expecting numeric input: %s > %s\n", instr, kp->name);
			return -EINVAL;
		}
		break;

	default:
		pr_err("%s: bad map type: %d\n", kp->name, map->map_type);
		return -EINVAL;
	}

	if (map->map_type == DD_CLASS_TYPE_DISJOINT_BITS) {
		unsigned long mask = classmap_bitmask(map->length);

		if (inrep & ~mask) {
			pr_warn("%s: input: 0x%lx exceeds mask: 0x%lx, masking\n", kp->name, inrep,
				mask);
			inrep &= mask;
		}
		vpr_info(2, "bits:%lx > %s\n", inrep, kp->name);
		totct += ddebug_apply_class_bitmap(dcp, &inrep, dcp->bits);
		*dcp->bits = inrep;
	} else {
		old_bits = classmap_bitmask((int)*dcp->lvl);
		if (inrep > (unsigned long)map->length) {
			pr_warn("%s: level:%ld exceeds max:%d, clamping\n", kp->name, (long)inrep,
				map->length);
			inrep = map->length;
		}
		new_bits = classmap_bitmask((int)inrep);
		vpr_info(2, "lvl:%ld bits:0x%lx > %s\n", (long)inrep, new_bits, kp->name);
		totct += ddebug_apply_class_bitmap(dcp, &new_bits, &old_bits);
		*dcp->lvl = (unsigned int)inrep;
	}
	vpr_info(1, "%s: total matches: %d\n", kp->name, totct);
	return 0;
}

int param_get_dyndbg_classes(char *buffer, const struct kernel_param *kp)
{
	const struct ddebug_class_param *dcp = (const struct ddebug_class_param *)kp->arg;

	switch (dcp->map->map_type) {
	case DD_CLASS_TYPE_DISJOINT_NAMES:
	case DD_CLASS_TYPE_DISJOINT_BITS:
		return scnprintf(buffer, PARAM_BUFFER_SIZE, "0x%lx\n", *dcp->bits);
	case DD_CLASS_TYPE_LEVEL_NAMES:
	case DD_CLASS_TYPE_LEVEL_NUM:
		return scnprintf(buffer, PARAM_BUFFER_SIZE, "%d\n", *dcp->lvl);
	default:
		return -1;
	}
}

const struct kernel_param_ops param_ops_dyndbg_classes = {
	0,
	param_set_dyndbg_classes,
	param_get_dyndbg_classes,
	nullptr,
};

int __init dynamic_debug_init(void)
{
	struct _ddebug *iter, *iter_mod_start;
	int ret, i, mod_sites, mod_ct;
	const char *modname;
	struct _ddebug_info di = {};

	// Modules announce their tables through the module notifier; the
	// module loader calls ddebug_add_module and ddebug_remove_module.

	struct _ddebug *start = __start___dyndbg, *stop = __stop___dyndbg;

	if (start == stop) {
		pr_warn("_ddebug table is empty in a CONFIG_DYNAMIC_DEBUG build\n");
		return 1;
	}

	di.classes = __start___dyndbg_classes;
	di.num_classes = (unsigned int)(__stop___dyndbg_classes - __start___dyndbg_classes);

	// Adjacent descriptors of one module name form that module's table.
	iter = iter_mod_start = start;
	modname = iter->modname;
	i = mod_sites = mod_ct = 0;
	for (; iter < stop; iter++, i++, mod_sites++) {
		if (strcmp(modname, iter->modname)) {
			mod_ct++;
			di.num_descs = mod_sites;
			di.descs = iter_mod_start;
			ret = ddebug_add_module(&di, modname);
			if (ret)
				goto out_err;
			mod_sites = 0;
			modname = iter->modname;
			iter_mod_start = iter;
		}
	}
	di.num_descs = mod_sites;
	di.descs = iter_mod_start;
	ret = ddebug_add_module(&di, modname);
	if (ret)
		goto out_err;

	ddebug_init_success = true;
	vpr_info(1, "%d prdebugs in %d modules, %d KiB in ddebug tables, %d kiB in __dyndbg section\n",
		 i, mod_ct, (int)((mod_ct * sizeof(struct ddebug_table)) >> 10),
		 (int)((i * sizeof(struct _ddebug)) >> 10));
	if (di.num_classes)
		vpr_info(2, "  %d builtin ddebug class-maps\n", di.num_classes);

	// The boot parameters could not act before the tables existed.
	{
		char *cmdline = copy_text(boot_command_line, strlen(boot_command_line));

		if (cmdline) {
			parse_args("dyndbg params", cmdline, nullptr, 0, 0, 0, nullptr,
				   ddebug_dyndbg_boot_param_cb);
			kfree(cmdline);
		}
	}
	return 0;

out_err:
	ddebug_remove_all_tables();
	return 0;
}

// The control files belong in debugfs and proc; until those exist the
// control interface is ddebug_control_read and ddebug_control_write.
int __init dynamic_debug_init_control(void)
{
	if (!ddebug_init_success)
		return -ENODEV;
	return 0;
}

} // extern "C"

early_initcall(dynamic_debug_init);
fs_initcall(dynamic_debug_init_control);
