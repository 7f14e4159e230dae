/*
 * The serial base bus: each serial port gets a controller device (one per
 * physical device and controller number) and a port device below it, named
 * after the hardware rather than the tty line.
 */
#pragma once

#include <kavro/device.h>
#include <kavro/idr.h>
#include <kavro/serial_core.h>

struct serial_ctrl_device {
	struct device dev;
	struct ida port_ida;
};

struct serial_port_device {
	struct device dev;
	struct uart_port *port;
	unsigned int tx_enabled : 1;
};

static inline struct serial_ctrl_device *to_serial_base_ctrl_device(struct device *d)
{
	return container_of(d, struct serial_ctrl_device, dev);
}

static inline struct serial_port_device *to_serial_base_port_device(struct device *d)
{
	return container_of(d, struct serial_port_device, dev);
}

extern "C" {
int serial_base_driver_register(struct device_driver *driver);
void serial_base_driver_unregister(struct device_driver *driver);
struct serial_ctrl_device *serial_base_ctrl_add(struct uart_port *port, struct device *parent);
void serial_base_ctrl_device_remove(struct serial_ctrl_device *ctrl_dev);
struct serial_port_device *serial_base_port_add(struct uart_port *port, struct serial_ctrl_device *ctrl_dev);
void serial_base_port_device_remove(struct serial_port_device *port_dev);
int serial_base_match_and_update_preferred_console(struct uart_driver *drv, struct uart_port *port);
void serial_base_port_startup(struct uart_port *port);
void serial_base_port_shutdown(struct uart_port *port);
int serial_ctrl_register_port(struct uart_driver *drv, struct uart_port *port);
void serial_ctrl_unregister_port(struct uart_driver *drv, struct uart_port *port);
int serial_core_register_port(struct uart_driver *drv, struct uart_port *port);
void serial_core_unregister_port(struct uart_driver *drv, struct uart_port *port);
}
