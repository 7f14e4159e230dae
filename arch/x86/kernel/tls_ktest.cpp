// In-kernel tests of the per-thread TLS descriptors: slot allocation and
// its limit, the records read back, the refusals, the descriptors landing
// in this CPU's GDT, a live selector whose descriptor goes away, and the
// register-set view.
#include <kavro/errno.h>
#include <kavro/ktest.h>
#include <kavro/ktest_user.h>
#include <kavro/percpu-defs.h>
#include <kavro/preempt.h>
#include <kavro/regset.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <asm/desc_defs.h>
#include <asm/ldt.h>
#include <asm/segment.h>

using ktest::map_anon;
using ktest::UserSpace;

extern "C" {
extern struct gdt_page gdt_page;
}

namespace {

struct user_desc data_desc(unsigned int entry, unsigned int base)
{
	struct user_desc d = {};
	d.entry_number = entry;
	d.base_addr = base;
	d.limit = 0xfffff;
	d.seg_32bit = 1;
	d.limit_in_pages = 1;
	d.useable = 1;
	return d;
}

UserPtr<struct user_desc> udesc(unsigned long addr)
{
	return UserPtr<struct user_desc>::from_addr(addr);
}

int set_area(unsigned long a, const struct user_desc &d)
{
	if (copy_to_user(udesc(a), &d, sizeof(d)))
		return -EFAULT;
	return do_set_thread_area(current, -1, udesc(a), 1);
}

void clear_all_slots(void)
{
	struct user_desc none[3] = {};
	regset_tls_set(current, nullptr, 0, sizeof(none), none, UserPtr<const void>{});
}

} // namespace

// Entry -1 takes the first free slot and says which; a fourth finds none.
// Each record reads back as written and sits in this CPU's GDT.
KTEST_LATE(tls, slots_allocate_read_back_and_reach_the_gdt)
{
	UserSpace us;
	KASSERT_TRUE(us.mm(), "no address space");
	unsigned long a = map_anon(PAGE_SIZE, PROT_READ | PROT_WRITE);
	KASSERT_FALSE(IS_ERR_VALUE(a));
	clear_all_slots();

	for (int i = 0; i < 3; i++) {
		KEXPECT_EQ(set_area(a, data_desc(~0u, 0x10000 * (i + 1))), 0, "slot %d", i);
		struct user_desc back;
		KEXPECT_EQ(copy_from_user(&back, udesc(a), sizeof(back)), 0ul);
		KEXPECT_EQ(back.entry_number, (unsigned int)(GDT_ENTRY_TLS_MIN + i), "the chosen slot is told back");
	}
	KEXPECT_EQ(set_area(a, data_desc(~0u, 0x40000)), -ESRCH, "no free slot is left");

	// get_thread_area gives the record back, every field.
	struct user_desc want = data_desc(13, 0x20000), got;
	struct user_desc ask = {};
	ask.entry_number = 13;
	KEXPECT_EQ(copy_to_user(udesc(a), &ask, sizeof(ask)), 0ul);
	KEXPECT_EQ(do_get_thread_area(current, -1, udesc(a)), 0);
	KEXPECT_EQ(copy_from_user(&got, udesc(a), sizeof(got)), 0ul);
	KEXPECT_EQ(memcmp(&got, &want, sizeof(got)), 0, "read back: base %x limit %x", got.base_addr, got.limit);

	// The descriptors are loaded: this CPU's GDT holds the thread's slots.
	preempt_disable();
	const struct desc_struct *gdt = this_cpu_ptr(&gdt_page)->gdt;
	bool loaded = !memcmp(&gdt[GDT_ENTRY_TLS_MIN], current->thread.tls_array, sizeof(current->thread.tls_array));
	unsigned int base13 = gdt[13].base0 | gdt[13].base1 << 16 | gdt[13].base2 << 24;
	preempt_enable();
	KEXPECT_TRUE(loaded, "the GDT does not hold the thread's slots");
	KEXPECT_EQ(base13, 0x20000u);

	// A zero record (only the entry number set) frees the slot instead of
	// making a 16-bit segment; it is then the one allocated next.
	struct user_desc zero = {};
	zero.entry_number = 13;
	KEXPECT_EQ(copy_to_user(udesc(a), &zero, sizeof(zero)), 0ul);
	KEXPECT_EQ(do_set_thread_area(current, -1, udesc(a), 1), 0);
	KEXPECT_EQ(current->thread.tls_array[1].raw, 0ul, "a zero record left a descriptor");
	KEXPECT_EQ(set_area(a, data_desc(~0u, 0x50000)), 0);
	KEXPECT_EQ(get_user(got.entry_number, UserPtr<const unsigned int>::from_addr(a)), 0);
	KEXPECT_EQ(got.entry_number, 13u);
	clear_all_slots();
}

// Records that are not a present 32-bit data segment, entries outside the
// three slots and unreadable records are refused; nothing changes.
KTEST_LATE(tls, refusals_leave_the_slots_alone)
{
	UserSpace us;
	KASSERT_TRUE(us.mm(), "no address space");
	unsigned long a = map_anon(PAGE_SIZE, PROT_READ | PROT_WRITE);
	KASSERT_FALSE(IS_ERR_VALUE(a));
	clear_all_slots();

	struct user_desc bad[5];
	for (auto &d : bad)
		d = data_desc(12, 0x1000);
	bad[0].seg_32bit = 0;	    // 16-bit
	bad[1].contents = 2;	    // code
	bad[2].seg_not_present = 1; // not present
	bad[3].entry_number = 11;   // below the slots
	bad[4].entry_number = 15;   // above them
	for (int i = 0; i < 5; i++) {
		KEXPECT_EQ(copy_to_user(udesc(a), &bad[i], sizeof(bad[i])), 0ul);
		KEXPECT_EQ(do_set_thread_area(current, -1, udesc(a), 1), -EINVAL, "record %d", i);
	}
	KEXPECT_EQ(do_set_thread_area(current, -1, udesc(a + 16 * PAGE_SIZE), 1), -EFAULT);
	KEXPECT_EQ(do_set_thread_area(current, -1, udesc(a + PAGE_SIZE - 8), 1), -EFAULT,
		   "a record running into a hole");
	// Without allocation, entry -1 names no slot.
	struct user_desc any = data_desc(~0u, 0x1000);
	KEXPECT_EQ(copy_to_user(udesc(a), &any, sizeof(any)), 0ul);
	KEXPECT_EQ(do_set_thread_area(current, -1, udesc(a), 0), -EINVAL);
	for (int i = 0; i < 3; i++)
		KEXPECT_EQ(current->thread.tls_array[i].raw, 0ul, "slot %d written", i);

	struct user_desc ask = {};
	ask.entry_number = 15;
	KEXPECT_EQ(copy_to_user(udesc(a), &ask, sizeof(ask)), 0ul);
	KEXPECT_EQ(do_get_thread_area(current, -1, udesc(a)), -EINVAL);
	KEXPECT_EQ(do_get_thread_area(current, 12, udesc(a + 16 * PAGE_SIZE)), -EFAULT);
}

// A segment register holding a slot's selector is reloaded when the slot
// changes; when the slot is cleared the load fails and leaves the null
// selector instead of an oops.
KTEST_LATE(tls, live_selector_follows_its_slot)
{
	UserSpace us;
	KASSERT_TRUE(us.mm(), "no address space");
	unsigned long a = map_anon(PAGE_SIZE, PROT_READ | PROT_WRITE);
	KASSERT_FALSE(IS_ERR_VALUE(a));
	clear_all_slots();

	unsigned short sel = GDT_ENTRY_TLS_MIN * 8 + 3, es;
	struct user_desc d = data_desc(GDT_ENTRY_TLS_MIN, 0x3000);
	KASSERT_EQ(copy_to_user(udesc(a), &d, sizeof(d)), 0ul);
	KASSERT_EQ(do_set_thread_area(current, -1, udesc(a), 1), 0);
	preempt_disable();
	loadsegment(es, sel);
	d.base_addr = 0x4000;
	preempt_enable();
	KEXPECT_EQ(copy_to_user(udesc(a), &d, sizeof(d)), 0ul);
	KEXPECT_EQ(do_set_thread_area(current, -1, udesc(a), 1), 0);
	savesegment(es, es);
	KEXPECT_EQ(es, sel, "ES lost a selector whose slot is still valid");

	struct user_desc none = {};
	none.entry_number = GDT_ENTRY_TLS_MIN;
	KEXPECT_EQ(copy_to_user(udesc(a), &none, sizeof(none)), 0ul);
	KEXPECT_EQ(do_set_thread_area(current, -1, udesc(a), 1), 0);
	savesegment(es, es);
	KEXPECT_EQ(es, 0, "ES still holds the cleared slot's selector");
	loadsegment(es, 0);
	clear_all_slots();
}

// The register-set view: how many slots are in use, the three records in
// order, and whole-record writes checked before anything is written.
KTEST_LATE(tls, register_set_reads_and_writes_whole_records)
{
	clear_all_slots();
	KEXPECT_EQ(regset_tls_active(current, nullptr), 0);

	struct user_desc two[2] = {data_desc(0, 0x7000), data_desc(0, 0x8000)};
	KEXPECT_EQ(regset_tls_set(current, nullptr, 16, sizeof(two), two, UserPtr<const void>{}), 0);
	KEXPECT_EQ(regset_tls_active(current, nullptr), 3, "the highest used slot counts");

	struct user_desc out[3];
	memset(out, 0xff, sizeof(out));
	struct membuf to = {out, sizeof(out)};
	KEXPECT_EQ(regset_tls_get(current, nullptr, to), 0);
	KEXPECT_EQ(out[0].entry_number, 12u);
	KEXPECT_EQ(out[0].base_addr, 0u, "an unused slot reads as an empty record");
	KEXPECT_EQ(out[1].entry_number, 13u);
	KEXPECT_EQ(out[1].base_addr, 0x7000u);
	KEXPECT_EQ(out[2].entry_number, 14u);
	KEXPECT_EQ(out[2].base_addr, 0x8000u);

	// A short buffer takes what fits.
	struct user_desc one[2];
	memset(one, 0xff, sizeof(one));
	to = {one, sizeof(one[0])};
	KEXPECT_EQ(regset_tls_get(current, nullptr, to), 0);
	KEXPECT_EQ(one[1].entry_number, ~0u, "wrote past the buffer");

	// Misaligned position or count, a position past the set, a bad record.
	KEXPECT_EQ(regset_tls_set(current, nullptr, 8, 16, two, UserPtr<const void>{}), -EINVAL);
	KEXPECT_EQ(regset_tls_set(current, nullptr, 0, 20, two, UserPtr<const void>{}), -EINVAL);
	KEXPECT_EQ(regset_tls_set(current, nullptr, 48, 16, two, UserPtr<const void>{}), -EINVAL);
	struct user_desc mixed[2] = {data_desc(0, 0x9000), data_desc(0, 0xa000)};
	mixed[1].contents = 3;
	KEXPECT_EQ(regset_tls_set(current, nullptr, 0, sizeof(mixed), mixed, UserPtr<const void>{}), -EINVAL);
	KEXPECT_EQ(current->thread.tls_array[0].raw, 0ul, "a refused set wrote its first record");
	clear_all_slots();
	KEXPECT_EQ(regset_tls_active(current, nullptr), 0);
}
