// Hosted layer: the invalid-opcode trap that BUG and WARN sites raise.
// On the host it arrives as SIGILL; like the kernel's handler, this asks
// report_bug() what the site was and resumes after a warning. A bug (or a
// trap that is no assertion) ends the test program.
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ucontext.h>

#include "hosted_api.h"

namespace {

struct hosted_bug_entry {
	int bug_addr_disp;
	int file_disp;
	unsigned short line;
	unsigned short flags;
};

enum { trap_none = 0, trap_warn = 1, trap_bug = 2 };

void log_text(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	if (n > 0)
		hosted_log_append(buf, n < (int)sizeof(buf) ? n : sizeof(buf) - 1);
}

} // namespace

extern "C" {

struct pt_regs;
int report_bug(unsigned long bugaddr, struct pt_regs *regs) __attribute__((weak));
extern hosted_bug_entry __start___bug_table[] __attribute__((weak));
extern hosted_bug_entry __stop___bug_table[] __attribute__((weak));

// When the program does not contain report_bug, the table is read here so
// that a warning still continues as it would in the kernel.
static int classify_without_report_bug(unsigned long addr)
{
	for (hosted_bug_entry *b = __start___bug_table; b && b < __stop___bug_table; b++) {
		unsigned long at = (unsigned long)&b->bug_addr_disp + b->bug_addr_disp;
		if (at != addr)
			continue;
		const char *file = (const char *)&b->file_disp + b->file_disp;
		if (!(b->flags & 1)) {
			std::fprintf(stderr, "kernel BUG at %s:%u!\n", file, b->line);
			return trap_bug;
		}
		if (b->flags & 2) {
			if (b->flags & 4)
				return trap_warn;
			b->flags |= 4;
		}
		log_text("WARNING: at %s:%u\n", file, b->line);
		return trap_warn;
	}
	return trap_none;
}

void hosted_bug_trap_handler(int sig, siginfo_t *info, void *ucv)
{
	auto *uc = static_cast<ucontext_t *>(ucv);
	unsigned long rip = uc->uc_mcontext.gregs[REG_RIP];
	int type = report_bug ? report_bug(rip, nullptr) : classify_without_report_bug(rip);
	if (type == trap_warn) {
		uc->uc_mcontext.gregs[REG_RIP] = rip + 2;
		return;
	}
	std::fprintf(stderr, "hosted: %s trap at %#lx\n",
		     type == trap_bug ? "BUG" : "invalid-opcode", rip);
	std::signal(SIGILL, SIG_DFL);
	std::abort();
}

__attribute__((constructor)) static void install_bug_trap_handler()
{
	struct sigaction sa;
	std::memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = hosted_bug_trap_handler;
	// A warning raised while a report is printed must trap again.
	sa.sa_flags = SA_SIGINFO | SA_NODEFER;
	sigaction(SIGILL, &sa, nullptr);
}

// Stand-ins for the kernel's warning printer, which lives with the log;
// weak, so the kernel's own definitions win when a test links them.
__attribute__((weak)) void __warn_printk(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	log_text("------------[ cut here ]------------\n%s", buf);
}

__attribute__((weak)) void __warn(const char *file, int line, void *caller, unsigned taint,
	    struct pt_regs *regs, void *args)
{
	if (file)
		log_text("WARNING: CPU: 0 PID: 0 at %s:%d %p\n", file, line, caller);
	else
		log_text("WARNING: CPU: 0 PID: 0 at %p\n", caller);
	log_text("---[ end trace %016llx ]---\n", 0ULL);
}

} // extern "C"
