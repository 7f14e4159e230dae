// Zonelists: the order in which zones and nodes are tried.
#include "page_alloc_internal.h"

unsigned int zonelist_update_seq;
DEFINE_SPINLOCK(zonelist_update_lock);

// Zonelists

static int node_load[MAX_NUMNODES];
static int node_order[MAX_NUMNODES];

static int zonelist_capacity(void)
{
	return (int)(sizeof(((struct zonelist *)nullptr)->_zonerefs) / sizeof(struct zoneref)) - 1;
}

extern "C" int build_zonerefs_node(struct pglist_data *pgdat, struct zoneref *zonerefs)
{
	int nr_zones = 0;
	for (int zone_type = MAX_NR_ZONES - 1; zone_type >= 0; zone_type--) {
		struct zone *zone = pgdat->node_zones + zone_type;
		if (populated_zone(zone)) {
			zonerefs[nr_zones].zone = zone;
			zonerefs[nr_zones].zone_idx = zone_type;
			nr_zones++;
			if (zone_type > (int)policy_zone && zone_type != ZONE_MOVABLE)
				policy_zone = (enum zone_type)zone_type;
		}
	}
	return nr_zones;
}

extern "C" int find_next_best_node(int node, nodemask_t *used_node_mask)
{
	int n, best_node = -1;
	int min_val = INT_MAX;

	// A node prefers itself, unless it has no memory.
	if (!node_isset(node, used_node_mask) && node_state(node, N_MEMORY)) {
		node_set(node, used_node_mask);
		return node;
	}

	for_each_node_state(n, N_MEMORY) {
		if (node_isset(n, used_node_mask))
			continue;
		int val = __node_distance(node, n);
		// Prefer the next higher node, and nodes without CPUs.
		val += (n < node);
		if (cpumask_weight(cpumask_of_node(n)))
			val += 1;
		val *= 1024;
		val += node_load[n];
		if (val < min_val) {
			min_val = val;
			best_node = n;
		}
	}
	if (best_node >= 0)
		node_set(best_node, used_node_mask);
	return best_node;
}

static void build_zonelists(struct pglist_data *pgdat)
{
	int local_node = pgdat->node_id;
	int prev_node = local_node;
	int nr_nodes = 0, node;
	nodemask_t used_mask;

	memset(&used_mask, 0, sizeof(used_mask));
	memset(node_order, 0, sizeof(node_order));
	while ((node = find_next_best_node(local_node, &used_mask)) >= 0) {
		// The first node of each new distance group gets a penalty, so
		// that the next list to be built prefers another of the group.
		if (__node_distance(local_node, node) != __node_distance(local_node, prev_node))
			node_load[node]++;
		node_order[nr_nodes++] = node;
		prev_node = node;
	}

	struct zoneref *zonerefs = pgdat->node_zonelists[ZONELIST_FALLBACK]._zonerefs;
	int nr_zones = 0, capacity = zonelist_capacity();
	for (int i = 0; i < nr_nodes; i++) {
		struct pglist_data *p = NODE_DATA(node_order[i]);
		if (!p)
			continue;
		// The list holds what its array can; further nodes are not reached.
		struct zoneref refs[MAX_NR_ZONES];
		int nr = build_zonerefs_node(p, refs);
		for (int k = 0; k < nr && nr_zones < capacity; k++)
			zonerefs[nr_zones++] = refs[k];
	}
	zonerefs[nr_zones].zone = nullptr;
	zonerefs[nr_zones].zone_idx = 0;

	zonerefs = pgdat->node_zonelists[ZONELIST_NOFALLBACK]._zonerefs;
	nr_zones = build_zonerefs_node(pgdat, zonerefs);
	zonerefs[nr_zones].zone = nullptr;
	zonerefs[nr_zones].zone_idx = 0;

	pr_info("Fallback order for Node %d: ", local_node);
	for (int i = 0; i < nr_nodes; i++)
		pr_cont("%d ", node_order[i]);
	pr_cont("\n");
}

static void __build_all_zonelists(struct pglist_data *self)
{
	unsigned long flags;
	int nid;

	// Readers may be atomic allocators in interrupt context.
	spin_lock_irqsave(&zonelist_update_lock, flags);
	__atomic_fetch_add(&zonelist_update_seq, 1, __ATOMIC_RELEASE);
	memset(node_load, 0, sizeof(node_load));

	if (self && !node_online(self->node_id)) {
		build_zonelists(self);
	} else {
		for_each_node_state(nid, N_POSSIBLE) {
			struct pglist_data *pgdat = NODE_DATA(nid);
			if (pgdat)
				build_zonelists(pgdat);
		}
	}

	__atomic_fetch_add(&zonelist_update_seq, 1, __ATOMIC_RELEASE);
	spin_unlock_irqrestore(&zonelist_update_lock, flags);
}

extern "C" void mminit_verify_zonelist(void);

static void build_all_zonelists_init(void)
{
	__build_all_zonelists(nullptr);
	boot_pagesets_init();
	mminit_verify_zonelist();
}

extern "C" void build_all_zonelists(struct pglist_data *pgdat)
{
	static bool booted;

	if (!booted) {
		booted = true;
		build_all_zonelists_init();
	} else {
		__build_all_zonelists(pgdat);
	}

	unsigned long vm_total_pages = nr_free_zone_pages(ZONE_MOVABLE);
	// Fewer pages than a pageblock for each mobility type: grouping is pointless.
	page_group_by_mobility_disabled = vm_total_pages < pageblock_nr_pages * MIGRATE_TYPES;

	pr_info("Built %u zonelists, mobility grouping %s.  Total pages: %ld\n",
		num_node_state(N_ONLINE), page_group_by_mobility_disabled ? "off" : "on",
		(long)vm_total_pages);
	pr_info("Policy zone: %s\n", zone_names[policy_zone]);
}
