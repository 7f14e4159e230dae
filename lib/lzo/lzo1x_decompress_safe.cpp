/*
 * LZO1X decompression with every read and write checked: the decoder
 * never reads outside the input, never writes outside the output and
 * never refers back before the start of the output. Version 1 streams
 * (LZO-RLE) add an instruction for runs of zero bytes.
 */
#include <kavro/compiler.h>
#include <kavro/lzo.h>

namespace {

constexpr size_t M2_MAX_OFFSET = 0x0800;
/* More zero bytes than this in one length cannot be summed safely. */
constexpr size_t MAX_255_COUNT = (~(size_t)0 / 255) - 2;

struct Decoder {
	const u8 *ip;
	const u8 *const in_end;
	u8 *op;
	u8 *const out;
	u8 *const out_end;

	size_t in_left() const { return (size_t)(in_end - ip); }
	size_t out_left() const { return (size_t)(out_end - op); }

	/*
	 * An extended length: zero bytes each worth 255, then a nonzero byte.
	 * Returns -1 for too many zeros, -4 for running out of input.
	 */
	int extended(size_t base, size_t *len)
	{
		size_t zeros = 0;
		for (;;) {
			if (!in_left())
				return LZO_E_INPUT_OVERRUN;
			if (*ip)
				break;
			ip++;
			zeros++;
			if (zeros > MAX_255_COUNT)
				return LZO_E_ERROR;
		}
		*len = base + 255 * zeros + *ip++;
		return 0;
	}

	int literals(size_t n)
	{
		if (in_left() < n)
			return LZO_E_INPUT_OVERRUN;
		if (out_left() < n)
			return LZO_E_OUTPUT_OVERRUN;
		__builtin_memcpy(op, ip, n);
		op += n;
		ip += n;
		return 0;
	}

	int match(size_t dist, size_t len)
	{
		if (dist > (size_t)(op - out))
			return LZO_E_LOOKBEHIND_OVERRUN;
		if (out_left() < len)
			return LZO_E_OUTPUT_OVERRUN;
		/* Byte by byte: the match may overlap what it produces. */
		const u8 *m = op - dist;
		while (len--)
			*op++ = *m++;
		return 0;
	}
};

} // namespace

extern "C" int lzo1x_decompress_safe(const unsigned char *in, size_t in_len, unsigned char *out,
				     size_t *out_len)
{
	Decoder d{in, in + in_len, out, out, out + *out_len};
	size_t state = 0, len, dist;
	u8 version = 0;
	int err;
	unsigned t;

	if (in_len < 3) {
		*out_len = 0;
		return LZO_E_INPUT_OVERRUN;
	}
	if (in_len >= 5 && in[0] == 17) {
		version = in[1];
		d.ip += 2;
	}

	/* A first byte above 17 is a literal run without a length byte. */
	if (*d.ip > 17) {
		t = *d.ip++ - 17u;
		if ((err = d.literals(t)))
			goto out;
		state = t < 4 ? t : 4;
	}

	for (;;) {
		if (!d.in_left()) {
			err = LZO_E_INPUT_OVERRUN;
			goto out;
		}
		t = *d.ip++;
		size_t next_literals;

		if (t < 16) {
			if (state == 0) {
				if (t == 0) {
					if ((err = d.extended(15, &len)))
						goto length_error;
				} else {
					len = t;
				}
				if ((err = d.literals(len + 3)))
					goto out;
				state = 4;
				continue;
			}
			if (!d.in_left()) {
				err = LZO_E_INPUT_OVERRUN;
				goto out;
			}
			if (state != 4) {
				dist = 1 + (t >> 2) + ((size_t)*d.ip++ << 2);
				len = 2;
			} else {
				dist = 1 + M2_MAX_OFFSET + (t >> 2) + ((size_t)*d.ip++ << 2);
				len = 3;
			}
			next_literals = t & 3;
		} else if (t >= 64) {
			if (!d.in_left()) {
				err = LZO_E_INPUT_OVERRUN;
				goto out;
			}
			dist = 1 + ((t >> 2) & 7) + ((size_t)*d.ip++ << 3);
			len = (t >> 5) + 1;
			next_literals = t & 3;
		} else if (t >= 32) {
			len = t & 31;
			if (len == 0 && (err = d.extended(31, &len)))
				goto length_error;
			len += 2;
			if (d.in_left() < 2) {
				err = LZO_E_INPUT_OVERRUN;
				goto out;
			}
			size_t w = d.ip[0] | (size_t)d.ip[1] << 8;
			d.ip += 2;
			dist = 1 + (w >> 2);
			next_literals = w & 3;
		} else {
			/* In LZO-RLE, 0x18..0x1f followed by 0xfc..0xff, 0xff is a zero run. */
			if (version && (t & 0xf8) == 0x18 && d.in_left() >= 3 &&
			    (d.ip[0] & 0xfc) == 0xfc && d.ip[1] == 0xff) {
				size_t run = ((t & 7) | ((size_t)d.ip[2] << 3)) + 4;
				next_literals = d.ip[0] & 3;
				d.ip += 3;
				if (d.out_left() < run) {
					err = LZO_E_OUTPUT_OVERRUN;
					goto out;
				}
				__builtin_memset(d.op, 0, run);
				d.op += run;
				state = next_literals;
				if ((err = d.literals(next_literals)))
					goto out;
				continue;
			}
			len = t & 7;
			if (len == 0 && (err = d.extended(7, &len)))
				goto length_error;
			len += 2;
			if (d.in_left() < 2) {
				err = LZO_E_INPUT_OVERRUN;
				goto out;
			}
			size_t w = d.ip[0] | (size_t)d.ip[1] << 8;
			d.ip += 2;
			dist = ((size_t)(t & 8) << 11) + (w >> 2);
			next_literals = w & 3;
			if (dist == 0) {
				/* The end marker. */
				*out_len = (size_t)(d.op - out);
				if (len != 3)
					return LZO_E_ERROR;
				if (d.ip == d.in_end)
					return LZO_E_OK;
				return d.ip < d.in_end ? LZO_E_INPUT_NOT_CONSUMED : LZO_E_INPUT_OVERRUN;
			}
			dist += 16384;
		}

		if ((err = d.match(dist, len)))
			goto out;
		state = next_literals;
		if ((err = d.literals(next_literals)))
			goto out;
	}

out:
	*out_len = (size_t)(d.op - out);
	return err;
length_error:
	/* An over-long zero count leaves the length untouched. */
	if (err == LZO_E_ERROR)
		return err;
	goto out;
}
