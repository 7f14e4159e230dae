// A boot-time random number for address-space randomisation, from whatever
// the CPU offers this early: RDRAND, the TSC, or failing both the PIT's
// running count. Not for anything that needs real entropy.

#include <kavro/printk.h>
#include <kavro/types.h>
#include <asm/io.h>

namespace {

constexpr unsigned int CPUID_1_ECX_RDRAND = 1U << 30;
constexpr unsigned int CPUID_1_EDX_TSC = 1U << 4;

constexpr u16 I8254_PORT_CONTROL = 0x43;
constexpr u16 I8254_PORT_COUNTER0 = 0x40;
constexpr u8 I8254_CMD_READBACK = 0xC0;
constexpr u8 I8254_SELECT_COUNTER0 = 0x02;
constexpr u8 I8254_STATUS_NOTREADY = 0x40;

void cpuid1(unsigned int *ecx, unsigned int *edx)
{
	unsigned int eax = 1, ebx;
	*ecx = 0;
	asm volatile("cpuid" : "+a"(eax), "=b"(ebx), "+c"(*ecx), "=d"(*edx));
}

bool rdrand_long(unsigned long *v)
{
	for (int retry = 10; retry; retry--) {
		bool ok;
		asm volatile("rdrand %0" : "=r"(*v), "=@ccc"(ok));
		if (ok)
			return true;
	}
	return false;
}

u16 i8254(void)
{
	u16 timer;
	u8 status;

	// Latch status and count, and read until the count is valid.
	do {
		outb(I8254_CMD_READBACK | I8254_SELECT_COUNTER0, I8254_PORT_CONTROL);
		status = inb(I8254_PORT_COUNTER0);
		timer = inb(I8254_PORT_COUNTER0);
		timer |= inb(I8254_PORT_COUNTER0) << 8;
	} while (status & I8254_STATUS_NOTREADY);
	return timer;
}

} // namespace

// The image is never moved yet, so the offset it starts from is 0.
extern "C" unsigned long kaslr_get_random_long(const char *purpose)
{
	const unsigned long mix_const = 0x5d6008cbf3848dd3UL;
	unsigned long raw, random = 0;
	bool use_i8254 = true;
	unsigned int ecx, edx;

	cpuid1(&ecx, &edx);
	if (purpose)
		early_printk("%s KASLR using", purpose);

	if (ecx & CPUID_1_ECX_RDRAND) {
		if (purpose)
			early_printk(" RDRAND");
		if (rdrand_long(&raw)) {
			random ^= raw;
			use_i8254 = false;
		}
	}
	if (edx & CPUID_1_EDX_TSC) {
		unsigned int lo, hi;
		if (purpose)
			early_printk(" RDTSC");
		asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
		random ^= ((unsigned long)hi << 32) | lo;
		use_i8254 = false;
	}
	if (use_i8254) {
		if (purpose)
			early_printk(" i8254");
		random ^= i8254();
	}

	// Spread the bits: the low and high halves of a 128-bit product.
	unsigned __int128 prod = (unsigned __int128)random * mix_const;
	random = (unsigned long)prod + (unsigned long)(prod >> 64);

	if (purpose)
		early_printk("...\n");
	return random;
}
