// Stand-in for signalling every process, until the process list exists.

#include <kavro/compiler.h>
#include <kavro/standin.h>

extern "C" {

// Every process but kernel threads and init would get sig.
__weak void send_sig_all(int sig)
{
	STANDIN_WARN_ONCE("no process is signalled");
}

} // extern "C"
