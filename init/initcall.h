// Running initcalls.
#pragma once

#include <kavro/types.h>

extern "C" {
bool initcall_blacklisted(initcall_t fn);
int do_one_initcall(initcall_t fn);
void add_device_randomness(const void *buf, size_t len);
}
