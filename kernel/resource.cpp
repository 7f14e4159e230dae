// The roots of the resource trees.

#include <kavro/ioport.h>
#include <kavro/kernel.h>

extern "C" {
struct resource ioport_resource = {"PCI IO", 0, 0xffff, IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
struct resource iomem_resource = {"PCI mem", 0, ~0ULL, IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};
}
