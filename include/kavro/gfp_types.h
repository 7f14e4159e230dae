/* Allocation-context flags passed to every allocator. */
#pragma once

#include <kavro/types.h>

enum {
	___GFP_DMA_BIT,
	___GFP_HIGHMEM_BIT,
	___GFP_DMA32_BIT,
	___GFP_MOVABLE_BIT,
	___GFP_RECLAIMABLE_BIT,
	___GFP_HIGH_BIT,
	___GFP_IO_BIT,
	___GFP_FS_BIT,
	___GFP_ZERO_BIT,
	___GFP_UNUSED_BIT,
	___GFP_DIRECT_RECLAIM_BIT,
	___GFP_KSWAPD_RECLAIM_BIT,
	___GFP_WRITE_BIT,
	___GFP_NOWARN_BIT,
	___GFP_RETRY_MAYFAIL_BIT,
	___GFP_NOFAIL_BIT,
	___GFP_NORETRY_BIT,
	___GFP_MEMALLOC_BIT,
	___GFP_COMP_BIT,
	___GFP_NOMEMALLOC_BIT,
	___GFP_HARDWALL_BIT,
	___GFP_THISNODE_BIT,
	___GFP_ACCOUNT_BIT,
	___GFP_ZEROTAGS_BIT,
	___GFP_NO_OBJ_EXT_BIT,
	___GFP_LAST_BIT
};

#define __GFP_DMA ((gfp_t)1 << ___GFP_DMA_BIT)
#define __GFP_HIGHMEM ((gfp_t)1 << ___GFP_HIGHMEM_BIT)
#define __GFP_DMA32 ((gfp_t)1 << ___GFP_DMA32_BIT)
#define __GFP_MOVABLE ((gfp_t)1 << ___GFP_MOVABLE_BIT)
#define __GFP_RECLAIMABLE ((gfp_t)1 << ___GFP_RECLAIMABLE_BIT)
#define __GFP_HIGH ((gfp_t)1 << ___GFP_HIGH_BIT)
#define __GFP_IO ((gfp_t)1 << ___GFP_IO_BIT)
#define __GFP_FS ((gfp_t)1 << ___GFP_FS_BIT)
#define __GFP_ZERO ((gfp_t)1 << ___GFP_ZERO_BIT)
#define __GFP_DIRECT_RECLAIM ((gfp_t)1 << ___GFP_DIRECT_RECLAIM_BIT)
#define __GFP_KSWAPD_RECLAIM ((gfp_t)1 << ___GFP_KSWAPD_RECLAIM_BIT)
#define __GFP_WRITE ((gfp_t)1 << ___GFP_WRITE_BIT)
#define __GFP_NOWARN ((gfp_t)1 << ___GFP_NOWARN_BIT)
#define __GFP_RETRY_MAYFAIL ((gfp_t)1 << ___GFP_RETRY_MAYFAIL_BIT)
#define __GFP_NOFAIL ((gfp_t)1 << ___GFP_NOFAIL_BIT)
#define __GFP_NORETRY ((gfp_t)1 << ___GFP_NORETRY_BIT)
#define __GFP_MEMALLOC ((gfp_t)1 << ___GFP_MEMALLOC_BIT)
#define __GFP_COMP ((gfp_t)1 << ___GFP_COMP_BIT)
#define __GFP_NOMEMALLOC ((gfp_t)1 << ___GFP_NOMEMALLOC_BIT)
#define __GFP_HARDWALL ((gfp_t)1 << ___GFP_HARDWALL_BIT)
#define __GFP_THISNODE ((gfp_t)1 << ___GFP_THISNODE_BIT)
#define __GFP_ACCOUNT ((gfp_t)1 << ___GFP_ACCOUNT_BIT)
#define __GFP_ZEROTAGS ((gfp_t)1 << ___GFP_ZEROTAGS_BIT)
#define __GFP_NO_OBJ_EXT ((gfp_t)1 << ___GFP_NO_OBJ_EXT_BIT)
#define __GFP_RECLAIM (__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM)
#define __GFP_BITS_SHIFT ___GFP_LAST_BIT
#define __GFP_BITS_MASK (((gfp_t)1 << __GFP_BITS_SHIFT) - 1)

/* The bit values are an interface (trace output, hosted layer): keep them. */
static_assert(__GFP_ZERO == 0x100 && __GFP_DIRECT_RECLAIM == 0x400 && __GFP_ZEROTAGS == 0x800000,
	      "allocation flag bits moved");

#define GFP_ATOMIC (__GFP_HIGH | __GFP_KSWAPD_RECLAIM)
#define GFP_KERNEL (__GFP_RECLAIM | __GFP_IO | __GFP_FS)
#define GFP_KERNEL_ACCOUNT (GFP_KERNEL | __GFP_ACCOUNT)
#define GFP_NOWAIT (__GFP_KSWAPD_RECLAIM | __GFP_NOWARN)
#define GFP_NOIO (__GFP_RECLAIM)
#define GFP_NOFS (__GFP_RECLAIM | __GFP_IO)
#define GFP_USER (__GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_HARDWALL)
#define GFP_DMA __GFP_DMA
#define GFP_DMA32 __GFP_DMA32
#define GFP_HIGHUSER (GFP_USER | __GFP_HIGHMEM)
#define GFP_HIGHUSER_MOVABLE (GFP_HIGHUSER | __GFP_MOVABLE)
#define GFP_TRANSHUGE_LIGHT                                                                    \
	((GFP_HIGHUSER_MOVABLE | __GFP_COMP | __GFP_NOMEMALLOC | __GFP_NOWARN) & ~__GFP_RECLAIM)
#define GFP_TRANSHUGE (GFP_TRANSHUGE_LIGHT | __GFP_DIRECT_RECLAIM)
static_assert(GFP_TRANSHUGE_LIGHT == 0x1c20ca && GFP_TRANSHUGE == 0x1c24ca);
static_assert(GFP_KERNEL == 0xcc0 && GFP_ATOMIC == 0x820 && GFP_NOWAIT == 0x2800);
static_assert(GFP_NOIO == 0xc00 && GFP_NOFS == 0xc40 && GFP_KERNEL_ACCOUNT == 0x400cc0);
static_assert(GFP_USER == 0x100cc0 && GFP_HIGHUSER == 0x100cc2 && GFP_HIGHUSER_MOVABLE == 0x100cca);
