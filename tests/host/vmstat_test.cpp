// VM statistics counters: per-CPU deltas and their thresholds, folding,
// the exact readers, NUMA and event counts, the workers and the two sysctl
// handlers. Host threads stand for CPUs, each with its own per-CPU copy.
#include <gtest/gtest.h>
#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hosted_api.h"
#include "hosted_workqueue.h"
#include "kavro_host.h"
#include <kavro/cpumask.h>
#include <kavro/mm.h>
#include <kavro/nodemask.h>
#include <kavro/percpu.h>
#include <kavro/string.h>
#include <kavro/topology.h>
#include <kavro/vmstat.h>

namespace {

constexpr unsigned long kGiBPages = (1ul << 30) >> PAGE_SHIFT;

class Vmstat : public ::testing::Test {
protected:
	struct pglist_data *pgdat = &contig_page_data;
	struct zone *dma32 = &contig_page_data.node_zones[ZONE_DMA32];
	struct zone *normal = &contig_page_data.node_zones[ZONE_NORMAL];
	int me = -1;

	void SetUp() override
	{
		me = smp_processor_id();
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
			set_cpu_online(cpu, false);
		set_cpu_online(me, true);

		memset(pgdat, 0, sizeof(*pgdat));
		for (int i = 0; i < MAX_NR_ZONES; i++) {
			struct zone *z = &pgdat->node_zones[i];
			z->zone_pgdat = pgdat;
			z->name = zone_names[i];
		}
		populate(dma32, kGiBPages);
		populate(normal, 4 * kGiBPages);
		pgdat->per_cpu_nodestats = alloc_percpu(struct per_cpu_nodestat);
		ASSERT_NE(pgdat->per_cpu_nodestats, nullptr);

		memset(vm_zone_stat, 0, sizeof(vm_zone_stat));
		memset(vm_node_stat, 0, sizeof(vm_node_stat));
		memset(vm_numa_event, 0, sizeof(vm_numa_event));
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
			memset(&per_cpu(vm_event_states, cpu), 0, sizeof(struct vm_event_state));
		hosted_take_log();
	}

	void TearDown() override
	{
		mm_percpu_wq = nullptr;
		for (int i = 0; i < MAX_NR_ZONES; i++)
			free_percpu(pgdat->node_zones[i].per_cpu_zonestats);
		free_percpu(pgdat->per_cpu_nodestats);
		memset(pgdat, 0, sizeof(*pgdat));
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
			set_cpu_online(cpu, false);
	}

	void populate(struct zone *z, unsigned long pages)
	{
		z->present_pages = z->spanned_pages = pages;
		atomic_long_set(&z->managed_pages, (long)pages);
		z->per_cpu_zonestats = alloc_percpu(struct per_cpu_zonestat);
		ASSERT_NE(z->per_cpu_zonestats, nullptr);
	}

	// Every CPU's threshold, online or not.
	static void set_threshold(struct zone *z, int t)
	{
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
			per_cpu_ptr(z->per_cpu_zonestats, cpu)->stat_threshold = (s8)t;
	}
	void set_node_threshold(int t)
	{
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
			per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->stat_threshold = (s8)t;
	}
	static int zdelta(struct zone *z, enum zone_stat_item item, int cpu)
	{
		return per_cpu_ptr(z->per_cpu_zonestats, cpu)->vm_stat_diff[item];
	}
	int ndelta(enum node_stat_item item, int cpu)
	{
		return per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->vm_node_stat_diff[item];
	}
	static long zraw(struct zone *z, enum zone_stat_item item)
	{
		return atomic_long_read(&z->vm_stat[item]);
	}
	long nraw(enum node_stat_item item) { return atomic_long_read(&pgdat->vm_stat[item]); }

	struct page page_in(enum zone_type zt)
	{
		struct page p;
		memset(&p, 0, sizeof(p));
		set_page_links(&p, zt, 0);
		return p;
	}
};

// Runs fn on a new host thread (another CPU), marked online.
int on_other_cpu(const std::function<void()> &fn)
{
	int cpu = -1;
	std::thread t([&] {
		cpu = smp_processor_id();
		set_cpu_online(cpu, true);
		fn();
	});
	t.join();
	return cpu;
}

TEST_F(Vmstat, names_line_up_with_every_item_family)
{
	EXPECT_STREQ(zone_stat_name(NR_FREE_PAGES), "nr_free_pages");
	EXPECT_STREQ(zone_stat_name(NR_UNACCEPTED), "nr_unaccepted");
	EXPECT_STREQ(numa_stat_name(NUMA_HIT), "numa_hit");
	EXPECT_STREQ(numa_stat_name(NUMA_OTHER), "numa_other");
	EXPECT_STREQ(node_stat_name(NR_INACTIVE_ANON), "nr_inactive_anon");
	EXPECT_STREQ(node_stat_name(NR_SLAB_UNRECLAIMABLE_B), "nr_slab_unreclaimable");
	EXPECT_STREQ(node_stat_name(WORKINGSET_NODERECLAIM), "workingset_nodereclaim");
	EXPECT_STREQ(node_stat_name(NR_KERNEL_STACK_KB), "nr_kernel_stack");
	EXPECT_STREQ(node_stat_name(NR_IOMMU_PAGES), "nr_iommu_pages");
	EXPECT_STREQ(node_stat_name(PGDEMOTE_KHUGEPAGED), "pgdemote_khugepaged");
	EXPECT_STREQ(vm_stat_name(NR_DIRTY_THRESHOLD), "nr_dirty_threshold");
	EXPECT_STREQ(vm_stat_name(NR_MEMMAP_BOOT_PAGES), "nr_memmap_boot_pages");
	EXPECT_STREQ(vm_event_name(PGPGIN), "pgpgin");
	EXPECT_STREQ(vm_event_name(PGSCAN_SKIP_DEVICE), "pgskip_device");
	EXPECT_STREQ(vm_event_name(NUMA_PAGE_MIGRATE), "numa_pages_migrated");
	EXPECT_STREQ(vm_event_name(COMPACTSTALL), "compact_stall");
	EXPECT_STREQ(vm_event_name(THP_SCAN_EXCEED_SHARED_PTE), "thp_scan_exceed_share_pte");
	EXPECT_STREQ(vm_event_name(DIRECT_MAP_LEVEL3_SPLIT), "direct_map_level3_splits");
	EXPECT_EQ(NR_VMSTAT_ITEMS, 184);
}

// Nine steps past a threshold of 8 fold 9 plus half a threshold and leave
// the delta half a threshold the other way, in every form of the step.
TEST_F(Vmstat, single_steps_overstep_by_half_a_threshold)
{
	struct page pg = page_in(ZONE_NORMAL);
	struct Case {
		const char *what;
		std::function<void()> step;
		bool node;
		int dir;
	} cases[] = {
		{"__inc_zone_state", [&] { __inc_zone_state(normal, NR_ZONE_ACTIVE_ANON); }, false, 1},
		{"__dec_zone_state", [&] { __dec_zone_state(normal, NR_ZONE_ACTIVE_ANON); }, false, -1},
		{"__inc_zone_page_state", [&] { __inc_zone_page_state(&pg, NR_ZONE_ACTIVE_ANON); }, false, 1},
		{"__dec_zone_page_state", [&] { __dec_zone_page_state(&pg, NR_ZONE_ACTIVE_ANON); }, false, -1},
		{"inc_zone_page_state", [&] { inc_zone_page_state(&pg, NR_ZONE_ACTIVE_ANON); }, false, 1},
		{"dec_zone_page_state", [&] { dec_zone_page_state(&pg, NR_ZONE_ACTIVE_ANON); }, false, -1},
		{"__inc_node_state", [&] { __inc_node_state(pgdat, NR_FILE_PAGES); }, true, 1},
		{"__dec_node_state", [&] { __dec_node_state(pgdat, NR_FILE_PAGES); }, true, -1},
		{"__inc_node_page_state", [&] { __inc_node_page_state(&pg, NR_FILE_PAGES); }, true, 1},
		{"__dec_node_page_state", [&] { __dec_node_page_state(&pg, NR_FILE_PAGES); }, true, -1},
		{"inc_node_page_state", [&] { inc_node_page_state(&pg, NR_FILE_PAGES); }, true, 1},
		{"inc_node_state", [&] { inc_node_state(pgdat, NR_FILE_PAGES); }, true, 1},
		{"dec_node_page_state", [&] { dec_node_page_state(&pg, NR_FILE_PAGES); }, true, -1},
	};
	for (const Case &c : cases) {
		TearDown();
		SetUp();
		set_threshold(normal, 8);
		set_node_threshold(8);
		IrqSaveGuard irqs_off;
		for (int i = 0; i < 8; i++)
			c.step();
		long total = c.node ? nraw(NR_FILE_PAGES) : zraw(normal, NR_ZONE_ACTIVE_ANON);
		int delta = c.node ? ndelta(NR_FILE_PAGES, me) : zdelta(normal, NR_ZONE_ACTIVE_ANON, me);
		EXPECT_EQ(total, 0) << c.what << ": folded before passing the threshold";
		EXPECT_EQ(delta, 8 * c.dir) << c.what;
		c.step();
		total = c.node ? nraw(NR_FILE_PAGES) : zraw(normal, NR_ZONE_ACTIVE_ANON);
		long global = c.node ? atomic_long_read(&vm_node_stat[NR_FILE_PAGES])
				     : atomic_long_read(&vm_zone_stat[NR_ZONE_ACTIVE_ANON]);
		delta = c.node ? ndelta(NR_FILE_PAGES, me) : zdelta(normal, NR_ZONE_ACTIVE_ANON, me);
		EXPECT_EQ(total, 13 * c.dir) << c.what;
		EXPECT_EQ(global, 13 * c.dir) << c.what << ": global sum";
		EXPECT_EQ(delta, -4 * c.dir) << c.what;
	}
}

// A plain add folds exactly what passed the threshold and keeps nothing back.
TEST_F(Vmstat, adds_fold_past_the_threshold_without_overstep)
{
	struct Case {
		const char *what;
		int threshold;
		std::vector<long> deltas;
		long want_total;
		int want_delta;
	} cases[] = {
		{"at the threshold stays per CPU", 8, {8}, 0, 8},
		{"one past folds all", 8, {8, 1}, 9, 0},
		{"negative side", 8, {-5, -4}, -9, 0},
		{"large add folds at once", 125, {200}, 200, 0},
		{"large subtract folds at once", 125, {-126}, -126, 0},
		{"opposite signs cancel per CPU", 8, {7, -7, 3}, 0, 3},
		{"threshold 0 folds every change", 0, {1, -1, 5}, 5, 0},
	};
	for (const Case &c : cases) {
		for (bool any_context : {false, true}) {
			for (bool node : {false, true}) {
				TearDown();
				SetUp();
				set_threshold(normal, c.threshold);
				set_node_threshold(c.threshold);
				for (long d : c.deltas) {
					IrqSaveGuard irqs_off;
					if (node && any_context)
						mod_node_page_state(pgdat, NR_SHMEM, d);
					else if (node)
						__mod_node_page_state(pgdat, NR_SHMEM, d);
					else if (any_context)
						mod_zone_page_state(normal, NR_MLOCK, d);
					else
						__mod_zone_page_state(normal, NR_MLOCK, d);
				}
				std::string what = std::string(c.what) + (node ? " (node" : " (zone") +
						   (any_context ? ", any context)" : ")");
				EXPECT_EQ(node ? nraw(NR_SHMEM) : zraw(normal, NR_MLOCK), c.want_total) << what;
				EXPECT_EQ(node ? ndelta(NR_SHMEM, me) : zdelta(normal, NR_MLOCK, me),
					  c.want_delta)
					<< what;
			}
		}
	}
}

TEST_F(Vmstat, byte_items_count_whole_pages)
{
	set_node_threshold(0);
	mod_node_page_state(pgdat, NR_SLAB_RECLAIMABLE_B, 8192);
	EXPECT_EQ(nraw(NR_SLAB_RECLAIMABLE_B), 2);
	__mod_node_page_state(pgdat, NR_SLAB_UNRECLAIMABLE_B, 3 * 4096);
	__mod_node_page_state(pgdat, NR_SLAB_UNRECLAIMABLE_B, -4096);
	EXPECT_EQ(nraw(NR_SLAB_UNRECLAIMABLE_B), 2);

	struct page pg = page_in(ZONE_NORMAL);
	__inc_node_state(pgdat, NR_SLAB_RECLAIMABLE_B);
	inc_node_state(pgdat, NR_SLAB_RECLAIMABLE_B);
	inc_node_page_state(&pg, NR_SLAB_RECLAIMABLE_B);
	__dec_node_page_state(&pg, NR_SLAB_UNRECLAIMABLE_B);
	dec_node_page_state(&pg, NR_SLAB_UNRECLAIMABLE_B);
	EXPECT_EQ(nraw(NR_SLAB_RECLAIMABLE_B), 2) << "a single byte changed a page count";
	EXPECT_EQ(nraw(NR_SLAB_UNRECLAIMABLE_B), 2) << "a single byte changed a page count";
	EXPECT_EQ(ndelta(NR_SLAB_RECLAIMABLE_B, me), 0);
	EXPECT_EQ(ndelta(NR_SLAB_UNRECLAIMABLE_B, me), 0);
}

// Before the page allocator gives a zone or node its per-CPU deltas, every
// update goes straight to the shared counters.
TEST_F(Vmstat, without_per_cpu_deltas_updates_are_direct)
{
	free_percpu(normal->per_cpu_zonestats);
	normal->per_cpu_zonestats = nullptr;
	free_percpu(pgdat->per_cpu_nodestats);
	pgdat->per_cpu_nodestats = nullptr;
	struct page pg = page_in(ZONE_NORMAL);

	__mod_zone_page_state(normal, NR_FREE_PAGES, 100);
	mod_zone_page_state(normal, NR_FREE_PAGES, -1);
	__inc_zone_state(normal, NR_FREE_PAGES);
	dec_zone_page_state(&pg, NR_FREE_PAGES);
	__mod_node_page_state(pgdat, NR_FILE_DIRTY, 7);
	inc_node_state(pgdat, NR_FILE_DIRTY);
	mod_node_page_state(pgdat, NR_SLAB_RECLAIMABLE_B, 4096);
	__count_numa_event(normal, NUMA_HIT);

	EXPECT_EQ(zone_page_state(normal, NR_FREE_PAGES), 99u);
	EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), 99u);
	EXPECT_EQ(zone_page_state_snapshot(normal, NR_FREE_PAGES), 99u);
	EXPECT_EQ(node_page_state(pgdat, NR_FILE_DIRTY), 8u);
	EXPECT_EQ(node_page_state_snapshot(pgdat, NR_FILE_DIRTY), 8u);
	EXPECT_EQ(global_node_page_state(NR_SLAB_RECLAIMABLE_B), 1u);
	EXPECT_EQ(zone_numa_event_state(normal, NUMA_HIT), 1u);
	EXPECT_EQ(global_numa_event_state(NUMA_HIT), 1u);
	refresh_cpu_vm_stats(true);
	cpu_vm_stats_fold(me);
	refresh_zone_stat_thresholds();
	EXPECT_FALSE(need_update(me));
	EXPECT_EQ(zone_page_state(normal, NR_FREE_PAGES), 99u);
}

TEST_F(Vmstat, readers_clamp_negative_values_and_snapshots_add_deltas)
{
	set_threshold(normal, 100);
	set_threshold(dma32, 100);
	set_node_threshold(100);

	// Transiently negative: -3 folded, more pending per CPU.
	mod_node_page_state(pgdat, NR_ANON_MAPPED, -3);
	cpu_vm_stats_fold(me);
	EXPECT_EQ(nraw(NR_ANON_MAPPED), -3);
	EXPECT_EQ(node_page_state(pgdat, NR_ANON_MAPPED), 0u);
	EXPECT_EQ(node_page_state_pages(pgdat, NR_ANON_MAPPED), 0u);
	EXPECT_EQ(global_node_page_state(NR_ANON_MAPPED), 0u);

	mod_zone_page_state(normal, NR_ZONE_INACTIVE_FILE, 50);
	int other = on_other_cpu([&] { mod_zone_page_state(normal, NR_ZONE_INACTIVE_FILE, 30); });
	EXPECT_EQ(zone_page_state(normal, NR_ZONE_INACTIVE_FILE), 0u) << "deltas are not folded yet";
	EXPECT_EQ(zone_page_state_snapshot(normal, NR_ZONE_INACTIVE_FILE), 80u);

	mod_node_page_state(pgdat, NR_ANON_MAPPED, 10);
	on_other_cpu([&] { mod_node_page_state(pgdat, NR_ANON_MAPPED, -20); });
	EXPECT_EQ(node_page_state_snapshot(pgdat, NR_ANON_MAPPED), 0u) << "-3 + 10 - 20 clamps at 0";
	mod_node_page_state(pgdat, NR_ANON_MAPPED, 20);
	EXPECT_EQ(node_page_state_snapshot(pgdat, NR_ANON_MAPPED), 7u);

	// An offline CPU's deltas wait for its fold and are not part of the snapshot.
	set_cpu_online(other, false);
	EXPECT_EQ(zone_page_state_snapshot(normal, NR_ZONE_INACTIVE_FILE), 50u);
	cpu_vm_stats_fold(other);
	EXPECT_EQ(zone_page_state_snapshot(normal, NR_ZONE_INACTIVE_FILE), 80u);

	// Sums over the node's zones clamp each zone.
	atomic_long_set(&dma32->vm_stat[NR_ZONE_INACTIVE_FILE], -5);
	EXPECT_EQ(sum_zone_node_page_state(0, NR_ZONE_INACTIVE_FILE), 30u);
}

// Threads on their own CPUs hammer the same counters with every form;
// nothing is lost or counted twice once all CPUs are folded, and no delta
// ever leaves its signed byte's threshold.
TEST_F(Vmstat, concurrent_updates_sum_exactly_after_folding)
{
	constexpr int kThreads = 6;
	constexpr int kOps = 20000;
	set_threshold(normal, 40);
	set_node_threshold(40);
	// Ordinary kernel: every participating CPU is online while it counts.
	std::vector<int> cpus(kThreads);
	std::vector<long> zone_want(kThreads), node_want(kThreads), slab_want(kThreads);
	std::atomic<bool> go{false};
	std::atomic<int> ready{0}, bad_delta{0};
	std::vector<std::thread> threads;
	struct page pg = page_in(ZONE_NORMAL);

	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&, t] {
			cpus[t] = smp_processor_id();
			set_cpu_online(cpus[t], true);
			std::mt19937 rng(t + 1);
			ready++;
			while (!go)
				std::this_thread::yield();
			for (int i = 0; i < kOps; i++) {
				long d = (long)(rng() % 261) - 130;
				switch (rng() % 6) {
				case 0:
					mod_zone_page_state(normal, NR_FREE_PAGES, d);
					zone_want[t] += d;
					break;
				case 1: {
					IrqSaveGuard irqs_off;
					__mod_zone_page_state(normal, NR_FREE_PAGES, d);
					zone_want[t] += d;
					break;
				}
				case 2:
					if (d & 1) {
						inc_zone_page_state(&pg, NR_FREE_PAGES);
						zone_want[t]++;
					} else {
						IrqSaveGuard irqs_off;
						__dec_zone_state(normal, NR_FREE_PAGES);
						zone_want[t]--;
					}
					break;
				case 3:
					mod_node_page_state(pgdat, NR_FILE_PAGES, d);
					node_want[t] += d;
					break;
				case 4:
					if (d & 1) {
						inc_node_page_state(&pg, NR_FILE_PAGES);
						node_want[t]++;
					} else {
						dec_node_page_state(&pg, NR_FILE_PAGES);
						node_want[t]--;
					}
					break;
				case 5:
					mod_node_page_state(pgdat, NR_SLAB_RECLAIMABLE_B, d * 4096);
					slab_want[t] += d;
					break;
				}
				int zd = zdelta(normal, NR_FREE_PAGES, cpus[t]);
				int nd = ndelta(NR_FILE_PAGES, cpus[t]);
				if (zd > 40 || zd < -40 || nd > 40 || nd < -40)
					bad_delta++;
			}
			// Stay on this CPU until the main thread has read the snapshot.
			ready++;
			while (go)
				std::this_thread::yield();
		});
	}
	while (ready < kThreads)
		std::this_thread::yield();
	go = true;
	while (ready < 2 * kThreads)
		std::this_thread::yield();

	long zone_total = 0, node_total = 0, slab_total = 0;
	for (int t = 0; t < kThreads; t++) {
		zone_total += zone_want[t];
		node_total += node_want[t];
		slab_total += slab_want[t];
	}
	// The exact readers see every unfolded delta of the online CPUs.
	EXPECT_EQ((long)zone_page_state_snapshot(normal, NR_FREE_PAGES), kmax(zone_total, 0l));
	EXPECT_EQ((long)node_page_state_snapshot(pgdat, NR_FILE_PAGES), kmax(node_total, 0l));
	go = false;
	for (auto &th : threads)
		th.join();
	EXPECT_EQ(bad_delta.load(), 0) << "a per-CPU delta passed its threshold";

	for (int cpu : cpus)
		cpu_vm_stats_fold(cpu);
	EXPECT_EQ(zraw(normal, NR_FREE_PAGES), zone_total);
	EXPECT_EQ(atomic_long_read(&vm_zone_stat[NR_FREE_PAGES]), zone_total);
	EXPECT_EQ(nraw(NR_FILE_PAGES), node_total);
	EXPECT_EQ(atomic_long_read(&vm_node_stat[NR_FILE_PAGES]), node_total);
	EXPECT_EQ(nraw(NR_SLAB_RECLAIMABLE_B), slab_total);
	EXPECT_EQ(atomic_long_read(&vm_node_stat[NR_SLAB_RECLAIMABLE_B]), slab_total);
	for (int cpu : cpus)
		EXPECT_FALSE(need_update(cpu)) << "cpu " << cpu << " kept a delta";
}

TEST_F(Vmstat, thresholds_follow_zone_size_and_cpu_count)
{
	struct Case {
		unsigned long managed_pages;
		unsigned int online;
		unsigned long min_wmark, low_wmark;
		int normal_threshold, pressure_threshold;
	} cases[] = {
		// 2 * fls(cpus) * (1 + fls(managed >> 15)), at most 125.
		{kGiBPages, 4, 1000, 1100, 2 * 3 * (1 + 4), 25},
		{0, 1, 0, 0, 2 * 1 * 1, 1},
		{(128ul << 20 >> PAGE_SHIFT) - 1, 2, 100, 101, 2 * 2 * 1, 1},
		{128ul << 20 >> PAGE_SHIFT, 2, 100, 102, 2 * 2 * 2, 1},
		{16 * kGiBPages, 8, 100, 2100, 2 * 4 * (1 + 8), 125},
		{64 * kGiBPages, 64, 0, 64 * 10, 125, 10},
		{kGiBPages, 3, 0, 10, 2 * 2 * 5, 3},
	};
	for (const Case &c : cases) {
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
			set_cpu_online(cpu, cpu < c.online);
		atomic_long_set(&normal->managed_pages, (long)c.managed_pages);
		normal->_watermark[WMARK_MIN] = c.min_wmark;
		normal->_watermark[WMARK_LOW] = c.low_wmark;
		// A boost raises every watermark alike and changes no distance.
		normal->watermark_boost = 7;
		EXPECT_EQ(calculate_normal_threshold(normal), c.normal_threshold)
			<< c.managed_pages << " pages, " << c.online << " CPUs";
		EXPECT_EQ(calculate_pressure_threshold(normal), c.pressure_threshold)
			<< "gap " << c.low_wmark - c.min_wmark << ", " << c.online << " CPUs";
	}
}

TEST_F(Vmstat, refresh_sets_cpu_node_thresholds_and_the_drift_mark)
{
	for (unsigned int cpu = 0; cpu < 4; cpu++)
		set_cpu_online(cpu, true);
	set_cpu_online(me, true);
	unsigned int online = num_online_cpus();
	// The first zone walked has the larger threshold, which the node keeps.
	atomic_long_set(&normal->managed_pages, (long)(kGiBPages / 4));
	int t32 = calculate_normal_threshold(dma32);
	int tn = calculate_normal_threshold(normal);
	ASSERT_GT(t32, tn);

	// DMA32: a narrow gap, so the drift mark is needed; Normal: a wide one.
	dma32->_watermark[WMARK_MIN] = 100;
	dma32->_watermark[WMARK_LOW] = 110;
	dma32->_watermark[WMARK_HIGH] = 120;
	dma32->watermark_boost = 5;
	normal->_watermark[WMARK_MIN] = 1000;
	normal->_watermark[WMARK_LOW] = 1000 + online * tn;
	normal->_watermark[WMARK_HIGH] = 3000;
	set_node_threshold(99);
	refresh_zone_stat_thresholds();

	unsigned int cpu;
	for_each_online_cpu(cpu) {
		EXPECT_EQ(per_cpu_ptr(dma32->per_cpu_zonestats, cpu)->stat_threshold, t32);
		EXPECT_EQ(per_cpu_ptr(normal->per_cpu_zonestats, cpu)->stat_threshold, tn);
		EXPECT_EQ(per_cpu_ptr(pgdat->per_cpu_nodestats, cpu)->stat_threshold, t32)
			<< "a node takes its largest zone threshold";
	}
	EXPECT_EQ(dma32->percpu_drift_mark, 125 + online * t32);
	EXPECT_EQ(normal->percpu_drift_mark, 0u) << "drift of all CPUs fits the gap exactly";

	// Under pressure only zones with a drift mark shrink to the pressure threshold.
	set_pgdat_percpu_threshold(pgdat, calculate_pressure_threshold);
	int pressure = calculate_pressure_threshold(dma32);
	for_each_online_cpu(cpu) {
		EXPECT_EQ(per_cpu_ptr(dma32->per_cpu_zonestats, cpu)->stat_threshold, pressure);
		EXPECT_EQ(per_cpu_ptr(normal->per_cpu_zonestats, cpu)->stat_threshold, tn);
	}
	set_pgdat_percpu_threshold(pgdat, calculate_normal_threshold);
	for_each_online_cpu(cpu)
		EXPECT_EQ(per_cpu_ptr(dma32->per_cpu_zonestats, cpu)->stat_threshold, t32);
}

TEST_F(Vmstat, folding_moves_every_delta_once)
{
	set_threshold(normal, 100);
	set_threshold(dma32, 100);
	set_node_threshold(100);
	mod_zone_page_state(normal, NR_FREE_PAGES, 40);
	mod_zone_page_state(normal, NR_BOUNCE, -3);
	mod_zone_page_state(dma32, NR_FREE_PAGES, 2);
	mod_node_page_state(pgdat, NR_DIRTIED, 9);
	EXPECT_TRUE(need_update(me));

	// Three global items changed (both zones' free pages are one).
	EXPECT_EQ(refresh_cpu_vm_stats(false), 3);
	EXPECT_EQ(zraw(normal, NR_FREE_PAGES), 40);
	EXPECT_EQ(zraw(normal, NR_BOUNCE), -3);
	EXPECT_EQ(zraw(dma32, NR_FREE_PAGES), 2);
	EXPECT_EQ(atomic_long_read(&vm_zone_stat[NR_FREE_PAGES]), 42);
	EXPECT_EQ(nraw(NR_DIRTIED), 9);
	EXPECT_EQ(atomic_long_read(&vm_node_stat[NR_DIRTIED]), 9);
	EXPECT_FALSE(need_update(me));
	EXPECT_EQ(refresh_cpu_vm_stats(false), 0) << "a second fold found changes";

	// A dead CPU's zone deltas, NUMA events and node deltas all move.
	int dead = on_other_cpu([&] {
		mod_zone_page_state(normal, NR_FREE_PAGES, -10);
		mod_node_page_state(pgdat, NR_DIRTIED, 5);
		IrqSaveGuard irqs_off;
		__count_numa_event(normal, NUMA_MISS);
		__count_numa_event(normal, NUMA_MISS);
	});
	EXPECT_TRUE(need_update(dead));
	set_cpu_online(dead, false);
	cpu_vm_stats_fold(dead);
	EXPECT_FALSE(need_update(dead));
	EXPECT_EQ(zraw(normal, NR_FREE_PAGES), 30);
	EXPECT_EQ(atomic_long_read(&vm_zone_stat[NR_FREE_PAGES]), 32);
	EXPECT_EQ(nraw(NR_DIRTIED), 14);
	EXPECT_EQ(zone_numa_event_state(normal, NUMA_MISS), 2u);
	EXPECT_EQ(global_numa_event_state(NUMA_MISS), 2u);

	// Tearing down one CPU's record of a zone drains it into the zone.
	struct per_cpu_zonestat *mine = per_cpu_ptr(normal->per_cpu_zonestats, me);
	mod_zone_page_state(normal, NR_ZSPAGES, 60);
	mine->vm_numa_event[NUMA_LOCAL] = 11;
	drain_zonestat(normal, mine);
	EXPECT_EQ(zraw(normal, NR_ZSPAGES), 60);
	EXPECT_EQ(atomic_long_read(&vm_zone_stat[NR_ZSPAGES]), 60);
	EXPECT_EQ(zone_numa_event_state(normal, NUMA_LOCAL), 11u);
	EXPECT_EQ(global_numa_event_state(NUMA_LOCAL), 11u);
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		EXPECT_EQ(mine->vm_stat_diff[i], 0) << zone_stat_name((enum zone_stat_item)i);
	for (int i = 0; i < NR_VM_NUMA_EVENT_ITEMS; i++)
		EXPECT_EQ(mine->vm_numa_event[i], 0u);
}

TEST_F(Vmstat, numa_events_fold_from_online_cpus)
{
	{
		IrqSaveGuard irqs_off;
		__count_numa_event(normal, NUMA_HIT);
		__count_numa_events(normal, NUMA_HIT, 4);
		__count_numa_event(dma32, NUMA_FOREIGN);
	}
	on_other_cpu([&] {
		IrqSaveGuard irqs_off;
		__count_numa_event(normal, NUMA_HIT);
	});
	EXPECT_EQ(zone_numa_event_state(normal, NUMA_HIT), 0u) << "counted per CPU until folded";
	fold_vm_numa_events();
	EXPECT_EQ(zone_numa_event_state(normal, NUMA_HIT), 6u);
	EXPECT_EQ(zone_numa_event_state(dma32, NUMA_FOREIGN), 1u);
	EXPECT_EQ(global_numa_event_state(NUMA_HIT), 6u);
	EXPECT_EQ(sum_zone_numa_event_state(0, NUMA_HIT), 6u);
	fold_vm_numa_events();
	EXPECT_EQ(global_numa_event_state(NUMA_HIT), 6u) << "folded twice";
}

TEST_F(Vmstat, events_are_summed_over_online_cpus)
{
	count_vm_event(PGFAULT);
	count_vm_events(PGALLOC_ZONE(ZONE_NORMAL), 8);
	__count_vm_events(PGFREE, 3);
	int other = on_other_cpu([&] {
		count_vm_events(PGFAULT, 2);
		count_vm_event(DIRECT_MAP_LEVEL3_SPLIT);
	});
	unsigned long ev[NR_VM_EVENT_ITEMS];
	all_vm_events(ev);
	EXPECT_EQ(ev[PGFAULT], 3u);
	EXPECT_EQ(ev[PGALLOC_NORMAL], 8u);
	EXPECT_EQ(ev[PGFREE], 3u);
	EXPECT_EQ(ev[DIRECT_MAP_LEVEL3_SPLIT], 1u);

	// A dead CPU's counts move to a live one; none are lost.
	set_cpu_online(other, false);
	sum_vm_events(ev);
	EXPECT_EQ(ev[PGFAULT], 1u) << "an offline CPU was summed";
	vm_events_fold_cpu(other);
	sum_vm_events(ev);
	EXPECT_EQ(ev[PGFAULT], 3u);
	EXPECT_EQ(ev[DIRECT_MAP_LEVEL3_SPLIT], 1u);
	EXPECT_EQ(per_cpu(vm_event_states, other).event[PGFAULT], 0u);
}

TEST_F(Vmstat, memmap_pages_are_counted_apart)
{
	long pages = atomic_long_read(&nr_memmap_pages);
	long boot = atomic_long_read(&nr_memmap_boot_pages);
	memmap_pages_add(64);
	memmap_pages_add(-8);
	memmap_boot_pages_add(512);
	EXPECT_EQ(atomic_long_read(&nr_memmap_pages) - pages, 56);
	EXPECT_EQ(atomic_long_read(&nr_memmap_boot_pages) - boot, 512);
}

// The periodic work: the shepherd starts a CPU's worker only when it holds
// deltas; the worker folds and rearms only while it found changes; an
// idling CPU folds at once while its worker is armed.
TEST_F(Vmstat, workers_fold_deltas_and_stop_when_idle)
{
	init_mm_internals();
	EXPECT_TRUE(node_state(0, N_CPU));
	EXPECT_EQ(hosted_run_work(), 0) << "workers started without their queue";
	set_threshold(normal, 50);

	alignas(64) static char fake_queue[64];
	mm_percpu_wq = reinterpret_cast<struct workqueue_struct *>(fake_queue);
	vmstat_shepherd(nullptr);
	EXPECT_EQ(hosted_run_work(), 0) << "a worker was started without deltas";

	mod_zone_page_state(normal, NR_ZONE_WRITE_PENDING, 5);
	quiet_vmstat();
	EXPECT_EQ(zraw(normal, NR_ZONE_WRITE_PENDING), 0) << "folded while the worker was idle";
	vmstat_shepherd(nullptr);
	EXPECT_EQ(hosted_run_work(), 1);
	EXPECT_EQ(zraw(normal, NR_ZONE_WRITE_PENDING), 5);

	// The worker found changes and is armed again for the next interval.
	mod_zone_page_state(normal, NR_ZONE_WRITE_PENDING, 2);
	quiet_vmstat();
	EXPECT_EQ(zraw(normal, NR_ZONE_WRITE_PENDING), 7) << "the tick stopped with deltas";

	vmstat_cpu_down_prep(me);
	mod_zone_page_state(normal, NR_ZONE_WRITE_PENDING, 1);
	quiet_vmstat();
	EXPECT_EQ(zraw(normal, NR_ZONE_WRITE_PENDING), 7) << "a cancelled worker folded";
	refresh_vm_stats(nullptr);
	EXPECT_EQ(zraw(normal, NR_ZONE_WRITE_PENDING), 8);
}

TEST_F(Vmstat, hotplug_callbacks_track_cpus_of_a_node)
{
	set_threshold(normal, 0);
	node_clear_state(0, N_CPU);
	vmstat_cpu_online(me);
	EXPECT_TRUE(node_state(0, N_CPU));
	EXPECT_EQ(per_cpu_ptr(normal->per_cpu_zonestats, me)->stat_threshold,
		  calculate_normal_threshold(normal))
		<< "thresholds not recomputed for the new CPU";

	// Two CPUs of node 1 go away one after the other.
	int a = me == 1 ? 3 : 1, b = me == 2 ? 3 : 2;
	int saved_a = per_cpu(numa_node, a), saved_b = per_cpu(numa_node, b);
	per_cpu(numa_node, a) = per_cpu(numa_node, b) = 1;
	node_set_state(1, N_CPU);
	set_cpu_online(a, true);
	set_cpu_online(b, true);
	set_cpu_online(a, false);
	vmstat_cpu_dead(a);
	EXPECT_TRUE(node_state(1, N_CPU)) << "cleared while a CPU of the node is online";
	set_cpu_online(b, false);
	vmstat_cpu_dead(b);
	EXPECT_FALSE(node_state(1, N_CPU));
	EXPECT_TRUE(node_state(0, N_CPU));
	per_cpu(numa_node, a) = saved_a;
	per_cpu(numa_node, b) = saved_b;
}

TEST_F(Vmstat, numa_stat_switch_clears_counts_only_on_a_change)
{
	auto write = [](const char *text) {
		char buf[16];
		strcpy(buf, text);
		size_t len = strlen(text);
		loff_t pos = 0;
		return sysctl_vm_numa_stat_handler(nullptr, 1, buf, &len, &pos);
	};
	ASSERT_EQ(sysctl_vm_numa_stat, 1);
	{
		IrqSaveGuard irqs_off;
		__count_numa_events(normal, NUMA_HIT, 3);
	}
	fold_vm_numa_events();
	__count_numa_event(normal, NUMA_MISS);

	EXPECT_EQ(write("1\n"), 0);
	EXPECT_EQ(hosted_take_log(), "") << "writing the current value logged";
	EXPECT_EQ(global_numa_event_state(NUMA_HIT), 3u) << "writing the current value cleared";

	EXPECT_EQ(write("2"), -EINVAL);
	EXPECT_EQ(write("x"), -EINVAL);
	EXPECT_EQ(sysctl_vm_numa_stat, 1);

	char out[8] = {};
	size_t len = sizeof(out);
	loff_t pos = 0;
	EXPECT_EQ(sysctl_vm_numa_stat_handler(nullptr, 0, out, &len, &pos), 0);
	EXPECT_EQ(std::string(out, len), "1\n");

	EXPECT_EQ(write("0"), 0);
	EXPECT_FALSE(static_key_enabled(&vm_numa_stat_key));
	EXPECT_NE(hosted_take_log().find("disable numa statistics, and clear numa counters"),
		  std::string::npos);
	EXPECT_EQ(global_numa_event_state(NUMA_HIT), 0u);
	EXPECT_EQ(zone_numa_event_state(normal, NUMA_HIT), 0u);
	EXPECT_EQ(per_cpu_ptr(normal->per_cpu_zonestats, me)->vm_numa_event[NUMA_MISS], 0u);

	EXPECT_EQ(write("1"), 0);
	EXPECT_TRUE(static_key_enabled(&vm_numa_stat_key));
	EXPECT_NE(hosted_take_log().find("enable numa statistics"), std::string::npos);
}

TEST_F(Vmstat, stat_refresh_folds_and_reports_negative_totals)
{
	set_threshold(normal, 50);
	set_node_threshold(50);
	mod_zone_page_state(normal, NR_FREE_PAGES, 20);
	mod_node_page_state(pgdat, NR_SHMEM, -4);
	mod_node_page_state(pgdat, NR_WRITEBACK, -4);
	mod_zone_page_state(normal, NR_ZONE_WRITE_PENDING, -2);

	char buf[4] = "1\n";
	size_t len = 2;
	loff_t pos = 0;
	EXPECT_EQ(vmstat_refresh(nullptr, 1, buf, &len, &pos), 0);
	EXPECT_EQ(pos, 2) << "a write consumes its input";
	EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), 20u);
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("vmstat_refresh: nr_shmem -4"), std::string::npos) << log;
	EXPECT_EQ(log.find("nr_writeback"), std::string::npos) << log;
	EXPECT_EQ(log.find("nr_zone_write_pending"), std::string::npos) << log;

	len = sizeof(buf);
	pos = 0;
	EXPECT_EQ(vmstat_refresh(nullptr, 0, buf, &len, &pos), 0);
	EXPECT_EQ(len, 0u) << "a read returns nothing";
}

} // namespace
