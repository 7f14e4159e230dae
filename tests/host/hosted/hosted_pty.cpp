// Pseudo-terminals on the host: there are none, so no tty is a master and
// opening a peer is refused as for any other tty.
#include <cerrno>

struct file;
struct tty_struct;

extern "C" int ptm_open_peer(struct file *master, struct tty_struct *tty, int flags)
{
	return -EIO;
}
