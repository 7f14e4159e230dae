// Stand-in for program execution, until the exec path and the ELF loader
// exist: no program can be run, so pid 1 falls through to the
// "No working init found" panic.

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/standin.h>

extern "C" {

__weak int kernel_execve(const char *filename, const char *const *argv, const char *const *envp)
{
	STANDIN_WARN_ONCE("no program execution, the first user program is not started");
	return -ENOENT;
}

} // extern "C"
