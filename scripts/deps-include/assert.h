/* Assertions in the dependency sources are compiled out. */
#ifndef KAVRO_DEPS_ASSERT_H
#define KAVRO_DEPS_ASSERT_H
#define assert(x) ((void)0)
#endif
