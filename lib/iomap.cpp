// I/O cookie accessors: each call decides from the cookie's value whether it
// is a port or a memory-mapped address, and refuses anything else with a
// warning from a small shared budget.
#include <kavro/iomap.h>
#include <kavro/bug.h>
#include <kavro/cc_platform.h>
#include <kavro/compiler.h>
#include <kavro/printk.h>
#include <asm/io.h>

extern "C" {
/* Services of the x86 memory code, when part of the image. */
void iounmap(volatile void __iomem *addr) __weak;
bool cc_platform_has(enum cc_attr attr) __weak;
}

namespace {

/* Ports are encoded above PIO_OFFSET; memory-mapped cookies start at PIO_RESERVED. */
constexpr unsigned long PIO_OFFSET = 0x10000UL;
constexpr unsigned long PIO_MASK = 0x0ffffUL;
constexpr unsigned long PIO_RESERVED = 0x40000UL;

/*
 * Ten reports for the whole system. A plain counter: racing CPUs may report
 * one or two more or fewer, which does not matter.
 */
int bad_io_reports = 10;

void bad_io_access(unsigned long port, const char *access)
{
	if (bad_io_reports) {
		bad_io_reports--;
		WARN(1, KERN_ERR "Bad IO access at port %#lx (%s)\n", port, access);
	}
}

/*
 * Runs mmio for a memory-mapped cookie, pio with the port number for a port
 * cookie, and reports text otherwise.
 */
#define IO_COND(addr, text, pio, mmio)                                        \
	do {                                                                   \
		unsigned long port = (unsigned long)(addr);                    \
		if (port >= PIO_RESERVED) {                                    \
			mmio;                                                  \
		} else if (port > PIO_OFFSET) {                                \
			port &= PIO_MASK;                                      \
			pio;                                                   \
		} else {                                                       \
			bad_io_access(port, text);                             \
		}                                                              \
	} while (0)

u64 pio_read64_lo_hi(unsigned long port)
{
	u64 lo = inl(port);
	u64 hi = inl(port + sizeof(u32));

	return lo | (hi << 32);
}

u64 pio_read64_hi_lo(unsigned long port)
{
	u64 hi = inl(port + sizeof(u32));
	u64 lo = inl(port);

	return lo | (hi << 32);
}

u64 pio_read64be_lo_hi(unsigned long port)
{
	u64 lo = __builtin_bswap32(inl(port + sizeof(u32)));
	u64 hi = __builtin_bswap32(inl(port));

	return lo | (hi << 32);
}

u64 pio_read64be_hi_lo(unsigned long port)
{
	u64 hi = __builtin_bswap32(inl(port));
	u64 lo = __builtin_bswap32(inl(port + sizeof(u32)));

	return lo | (hi << 32);
}

void pio_write64_lo_hi(u64 val, unsigned long port)
{
	outl(val, port);
	outl(val >> 32, port + sizeof(u32));
}

void pio_write64_hi_lo(u64 val, unsigned long port)
{
	outl(val >> 32, port + sizeof(u32));
	outl(val, port);
}

void pio_write64be_lo_hi(u64 val, unsigned long port)
{
	outl(__builtin_bswap32(val), port + sizeof(u32));
	outl(__builtin_bswap32(val >> 32), port);
}

void pio_write64be_hi_lo(u64 val, unsigned long port)
{
	outl(__builtin_bswap32(val >> 32), port);
	outl(__builtin_bswap32(val), port + sizeof(u32));
}

/* A guest that forbids string port I/O gets single transfers instead. */
bool unroll_string_io()
{
	return cc_platform_has && cc_platform_has(CC_ATTR_GUEST_UNROLL_STRING_IO);
}

template <typename T, T (*in)(u16)> void pio_ins(unsigned long port, void *dst, unsigned long count)
{
	for (T *p = static_cast<T *>(dst); count--;)
		*p++ = in(port);
}

template <typename T, void (*out)(T, u16)>
void pio_outs(unsigned long port, const void *src, unsigned long count)
{
	for (const T *p = static_cast<const T *>(src); count--;)
		out(*p++, port);
}

void do_insb(unsigned long port, void *dst, unsigned long count)
{
	if (unroll_string_io())
		pio_ins<u8, inb>(port, dst, count);
	else
		insb(port, dst, count);
}

void do_insw(unsigned long port, void *dst, unsigned long count)
{
	if (unroll_string_io())
		pio_ins<u16, inw>(port, dst, count);
	else
		insw(port, dst, count);
}

void do_insl(unsigned long port, void *dst, unsigned long count)
{
	if (unroll_string_io())
		pio_ins<u32, inl>(port, dst, count);
	else
		insl(port, dst, count);
}

void do_outsb(unsigned long port, const void *src, unsigned long count)
{
	if (unroll_string_io())
		pio_outs<u8, outb>(port, src, count);
	else
		outsb(port, src, count);
}

void do_outsw(unsigned long port, const void *src, unsigned long count)
{
	if (unroll_string_io())
		pio_outs<u16, outw>(port, src, count);
	else
		outsw(port, src, count);
}

void do_outsl(unsigned long port, const void *src, unsigned long count)
{
	if (unroll_string_io())
		pio_outs<u32, outl>(port, src, count);
	else
		outsl(port, src, count);
}

/* The memory-mapped string forms take the count as a signed 32-bit number. */
template <typename T, T (*rd)(const volatile void *)>
void mmio_ins(const void __iomem *addr, void *dst, unsigned long count)
{
	T *p = static_cast<T *>(dst);

	for (int n = (int)count; n > 0; n--)
		*p++ = rd(addr);
}

template <typename T, void (*wr)(T, volatile void *)>
void mmio_outs(void __iomem *addr, const void *src, unsigned long count)
{
	const T *p = static_cast<const T *>(src);

	for (int n = (int)count; n > 0; n--)
		wr(*p++, addr);
}

} // namespace

extern "C" {

u8 ioread8(const void __iomem *addr)
{
	IO_COND(addr, "return inb(port)", return inb(port), return readb(addr));
	return 0xff;
}

u16 ioread16(const void __iomem *addr)
{
	IO_COND(addr, "return inw(port)", return inw(port), return readw(addr));
	return 0xffff;
}

u16 ioread16be(const void __iomem *addr)
{
	IO_COND(addr, "return pio_read16be(port)", return __builtin_bswap16(inw(port)),
		return __builtin_bswap16(readw(addr)));
	return 0xffff;
}

u32 ioread32(const void __iomem *addr)
{
	IO_COND(addr, "return inl(port)", return inl(port), return readl(addr));
	return 0xffffffff;
}

u32 ioread32be(const void __iomem *addr)
{
	IO_COND(addr, "return pio_read32be(port)", return __builtin_bswap32(inl(port)),
		return __builtin_bswap32(readl(addr)));
	return 0xffffffff;
}

/* One 64-bit load never splits on this processor: lo-hi and hi-lo differ only for ports. */
u64 ioread64_lo_hi(const void __iomem *addr)
{
	IO_COND(addr, "return pio_read64_lo_hi(port)", return pio_read64_lo_hi(port),
		return readq(addr));
	return 0xffffffffffffffffULL;
}

u64 ioread64_hi_lo(const void __iomem *addr)
{
	IO_COND(addr, "return pio_read64_hi_lo(port)", return pio_read64_hi_lo(port),
		return readq(addr));
	return 0xffffffffffffffffULL;
}

u64 ioread64be_lo_hi(const void __iomem *addr)
{
	IO_COND(addr, "return pio_read64be_lo_hi(port)", return pio_read64be_lo_hi(port),
		return __builtin_bswap64(readq(addr)));
	return 0xffffffffffffffffULL;
}

u64 ioread64be_hi_lo(const void __iomem *addr)
{
	IO_COND(addr, "return pio_read64be_hi_lo(port)", return pio_read64be_hi_lo(port),
		return __builtin_bswap64(readq(addr)));
	return 0xffffffffffffffffULL;
}

void iowrite8(u8 val, void __iomem *addr)
{
	IO_COND(addr, "outb(val,port)", outb(val, port), writeb(val, addr));
}

void iowrite16(u16 val, void __iomem *addr)
{
	IO_COND(addr, "outw(val,port)", outw(val, port), writew(val, addr));
}

void iowrite16be(u16 val, void __iomem *addr)
{
	IO_COND(addr, "pio_write16be(val,port)", outw(__builtin_bswap16(val), port),
		writew(__builtin_bswap16(val), addr));
}

void iowrite32(u32 val, void __iomem *addr)
{
	IO_COND(addr, "outl(val,port)", outl(val, port), writel(val, addr));
}

void iowrite32be(u32 val, void __iomem *addr)
{
	IO_COND(addr, "pio_write32be(val,port)", outl(__builtin_bswap32(val), port),
		writel(__builtin_bswap32(val), addr));
}

void iowrite64_lo_hi(u64 val, void __iomem *addr)
{
	IO_COND(addr, "pio_write64_lo_hi(val, port)", pio_write64_lo_hi(val, port),
		writeq(val, addr));
}

void iowrite64_hi_lo(u64 val, void __iomem *addr)
{
	IO_COND(addr, "pio_write64_hi_lo(val, port)", pio_write64_hi_lo(val, port),
		writeq(val, addr));
}

void iowrite64be_lo_hi(u64 val, void __iomem *addr)
{
	IO_COND(addr, "pio_write64be_lo_hi(val, port)", pio_write64be_lo_hi(val, port),
		writeq(__builtin_bswap64(val), addr));
}

void iowrite64be_hi_lo(u64 val, void __iomem *addr)
{
	IO_COND(addr, "pio_write64be_hi_lo(val, port)", pio_write64be_hi_lo(val, port),
		writeq(__builtin_bswap64(val), addr));
}

void ioread8_rep(const void __iomem *addr, void *dst, unsigned long count)
{
	IO_COND(addr, "insb(port,dst,count)", do_insb(port, dst, count),
		(mmio_ins<u8, readb>(addr, dst, count)));
}

void ioread16_rep(const void __iomem *addr, void *dst, unsigned long count)
{
	IO_COND(addr, "insw(port,dst,count)", do_insw(port, dst, count),
		(mmio_ins<u16, readw>(addr, dst, count)));
}

void ioread32_rep(const void __iomem *addr, void *dst, unsigned long count)
{
	IO_COND(addr, "insl(port,dst,count)", do_insl(port, dst, count),
		(mmio_ins<u32, readl>(addr, dst, count)));
}

void iowrite8_rep(void __iomem *addr, const void *src, unsigned long count)
{
	IO_COND(addr, "outsb(port, src, count)", do_outsb(port, src, count),
		(mmio_outs<u8, writeb>(addr, src, count)));
}

void iowrite16_rep(void __iomem *addr, const void *src, unsigned long count)
{
	IO_COND(addr, "outsw(port, src, count)", do_outsw(port, src, count),
		(mmio_outs<u16, writew>(addr, src, count)));
}

void iowrite32_rep(void __iomem *addr, const void *src, unsigned long count)
{
	IO_COND(addr, "outsl(port, src,count)", do_outsl(port, src, count),
		(mmio_outs<u32, writel>(addr, src, count)));
}

void __iomem *ioport_map(unsigned long port, unsigned int nr)
{
	if (port > PIO_MASK)
		return nullptr;
	return (void __iomem *)(port + PIO_OFFSET);
}

void ioport_unmap(void __iomem *addr)
{
	/* Port cookies hold no mapping. */
}

void pci_iounmap(struct pci_dev *dev, void __iomem *addr)
{
	IO_COND(addr, "", (void)port, (iounmap ? iounmap(addr) : (void)0));
}

void __ioread32_copy(void *to, const void __iomem *from, size_t count)
{
	u32 *dst = static_cast<u32 *>(to);
	const volatile u32 __iomem *src = static_cast<const volatile u32 *>(from);

	while (count--)
		*dst++ = readl(src++);
}

void __iowrite64_copy(void __iomem *to, const void *from, size_t count)
{
	volatile u64 __iomem *dst = static_cast<volatile u64 *>(to);
	const u64 *src = static_cast<const u64 *>(from);

	while (count--)
		writeq(*src++, dst++);
}

int check_signature(const volatile void __iomem *io_addr, const unsigned char *signature,
		    int length)
{
	const volatile u8 *p = static_cast<const volatile u8 *>(io_addr);

	/* A negative length compares nothing, like a zero one, instead of running off. */
	while (length-- > 0) {
		if (readb(p) != *signature)
			return 0;
		p++;
		signature++;
	}
	return 1;
}

} // extern "C"
