// Included by host tests after every system and GoogleTest header: it
// renames the kernel's C-library-colliding functions (see hosted_names.h)
// and then makes the kernel's own declarations visible.
#pragma once

#include "hosted_api.h"
#include "hosted_names.h"
