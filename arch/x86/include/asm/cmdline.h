/* Options of the raw command line, looked up before parameter parsing. */
#pragma once

extern "C" {
/* The 1-based position of the bare word `option`, or 0. */
int cmdline_find_option_bool(const char *cmdline, const char *option);
/* Copies the value of option=value into buffer; its length, or -1 when absent. */
int cmdline_find_option(const char *cmdline, const char *option, char *buffer, int bufsize);
}
