// What tests can ask of the hosted proc entries.
#pragma once

struct seq_operations;

// The sequence operations registered under a name directly in /proc, or none.
const struct seq_operations *hosted_proc_seq_ops(const char *name);
