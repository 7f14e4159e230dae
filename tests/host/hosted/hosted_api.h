// What tests can ask of the hosted layer.
#pragma once

#include <cstddef>
#include <string>

extern "C" {
// Every kernel log text that reaches the hosted console.
void hosted_log_append(const char *text, size_t len);
// After n more successful allocations, kmalloc fails until reset with -1.
void hosted_fail_allocations_after(long n);
long hosted_live_allocations(void);
}

// Returns and clears what the kernel logged so far.
std::string hosted_take_log();

// Symbols that the hosted sprint_symbol() knows: [address, address + size).
void hosted_add_symbol(unsigned long address, unsigned long size, const char *name,
		       const char *module);
