// Hosted layer: stand-ins for services of subsystems that the library
// calls but that are not part of the host test build: symbol lookup for
// "%pS" and the random-number generator's readiness and bytes.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>

#include "hosted_api.h"
#include "hosted_random.h"
// The notifier header reaches the timer declarations, whose timer_delete
// the C library also declares.
#define timer_delete kavro_timer_delete
#include <kavro/notifier.h>

namespace {

struct hosted_symbol {
	std::string name;
	unsigned long size;
	std::string module;
};

std::mutex symbols_mutex;
std::map<unsigned long, hosted_symbol> symbols;

int format_symbol(char *buffer, unsigned long address, bool with_offset, long adjust)
{
	std::lock_guard<std::mutex> g(symbols_mutex);
	unsigned long lookup = address + adjust;
	auto it = symbols.upper_bound(lookup);
	if (it != symbols.begin()) {
		--it;
		if (lookup < it->first + it->second.size) {
			int n = std::sprintf(buffer, "%s", it->second.name.c_str());
			if (with_offset)
				n += std::sprintf(buffer + n, "+%#lx/%#lx", lookup - it->first - adjust,
						  it->second.size);
			if (!it->second.module.empty())
				n += std::sprintf(buffer + n, " [%s]", it->second.module.c_str());
			return n;
		}
	}
	return std::sprintf(buffer, "0x%lx", address);
}

} // namespace

void hosted_add_symbol(unsigned long address, unsigned long size, const char *name,
		       const char *module)
{
	std::lock_guard<std::mutex> g(symbols_mutex);
	symbols[address] = {name, size, module ? module : ""};
}

extern "C" {

int sprint_symbol(char *buffer, unsigned long address)
{
	return format_symbol(buffer, address, true, 0);
}

int sprint_symbol_build_id(char *buffer, unsigned long address)
{
	return format_symbol(buffer, address, true, 0);
}

int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
	return format_symbol(buffer, address, false, 0);
}

// A return address may lie just past its function: look up address - 1.
int sprint_backtrace(char *buffer, unsigned long address)
{
	return format_symbol(buffer, address, true, -1);
}

int sprint_backtrace_build_id(char *buffer, unsigned long address)
{
	return format_symbol(buffer, address, true, -1);
}

// The hosted generator is always initialised: the callback runs at once.
int execute_with_initialized_rng(struct notifier_block *nb)
{
	nb->notifier_call(nb, 0, nullptr);
	return 0;
}

// Tests play a system generator that is not ready yet by clearing this.
bool hosted_rng_ready = true;

bool rng_is_initialized(void)
{
	return hosted_rng_ready;
}

int wait_for_random_bytes(void)
{
	return 0;
}

void get_random_bytes(void *buf, size_t len)
{
	static std::mt19937_64 gen{std::random_device{}()};
	static std::mutex m;
	std::lock_guard<std::mutex> g(m);
	auto *p = static_cast<unsigned char *>(buf);
	for (size_t i = 0; i < len; i++)
		p[i] = static_cast<unsigned char>(gen());
}

unsigned char get_random_u8(void)
{
	unsigned char b;
	get_random_bytes(&b, 1);
	return b;
}

} // extern "C"
