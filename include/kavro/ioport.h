/* Resource ranges: the trees of I/O memory and I/O ports. */
#pragma once

#include <kavro/types.h>
#include <kavro/list.h>

struct address_space;

/*
 * One range of an address space. Children lie inside their parent, siblings
 * are sorted by start and never overlap; both ends are inclusive.
 */
struct resource {
	resource_size_t start;
	resource_size_t end;
	const char *name;
	unsigned long flags;
	unsigned long desc;
	struct resource *parent, *sibling, *child;
};

/* Type and state bits of resource::flags. */
#define IORESOURCE_TYPE_BITS 0x00001f00
#define IORESOURCE_IO 0x00000100
#define IORESOURCE_MEM 0x00000200
#define IORESOURCE_REG 0x00000300
#define IORESOURCE_IRQ 0x00000400
#define IORESOURCE_DMA 0x00000800
#define IORESOURCE_BUS 0x00001000
#define IORESOURCE_PREFETCH 0x00002000
#define IORESOURCE_SIZEALIGN 0x00040000
#define IORESOURCE_STARTALIGN 0x00080000
#define IORESOURCE_MUXED 0x00400000
#define IORESOURCE_EXT_TYPE_BITS 0x01000000
#define IORESOURCE_SYSRAM 0x01000000
#define IORESOURCE_SYSRAM_MERGEABLE 0x04000000
#define IORESOURCE_EXCLUSIVE 0x08000000
#define IORESOURCE_DISABLED 0x10000000
#define IORESOURCE_UNSET 0x20000000
#define IORESOURCE_BUSY 0x80000000
#define IORESOURCE_SYSTEM_RAM (IORESOURCE_MEM | IORESOURCE_SYSRAM)

/* The same bits under the names the tree operations use. */
#define RESOURCE_TYPE_MASK IORESOURCE_TYPE_BITS
#define RESOURCE_IO IORESOURCE_IO
#define RESOURCE_MEM IORESOURCE_MEM
#define RESOURCE_MUXED IORESOURCE_MUXED
#define RESOURCE_SYSRAM IORESOURCE_SYSRAM
#define RESOURCE_SYSRAM_MERGEABLE IORESOURCE_SYSRAM_MERGEABLE
#define RESOURCE_UNSET IORESOURCE_UNSET
#define RESOURCE_BUSY IORESOURCE_BUSY
#define IORES_FLAG_IO IORESOURCE_IO
#define IORES_FLAG_MEM IORESOURCE_MEM
#define IORES_FLAG_TYPE_BITS IORESOURCE_TYPE_BITS
#define IORES_FLAG_SIZEALIGN IORESOURCE_SIZEALIGN
#define IORES_FLAG_STARTALIGN IORESOURCE_STARTALIGN
#define IORES_FLAG_SYSRAM IORESOURCE_SYSRAM
#define IORES_FLAG_EXCLUSIVE IORESOURCE_EXCLUSIVE
#define IORES_FLAG_UNSET IORESOURCE_UNSET
#define IORES_FLAG_BUSY IORESOURCE_BUSY

/* The finer kind of a memory range (resource::desc). */
enum {
	IORES_DESC_NONE = 0,
	IORES_DESC_CRASH_KERNEL = 1,
	IORES_DESC_ACPI_TABLES = 2,
	IORES_DESC_ACPI_NV_STORAGE = 3,
	IORES_DESC_PERSISTENT_MEMORY = 4,
	IORES_DESC_PERSISTENT_MEMORY_LEGACY = 5,
	IORES_DESC_DEVICE_PRIVATE_MEMORY = 6,
	IORES_DESC_RESERVED = 7,
	IORES_DESC_SOFT_RESERVED = 8,
	IORES_DESC_CXL = 9,
};

/* How a physical range relates to the resources of one kind. */
enum {
	REGION_INTERSECTS,
	REGION_DISJOINT,
	REGION_MIXED,
};

/* Where allocate_resource may place a range. */
struct resource_constraint {
	resource_size_t min, max, align;
	resource_size_t (*alignf)(void *data, const struct resource *avail, resource_size_t size,
				  resource_size_t align);
	void *alignf_data;
};

/* A list element describing one resource, with room for the caller behind it. */
struct resource_entry {
	struct list_head node;
	struct resource *res;
	resource_size_t offset;
	struct resource __res;
};

/* Ranges with an exclusive end; end 0 marks an empty slot. */
struct range {
	u64 start;
	u64 end;
};

#define FREE_REGION_DESCENDING 0x1
#define FREE_REGION_REQUEST 0x2

#define DEFINE_RES_NAMED(_start, _size, _name, _flags)                                     \
	{.start = (_start), .end = (_start) + (_size) - 1, .name = (_name), .flags = (_flags), \
	 .desc = IORES_DESC_NONE, .parent = nullptr, .sibling = nullptr, .child = nullptr}

static inline resource_size_t resource_size(const struct resource *res)
{
	return res->end - res->start + 1;
}
static inline unsigned long resource_type(const struct resource *res)
{
	return res->flags & IORESOURCE_TYPE_BITS;
}
static inline bool resource_contains(const struct resource *r1, const struct resource *r2)
{
	if (resource_type(r1) != resource_type(r2))
		return false;
	if ((r1->flags & IORESOURCE_UNSET) || (r2->flags & IORESOURCE_UNSET))
		return false;
	return r1->start <= r2->start && r1->end >= r2->end;
}
static inline bool resource_overlaps(const struct resource *r1, const struct resource *r2)
{
	return r1->start <= r2->end && r1->end >= r2->start;
}

struct device;

extern "C" {
extern struct resource ioport_resource;
extern struct resource iomem_resource;
extern int strict_iomem_checks;

struct resource *request_resource_conflict(struct resource *root, struct resource *new_res);
[[nodiscard]] int request_resource(struct resource *root, struct resource *new_res);
int release_resource(struct resource *old);
int remove_resource(struct resource *old);
void release_child_resources(struct resource *r);
[[nodiscard]] int reallocate_resource(struct resource *root, struct resource *old,
				      resource_size_t newsize, struct resource_constraint *constraint);
[[nodiscard]] int find_resource_space(struct resource *root, struct resource *new_res,
				      resource_size_t size, struct resource_constraint *constraint);
[[nodiscard]] int allocate_resource(struct resource *root, struct resource *new_res,
				    resource_size_t size, resource_size_t min, resource_size_t max,
				    resource_size_t align,
				    resource_size_t (*alignf)(void *, const struct resource *,
							      resource_size_t, resource_size_t),
				    void *alignf_data);
struct resource *lookup_resource(struct resource *root, resource_size_t start);
struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_res);
int insert_resource(struct resource *parent, struct resource *new_res);
void insert_resource_expand_to_fit(struct resource *root, struct resource *new_res);
[[nodiscard]] int adjust_resource(struct resource *res, resource_size_t start,
				  resource_size_t size);
struct resource *__request_region(struct resource *parent, resource_size_t start,
				  resource_size_t n, const char *name, int flags);
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n);
struct resource *alloc_free_mem_region(struct resource *base, unsigned long size,
				       unsigned long align, const char *name);
struct resource *request_free_mem_region(struct resource *base, unsigned long size,
					 const char *name);
void remove_free_mem_region(struct resource *res);
void merge_system_ram_resource(struct resource *res);
int find_next_iomem_res(resource_size_t start, resource_size_t end, unsigned long flags,
			unsigned long desc, struct resource *res);
int iomem_map_sanity_check(resource_size_t addr, unsigned long size);
bool iomem_is_exclusive(u64 addr);
bool resource_is_exclusive(struct resource *root, u64 addr, resource_size_t size);
void revoke_iomem(struct resource *res);
/* The shared mapping of /dev/mem files, through which claimed ranges are revoked. */
struct address_space *iomem_get_mapping(void);
resource_size_t resource_alignment(struct resource *res);
void reserve_region_with_split(struct resource *root, resource_size_t start,
			       resource_size_t end, const char *name);
void release_mem_region_adjustable(resource_size_t start, resource_size_t size);

int region_intersects(resource_size_t start, size_t size, unsigned long flags,
		      unsigned long desc);
int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
			int (*func)(struct resource *, void *));
int walk_mem_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *));
int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(struct resource *, void *));
int walk_system_ram_res_rev(u64 start, u64 end, void *arg,
			    int (*func)(struct resource *, void *));
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
			  int (*func)(unsigned long, unsigned long, void *));
int page_is_ram(unsigned long pfn);

struct resource_entry *resource_list_create_entry(struct resource *res, size_t extra_size);
void resource_list_free(struct list_head *head);

void subtract_range(struct range *range, int az, u64 start, u64 end);
void sort_range(struct range *range, int nr_range);

}

#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), 0)
#define request_muxed_region(start, n, name) \
	__request_region(&ioport_resource, (start), (n), (name), IORESOURCE_MUXED)
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name), 0)
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))
