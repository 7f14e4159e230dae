// Pseudo-terminal pairs. No pty driver is registered yet, so no tty is a
// pty master and opening a peer is refused as for any other tty.
#include <kavro/errno.h>
#include <kavro/tty.h>

extern "C" int ptm_open_peer(struct file *master, struct tty_struct *tty, int flags)
{
	return -EIO;
}
