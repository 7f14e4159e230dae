// The delay loop's unit: loops per timer tick.

#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/delay.h>

extern "C" {
// Until the boot CPU is calibrated the delay loop assumes this.
unsigned long loops_per_jiffy = 4096;
unsigned long preset_lpj;
unsigned long lpj_fine;
}

static int __init lpj_setup(char *str)
{
	preset_lpj = simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("lpj=", lpj_setup);
