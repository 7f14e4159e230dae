// Writing instruction bytes into live kernel text. Text is mapped
// read-only, so a write goes through a private address space that maps
// the target page writable at one address for the length of the write and
// no longer; no other CPU can see that alias. Changing an instruction that
// other CPUs may be running uses the breakpoint protocol: an INT3 over its
// first byte, then the rest, then the first byte, with every CPU
// serialised in between; a CPU that hits the site meanwhile has the new
// instruction emulated by the breakpoint handler.

#include <kavro/bug.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/kernel.h>
#include <kavro/lockdep.h>
#include <kavro/mm.h>
#include <kavro/mmap.h>
#include <kavro/mutex.h>
#include <kavro/page-flags.h>
#include <kavro/printk.h>
#include <kavro/random.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>
#include <asm/insn.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/sync_core.h>
#include <asm/text-patching.h>

extern "C" {

// The cross-CPU call (the boot CPU's alone until others are started).
int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait);

DEFINE_MUTEX(text_mutex);
struct mm_struct *poking_mm;
unsigned long poking_addr;

} // extern "C"

namespace {

bool core_kernel_text(unsigned long addr)
{
	return addr >= (unsigned long)_stext && addr < (unsigned long)_etext;
}

struct page *text_page(const void *addr)
{
	unsigned long a = (unsigned long)addr;

	if (is_vmalloc_addr(addr))
		return vmalloc_to_page(addr);
	struct page *page = pfn_to_page(__pa_symbol(addr) >> PAGE_SHIFT);
	WARN_ON(a >= (unsigned long)_stext && a < (unsigned long)_end && !PageReserved(page));
	return page;
}

typedef void text_poke_f(void *dst, const void *src, size_t len);

void text_poke_memcpy(void *dst, const void *src, size_t len)
{
	memcpy(dst, src, len);
}

void text_poke_memset(void *dst, const void *src, size_t len)
{
	int c = *(const int *)src;
	memset(dst, c, len);
}

void *__text_poke(text_poke_f func, void *addr, const void *src, size_t len)
{
	bool cross_page = offset_in_page(addr) + len > PAGE_SIZE;
	struct page *pages[2] = {};
	spinlock_t *ptl;
	unsigned long flags;

	// Struct pages must be usable; before that only the early write works.
	BUG_ON(!slab_is_available());

	pages[0] = text_page(addr);
	if (cross_page)
		pages[1] = text_page((u8 *)addr + PAGE_SIZE);
	BUG_ON(!pages[0] || (cross_page && !pages[1]));

	pte_t *ptep = get_locked_pte(poking_mm, poking_addr, &ptl);
	// Kernel data protection without the global bit: the alias must go
	// with this address space's TLB entries.
	pgprot_t pgprot = __pgprot(pgprot_val(PAGE_KERNEL) & ~_PAGE_GLOBAL);

	local_irq_save(flags);
	set_pte(ptep, pfn_pte(page_to_pfn(pages[0]), pgprot));
	if (cross_page)
		set_pte(ptep + 1, pfn_pte(page_to_pfn(pages[1]), pgprot));

	// Back to the caller's address space afterwards; a kernel thread
	// without one returns to the kernel's own, which maps all it uses.
	struct mm_struct *prev = current->active_mm ? current->active_mm : &init_mm;
	switch_mm_irqs_off(nullptr, poking_mm, current);

	func((u8 *)poking_addr + offset_in_page(addr), src, len);

	pte_clear(ptep);
	if (cross_page)
		pte_clear(ptep + 1);
	switch_mm_irqs_off(nullptr, prev, current);
	flush_tlb_mm_range(poking_mm, poking_addr, poking_addr + (cross_page ? 2 : 1) * PAGE_SIZE,
			   PAGE_SHIFT, false);

	// The text must now hold what was written.
	if (func == text_poke_memcpy)
		BUG_ON(memcmp(addr, src, len));

	local_irq_restore(flags);
	spin_unlock(ptl);
	return addr;
}

void do_sync_core(void *)
{
	sync_core();
}

} // namespace

extern "C" {

void __init poking_init(void)
{
	poking_mm = mm_alloc();
	BUG_ON(!poking_mm);

	// A random page-aligned user address whose next page shares its page
	// table, away from the first page and the top of the user half.
	unsigned long range = TASK_SIZE_MAX - 4 * PAGE_SIZE;
	poking_addr = PAGE_SIZE + ((get_random_long() % range) & PAGE_MASK);
	if (((poking_addr + PAGE_SIZE) & ~PMD_MASK) == 0)
		poking_addr += PAGE_SIZE;

	// Allocate the page tables now: a write can then never fail for them.
	spinlock_t *ptl;
	pte_t *ptep = get_locked_pte(poking_mm, poking_addr, &ptl);
	BUG_ON(!ptep);
	spin_unlock(ptl);
}

void *text_poke(void *addr, const void *opcode, size_t len)
{
	lockdep_assert_held(&text_mutex);
	return __text_poke(text_poke_memcpy, addr, opcode, len);
}

void *text_poke_kgdb(void *addr, const void *opcode, size_t len)
{
	return __text_poke(text_poke_memcpy, addr, opcode, len);
}

void *text_poke_copy_locked(void *addr, const void *opcode, size_t len, bool core_ok)
{
	unsigned long start = (unsigned long)addr;
	size_t patched = 0;

	if (WARN_ON_ONCE(!core_ok && core_kernel_text(start)))
		return nullptr;
	while (patched < len) {
		unsigned long ptr = start + patched;
		size_t s = min_t(size_t, PAGE_SIZE * 2 - offset_in_page(ptr), len - patched);
		__text_poke(text_poke_memcpy, (void *)ptr, (const u8 *)opcode + patched, s);
		patched += s;
	}
	return addr;
}

void *text_poke_copy(void *addr, const void *opcode, size_t len)
{
	mutex_lock(&text_mutex);
	addr = text_poke_copy_locked(addr, opcode, len, false);
	mutex_unlock(&text_mutex);
	return addr;
}

void *text_poke_set(void *addr, int c, size_t len)
{
	unsigned long start = (unsigned long)addr;
	size_t patched = 0;

	if (WARN_ON_ONCE(core_kernel_text(start)))
		return nullptr;
	mutex_lock(&text_mutex);
	while (patched < len) {
		unsigned long ptr = start + patched;
		size_t s = min_t(size_t, PAGE_SIZE * 2 - offset_in_page(ptr), len - patched);
		__text_poke(text_poke_memset, (void *)ptr, &c, s);
		patched += s;
	}
	mutex_unlock(&text_mutex);
	return addr;
}

// Every online CPU executes a serialising instruction before this returns.
void text_poke_sync(void)
{
	unsigned int cpu;

	for_each_online_cpu(cpu)
		smp_call_function_single(cpu, do_sync_core, nullptr, 1);
}

} // extern "C"

// The breakpoint protocol.

struct text_poke_loc {
	s32 rel_addr;
	s32 disp;
	u8 len;
	u8 opcode;
	u8 text[5];
	u8 old;
};
static_assert(sizeof(struct text_poke_loc) == 16);

namespace {

struct bp_patching_desc {
	struct text_poke_loc *vec;
	int nr_entries;
	int refs; // atomic: 0 while no batch is in flight
};

struct bp_patching_desc bp_desc;

constexpr int TP_VEC_MAX = PAGE_SIZE / sizeof(struct text_poke_loc);
struct text_poke_loc tp_vec[TP_VEC_MAX];
int tp_vec_nr;

void *text_poke_addr(const struct text_poke_loc *tp)
{
	return _stext + tp->rel_addr;
}

bool try_get_desc(void)
{
	int r = __atomic_load_n(&bp_desc.refs, __ATOMIC_ACQUIRE);
	while (r) {
		if (__atomic_compare_exchange_n(&bp_desc.refs, &r, r + 1, false, __ATOMIC_ACQUIRE,
						__ATOMIC_RELAXED))
			return true;
	}
	return false;
}

void put_desc(void)
{
	__atomic_fetch_sub(&bp_desc.refs, 1, __ATOMIC_RELEASE);
}

int patch_cmp(const void *key, const struct text_poke_loc *tp)
{
	if (key < text_poke_addr(tp))
		return -1;
	if (key > text_poke_addr(tp))
		return 1;
	return 0;
}

struct text_poke_loc *find_loc(void *ip)
{
	int lo = 0, hi = bp_desc.nr_entries - 1;

	while (lo <= hi) {
		int mid = (lo + hi) / 2;
		int c = patch_cmp(ip, &bp_desc.vec[mid]);
		if (!c)
			return &bp_desc.vec[mid];
		if (c < 0)
			hi = mid - 1;
		else
			lo = mid + 1;
	}
	return nullptr;
}

void text_poke_bp_batch(struct text_poke_loc *tp, unsigned int nr_entries)
{
	unsigned char int3 = INT3_INSN_OPCODE;
	unsigned int i;
	int do_sync;

	lockdep_assert_held(&text_mutex);

	bp_desc.vec = tp;
	bp_desc.nr_entries = (int)nr_entries;
	// The handler must see the vector before it sees a batch in flight.
	__atomic_store_n(&bp_desc.refs, 1, __ATOMIC_RELEASE);
	cond_resched();

	// First the breakpoints.
	for (i = 0; i < nr_entries; i++) {
		tp[i].old = *(u8 *)text_poke_addr(&tp[i]);
		text_poke(text_poke_addr(&tp[i]), &int3, INT3_INSN_SIZE);
	}
	text_poke_sync();

	// Then everything behind the first byte.
	for (do_sync = 0, i = 0; i < nr_entries; i++) {
		u8 _new[JCC32_INSN_SIZE];
		u8 *new_ = tp[i].text;
		int len = tp[i].len;

		if (len > INT3_INSN_SIZE) {
			if (len == JCC32_INSN_SIZE) {
				_new[0] = 0x0f;
				memcpy(_new + 1, tp[i].text, 5);
				new_ = _new;
			}
			text_poke((u8 *)text_poke_addr(&tp[i]) + INT3_INSN_SIZE, new_ + INT3_INSN_SIZE,
				  len - INT3_INSN_SIZE);
			do_sync++;
		}
	}
	if (do_sync)
		text_poke_sync();

	// Last the first bytes; a new first byte that is itself INT3 stays.
	for (do_sync = 0, i = 0; i < nr_entries; i++) {
		u8 byte = tp[i].len == JCC32_INSN_SIZE ? 0x0f : tp[i].text[0];
		if (byte == INT3_INSN_OPCODE)
			continue;
		text_poke(text_poke_addr(&tp[i]), &byte, INT3_INSN_SIZE);
		do_sync++;
	}
	if (do_sync)
		text_poke_sync();

	// Wait for handlers still looking at the vector before it goes.
	if (__atomic_sub_fetch(&bp_desc.refs, 1, __ATOMIC_ACQ_REL))
		while (__atomic_load_n(&bp_desc.refs, __ATOMIC_ACQUIRE))
			cpu_relax();
}

void text_poke_loc_init(struct text_poke_loc *tp, void *addr, const void *opcode, size_t len,
			const void *emulate)
{
	struct insn insn;
	int ret, i = 0;

	if (len == JCC32_INSN_SIZE)
		i = 1;
	memcpy((void *)tp->text, (const u8 *)opcode + i, len - i);
	if (!emulate)
		emulate = opcode;

	ret = insn_decode_kernel(&insn, emulate);
	BUG_ON(ret < 0);

	tp->rel_addr = (s32)((char *)addr - _stext);
	tp->len = (u8)len;
	tp->opcode = insn.opcode.bytes[0];

	if (insn.opcode.bytes[0] == 0x0f && insn.opcode.bytes[1] >= 0x80 && insn.opcode.bytes[1] <= 0x8f)
		tp->opcode = insn.opcode.bytes[1] - 0x10; // near Jcc as its short form

	switch (tp->opcode) {
	case RET_INSN_OPCODE:
	case JMP32_INSN_OPCODE:
	case JMP8_INSN_OPCODE:
		// These may be padded with INT3.
		for (i = insn.length; i < (int)len; i++)
			BUG_ON(tp->text[i] != INT3_INSN_OPCODE);
		break;
	default:
		BUG_ON((int)len != insn.length);
	}

	switch (tp->opcode) {
	case INT3_INSN_OPCODE:
	case RET_INSN_OPCODE:
		break;
	case CALL_INSN_OPCODE:
	case JMP32_INSN_OPCODE:
	case JMP8_INSN_OPCODE:
	case 0x70 ... 0x7f:
		tp->disp = insn.immediate.value;
		break;
	default: // a NOP: emulated as a jump to the next instruction
		switch (len) {
		case 2:
			BUG_ON(memcmp(emulate, x86_nops[len], len));
			tp->opcode = JMP8_INSN_OPCODE;
			tp->disp = 0;
			break;
		case 5:
			BUG_ON(memcmp(emulate, x86_nops[len], len));
			tp->opcode = JMP32_INSN_OPCODE;
			tp->disp = 0;
			break;
		default:
			BUG();
		}
		break;
	}
}

// A queued batch runs before a site below the last queued one joins it.
bool tp_order_fail(void *addr)
{
	if (!tp_vec_nr)
		return false;
	return addr < text_poke_addr(&tp_vec[tp_vec_nr - 1]);
}

void text_poke_flush(void *addr)
{
	if (tp_vec_nr == TP_VEC_MAX || tp_order_fail(addr)) {
		text_poke_bp_batch(tp_vec, tp_vec_nr);
		tp_vec_nr = 0;
	}
}

} // namespace

extern "C" {

int poke_int3_handler(struct pt_regs *regs)
{
	struct text_poke_loc *tp;
	int ret = 0;
	void *ip;

	if (user_mode(regs))
		return 0;
	if (!try_get_desc())
		return 0;

	ip = (void *)(regs->ip - INT3_INSN_SIZE);
	if (bp_desc.nr_entries > 1) {
		tp = find_loc(ip);
		if (!tp)
			goto out_put;
	} else {
		tp = bp_desc.vec;
		if (text_poke_addr(tp) != ip)
			goto out_put;
	}

	ip = (u8 *)ip + tp->len;
	switch (tp->opcode) {
	case INT3_INSN_OPCODE:
		// A breakpoint the patch itself placed: for the next consumer.
		goto out_put;
	case RET_INSN_OPCODE:
		int3_emulate_ret(regs);
		break;
	case CALL_INSN_OPCODE:
		int3_emulate_call(regs, (unsigned long)ip + tp->disp);
		break;
	case JMP32_INSN_OPCODE:
	case JMP8_INSN_OPCODE:
		int3_emulate_jmp(regs, (unsigned long)ip + tp->disp);
		break;
	case 0x70 ... 0x7f:
		int3_emulate_jcc(regs, tp->opcode & 0xf, (unsigned long)ip, tp->disp);
		break;
	default:
		BUG();
	}
	ret = 1;
out_put:
	put_desc();
	return ret;
}

void text_poke_queue(void *addr, const void *opcode, size_t len, const void *emulate)
{
	text_poke_flush(addr);
	text_poke_loc_init(&tp_vec[tp_vec_nr++], addr, opcode, len, emulate);
}

void text_poke_finish(void)
{
	if (tp_vec_nr) {
		text_poke_bp_batch(tp_vec, tp_vec_nr);
		tp_vec_nr = 0;
	}
}

void text_poke_bp(void *addr, const void *opcode, size_t len, const void *emulate)
{
	struct text_poke_loc tp;

	text_poke_loc_init(&tp, addr, opcode, len, emulate);
	text_poke_bp_batch(&tp, 1);
}

} // extern "C"
