// BUG and WARN reports. The trap handler calls report_bug() with the
// address of the trapping instruction; the site's table record says what
// it was. Nothing here takes a lock or allocates: a report may come from
// any context, NMI included.
#include <kavro/bug.h>
#include <kavro/kernel.h>
#include <kavro/panic.h>
#include <kavro/preempt.h>
#include <kavro/printk.h>

#define CUT_HERE "------------[ cut here ]------------\n"

namespace {

/*
 * Records of loaded modules are found through the module list once the
 * module loader exists; until then only the kernel's own table is
 * searched.
 */
struct bug_entry *module_find_bug(unsigned long bugaddr)
{
	return nullptr;
}

enum bug_trap_type __report_bug(unsigned long bugaddr, struct pt_regs *regs)
{
	struct bug_entry *bug;
	const char *file;
	unsigned int line;
	bool warning, once, done;

	if (!is_valid_bugaddr(bugaddr))
		return BUG_TRAP_TYPE_NONE;

	bug = find_bug(bugaddr);
	if (!bug)
		return BUG_TRAP_TYPE_NONE;

	bug_get_file_line(bug, &file, &line);

	warning = bug->flags & BUGFLAG_WARNING;
	once = bug->flags & BUGFLAG_ONCE;
	done = bug->flags & BUGFLAG_DONE;

	if (warning && once) {
		if (done)
			return BUG_TRAP_TYPE_WARN;
		/* The only store into a record: racing CPUs may both report. */
		bug->flags |= BUGFLAG_DONE;
	}

	/* A site that printed its own message printed the cut-here line with it. */
	if (!(bug->flags & BUGFLAG_NO_CUT_HERE))
		printk(KERN_DEFAULT CUT_HERE);

	if (warning) {
		__warn(file, line, (void *)bugaddr, BUG_GET_TAINT(bug), regs, nullptr);
		return BUG_TRAP_TYPE_WARN;
	}

	if (file)
		pr_crit("kernel BUG at %s:%u!\n", file, line);
	else
		pr_crit("Kernel BUG at %pB [verbose debug info unavailable]\n", (void *)bugaddr);
	return BUG_TRAP_TYPE_BUG;
}

} // namespace

extern "C" {

struct bug_entry *find_bug(unsigned long bugaddr)
{
	for (struct bug_entry *bug = __start___bug_table; bug < __stop___bug_table; ++bug) {
		if (bugaddr == bug_addr(bug))
			return bug;
	}
	return module_find_bug(bugaddr);
}

void bug_get_file_line(struct bug_entry *bug, const char **file, unsigned int *line)
{
	/* A record without a file name has a zero displacement. */
	*file = bug->file_disp ? bug_file(bug) : nullptr;
	*line = bug->line;
}

enum bug_trap_type report_bug(unsigned long bugaddr, struct pt_regs *regs)
{
	enum bug_trap_type ret;

	preempt_disable();
	ret = __report_bug(bugaddr, regs);
	preempt_enable();
	return ret;
}

void generic_bug_clear_once(void)
{
	for (struct bug_entry *bug = __start___bug_table; bug < __stop___bug_table; bug++)
		bug->flags &= ~BUGFLAG_DONE;
}

} // extern "C"
