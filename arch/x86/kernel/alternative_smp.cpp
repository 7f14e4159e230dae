// Lock prefixes on a machine running one CPU: every recorded LOCK prefix
// (LOCK_PREFIX in the kernel's own assembly) becomes the harmless DS prefix
// of the same length while a single CPU runs, and turns back into LOCK
// before a second CPU starts. Code that may get more CPUs later keeps a
// record of its lock sites; code that never will is switched once.

#define pr_fmt(fmt) "SMP alternatives: " fmt

#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/init.h>
#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/percpu-defs.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <asm/alternative.h>
#include <asm/cpufeature.h>
#include <asm/cpuinfo.h>
#include <asm/sections.h>
#include <asm/set_memory.h>
#include <asm/text-patching.h>

namespace {

constexpr u8 LOCK_BYTE = 0xf0;
constexpr u8 DS_BYTE = 0x3e;
constexpr unsigned int DA_SMP = 0x10;

struct smp_alt_module {
	struct module *mod;
	const char *name;
	const s32 *locks;
	const s32 *locks_end;
	u8 *text;
	u8 *text_end;
	struct list_head next;
};

LIST_HEAD(smp_alt_modules);

// Every recorded site inside [text, text_end) that holds `from` gets `to`.
void switch_locks(const s32 *start, const s32 *end, u8 *text, u8 *text_end, u8 from, u8 to)
{
	for (const s32 *poff = start; poff < end; poff++) {
		u8 *ptr = smp_lock_site(poff, text, text_end);
		if (ptr && *ptr == from)
			text_poke(ptr, &to, 1);
	}
}

int __init setup_noreplace_smp(char *)
{
	noreplace_smp = 1;
	return 1;
}
__setup("noreplace-smp", setup_noreplace_smp);

} // namespace

extern "C" {

bool uniproc_patched;
int noreplace_smp;

DECLARE_PER_CPU_READ_MOSTLY(struct cpuinfo_x86, cpu_info);

extern unsigned int debug_alternative;

void alternatives_smp_module_add(struct module *mod, const char *name, void *locks, void *locks_end,
				 void *text, void *text_end)
{
	MutexGuard g(&text_mutex);
	auto *start = static_cast<const s32 *>(locks), *end = static_cast<const s32 *>(locks_end);
	auto *t = static_cast<u8 *>(text), *te = static_cast<u8 *>(text_end);

	if (!uniproc_patched)
		return;
	// Never more than one CPU: switch for good, nothing to undo later.
	if (num_possible_cpus() == 1) {
		switch_locks(start, end, t, te, LOCK_BYTE, DS_BYTE);
		return;
	}
	auto *smp = static_cast<struct smp_alt_module *>(kzalloc(sizeof(struct smp_alt_module), GFP_KERNEL));
	// Without a record the code stays in its SMP form: correct, only slower.
	if (!smp)
		return;
	smp->mod = mod;
	smp->name = name;
	smp->locks = start;
	smp->locks_end = end;
	smp->text = t;
	smp->text_end = te;
	if (debug_alternative & DA_SMP)
		pr_debug("locks %p -> %p, text %p -> %p, name %s\n", smp->locks, smp->locks_end,
			 smp->text, smp->text_end, smp->name);
	list_add_tail(&smp->next, &smp_alt_modules);
	switch_locks(start, end, t, te, LOCK_BYTE, DS_BYTE);
}

void alternatives_smp_module_del(struct module *mod)
{
	MutexGuard g(&text_mutex);
	struct smp_alt_module *item;

	list_for_each_entry(item, &smp_alt_modules, next) {
		if (item->mod != mod)
			continue;
		list_del(&item->next);
		kfree(item);
		return;
	}
}

// Before a second CPU starts: every recorded site gets its LOCK back.
void alternatives_enable_smp(void)
{
	BUG_ON(num_possible_cpus() == 1);

	MutexGuard g(&text_mutex);
	if (!uniproc_patched)
		return;
	pr_info("switching to SMP code\n");
	BUG_ON(num_online_cpus() != 1);
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_UP);
	clear_cpu_cap(&per_cpu(cpu_info, 0), X86_FEATURE_UP);
	struct smp_alt_module *mod;
	list_for_each_entry(mod, &smp_alt_modules, next)
		switch_locks(mod->locks, mod->locks_end, mod->text, mod->text_end, DS_BYTE, LOCK_BYTE);
	uniproc_patched = false;
}

// Whether a recorded lock site lies in [start, end): such bytes must not be
// probed. The caller holds text_mutex.
int alternatives_text_reserved(void *start, void *end)
{
	struct smp_alt_module *mod;

	list_for_each_entry(mod, &smp_alt_modules, next) {
		if (mod->text > static_cast<u8 *>(end) || mod->text_end < static_cast<u8 *>(start))
			continue;
		for (const s32 *poff = mod->locks; poff < mod->locks_end; poff++) {
			const u8 *ptr = smp_lock_site(poff, mod->text, mod->text_end);
			if (ptr && static_cast<u8 *>(start) <= ptr && ptr < static_cast<u8 *>(end))
				return 1;
		}
	}
	return 0;
}

// The boot step: on a machine that starts with one CPU the kernel's own
// lock sites are switched; the list is freed when it can never be needed.
void __init alternatives_smp_boot(void)
{
	if (!noreplace_smp && (num_present_cpus() == 1 || setup_max_cpus <= 1)) {
		uniproc_patched = true;
		alternatives_smp_module_add(nullptr, "core kernel", __smp_locks, __smp_locks_end, _text,
					    _etext);
	}
	if (!uniproc_patched || num_possible_cpus() == 1)
		free_init_pages("SMP alternatives", (unsigned long)__smp_locks,
				(unsigned long)__smp_locks_end);
}

} // extern "C"
