/*
 * Open files. Only what the library's readers need is defined so far; the
 * file layer adds the rest of the structure.
 */
#pragma once

#include <kavro/path.h>

struct file {
	struct path f_path;
};
