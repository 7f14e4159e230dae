/* Parsers for the small languages of the kernel command line. */
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

extern "C" {
int get_option(char **str, int *pint);
char *get_options(const char *str, int nints, int *ints);
unsigned long long memparse(const char *ptr, char **retptr);
char *next_arg(char *args, char **param, char **val);
bool parse_option_str(const char *str, const char *option);
}
