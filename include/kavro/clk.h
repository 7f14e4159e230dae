/* Clock handles of the clock framework. */
#pragma once

struct clk;

extern "C" {
/* The name of the clock's core, or NULL for a NULL handle. */
const char *__clk_get_name(const struct clk *clk);
}
