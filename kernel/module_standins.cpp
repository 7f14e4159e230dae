// Stand-ins for module references, until modules can be loaded: code
// built into the image (the only code there is) needs no reference.

#include <kavro/compiler.h>
#include <kavro/errno.h>

struct module;

extern "C" {

__weak void __module_get(struct module *mod) {}
__weak void module_put(struct module *mod) {}

// No module can be loaded yet, so there is nothing to ask for; the caller
// sees the driver still missing and reports that.
__weak int __request_module(bool wait, const char *fmt, ...)
{
	return -ENOENT;
}

} // extern "C"
