// Binary-coded decimal conversion of single bytes.

#include <kavro/bcd.h>

extern "C" {

unsigned _bcd2bin(unsigned char val)
{
	return (val & 0x0f) + (val >> 4) * 10;
}

unsigned char _bin2bcd(unsigned val)
{
	// val / 10 by multiplication: exact for the accepted 0 to 99.
	const unsigned int t = (val * 103) >> 10;

	return (t << 4) | (val - t * 10);
}

} // extern "C"
