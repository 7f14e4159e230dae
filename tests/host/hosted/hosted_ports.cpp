// Hosted layer: a simulated I/O port space and PCI configuration space.
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "hosted_ports.h"

namespace {
std::mutex lock;
std::vector<PortWrite> writes;
std::vector<PortWrite> reads;
std::map<uint16_t, uint32_t> read_values;
std::map<uint32_t, uint32_t> pci_config;
} // namespace

extern "C" {

void hosted_port_write(uint16_t port, uint32_t value, int width)
{
	std::lock_guard<std::mutex> g(lock);
	writes.push_back({port, value, width});
}

uint32_t hosted_port_read(uint16_t port, int width)
{
	std::lock_guard<std::mutex> g(lock);
	auto it = read_values.find(port);
	uint32_t v = it == read_values.end() ? 0xffffffffu : it->second;
	reads.push_back({port, v, width});
	return v;
}

static uint32_t pci_key(uint8_t bus, uint8_t slot, uint8_t func, uint8_t offset)
{
	return (uint32_t)bus << 16 | (uint32_t)slot << 11 | (uint32_t)func << 8 | (offset & ~3u);
}

uint32_t read_pci_config(uint8_t bus, uint8_t slot, uint8_t func, uint8_t offset)
{
	std::lock_guard<std::mutex> g(lock);
	auto it = pci_config.find(pci_key(bus, slot, func, offset));
	return it == pci_config.end() ? 0xffffffffu : it->second;
}

void write_pci_config(uint8_t bus, uint8_t slot, uint8_t func, uint8_t offset, uint32_t val)
{
	std::lock_guard<std::mutex> g(lock);
	pci_config[pci_key(bus, slot, func, offset)] = val;
}

uint16_t read_pci_config_16(uint8_t bus, uint8_t slot, uint8_t func, uint8_t offset)
{
	return (uint16_t)(read_pci_config(bus, slot, func, offset) >> ((offset & 2) * 8));
}

int early_pci_allowed(void)
{
	return 1;
}

__attribute__((weak)) void *early_ioremap(uint64_t phys_addr, unsigned long size)
{
	return reinterpret_cast<void *>(phys_addr);
}
}

std::vector<PortWrite> hosted_take_port_writes()
{
	std::lock_guard<std::mutex> g(lock);
	std::vector<PortWrite> out;
	out.swap(writes);
	return out;
}

void hosted_set_port_value(uint16_t port, uint32_t value)
{
	std::lock_guard<std::mutex> g(lock);
	read_values[port] = value;
}

void hosted_set_pci_config(uint8_t bus, uint8_t slot, uint8_t func, uint8_t offset, uint32_t val)
{
	write_pci_config(bus, slot, func, offset, val);
}

uint32_t hosted_get_pci_config(uint8_t bus, uint8_t slot, uint8_t func, uint8_t offset)
{
	return read_pci_config(bus, slot, func, offset);
}

std::vector<PortWrite> hosted_take_port_reads()
{
	std::lock_guard<std::mutex> g(lock);
	std::vector<PortWrite> r;
	r.swap(reads);
	return r;
}
