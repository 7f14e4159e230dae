// In-kernel tests of the interrupt files: a line made up for the test shows
// up in /proc/interrupts with its counts, chip, name and handlers once it
// has one, gets its /proc/irq directory with one directory per distinct
// handler name, refuses affinity writes it cannot honour, and is gone from
// both when its handlers and the line are freed.
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/hardirq.h>
#include <kavro/init.h>
#include <kavro/interrupt.h>
#include <kavro/irq.h>
#include <kavro/irqflags.h>
#include <kavro/ktest.h>
#include <kavro/namei.h>
#include <kavro/rcupdate.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <uapi/kavro/stat.h>

#include "irq_ktest.h"

namespace {

using irqtest::deliver;
using irqtest::software_line;

const char *const MNT = "/ktest-irqproc";

bool proc_mounted()
{
	static bool done;
	if (!done) {
		init_mkdir(MNT, 0755);
		done = !ktest_mount("proc", MNT, "proc", 0, nullptr);
	}
	return done;
}

bool exists(const char *path)
{
	struct kstat st;
	return init_stat(path, &st, 0) == 0;
}

irqreturn_t handled(int, void *)
{
	return IRQ_HANDLED;
}

// The /proc/interrupts row of one line, without its line end; "" if none.
void find_row(const char *table, int irq, char *row, size_t len)
{
	char head[24];
	row[0] = 0;
	snprintf(head, sizeof(head), "%d: ", irq);
	for (const char *line = table; *line;) {
		const char *end = strchr(line, '\n');
		size_t n = end ? (size_t)(end - line) : strlen(line);
		const char *p = line;
		while (*p == ' ')
			p++;
		if (!strncmp(p, head, strlen(head)) && n < len) {
			memcpy(row, line, n);
			row[n] = 0;
			return;
		}
		line += n + (end ? 1 : 0);
	}
}

char table[8192];

} // namespace

KTEST(irqproc, line_rows_and_directories_follow_its_handlers)
{
	KASSERT_TRUE(proc_mounted());
	int irq = software_line();
	KASSERT_TRUE(irq > 0);
	int c1, c2;
	char path[96], row[256], want[256], buf[128];

	KASSERT_TRUE(ktest_read_file("/ktest-irqproc/interrupts", table, sizeof(table)) > 0);
	// The header: the number column and eight blanks, then one column a CPU.
	int prec = 0;
	while (table[prec] == ' ')
		prec++;
	prec -= 8;
	KEXPECT_TRUE(prec >= 3 && !strncmp(table + prec + 8, "CPU0       ", 11), "header %.40s", table);
	find_row(table, irq, row, sizeof(row));
	KEXPECT_EQ(row[0], 0, "a line without handlers is listed: %s", row);

	KASSERT_EQ(request_irq(irq, handled, IRQ_REQ_SHARED, "ktest-proc", &c1), 0);
	KASSERT_EQ(request_irq(irq, handled, IRQ_REQ_SHARED, "ktest-proc", &c2), 0);

	// A fresh line's spurious counters.
	snprintf(path, sizeof(path), "%s/irq/%d/spurious", MNT, irq);
	KEXPECT_TRUE(ktest_read_file(path, buf, sizeof(buf)) > 0);
	KEXPECT_EQ(strcmp(buf, "count 0\nunhandled 0\nlast_unhandled 0 ms\n"), 0, "spurious: %s", buf);

	deliver(irq);
	deliver(irq);
	KASSERT_TRUE(ktest_read_file("/ktest-irqproc/interrupts", table, sizeof(table)) > 0);
	find_row(table, irq, row, sizeof(row));
	// No domain: blanks for the hardware number; the flow name after a dash.
	snprintf(want, sizeof(want), "%*d: %10u  %8s %*s-%-8s  ktest-proc, ktest-proc", prec, irq, 2u, "dummy",
		 prec, "", "simple");
	KEXPECT_EQ(strcmp(row, want), 0, "row '%s', want '%s'", row, want);
	// The architecture's rows close the table.
	KEXPECT_TRUE(strstr(table, "  Local timer interrupts\n") && strstr(table, "ERR: "));

	// One handler directory for the two sharers of one name.
	snprintf(path, sizeof(path), "%s/irq/%d/ktest-proc", MNT, irq);
	KEXPECT_TRUE(exists(path));
	struct irq_desc *desc = irq_to_desc(irq);
	KEXPECT_TRUE(desc->action->dir && !desc->action->next->dir);

	// The dummy chip cannot move the line.
	snprintf(path, sizeof(path), "%s/irq/%d/smp_affinity", MNT, irq);
	KEXPECT_TRUE(ktest_read_file(path, buf, sizeof(buf)) > 0);
	KEXPECT_EQ(strcmp(buf, "1\n"), 0, "smp_affinity: %s", buf);
	KEXPECT_EQ(ktest_write_file(path, "1\n"), -EPERM);
	snprintf(path, sizeof(path), "%s/irq/%d/effective_affinity_list", MNT, irq);
	KEXPECT_TRUE(ktest_read_file(path, buf, sizeof(buf)) > 0);
	snprintf(path, sizeof(path), "%s/irq/%d/node", MNT, irq);
	KEXPECT_TRUE(ktest_read_file(path, buf, sizeof(buf)) > 0);

	free_irq(irq, &c2);
	free_irq(irq, &c1);
	snprintf(path, sizeof(path), "%s/irq/%d/ktest-proc", MNT, irq);
	KEXPECT_FALSE(exists(path), "the handler directory outlived its handler");
	KASSERT_TRUE(ktest_read_file("/ktest-irqproc/interrupts", table, sizeof(table)) > 0);
	find_row(table, irq, row, sizeof(row));
	KEXPECT_EQ(row[0], 0, "a line without handlers is still listed: %s", row);

	irq_free_descs(irq, 1);
	snprintf(path, sizeof(path), "%s/irq/%d", MNT, irq);
	KEXPECT_FALSE(exists(path), "the line's directory outlived the line");
}

KTEST(irqproc, default_affinity_refuses_a_mask_without_online_cpus)
{
	KASSERT_TRUE(proc_mounted());
	char buf[64];
	const char *path = "/ktest-irqproc/irq/default_smp_affinity";

	KASSERT_TRUE(ktest_read_file(path, buf, sizeof(buf)) > 0);
	KEXPECT_EQ(strcmp(buf, "1\n"), 0, "default affinity: %s", buf);
	KEXPECT_EQ(ktest_write_file(path, "0\n"), -EINVAL);
	KEXPECT_EQ(ktest_write_file(path, "zz\n"), -EINVAL);
	KEXPECT_EQ(ktest_write_file(path, "1\n"), 2);
	KASSERT_TRUE(ktest_read_file(path, buf, sizeof(buf)) > 0);
	KEXPECT_EQ(strcmp(buf, "1\n"), 0, "default affinity after the writes: %s", buf);
}

KTEST(irqproc, sysfs_directory_describes_the_line)
{
	static bool mounted;
	if (!mounted) {
		init_mkdir("/ktest-irqsys", 0755);
		mounted = !ktest_mount("sysfs", "/ktest-irqsys", "sysfs", 0, nullptr);
	}
	KASSERT_TRUE(mounted);
	int irq = software_line();
	KASSERT_TRUE(irq > 0);
	int c1, c2;
	char path[96], buf[128];
	struct {
		const char *file;
		const char *before;
		const char *after;
	} files[] = {
		{"chip_name", "dummy\n", "dummy\n"},
		{"hwirq", "", ""}, // no domain
		{"type", "edge\n", "edge\n"},
		{"wakeup", "disabled\n", "disabled\n"},
		{"name", "simple\n", "simple\n"},
		{"actions", "", "ktest-a,ktest-b\n"},
		{"per_cpu_count", "0\n", "1\n"},
	};

	for (auto &f : files) {
		snprintf(path, sizeof(path), "/ktest-irqsys/kernel/irq/%d/%s", irq, f.file);
		KEXPECT_TRUE(ktest_read_file(path, buf, sizeof(buf)) >= 0, "%s unreadable", f.file);
		KEXPECT_EQ(strcmp(buf, f.before), 0, "%s reads '%s', want '%s'", f.file, buf, f.before);
	}
	KASSERT_EQ(request_irq(irq, handled, IRQ_REQ_SHARED, "ktest-a", &c1), 0);
	KASSERT_EQ(request_irq(irq, handled, IRQ_REQ_SHARED, "ktest-b", &c2), 0);
	deliver(irq);
	for (auto &f : files) {
		snprintf(path, sizeof(path), "/ktest-irqsys/kernel/irq/%d/%s", irq, f.file);
		KEXPECT_TRUE(ktest_read_file(path, buf, sizeof(buf)) >= 0, "%s unreadable", f.file);
		KEXPECT_EQ(strcmp(buf, f.after), 0, "%s reads '%s', want '%s'", f.file, buf, f.after);
	}
	free_irq(irq, &c2);
	free_irq(irq, &c1);
	irq_free_descs(irq, 1);
	snprintf(path, sizeof(path), "/ktest-irqsys/kernel/irq/%d", irq);
	KEXPECT_FALSE(exists(path), "the line's sysfs directory outlived the line");
	// Lines made at boot are there too.
	KEXPECT_TRUE(exists("/ktest-irqsys/kernel/irq/0/chip_name"));
}
