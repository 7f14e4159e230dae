// The console drivers that console start-up registers: the host has no
// UART, so the serial console finds no port.
#include <cerrno>

extern "C" int univ8250_console_init(void)
{
	return -ENODEV;
}
