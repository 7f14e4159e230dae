/*
 * CRC-32C through the processor's crc32 instruction (SSE4.2). The
 * instruction reads and writes general registers only, so it is usable in
 * code built without SSE; processors without it take the table path.
 */
#include <kavro/compiler.h>
#include <kavro/crc32.h>

namespace {

/* 1: the instruction exists, -1: it does not, 0: not asked yet. */
int crc32_insn_state;

bool cpu_has_crc32_insn(void)
{
	int s = __atomic_load_n(&crc32_insn_state, __ATOMIC_RELAXED);

	if (unlikely(!s)) {
		unsigned int eax = 1, ebx, ecx = 0, edx;
		__asm__ __volatile__("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
		/* CPUID leaf 1, ECX bit 20: SSE4.2, which brings crc32. */
		s = (ecx & (1u << 20)) ? 1 : -1;
		__atomic_store_n(&crc32_insn_state, s, __ATOMIC_RELAXED);
	}
	return s > 0;
}

} // namespace

extern "C" {

bool crc32c_insn_available(void)
{
	return cpu_has_crc32_insn();
}

u32 crc32c_le_insn(u32 crc, const void *p, size_t len)
{
	const u8 *b = static_cast<const u8 *>(p);
	u64 c = crc;

	while (len >= 8) {
		u64 v;
		__builtin_memcpy(&v, b, sizeof(v));
		__asm__("crc32q %1, %0" : "+r"(c) : "rm"(v));
		b += 8;
		len -= 8;
	}
	u32 c32 = (u32)c;
	while (len--) {
		u8 v = *b++;
		__asm__("crc32b %1, %0" : "+r"(c32) : "rm"(v));
	}
	return c32;
}

u32 __crc32c_le(u32 crc, const void *p, size_t len)
{
	if (cpu_has_crc32_insn())
		return crc32c_le_insn(crc, p, len);
	return __crc32c_le_base(crc, p, len);
}

} // extern "C"
