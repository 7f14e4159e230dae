// The in-kernel test runner of the test image: runs the registered cases
// at the two test-initcall stages, one line per case, and ends the run
// with "ktest: N passed, N failed". The guest test runner reads these lines.

#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/namei.h>
#include <kavro/ktest.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

extern "C" {
extern const struct ktest_case __ktest_cases_start[], __ktest_cases_end[];
}

namespace {

// "ktest=a,b": a copy, since the command line it comes from is init data
// and the last stage runs after that is freed.
char selection[256];
bool selection_given;
bool selection_too_long;

unsigned int passed, failed;

// Calls fn on every case in source order: the table holds each file's
// cases together, but the compiler may emit them in any order.
template <typename Fn> void for_each_case(Fn fn)
{
	const struct ktest_case *block = __ktest_cases_start;
	while (block < __ktest_cases_end) {
		const struct ktest_case *block_end = block;
		while (block_end < __ktest_cases_end && !strcmp(block_end->file, block->file))
			block_end++;
		for (int last = -1;;) {
			const struct ktest_case *next = nullptr;
			for (const struct ktest_case *c = block; c < block_end; c++)
				if (c->line > last && (!next || c->line < next->line))
					next = c;
			if (!next)
				break;
			fn(next);
			last = next->line;
		}
		block = block_end;
	}
}

// Whether `name` is one of the comma-separated names in the selection.
bool named_in_selection(const char *name)
{
	size_t len = strlen(name);
	for (const char *p = selection; *p;) {
		const char *comma = strchr(p, ',');
		size_t n = comma ? (size_t)(comma - p) : strlen(p);
		if (n == len && !memcmp(p, name, n))
			return true;
		if (!comma)
			break;
		p = comma + 1;
	}
	return false;
}

bool selected(const struct ktest_case *c)
{
	if (selection_given)
		return named_in_selection(c->suite);
	return !(c->flags & KTEST_ONLY_ON_REQUEST);
}

// A name given on the command line that matches no suite is a failure of
// its own: a misspelt suite would otherwise pass by running nothing.
unsigned int report_unknown_suites(void)
{
	unsigned int unknown = 0;
	for (const char *p = selection; selection_given && *p;) {
		const char *comma = strchr(p, ',');
		size_t n = comma ? (size_t)(comma - p) : strlen(p);
		bool found = false;
		for (const struct ktest_case *c = __ktest_cases_start; c < __ktest_cases_end; c++) {
			if (strlen(c->suite) == n && !memcmp(c->suite, p, n)) {
				found = true;
				break;
			}
		}
		if (!found) {
			pr_info("ktest: no suite named \"%.*s\"\n", (int)n, p);
			unknown++;
		}
		if (!comma)
			break;
		p = comma + 1;
	}
	return unknown;
}

void announce(void)
{
	unsigned int cases = 0, suites = 0;
	for (const struct ktest_case *c = __ktest_cases_start; c < __ktest_cases_end; c++) {
		if (!selected(c))
			continue;
		cases++;
		// A suite counts at its first selected case in the table.
		bool seen = false;
		for (const struct ktest_case *d = __ktest_cases_start; d < c && !seen; d++)
			seen = selected(d) && !strcmp(d->suite, c->suite);
		if (!seen)
			suites++;
	}
	pr_info("ktest: running %u cases in %u suites (%s)\n", cases, suites,
		selection_given ? selection : "all but the fatal ones");
	if (selection_too_long) {
		pr_info("ktest: the suite list is longer than %zu bytes\n", sizeof(selection) - 1);
		failed++;
	}
	failed += report_unknown_suites();
}

void run_stage(enum test_initcall_stage stage)
{
	if (stage == TEST_INITCALL_AT_INITCALLS)
		announce();

	for_each_case([&](const struct ktest_case *c) {
		if (c->stage != stage || !selected(c))
			return;
		// A fatal case announces itself: the run ends inside it.
		if ((c->flags & KTEST_ONLY_ON_REQUEST) && c->stage == TEST_INITCALL_AT_END)
			pr_info("ktest: %s.%s: started, expected to end the run\n", c->suite, c->name);
		struct ktest_result result = {};
		c->run(&result);
		if (result.failures) {
			failed++;
			pr_info("ktest: %s.%s: FAILED\n", c->suite, c->name);
		} else {
			passed++;
			pr_info("ktest: %s.%s: ok\n", c->suite, c->name);
		}
	});

	if (stage == TEST_INITCALL_AT_END)
		pr_info("ktest: %u passed, %u failed\n", passed, failed);
}

} // namespace

static int __init ktest_select(char *arg)
{
	selection_given = true;
	if (strscpy(selection, arg) < 0)
		selection_too_long = true;
	return 1;
}
__setup("ktest=", ktest_select);

static void ktest_run(enum test_initcall_stage stage)
{
	run_stage(stage);
}
test_initcall(ktest_run);

extern "C" void ktest_fail(struct ktest_result *kt, const char *file, int line, const char *what, ...)
{
	char buf[256];
	va_list args;

	kt->failures++;
	va_start(args, what);
	vsnprintf(buf, sizeof(buf), what, args);
	va_end(args);
	pr_info("ktest:   %s:%d: %s\n", file, line, buf);
}

extern "C" void ktest_print_value(const char *expr, bool is_signed, u64 value)
{
	// Addresses and masks read better in hexadecimal alone.
	if (!is_signed && value > 0xffffffffULL)
		pr_info("ktest:     %s = %#llx\n", expr, (unsigned long long)value);
	else if (is_signed)
		pr_info("ktest:     %s = %lld (%#llx)\n", expr, (long long)value,
			(unsigned long long)value);
	else
		pr_info("ktest:     %s = %llu (%#llx)\n", expr, (unsigned long long)value,
			(unsigned long long)value);
}

extern "C" void ktest_print_pointer(const char *expr, const void *value)
{
	pr_info("ktest:     %s = %px\n", expr, value);
}

extern "C" void ktest_note(const char *fmt, ...)
{
	char buf[256];
	va_list args;

	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	pr_info("ktest:     %s\n", buf);
}

extern "C" ssize_t ktest_read_file(const char *path, char *buf, size_t len)
{
	struct file *f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	ssize_t n = kernel_read(f, buf, len - 1, &pos);
	fput(f);
	if (n >= 0)
		buf[n] = 0;
	return n;
}

extern "C" ssize_t ktest_write_file(const char *path, const char *text)
{
	struct file *f = filp_open(path, O_WRONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	ssize_t n = kernel_write(f, text, strlen(text), &pos);
	fput(f);
	return n;
}

extern "C" int ktest_statfs(const char *path, struct kstatfs *st)
{
	struct path p;
	int err = kern_path(path, LOOKUP_FOLLOW, &p);
	if (err)
		return err;
	err = vfs_statfs(&p, st);
	path_put(&p);
	return err;
}

extern "C" int ktest_mount(const char *dev_name, const char *dir, const char *type,
			   unsigned long flags, const char *options)
{
	char *page = nullptr;
	if (options) {
		page = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
		if (!page)
			return -ENOMEM;
		strscpy(page, options, PAGE_SIZE);
	}
	int ret = init_mount(dev_name, dir, type, flags, page);
	kfree(page);
	return ret;
}
