// The wall clock in seconds, for host tests that do not link the
// timekeeping library (which has its own).
#include <ctime>

#include <cstdint>

extern "C" int64_t ktime_get_real_seconds(void)
{
	return (int64_t)::time(nullptr);
}
