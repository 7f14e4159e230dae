// Stand-in for replaying the log on the consoles, until the consoles keep
// a replay position.

#include <kavro/compiler.h>
#include <kavro/standin.h>

extern "C" {

__weak void console_replay_all(void)
{
	STANDIN_WARN_ONCE("the log is not replayed");
}

} // extern "C"
