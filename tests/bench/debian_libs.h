// Debian's own builds of zlib, zstd and lz4, reached through dlopen() so
// that their symbols cannot be confused with the copies linked into the
// kernel library (which come from the same sources, built our way).
#pragma once

#include <dlfcn.h>
#include <cstdio>
#include <cstdlib>

template <typename Fn> Fn debian_sym(const char *lib, const char *name)
{
	void *h = dlopen(lib, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
	if (!h) {
		std::fprintf(stderr, "cannot open %s: %s\n", lib, dlerror());
		std::exit(1);
	}
	void *sym = dlsym(h, name);
	if (!sym) {
		std::fprintf(stderr, "no %s in %s\n", name, lib);
		std::exit(1);
	}
	return reinterpret_cast<Fn>(sym);
}
