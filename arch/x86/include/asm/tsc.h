/* The time-stamp counter: a cheap, fast-moving value for sampling decisions. */
#pragma once

static inline unsigned long long rdtsc(void)
{
	unsigned int lo, hi;
	__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
	return ((unsigned long long)hi << 32) | lo;
}

static inline unsigned long get_cycles(void)
{
	return (unsigned long)rdtsc();
}
