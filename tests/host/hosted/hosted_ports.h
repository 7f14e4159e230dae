// What tests can ask of the simulated port and PCI configuration space.
#pragma once

#include <cstdint>
#include <vector>

struct PortWrite {
	uint16_t port;
	uint32_t value;
	int width;
};

std::vector<PortWrite> hosted_take_port_writes();
// Every port read since the last call, in order, with the value returned.
std::vector<PortWrite> hosted_take_port_reads();
void hosted_set_port_value(uint16_t port, uint32_t value);
void hosted_set_pci_config(uint8_t bus, uint8_t slot, uint8_t func, uint8_t offset, uint32_t val);
uint32_t hosted_get_pci_config(uint8_t bus, uint8_t slot, uint8_t func, uint8_t offset);
