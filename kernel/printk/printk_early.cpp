/*
 * Output straight to the early console, bypassing the log. Kept apart from
 * the rest of printk so that only its users depend on the early console.
 */
#include <kavro/console.h>
#include <kavro/printk.h>

#include "internal.h"

extern "C" void early_printk(const char *fmt, ...)
{
	va_list ap;
	char buf[512];
	int n;

	if (!early_console)
		return;

	va_start(ap, fmt);
	n = vscnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);

	early_console->write(early_console, buf, n);
}
