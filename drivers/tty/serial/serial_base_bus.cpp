/*
 * The serial base bus ("serial-base"): a controller device per (physical
 * device, controller number) and a port device per port below it. The port
 * device's name ("serial8250:0.1") is the port's hardware name: consoles
 * asked for by that name on the command line are matched against it, and
 * the port's tty device hangs below it.
 */
#include <kavro/console.h>
#include <kavro/device.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/idr.h>
#include <kavro/init.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

#include "serial_base.h"

static bool serial_base_initialized;

static const struct device_type serial_ctrl_type = {
	.name = "ctrl",
};

static const struct device_type serial_port_type = {
	.name = "port",
};

// Controllers bind the "ctrl" driver, ports the "port" driver.
static int serial_base_match(struct device *dev, const struct device_driver *drv)
{
	if (dev->type == &serial_ctrl_type && strncmp(serial_ctrl_type.name, drv->name, 4) == 0)
		return 1;
	if (dev->type == &serial_port_type && strncmp(serial_port_type.name, drv->name, 4) == 0)
		return 1;
	return 0;
}

static const struct bus_type serial_base_bus_type = {
	.name = "serial-base",
	.match = serial_base_match,
};

extern "C" int serial_base_driver_register(struct device_driver *driver)
{
	driver->bus = &serial_base_bus_type;
	return driver_register(driver);
}

extern "C" void serial_base_driver_unregister(struct device_driver *driver)
{
	driver_unregister(driver);
}

// Both devices are made the same way; a port added before the bus exists
// is refused for now, and its driver's probe is tried again later.
static int serial_base_device_init(struct uart_port *port, struct device *dev, struct device *parent_dev,
				   const struct device_type *type, void (*release)(struct device *dev),
				   unsigned int ctrl_id, unsigned int port_id)
{
	device_initialize(dev);
	dev->type = type;
	dev->parent = parent_dev;
	dev->bus = &serial_base_bus_type;
	dev->release = release;
	dev->fwnode = parent_dev->fwnode;

	if (!serial_base_initialized) {
		dev_dbg(port->dev, "uart_add_one_port() called before arch_initcall()?\n");
		return -EPROBE_DEFER;
	}

	if (type == &serial_ctrl_type)
		return dev_set_name(dev, "%s:%u", dev_name(port->dev), ctrl_id);
	if (type == &serial_port_type)
		return dev_set_name(dev, "%s:%u.%u", dev_name(port->dev), ctrl_id, port_id);
	return -EINVAL;
}

static void serial_base_ctrl_release(struct device *dev)
{
	kfree(to_serial_base_ctrl_device(dev));
}

extern "C" void serial_base_ctrl_device_remove(struct serial_ctrl_device *ctrl_dev)
{
	if (!ctrl_dev)
		return;
	device_del(&ctrl_dev->dev);
	put_device(&ctrl_dev->dev);
}

extern "C" struct serial_ctrl_device *serial_base_ctrl_add(struct uart_port *port, struct device *parent)
{
	// A port belongs to a physical device: its names are built from it.
	if (!parent)
		return static_cast<struct serial_ctrl_device *>(ERR_PTR(-EINVAL));

	auto *ctrl_dev = static_cast<struct serial_ctrl_device *>(kzalloc(sizeof(struct serial_ctrl_device), GFP_KERNEL));
	if (!ctrl_dev)
		return static_cast<struct serial_ctrl_device *>(ERR_PTR(-ENOMEM));
	ida_init(&ctrl_dev->port_ida);

	int err = serial_base_device_init(port, &ctrl_dev->dev, parent, &serial_ctrl_type,
					  serial_base_ctrl_release, port->ctrl_id, 0);
	if (err == 0)
		err = device_add(&ctrl_dev->dev);
	if (err) {
		put_device(&ctrl_dev->dev);
		return static_cast<struct serial_ctrl_device *>(ERR_PTR(err));
	}
	return ctrl_dev;
}

static void serial_base_port_release(struct device *dev)
{
	kfree(to_serial_base_port_device(dev));
}

extern "C" struct serial_port_device *serial_base_port_add(struct uart_port *port,
							 struct serial_ctrl_device *ctrl_dev)
{
	auto *port_dev = static_cast<struct serial_port_device *>(kzalloc(sizeof(struct serial_port_device), GFP_KERNEL));
	if (!port_dev)
		return static_cast<struct serial_port_device *>(ERR_PTR(-ENOMEM));

	// A port that asks for a number gets exactly that one.
	int min = 0, max = -1;
	if (port->port_id) {
		min = (int)port->port_id;
		max = min;
	}
	int id = ida_alloc_range(&ctrl_dev->port_ida, (unsigned int)min, (unsigned int)max, GFP_KERNEL);
	if (id < 0) {
		kfree(port_dev);
		return static_cast<struct serial_port_device *>(ERR_PTR(id));
	}
	port->port_id = (unsigned int)id;

	int err = serial_base_device_init(port, &port_dev->dev, &ctrl_dev->dev, &serial_port_type,
					  serial_base_port_release, port->ctrl_id, port->port_id);
	if (err == 0) {
		port_dev->port = port;
		err = device_add(&port_dev->dev);
	}
	if (err) {
		put_device(&port_dev->dev);
		ida_free(&ctrl_dev->port_ida, port->port_id);
		return static_cast<struct serial_port_device *>(ERR_PTR(err));
	}
	return port_dev;
}

extern "C" void serial_base_port_device_remove(struct serial_port_device *port_dev)
{
	if (!port_dev)
		return;
	struct serial_ctrl_device *ctrl_dev = to_serial_base_ctrl_device(port_dev->dev.parent);
	unsigned int id = port_dev->port->port_id;

	device_del(&port_dev->dev);
	ida_free(&ctrl_dev->port_ida, id);
	put_device(&port_dev->dev);
}

// Whether the port may transmit follows the line's start-up and shutdown.
static void serial_base_port_set_tx(struct uart_port *port, struct serial_port_device *port_dev, bool enabled)
{
	unsigned long flags;

	uart_port_lock_irqsave(port, &flags);
	port_dev->tx_enabled = enabled;
	uart_port_unlock_irqrestore(port, flags);
}

extern "C" void serial_base_port_startup(struct uart_port *port)
{
	if (port->port_dev)
		serial_base_port_set_tx(port, port->port_dev, true);
}

extern "C" void serial_base_port_shutdown(struct uart_port *port)
{
	if (port->port_dev)
		serial_base_port_set_tx(port, port->port_dev, false);
}

// "console=serial8250:0.0" names a port by its hardware: when that port is
// added, the request becomes one for the port's tty line.
extern "C" int serial_base_match_and_update_preferred_console(struct uart_driver *drv,
							      struct uart_port *port)
{
	char *port_match = kasprintf(GFP_KERNEL, "%s:%u.%u", dev_name(port->dev), port->ctrl_id,
				     port->port_id);
	if (!port_match)
		return -ENOMEM;
	int ret = match_devname_and_update_preferred_console(port_match, drv->dev_name,
							     (short)port->line);
	kfree(port_match);
	if (ret == -ENOENT)
		return 0;
	return ret;
}

extern "C" int serial_ctrl_register_port(struct uart_driver *drv, struct uart_port *port)
{
	return serial_core_register_port(drv, port);
}

extern "C" void serial_ctrl_unregister_port(struct uart_driver *drv, struct uart_port *port)
{
	serial_core_unregister_port(drv, port);
}

static int serial_base_nop(struct device *) { return 0; }

// The devices' power management would be switched on here; the system has
// no run-time power management, so binding only marks them bound.
static struct device_driver serial_ctrl_driver = {
	.name = "ctrl",
	.suppress_bind_attrs = true,
	.probe = serial_base_nop,
	.remove = serial_base_nop,
};

static struct device_driver serial_port_driver = {
	.name = "port",
	.suppress_bind_attrs = true,
	.probe = serial_base_nop,
	.remove = serial_base_nop,
};

static int __init serial_base_init(void)
{
	int ret = bus_register(&serial_base_bus_type);
	if (ret)
		return ret;

	ret = serial_base_driver_register(&serial_ctrl_driver);
	if (ret)
		goto err_bus_unregister;

	ret = serial_base_driver_register(&serial_port_driver);
	if (ret)
		goto err_ctrl_exit;

	serial_base_initialized = true;
	return 0;

err_ctrl_exit:
	serial_base_driver_unregister(&serial_ctrl_driver);
err_bus_unregister:
	bus_unregister(&serial_base_bus_type);
	return ret;
}
arch_initcall(serial_base_init);
