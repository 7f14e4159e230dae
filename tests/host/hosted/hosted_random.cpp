// The kernel's random numbers on the host: the C library's generator,
// seeded once from the system's entropy.
#include <cstdint>
#include <random>

extern "C" uint32_t get_random_u32(void)
{
	static thread_local std::mt19937 gen{ std::random_device{}() };
	return gen();
}
