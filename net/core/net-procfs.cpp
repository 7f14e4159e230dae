// /proc/net/dev: the counters of every device of the namespace, one line
// each, in the layout the configuration and monitoring tools parse.
#include <kavro/init.h>
#include <kavro/net_namespace.h>
#include <kavro/netdevice.h>
#include <kavro/proc_fs.h>
#include <kavro/rculist.h>
#include <kavro/rcupdate.h>
#include <kavro/seq_file_net.h>

namespace {

// Position 0 is the header; position n the n-th device of the list.
struct net_device *dev_from_pos(struct net *net, loff_t pos)
{
	struct net_device *dev;
	list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list) {
		if (--pos == 0)
			return dev;
	}
	return nullptr;
}

void *dev_seq_start(struct seq_file *seq, loff_t *pos)
{
	rcu_read_lock();
	if (!*pos)
		return SEQ_START_TOKEN;
	return dev_from_pos(seq_file_net(seq), *pos);
}

void *dev_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
	++*pos;
	return dev_from_pos(seq_file_net(seq), *pos);
}

void dev_seq_stop(struct seq_file *, void *)
{
	rcu_read_unlock();
}

int dev_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "Inter-|   Receive                            "
			      "                    |  Transmit\n"
			      " face |bytes    packets errs drop fifo frame "
			      "compressed multicast|bytes    packets errs "
			      "drop fifo colls carrier compressed\n");
		return 0;
	}
	struct net_device *dev = static_cast<struct net_device *>(v);
	struct rtnl_link_stats64 temp;
	const struct rtnl_link_stats64 *s = dev_get_stats(dev, &temp);
	seq_printf(seq,
		   "%6s:%8llu %7llu %4llu %4llu %4llu %5llu %10llu %9llu "
		   "%8llu %7llu %4llu %4llu %4llu %5llu %7llu %10llu\n",
		   dev->name, s->rx_bytes, s->rx_packets, s->rx_errors,
		   s->rx_dropped + s->rx_missed_errors, s->rx_fifo_errors,
		   s->rx_length_errors + s->rx_over_errors + s->rx_crc_errors + s->rx_frame_errors,
		   s->rx_compressed, s->multicast, s->tx_bytes, s->tx_packets, s->tx_errors,
		   s->tx_dropped, s->tx_fifo_errors, s->collisions,
		   s->tx_carrier_errors + s->tx_aborted_errors + s->tx_window_errors +
			   s->tx_heartbeat_errors,
		   s->tx_compressed);
	return 0;
}

const struct seq_operations dev_seq_ops = {
	.start = dev_seq_start,
	.stop = dev_seq_stop,
	.next = dev_seq_next,
	.show = dev_seq_show,
};

int dev_proc_net_init(struct net *net)
{
	if (!proc_create_net_data("dev", 0444, net->proc_net, &dev_seq_ops,
				  sizeof(struct seq_net_private), nullptr))
		return -ENOMEM;
	return 0;
}

void dev_proc_net_exit(struct net *net)
{
	remove_proc_entry("dev", net->proc_net);
}

struct pernet_operations dev_proc_ops = {
	.init = dev_proc_net_init,
	.exit = dev_proc_net_exit,
};

} // namespace

extern "C" int __init dev_proc_init(void)
{
	return register_pernet_subsys(&dev_proc_ops);
}
