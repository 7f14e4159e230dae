// Stand-in for the HPET character device (/dev/hpet). Without it the
// channels the kernel leaves spare are simply unused: nothing the caller
// relies on is lost.

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/hpet.h>

extern "C" {

__weak int hpet_alloc(struct hpet_data *hdp)
{
	return -ENODEV;
}

} // extern "C"
