// Stand-in for the vDSO, until its image exists: no vDSO is mapped into
// new programs, which then make the real system calls for the time.

#include <kavro/compiler.h>
#include <kavro/standin.h>

struct kavro_binprm;

extern "C" __weak int arch_setup_additional_pages(struct kavro_binprm *bprm, int uses_interp)
{
	STANDIN_WARN_ONCE("no vDSO is mapped, programs use the system calls");
	return 0;
}
