/* Symbolic names of error numbers, as "%pe" prints them. */
#pragma once

extern "C" {
const char *errname(int err);
}
