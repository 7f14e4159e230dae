// Population count for processors without the POPCNT instruction; the
// compiler calls this when it cannot assume the instruction exists.

#include <kavro/types.h>

extern "C" int __popcountdi2(unsigned long w)
{
	w -= (w >> 1) & 0x5555555555555555UL;
	w = (w & 0x3333333333333333UL) + ((w >> 2) & 0x3333333333333333UL);
	w = (w + (w >> 4)) & 0x0f0f0f0f0f0f0f0fUL;
	return (int)((w * 0x0101010101010101UL) >> 56);
}
