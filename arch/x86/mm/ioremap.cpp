// The x86 side of the early temporary mappings: the static page table
// behind the boot-time window, the routine that writes one of its entries,
// the encrypted-or-shared choice for early memory mappings and the
// explicitly encrypted, decrypted and write-protected forms.
#include <kavro/kernel.h>
#include <kavro/init.h>
#include <kavro/cc_platform.h>
#include <kavro/mm.h>
#include <kavro/string.h>
#include <asm/early_ioremap.h>
#include <asm/e820/api.h>
#include <asm/fixmap.h>
#include <asm/page.h>
#include <asm/page_cache_mode.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>
#include <uapi/asm/bootparam.h>

// The window's page table: in the image, so it exists before any allocator.
static pte_t bm_pte[PAGE_SIZE / sizeof(pte_t)] __page_aligned_bss;

// Until a confidential-computing layer is built in, nothing is encrypted.
extern "C" bool cc_platform_has(enum cc_attr attr) __weak;

static bool cc_has(enum cc_attr attr)
{
	return cc_platform_has && cc_platform_has(attr);
}

// The boot tables may not be init_top_pgt yet: walk whatever CR3 holds.
static pmd_t *__init early_ioremap_pmd(unsigned long addr)
{
	auto *base = static_cast<pgd_t *>(__va(__native_read_cr3() & PTE_PFN_MASK & ~sme_me_mask));
	pgd_t *pgd = &base[pgd_index(addr)];
	p4d_t *p4d = p4d_offset(pgd, addr);
	pud_t *pud = pud_offset(p4d, addr);
	return pmd_offset(pud, addr);
}

static pte_t *__init early_ioremap_pte(unsigned long addr)
{
	return &bm_pte[pte_index(addr)];
}

// Page-table walks reach bm_pte through the direct map, not the image
// mapping: compare physical addresses so that either alias counts.
extern "C" bool __init is_early_ioremap_ptep(pte_t *ptep)
{
	phys_addr_t pa = __pa(ptep);
	phys_addr_t start = __pa_symbol(bm_pte);
	return pa >= start && pa < start + sizeof(bm_pte);
}

// The window must end where a 2 MiB region ends, and fit in one of them.
static_assert(((__FIXADDR_TOP_DEFAULT + PAGE_SIZE) & (PMD_SIZE - 1)) == 0);
static_assert(((__FIXADDR_TOP_DEFAULT - ((unsigned long)FIX_BTMAP_BEGIN << PAGE_SHIFT)) >>
	       PMD_SHIFT) ==
	      ((__FIXADDR_TOP_DEFAULT - ((unsigned long)FIX_BTMAP_END << PAGE_SHIFT)) >> PMD_SHIFT));

extern "C" void __init early_ioremap_init(void)
{
	early_ioremap_setup();

	pmd_t *pmd = early_ioremap_pmd(fix_to_virt(FIX_BTMAP_BEGIN));
	memset(bm_pte, 0, sizeof(bm_pte));
	pmd_populate_kernel(pmd, bm_pte);

	if (pmd != early_ioremap_pmd(fix_to_virt(FIX_BTMAP_END))) {
		WARN_ON(1);
		pr_warn("pmd %p != %p\n", pmd, early_ioremap_pmd(fix_to_virt(FIX_BTMAP_END)));
		pr_warn("fix_to_virt(FIX_BTMAP_BEGIN): %08lx\n", fix_to_virt(FIX_BTMAP_BEGIN));
		pr_warn("fix_to_virt(FIX_BTMAP_END):   %08lx\n", fix_to_virt(FIX_BTMAP_END));
		pr_warn("FIX_BTMAP_END:       %d\n", FIX_BTMAP_END);
		pr_warn("FIX_BTMAP_BEGIN:     %d\n", FIX_BTMAP_BEGIN);
	}
}

extern "C" void __init __early_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags)
{
	unsigned long addr = __fix_to_virt(idx);

	BUG_ON((unsigned int)idx >= __end_of_fixed_addresses);
	pte_t *pte = early_ioremap_pte(addr);

	// Bits the processor does not have (no-execute, say) are dropped;
	// nothing left means the entry is cleared.
	pgprot_val(flags) &= __supported_pte_mask;
	if (pgprot_val(flags))
		set_pte(pte, pfn_pte(phys >> PAGE_SHIFT, flags));
	else
		pte_clear(pte);
	__flush_tlb_one_kernel(addr);
}

// ---------------------------------------------------------------------------
// Encrypted or shared. Only a host or guest with memory encryption has to
// choose; everywhere else the protection passes through unchanged.

#define __PAGE_KERNEL_NOENC_BITS (__PAGE_KERNEL_BITS | _PAGE_NX)

static unsigned long kernel_noenc(void)
{
	return __PAGE_KERNEL_NOENC_BITS & __default_kernel_pte_mask;
}

static unsigned long kernel_enc(void)
{
	return (__PAGE_KERNEL_NOENC_BITS | sme_me_mask) & __default_kernel_pte_mask;
}

extern "C" void *__init early_memremap_encrypted(resource_size_t phys_addr, unsigned long size)
{
	return early_memremap_prot(phys_addr, size, kernel_enc());
}

extern "C" void *__init early_memremap_encrypted_wp(resource_size_t phys_addr, unsigned long size)
{
	if (!x86_has_pat_wp())
		return nullptr;
	return early_memremap_prot(phys_addr, size,
				   kernel_enc() | cachemode2protval(_PAGE_CACHE_MODE_WP));
}

extern "C" void *__init early_memremap_decrypted(resource_size_t phys_addr, unsigned long size)
{
	return early_memremap_prot(phys_addr, size, kernel_noenc());
}

extern "C" void *__init early_memremap_decrypted_wp(resource_size_t phys_addr, unsigned long size)
{
	if (!x86_has_pat_wp())
		return nullptr;
	return early_memremap_prot(phys_addr, size,
				   kernel_noenc() | cachemode2protval(_PAGE_CACHE_MODE_WP));
}

// Whether phys_addr is a setup_data record of the boot loader or the range
// an indirect record describes; the loader wrote them unencrypted.
static bool __init early_memremap_is_setup_data(resource_size_t phys_addr)
{
	u64 paddr = boot_params.hdr.setup_data;

	while (paddr) {
		if (phys_addr == paddr)
			return true;

		auto *data = static_cast<struct setup_data *>(
			early_memremap_decrypted(paddr, sizeof(struct setup_data)));
		if (!data) {
			pr_warn("failed to early memremap setup_data entry\n");
			return false;
		}

		unsigned int size = sizeof(*data);
		u64 paddr_next = data->next;
		u64 start = paddr;
		u64 len = data->len;

		if (phys_addr > paddr && phys_addr < paddr + size + len) {
			early_memunmap(data, sizeof(*data));
			return true;
		}

		if (data->type == SETUP_INDIRECT) {
			size += len;
			early_memunmap(data, sizeof(*data));
			data = static_cast<struct setup_data *>(early_memremap_decrypted(paddr, size));
			if (!data) {
				pr_warn("failed to early memremap indirect setup_data\n");
				return false;
			}
			auto *indirect = reinterpret_cast<struct setup_indirect *>(data->data);
			if (indirect->type != SETUP_INDIRECT) {
				start = indirect->addr;
				len = (u32)indirect->len;
			}
		}
		early_memunmap(data, size);

		if (phys_addr > start && phys_addr < start + len)
			return true;
		paddr = paddr_next;
	}
	return false;
}

// EFI data is known only to the EFI layer, which is not built in: nothing
// qualifies yet.
static bool __init memremap_is_efi_data(resource_size_t phys_addr)
{
	return false;
}

// Firmware-owned ranges were written unencrypted by firmware that ran
// without the key; only in an encrypted guest did the firmware run
// encrypted too. Persistent-memory resources and EFI memory types need
// services that are not built in yet; the firmware map decides the rest.
static bool __init memremap_should_map_decrypted(resource_size_t phys_addr, unsigned long size)
{
	switch (e820__get_entry_type(phys_addr, phys_addr + size - 1)) {
	case E820_TYPE_RESERVED:
	case E820_TYPE_ACPI:
	case E820_TYPE_NVS:
	case E820_TYPE_UNUSABLE:
		return !cc_has(CC_ATTR_GUEST_MEM_ENCRYPT);
	case E820_TYPE_PRAM:
		return true;
	default:
		return false;
	}
}

extern "C" pgprot_t __init early_memremap_pgprot_adjust(resource_size_t phys_addr,
							 unsigned long size, pgprot_t prot)
{
	if (!cc_has(CC_ATTR_MEM_ENCRYPT))
		return prot;

	bool encrypted = true;
	if (cc_has(CC_ATTR_HOST_MEM_ENCRYPT) &&
	    (early_memremap_is_setup_data(phys_addr) || memremap_is_efi_data(phys_addr)))
		encrypted = false;
	if (encrypted && memremap_should_map_decrypted(phys_addr, size))
		encrypted = false;

	if (encrypted)
		return __pgprot(pgprot_val(prot) | sme_me_mask);
	return __pgprot(pgprot_val(prot) & ~sme_me_mask);
}
