// The hosted layer's memory layout: region bases that the kernel's paging
// set-up would fix. Tests that simulate physical memory repoint them.
extern "C" {
unsigned long page_offset_base;
unsigned long vmalloc_base = 0xffffc90000000000UL;
unsigned long vmemmap_base;
unsigned long phys_base;
}

// The architecture's stack printers, as far as the host can show them:
// the kernel's own dump_stack() prints its information block and then
// this trace. Weak, so a test can supply its own.
#include "hosted_api.h"
struct task_struct;
struct pt_regs;
extern "C" __attribute__((weak)) void show_stack(struct task_struct *task, unsigned long *sp,
						 const char *loglvl)
{
	hosted_log_append("Call Trace:\n <stack dump>\n", 26);
}

extern "C" __attribute__((weak)) void show_regs(struct pt_regs *regs)
{
	hosted_log_append("<registers>\n", 12);
}

// vmalloc mappings: simulated RAM is a memory file, so mapping a page at a
// vmalloc address maps the file at the page's physical offset there. The
// test reserves the vmalloc range (PROT_NONE) and sets hosted_ram_fd.
#include <sys/mman.h>
#include <cerrno>
#include <map>
#include <mutex>

extern "C" int hosted_ram_fd = -1;

namespace {
std::mutex vmap_mutex;
std::map<unsigned long, unsigned long> vmap_pfns;
struct page;
} // namespace

extern "C" unsigned long arch_vmalloc_prot(void)
{
	return 0;
}

extern "C" int arch_vmap_pages(unsigned long addr, struct page **pages, unsigned int nr,
			       unsigned long prot)
{
	std::lock_guard<std::mutex> g(vmap_mutex);
	for (unsigned int i = 0; i < nr; i++, addr += 4096) {
		// page_to_pfn without the kernel headers: descriptors are 64 bytes.
		unsigned long pfn = ((unsigned long)pages[i] - vmemmap_base) / 64;
		void *p = mmap((void *)addr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
			       hosted_ram_fd, (off_t)(pfn << 12));
		if (p == MAP_FAILED)
			return -ENOMEM;
		vmap_pfns[addr] = pfn;
	}
	return 0;
}

extern "C" void arch_vunmap_range(unsigned long addr, unsigned long size)
{
	std::lock_guard<std::mutex> g(vmap_mutex);
	mmap((void *)addr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
	     -1, 0);
	for (unsigned long a = addr; a < addr + size; a += 4096)
		vmap_pfns.erase(a);
}

extern "C" unsigned long arch_vmalloc_to_pfn(unsigned long addr)
{
	std::lock_guard<std::mutex> g(vmap_mutex);
	auto it = vmap_pfns.find(addr & ~4095UL);
	return it == vmap_pfns.end() ? -1UL : it->second;
}

extern "C" void arch_flush_kernel_range(unsigned long start, unsigned long end)
{
}

// The kernel image's sections: empty ranges on the host. Defining the
// names the host linker would otherwise provide keeps every size at 0.
extern "C" {
char __start_rodata[1];
extern char __end_rodata[] __attribute__((alias("__start_rodata")));
extern char _stext[] __attribute__((alias("__start_rodata")));
extern char _etext[] __attribute__((alias("__start_rodata")));
extern char _sdata[] __attribute__((alias("__start_rodata")));
extern char _edata[] __attribute__((alias("__start_rodata")));
extern char __init_begin[] __attribute__((alias("__start_rodata")));
extern char __init_end[] __attribute__((alias("__start_rodata")));
extern char _sinittext[] __attribute__((alias("__start_rodata")));
extern char _einittext[] __attribute__((alias("__start_rodata")));
extern char __bss_start[] __attribute__((alias("__start_rodata")));
extern char __bss_stop[] __attribute__((alias("__start_rodata")));
}

// Resource limits of the hosted caller: none, unless a test links the
// kernel's own.
extern "C" __attribute__((weak)) unsigned long rlimit(unsigned int)
{
	return ~0UL;
}
