// Sequence files of a network namespace: their private state starts with
// the namespace the file was opened in.
#pragma once

#include <kavro/seq_file.h>

struct net;

struct seq_net_private {
	struct net *net;
};

static inline struct net *seq_file_net(struct seq_file *seq)
{
	return static_cast<struct seq_net_private *>(seq->priv)->net;
}

// A single-show file of a namespace gets the namespace as its private
// pointer.
static inline struct net *seq_file_single_net(struct seq_file *seq)
{
	return static_cast<struct net *>(seq->priv);
}
