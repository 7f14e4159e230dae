// Stand-ins for module references, until modules can be loaded: code
// built into the image (the only code there is) needs no reference.

#include <kavro/compiler.h>

struct module;

extern "C" {

__weak void __module_get(struct module *mod) {}
__weak void module_put(struct module *mod) {}

} // extern "C"
