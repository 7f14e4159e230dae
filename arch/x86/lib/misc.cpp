// Small x86 library routines: the decimal width of a number and the
// fields of a CPU signature.

#include <kavro/types.h>

extern "C" {

// Characters of val in decimal, a leading minus included.
int num_digits(int val)
{
	long long v = val; // wide enough to negate the most negative int
	int d = 1;

	if (v < 0) {
		d++;
		v = -v;
	}
	for (long long m = 10; v >= m; m *= 10)
		d++;
	return d;
}

// Family, model and stepping from the CPUID leaf 1 signature.
unsigned int x86_family(unsigned int sig)
{
	unsigned int x86 = (sig >> 8) & 0xf;

	if (x86 == 0xf)
		x86 += (sig >> 20) & 0xff;
	return x86;
}

unsigned int x86_model(unsigned int sig)
{
	unsigned int model = (sig >> 4) & 0xf;

	// The extended model counts from base family 6 on.
	if (((sig >> 8) & 0xf) >= 0x6)
		model += ((sig >> 16) & 0xf) << 4;
	return model;
}

unsigned int x86_stepping(unsigned int sig)
{
	return sig & 0xf;
}

} // extern "C"
