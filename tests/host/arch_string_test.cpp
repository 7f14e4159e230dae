// The architecture's copy and fill routines against a byte-by-byte model,
// over every short length, every alignment and both overlap directions,
// with guard bytes around the destination.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kavro_host.h"

#include <asm/cacheflush.h>

extern "C" {
void *arch_memcpy(void *dst, const void *src, size_t n);
void *arch___memcpy(void *dst, const void *src, size_t n);
void *memcpy_orig(void *dst, const void *src, size_t n);
void *arch_memmove(void *dst, const void *src, size_t n);
void *arch___memmove(void *dst, const void *src, size_t n);
void *arch_memset(void *dst, int c, size_t n);
void *arch___memset(void *dst, int c, size_t n);
void *memset_orig(void *dst, int c, size_t n);
void arch_clear_page_orig(void *page);
void arch_clear_page_rep(void *page);
void arch_clear_page_erms(void *page);
void arch_copy_page(void *to, void *from);
void copy_page_regs(void *to, void *from);
// arch/x86/lib/iomem.cpp, built for the host as it is.
void memcpy_fromio(void *to, const volatile void *from, size_t n);
void memcpy_toio(volatile void *to, const void *from, size_t n);
void memset_io(volatile void *a, int b, size_t c);
}

namespace {

// The models: one byte at a time, the obvious way.
void model_copy(void *dst, const void *src, size_t n)
{
	for (size_t i = 0; i < n; i++)
		static_cast<uint8_t *>(dst)[i] = static_cast<const uint8_t *>(src)[i];
}

void model_move(void *dst, const void *src, size_t n)
{
	std::vector<uint8_t> tmp(static_cast<const uint8_t *>(src), static_cast<const uint8_t *>(src) + n);
	model_copy(dst, tmp.data(), n);
}

void model_set(void *dst, int c, size_t n)
{
	for (size_t i = 0; i < n; i++)
		static_cast<uint8_t *>(dst)[i] = (uint8_t)c;
}

constexpr size_t arena_size = 8192;

// A buffer filled with a position-dependent pattern, so a byte copied
// from the wrong place or written out of range shows.
std::vector<uint8_t> patterned(size_t n, uint8_t seed)
{
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (uint8_t)(i * 7 + seed + (i >> 8));
	return v;
}

using copy_fn = void *(*)(void *, const void *, size_t);

struct named_copy {
	const char *name;
	copy_fn fn;
};

const named_copy copies[] = {
	{"memcpy", arch_memcpy},
	{"__memcpy", arch___memcpy},
	{"memcpy_orig", memcpy_orig},
	{"memmove", arch_memmove},
};

// Lengths around every branch: the tail sizes, the 32-byte block loop, and
// the 680-byte string-copy threshold of memmove.
std::vector<size_t> interesting_lengths()
{
	std::vector<size_t> v;
	for (size_t n = 0; n <= 130; n++)
		v.push_back(n);
	for (size_t n : {255, 256, 257, 511, 512, 513, 679, 680, 681, 687, 688, 1000, 4095, 4096})
		v.push_back(n);
	return v;
}

TEST(ArchString, copies_match_a_byte_model_for_every_length_and_alignment)
{
	auto src = patterned(arena_size, 3);
	for (const auto &c : copies) {
		for (size_t n : interesting_lengths()) {
			for (size_t so = 0; so < 8; so++) {
				// Destination offsets put the low address byte of the source
				// below and above the destination's, so both walk directions run.
				for (size_t doff : {0, 1, 5, 8, 130, 250}) {
					auto dst = patterned(arena_size, 99);
					auto want = dst;
					model_copy(want.data() + 64 + doff, src.data() + so, n);
					void *ret = c.fn(dst.data() + 64 + doff, src.data() + so, n);
					ASSERT_EQ(ret, dst.data() + 64 + doff) << c.name << " returned the wrong pointer";
					ASSERT_EQ(dst, want) << c.name << " n=" << n << " src offset " << so
							     << " dst offset " << doff
							     << ": wrong bytes or a write outside the range";
				}
			}
		}
	}
}

TEST(ArchString, memmove_handles_overlap_in_both_directions)
{
	struct overlap_case {
		const char *what;
		long shift; // destination minus source
		size_t n;
	} cases[] = {
		{"dst one above src, long: backward with blocks", 1, 1000},
		{"dst one below src, long: forward with blocks", -1, 1000},
		{"dst 256 above src, equal low bytes, string copy backward", 256, 1000},
		{"dst 256 below src, equal low bytes, string copy forward", -256, 1000},
		{"equal low bytes, just below the string threshold", 256, 679},
		{"equal low bytes, at the string threshold", 256, 680},
		{"equal low bytes, threshold, not a word multiple", -256, 683},
		{"backward tail only", 3, 31},
		{"forward tail only", -3, 31},
		{"backward 16..31 tail", 7, 17},
		{"backward 2..3 tail", 1, 3},
		{"backward single byte", 1, 1},
		{"same address", 0, 777},
		{"backward, dst 8 above, 4096", 8, 4096},
		{"forward, dst 8 below, 4096", -8, 4096},
	};
	for (const auto &k : cases) {
		for (auto fn : {arch_memmove, arch___memmove}) {
			auto buf = patterned(arena_size, 11);
			auto want = buf;
			size_t src = 2048;
			size_t dst = (size_t)((long)src + k.shift);
			model_move(want.data() + dst, want.data() + src, k.n);
			void *ret = fn(buf.data() + dst, buf.data() + src, k.n);
			ASSERT_EQ(ret, buf.data() + dst) << k.what;
			ASSERT_EQ(buf, want) << k.what << ": overlapping move corrupted the data";
		}
	}
	// The direction flag must be clear again after a backward string move.
	unsigned long flags;
	asm volatile("pushfq; popq %0" : "=r"(flags));
	EXPECT_EQ(flags & (1UL << 10), 0UL) << "direction flag left set";
}

TEST(ArchString, memset_fills_exactly_the_range)
{
	using set_fn = void *(*)(void *, int, size_t);
	const std::pair<const char *, set_fn> sets[] = {
		{"memset", arch_memset}, {"__memset", arch___memset}, {"memset_orig", memset_orig}};
	for (const auto &[name, fn] : sets) {
		for (size_t n : interesting_lengths()) {
			for (size_t off = 0; off < 8; off++) {
				for (int value : {0, 0xa5, 0x1ff /* only the low byte counts */}) {
					auto buf = patterned(arena_size, 5);
					auto want = buf;
					model_set(want.data() + 64 + off, value, n);
					void *ret = fn(buf.data() + 64 + off, value, n);
					ASSERT_EQ(ret, buf.data() + 64 + off) << name << " returned the wrong pointer";
					ASSERT_EQ(buf, want) << name << " n=" << n << " offset " << off
							     << " value " << value;
				}
			}
		}
	}
}

TEST(ArchString, memset_unaligned_start_writes_nine_bytes)
{
	alignas(16) uint8_t buf[32];
	model_set(buf, 0x11, sizeof(buf));
	arch_memset(buf + 3, 0x7e, 9);
	for (size_t i = 0; i < sizeof(buf); i++)
		EXPECT_EQ(buf[i], (i >= 3 && i < 12) ? 0x7e : 0x11) << "byte " << i;
}

TEST(ArchString, page_routines_clear_and_copy_whole_pages_only)
{
	using clear_fn = void (*)(void *);
	const std::pair<const char *, clear_fn> clears[] = {
		{"clear_page_orig", arch_clear_page_orig},
		{"clear_page_rep", arch_clear_page_rep},
		{"clear_page_erms", arch_clear_page_erms}};
	alignas(4096) static uint8_t pages[3 * 4096];

	for (const auto &[name, fn] : clears) {
		model_set(pages, 0x5a, sizeof(pages));
		fn(pages + 4096);
		for (size_t i = 0; i < sizeof(pages); i++)
			ASSERT_EQ(pages[i], (i >= 4096 && i < 8192) ? 0 : 0x5a) << name << " byte " << i;
	}

	using copy_page_fn = void (*)(void *, void *);
	const std::pair<const char *, copy_page_fn> page_copies[] = {
		{"copy_page", arch_copy_page}, {"copy_page_regs", copy_page_regs}};
	alignas(4096) static uint8_t from[4096];
	auto pat = patterned(4096, 42);
	model_copy(from, pat.data(), 4096);
	for (const auto &[name, fn] : page_copies) {
		model_set(pages, 0x5a, sizeof(pages));
		fn(pages + 4096, from);
		for (size_t i = 0; i < sizeof(pages); i++) {
			uint8_t want = (i >= 4096 && i < 8192) ? pat[i - 4096] : 0x5a;
			ASSERT_EQ(pages[i], want) << name << " byte " << i;
		}
	}
}

TEST(ArchString, io_copies_align_the_device_side_and_copy_every_byte)
{
	auto src = patterned(512, 17);
	for (size_t n = 0; n <= 70; n++) {
		for (size_t io_off = 0; io_off < 8; io_off++) {
			for (size_t mem_off : {0, 3}) {
				auto io = patterned(512, 200);
				auto want = io;
				model_copy(want.data() + 32 + io_off, src.data() + mem_off, n);
				memcpy_toio(io.data() + 32 + io_off, src.data() + mem_off, n);
				ASSERT_EQ(io, want) << "memcpy_toio n=" << n << " io offset " << io_off;

				auto mem = patterned(512, 201);
				auto want_mem = mem;
				model_copy(want_mem.data() + 32 + mem_off, io.data() + io_off, n);
				memcpy_fromio(mem.data() + 32 + mem_off, io.data() + io_off, n);
				ASSERT_EQ(mem, want_mem) << "memcpy_fromio n=" << n << " io offset " << io_off;
			}
		}
	}
	auto io = patterned(64, 1);
	auto want = io;
	model_set(want.data() + 3, 0xc3, 21);
	memset_io(io.data() + 3, 0x4c3, 21);
	EXPECT_EQ(io, want) << "memset_io stores the value's low byte over exactly the range";
}

TEST(ArchString, flushcache_copy_matches_for_every_head_and_tail)
{
	auto src = patterned(256, 23);
	for (size_t n = 0; n <= 80; n++) {
		for (size_t off = 0; off < 8; off++) {
			auto dst = patterned(256, 77);
			auto want = dst;
			model_copy(want.data() + 16 + off, src.data() + 1, n);
			__memcpy_flushcache(dst.data() + 16 + off, src.data() + 1, n);
			ASSERT_EQ(dst, want) << "n=" << n << " dst offset " << off;
		}
	}
	// Writing back lines must leave the data alone, whatever the alignment.
	auto buf = patterned(300, 9);
	auto copy = buf;
	clean_cache_range(buf.data() + 5, 250);
	arch_wb_cache_pmem(buf.data(), 1);
	EXPECT_EQ(buf, copy);
}

} // namespace
