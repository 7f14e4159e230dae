// In-kernel tests of the spurious kernel-fault check: a write or an
// instruction fetch the kernel page tables already allow is a stale TLB
// entry to retry; one they refuse, or any other kind of fault, is not.
#include <kavro/ktest.h>
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>

extern "C" {
int spurious_kernel_fault(unsigned long error_code, unsigned long address);
extern char _stext[];
}

namespace {

unsigned long spurious_test_word = 1;
const unsigned long spurious_test_ro_word = 2;

constexpr unsigned long PROT = 1, WRITE = 2, USER = 4, INSTR = 16;

} // namespace

KTEST_LATE(pagefault, only_faults_the_tables_allow_are_spurious)
{
	bool nx = __supported_pte_mask & _PAGE_NX;
	struct {
		const char *what;
		unsigned long error_code;
		unsigned long addr;
		int want;
	} cases[] = {
		{"write to writable data", WRITE | PROT, (unsigned long)&spurious_test_word, 1},
		{"write to read-only data", WRITE | PROT, (unsigned long)&spurious_test_ro_word, 0},
		{"write to text", WRITE | PROT, (unsigned long)_stext, 0},
		{"fetch from text", INSTR | PROT, (unsigned long)_stext, 1},
		{"fetch from data", INSTR | PROT, (unsigned long)&spurious_test_word, nx ? 0 : 1},
		{"not-present write", WRITE, (unsigned long)&spurious_test_word, 0},
		{"read of a present page", PROT, (unsigned long)&spurious_test_word, 0},
		{"user-mode write", USER | WRITE | PROT, (unsigned long)&spurious_test_word, 0},
		{"write to an unmapped address", WRITE | PROT, 0xffff800000001000UL, 0},
	};
	for (const auto &c : cases)
		KEXPECT_EQ(spurious_kernel_fault(c.error_code, c.addr), c.want, "%s", c.what);
}
