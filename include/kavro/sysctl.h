/* Sysctl tables and their boot-time aliases. */
#pragma once

extern "C" {
/* Does a command-line word name a sysctl alias (applied after boot)? */
bool sysctl_is_alias(char *param);
}
