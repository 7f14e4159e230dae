// Busy-wait delays.

#include <kavro/delay.h>
#include <kavro/kernel.h>
#include <asm/processor.h>

#define HZ 250

extern "C" unsigned long loops_per_jiffy;

// A decrement loop: one "loop" is one iteration of this instruction pair.
static void delay_loop(u64 loops)
{
	if (!loops)
		return;
	__asm__ __volatile__("1:\tdec %0\n\t"
			     "jnz 1b"
			     : "+a"(loops)
			     :
			     : "cc");
}

extern "C" void __delay(unsigned long loops)
{
	delay_loop(loops);
}

// xloops is microseconds scaled by 2^32 / 10^6.
extern "C" void __const_udelay(unsigned long xloops)
{
	unsigned long lpj = loops_per_jiffy;
	u64 loops = ((unsigned __int128)xloops * (lpj * HZ)) >> 32;
	__delay(loops + 1);
}

extern "C" void udelay(unsigned long usecs)
{
	__const_udelay(usecs * 0x10c7UL);
}

extern "C" void mdelay(unsigned long msecs)
{
	while (msecs--)
		udelay(1000);
}
