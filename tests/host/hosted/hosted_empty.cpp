/* Keeps the kernel host library non-empty while it has no sources. */
