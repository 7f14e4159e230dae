// What tests can ask of the hosted layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
// Every kernel log text that reaches the hosted console.
void hosted_log_append(const char *text, size_t len);
// How many lock-rule assertions warned since the last call. One that no
// test takes fails the test program (hosted_lock_rules.cpp).
long hosted_take_lock_rule_breaks(void);
// After n more successful allocations, kmalloc fails until reset with -1.
void hosted_fail_allocations_after(long n);
long hosted_live_allocations(void);
}

// Returns and clears what the kernel logged so far.
std::string hosted_take_log();

// Symbols that the hosted sprint_symbol() knows: [address, address + size).
void hosted_add_symbol(unsigned long address, unsigned long size, const char *name,
		       const char *module);

extern "C" {
// The CPUID table of the hosted layer: cleared, then filled leaf by leaf.
void hosted_cpuid_clear(void);
void hosted_cpuid_set(uint32_t leaf, uint32_t sub, uint32_t a, uint32_t b, uint32_t c, uint32_t d);
}
