// Page protections of user mappings: the entry bits for each combination
// of read, write, execute and shared. A private writable mapping starts
// read-only, so its first write faults and copies.

#include <kavro/mm.h>
#include <asm/pgtable.h>

namespace {

pgprot_t protection_for(unsigned long idx)
{
	switch (idx) {
	case VM_NONE:
		return PAGE_NONE;
	case VM_READ:
	case VM_WRITE:
	case VM_WRITE | VM_READ:
		return PAGE_READONLY;
	case VM_EXEC:
	case VM_EXEC | VM_READ:
	case VM_EXEC | VM_WRITE:
	case VM_EXEC | VM_WRITE | VM_READ:
		return PAGE_READONLY_EXEC;
	case VM_SHARED:
		return PAGE_NONE;
	case VM_SHARED | VM_READ:
		return PAGE_READONLY;
	case VM_SHARED | VM_WRITE:
	case VM_SHARED | VM_WRITE | VM_READ:
		return PAGE_SHARED;
	case VM_SHARED | VM_EXEC:
	case VM_SHARED | VM_EXEC | VM_READ:
		return PAGE_READONLY_EXEC;
	default:
		return PAGE_SHARED_EXEC;
	}
}

} // namespace

extern "C" pgprot_t vm_get_page_prot(unsigned long vm_flags)
{
	unsigned long idx = vm_flags & (VM_READ | VM_WRITE | VM_EXEC | VM_SHARED);
	pgprotval_t val = pgprot_val(protection_for(idx));
	/* The entries may hold only the bits this processor supports (no NX on some). */
	if (val & _PAGE_PRESENT)
		val &= __supported_pte_mask;
	return __pgprot(val);
}
