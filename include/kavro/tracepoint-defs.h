/* Name tables for flag words, shared by trace output and "%pG". */
#pragma once

struct trace_print_flags {
	unsigned long mask;
	const char *name;
};
