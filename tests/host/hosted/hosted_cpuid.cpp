// Hosted layer: CPUID answers from a table the test loads; leaves and
// subleaves that are not in it read as zeros.
#include <cstdint>
#include <map>
#include <utility>

namespace {
struct regs {
	uint32_t a, b, c, d;
};
std::map<std::pair<uint32_t, uint32_t>, regs> &table()
{
	static std::map<std::pair<uint32_t, uint32_t>, regs> t;
	return t;
}
} // namespace

extern "C" void hosted_cpuid_clear(void)
{
	table().clear();
}

extern "C" void hosted_cpuid_set(uint32_t leaf, uint32_t sub, uint32_t a, uint32_t b, uint32_t c,
				 uint32_t d)
{
	table()[{leaf, sub}] = {a, b, c, d};
}

extern "C" void hosted_cpuid(uint32_t op, uint32_t count, uint32_t *eax, uint32_t *ebx,
			     uint32_t *ecx, uint32_t *edx)
{
	auto it = table().find({op, count});
	if (it == table().end()) {
		*eax = *ebx = *ecx = *edx = 0;
		return;
	}
	*eax = it->second.a;
	*ebx = it->second.b;
	*ecx = it->second.c;
	*edx = it->second.d;
}
