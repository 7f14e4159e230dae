/* Kernel object allocation: kmalloc and slab caches. */
#pragma once

#include <kavro/types.h>
#include <kavro/user_ptr.h>
#include <kavro/gfp_types.h>

extern "C" {
void *kmalloc_noprof(size_t size, gfp_t flags) __attribute__((__malloc__));
void *krealloc_noprof(const void *p, size_t new_size, gfp_t flags);
void kfree(const void *objp);
size_t ksize(const void *objp);
}

#define kmalloc(size, flags) kmalloc_noprof(size, flags)
#define kzalloc(size, flags) kmalloc_noprof(size, (flags) | __GFP_ZERO)
#define krealloc(p, size, flags) krealloc_noprof(p, size, flags)
#define kcalloc(n, size, flags) kmalloc_array(n, size, (flags) | __GFP_ZERO)

static inline void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return kmalloc(bytes, flags);
}

extern "C" {
/* True once kmalloc and the slab caches work (boot stage of the allocator). */
bool slab_is_available(void);
}

/* Slab caches. */
typedef unsigned int slab_flags_t;

#define SLAB_CONSISTENCY_CHECKS ((slab_flags_t)1U << 0)
#define SLAB_RED_ZONE ((slab_flags_t)1U << 1)
#define SLAB_POISON ((slab_flags_t)1U << 2)
#define SLAB_KMALLOC ((slab_flags_t)1U << 3)
#define SLAB_HWCACHE_ALIGN ((slab_flags_t)1U << 4)
#define SLAB_CACHE_DMA ((slab_flags_t)1U << 5)
#define SLAB_CACHE_DMA32 ((slab_flags_t)1U << 6)
#define SLAB_STORE_USER ((slab_flags_t)1U << 7)
#define SLAB_PANIC ((slab_flags_t)1U << 8)
#define SLAB_TYPESAFE_BY_RCU ((slab_flags_t)1U << 9)
#define SLAB_TRACE ((slab_flags_t)1U << 10)
#define SLAB_NOLEAKTRACE ((slab_flags_t)1U << 11)
#define SLAB_NO_MERGE ((slab_flags_t)1U << 12)
#define SLAB_ACCOUNT ((slab_flags_t)1U << 13)
#define SLAB_NO_USER_FLAGS ((slab_flags_t)1U << 14)
#define SLAB_SKIP_KFENCE ((slab_flags_t)1U << 15)
#define SLAB_RECLAIM_ACCOUNT ((slab_flags_t)1U << 16)
#define SLAB_OBJECT_POISON ((slab_flags_t)1U << 17)
#define SLAB_CMPXCHG_DOUBLE ((slab_flags_t)1U << 18)
#define SLAB_NO_OBJ_EXT ((slab_flags_t)1U << 19)
#define SLAB_MEM_SPREAD 0

/* The result of a 0-byte request: never dereferenced, accepted by kfree. */
#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

#define KMALLOC_SHIFT_HIGH 13
#define KMALLOC_MAX_CACHE_SIZE (1UL << KMALLOC_SHIFT_HIGH)
#define KMALLOC_MAX_SIZE (1UL << 22)
#define KMALLOC_MIN_SIZE 8

enum kmalloc_cache_type {
	KMALLOC_NORMAL,
	KMALLOC_RECLAIM,
	KMALLOC_DMA,
	KMALLOC_CGROUP,
	NR_KMALLOC_TYPES
};

struct kmem_cache;
typedef struct kmem_cache *kmem_buckets[KMALLOC_SHIFT_HIGH + 1];

struct kmem_cache_args {
	unsigned int align;
	unsigned int useroffset;
	unsigned int usersize;
	unsigned int freeptr_offset;
	bool use_freeptr_offset;
	void (*ctor)(void *);
};

extern "C" {
extern struct kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];

struct kmem_cache *__kmem_cache_create_args(const char *name, unsigned int object_size,
					    struct kmem_cache_args *args, slab_flags_t flags);
void kmem_cache_destroy(struct kmem_cache *s);
unsigned int kmem_cache_size(struct kmem_cache *s);
int kmem_cache_shrink(struct kmem_cache *s);
void *kmem_cache_alloc_noprof(struct kmem_cache *s, gfp_t flags) __attribute__((__malloc__));
void *kmem_cache_alloc_node_noprof(struct kmem_cache *s, gfp_t flags, int node);
void kmem_cache_free(struct kmem_cache *s, void *objp);
int kmem_cache_alloc_bulk_noprof(struct kmem_cache *s, gfp_t flags, size_t size, void **p);
void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p);
void *__kmalloc_noprof(size_t size, gfp_t flags) __attribute__((__malloc__));
void *__kmalloc_node_noprof(size_t size, kmem_buckets *b, gfp_t flags, int node);
void *__kmalloc_large_noprof(size_t size, gfp_t flags);
void *__kmalloc_large_node_noprof(size_t size, gfp_t flags, int node);
size_t kmalloc_size_roundup(size_t size);
size_t __ksize(const void *objp);
void kfree_sensitive(const void *objp);
void *kmemdup_noprof(const void *src, size_t len, gfp_t gfp);
void kmem_cache_init(void);
void kmem_cache_init_late(void);
kmem_buckets *kmem_buckets_create(const char *name, slab_flags_t flags, unsigned int useroffset,
				  unsigned int usersize, void (*ctor)(void *));
bool kmem_dump_obj(void *object);
void dump_unreclaimable_slab(void);
bool kmem_cache_charge(void *objp, gfp_t gfpflags);
}

static inline struct kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size,
							    unsigned int align,
							    slab_flags_t flags,
							    unsigned int useroffset,
							    unsigned int usersize,
							    void (*ctor)(void *))
{
	struct kmem_cache_args args = {};
	args.align = align;
	args.useroffset = useroffset;
	args.usersize = usersize;
	args.ctor = ctor;
	return __kmem_cache_create_args(name, size, &args, flags);
}

static inline struct kmem_cache *kmem_cache_create(const char *name, unsigned int size,
						   unsigned int align, slab_flags_t flags,
						   void (*ctor)(void *))
{
	return kmem_cache_create_usercopy(name, size, align, flags, 0, 0, ctor);
}

#define KMEM_CACHE(__struct, __flags)                                                          \
	kmem_cache_create(#__struct, sizeof(struct __struct), __alignof__(struct __struct),    \
			  (__flags), nullptr)

#define kmem_cache_alloc(s, flags) kmem_cache_alloc_noprof(s, flags)
#define kmem_cache_zalloc(s, flags) kmem_cache_alloc_noprof(s, (flags) | __GFP_ZERO)
#define kmem_cache_alloc_node(s, flags, node) kmem_cache_alloc_node_noprof(s, flags, node)
#define kmem_cache_alloc_bulk(s, flags, size, p) kmem_cache_alloc_bulk_noprof(s, flags, size, p)
#define kmalloc_node(size, flags, node) __kmalloc_node_noprof(size, nullptr, flags, node)
#define kzalloc_node(size, flags, node) __kmalloc_node_noprof(size, nullptr, (flags) | __GFP_ZERO, node)
#define kmemdup(src, len, gfp) kmemdup_noprof(src, len, gfp)

/* Allocation and copy utilities. */
extern "C" {
void *__kvmalloc_node_noprof(size_t size, kmem_buckets *b, gfp_t flags, int node);
void *kvmalloc_node_noprof(size_t size, gfp_t flags, int node);
void *kvrealloc_noprof(const void *p, size_t size, gfp_t flags);
void kvfree(const void *addr);
void kvfree_sensitive(const void *addr, size_t len);
void *kvmemdup(const void *src, size_t len, gfp_t gfp);
void *kmemdup_array(const void *src, size_t count, size_t element_size, gfp_t gfp);
char *kmemdup_nul(const char *s, size_t len, gfp_t gfp);
char *kstrdup(const char *s, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
const char *kstrdup_const(const char *s, gfp_t gfp);
void kfree_const(const void *x);
void *__vmalloc_array_noprof(size_t n, size_t size, gfp_t flags);
void *vmalloc_array_noprof(size_t n, size_t size);
void *__vcalloc_noprof(size_t n, size_t size, gfp_t flags);
void *vcalloc_noprof(size_t n, size_t size);
}

/*
 * Copies of user memory: the copy, or -ENOMEM, or -EFAULT when the user
 * range cannot be read; strndup_user() also gives -EINVAL for a string
 * longer than n bytes with its terminator.
 */
extern "C" {
extern kmem_buckets *user_buckets;
void *memdup_user(UserPtr<const void> src, size_t len);
void *memdup_user_nul(UserPtr<const void> src, size_t len);
void *vmemdup_user(UserPtr<const void> src, size_t len);
char *strndup_user(UserPtr<const char> s, long n);
}

#define kvmalloc(size, flags) kvmalloc_node_noprof(size, flags, -1)
#define kvzalloc(size, flags) kvmalloc_node_noprof(size, (flags) | __GFP_ZERO, -1)
#define kvmalloc_node(size, flags, node) kvmalloc_node_noprof(size, flags, node)
#define kvrealloc(p, size, flags) kvrealloc_noprof(p, size, flags)
#define vmalloc_array(n, size) vmalloc_array_noprof(n, size)
#define vcalloc(n, size) vcalloc_noprof(n, size)
static inline void *kvmalloc_array(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return kvmalloc(bytes, flags);
}
#define kvcalloc(n, size, flags) kvmalloc_array(n, size, (flags) | __GFP_ZERO)
