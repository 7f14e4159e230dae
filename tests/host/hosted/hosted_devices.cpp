// Class devices for host tests of code that registers numbered devices
// (the tty core): the host has no device model, so none is made.
#include <cstdint>

struct class_;
struct device;
struct attribute_group;

extern "C" {

// A class the tests never look into.
struct class_ *class_create(const char *)
{
	static char token;
	return reinterpret_cast<struct class_ *>(&token);
}

struct device *device_create_with_groups(const struct class_ *, struct device *, uint32_t, void *,
					 const struct attribute_group **, const char *, ...)
{
	return nullptr;
}

void device_destroy(const struct class_ *, uint32_t) {}

} // extern "C"
