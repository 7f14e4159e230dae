/* Hardware (MAC) addresses of Ethernet-like devices. */
#pragma once

#include <kavro/types.h>
#include <uapi/kavro/if.h>

extern "C" {
/* Read "xx:xx:xx:xx:xx:xx"; true and the six bytes stored when valid. */
bool mac_pton(const char *s, u8 *mac);
}
