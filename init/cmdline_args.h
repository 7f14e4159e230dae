// How the command line reaches the parameters, the set-up hooks and the
// first program's arguments and environment.
#pragma once

#include <kavro/types.h>

#define MAX_INIT_ARGS 32
#define MAX_INIT_ENVS 32

extern "C" {
extern const char *argv_init[MAX_INIT_ARGS + 2];
extern const char *envp_init[MAX_INIT_ENVS + 2];
extern const char *panic_later;
extern const char *panic_param;
extern char *execute_command;
extern char *ramdisk_execute_command;
extern bool initcall_debug;
extern bool rodata_enabled;
extern int console_loglevel_setting;

int unknown_bootoption(char *param, char *val, const char *unused, void *arg);
int set_init_arg(char *param, char *val, const char *unused, void *arg);
int do_early_param(char *param, char *val, const char *unused, void *arg);
void parse_early_param(void);
void parse_early_options(char *cmdline);
}

/* The start routine's steps over the command line. */
char *parse_kernel_args(char *static_command_line);
void print_unknown_bootoptions(void);
void parse_init_args(char *after_dashes);
