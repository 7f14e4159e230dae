/* The HPET block as the character device driver receives it. */
#pragma once

#include <kavro/iomap.h>
#include <kavro/types.h>

#define HPET_MAX_TIMERS 32

/* The block, its channels' interrupts, and which channels the kernel keeps
 * for itself (bit n of `hd_state`). */
struct hpet_data {
	unsigned long hd_phys_address;
	void __iomem *hd_address;
	unsigned short hd_nirqs;
	unsigned int hd_state;
	unsigned int hd_irq[HPET_MAX_TIMERS];
};

extern "C" {
int hpet_alloc(struct hpet_data *hdp);
/* Set by chipset quirks that find an HPET the firmware does not list. */
extern unsigned long force_hpet_address;
}
