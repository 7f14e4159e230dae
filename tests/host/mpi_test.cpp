// Multi-precision integers: byte formats, limb routines and signed arithmetic,
// checked against OpenSSL's BIGNUM as the reference.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <cstring>

static int host_memcmp(const void *a, const void *b, size_t n) { return memcmp(a, b, n); }
#include <random>
#include <string>
#include <vector>

#include "kavro_host.h"
#include "hosted_api.h"
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/mm.h>
#include <kavro/mpi.h>
#include <kavro/scatterlist.h>
#include <kavro/slab.h>

#include "fake_pages.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct BnCtx {
	BN_CTX *ctx = BN_CTX_new();
	~BnCtx() { BN_CTX_free(ctx); }
};

struct Bn {
	BIGNUM *b = BN_new();
	Bn() = default;
	explicit Bn(const char *hex) { BN_hex2bn(&b, hex); }
	~Bn() { BN_free(b); }
	Bn(const Bn &) = delete;
	Bn &operator=(const Bn &) = delete;
};

/* Owns an MPI for the length of a test. */
struct Num {
	MPI m;
	explicit Num(MPI p = mpi_alloc(0)) : m(p) {}
	~Num() { mpi_free(m); }
	Num(const Num &) = delete;
	Num &operator=(const Num &) = delete;
	operator MPI() const { return m; }
	MPI operator->() const { return m; }
};

MPI from_bn(const BIGNUM *b)
{
	Bytes buf(BN_num_bytes(b) + 1);
	int n = BN_bn2bin(b, buf.data());
	MPI m = mpi_read_raw_data(buf.data(), n);
	m->sign = BN_is_negative(b);
	return m;
}

MPI from_hex(const char *hex)
{
	Bn b(hex);
	return from_bn(b.b);
}

std::string to_hex(MPI m)
{
	mpi_normalize(m);
	Bn b;
	std::vector<mpi_limb_t> limbs(m->d, m->d + m->nlimbs);
	Bytes be;
	for (int i = m->nlimbs - 1; i >= 0; i--)
		for (int s = 56; s >= 0; s -= 8)
			be.push_back((unsigned char)(limbs[i] >> s));
	BN_bin2bn(be.data(), (int)be.size(), b.b);
	BN_set_negative(b.b, m->sign && m->nlimbs);
	char *s = BN_bn2hex(b.b);
	std::string r(s);
	OPENSSL_free(s);
	return r;
}

std::string bn_hex(const BIGNUM *b)
{
	char *s = BN_bn2hex(b);
	std::string r(s);
	OPENSSL_free(s);
	return r;
}

std::vector<mpi_limb_t> random_limbs(std::mt19937_64 &rng, int n, bool top_nonzero = true)
{
	std::vector<mpi_limb_t> v(n);
	for (auto &x : v) {
		/* Mix in runs of all-ones and zeros, which stress carries. */
		switch (rng() % 6) {
		case 0: x = 0; break;
		case 1: x = ~0UL; break;
		default: x = rng();
		}
	}
	if (top_nonzero && n && !v[n - 1])
		v[n - 1] = 1 + rng() % 1000;
	return v;
}

/* Limbs -> BIGNUM (least significant limb first). */
void limbs_to_bn(const mpi_limb_t *d, int n, BIGNUM *out)
{
	Bytes be;
	for (int i = n - 1; i >= 0; i--)
		for (int s = 56; s >= 0; s -= 8)
			be.push_back((unsigned char)(d[i] >> s));
	BN_bin2bn(be.data(), (int)be.size(), out);
}

std::string limbs_hex(const mpi_limb_t *d, int n)
{
	Bn b;
	limbs_to_bn(d, n, b.b);
	return bn_hex(b.b);
}

} // namespace

/* ---- Storage and byte formats ---- */

TEST(MpiFormat, raw_data_drops_leading_zeros_and_records_bit_length)
{
	struct Case {
		Bytes in;
		int nlimbs;
		int nbits;
		std::vector<mpi_limb_t> limbs;
	} cases[] = {
		{{0, 0, 1}, 1, 1, {1}},
		{{1, 1, 2, 3, 4, 5, 6, 7, 8}, 2, 65, {0x0102030405060708UL, 1}},
		{{}, 0, 0, {}},
		{{0, 0, 0}, 0, 0, {}},
		{{0x80}, 1, 8, {0x80}},
	};
	for (auto &c : cases) {
		Num m(mpi_read_raw_data(c.in.data(), c.in.size()));
		ASSERT_NE(m.m, nullptr);
		EXPECT_EQ(m->nlimbs, c.nlimbs);
		EXPECT_EQ(m->nbits, c.nbits);
		EXPECT_EQ(m->sign, 0);
		for (int i = 0; i < c.nlimbs; i++)
			EXPECT_EQ(m->d[i], c.limbs[i]) << "limb " << i;
	}
}

TEST(MpiFormat, raw_data_size_limit_is_16384_bits)
{
	Bytes biggest(2048, 0);
	biggest[0] = 0x80;
	Num m(mpi_read_raw_data(biggest.data(), biggest.size()));
	ASSERT_NE(m.m, nullptr);
	EXPECT_EQ(m->nbits, 16384);
	EXPECT_EQ(m->nlimbs, 256);

	Bytes over(2049, 0);
	over[0] = 1;
	hosted_take_log();
	EXPECT_EQ(mpi_read_raw_data(over.data(), over.size()), nullptr);
	EXPECT_NE(hosted_take_log().find("MPI: mpi too large (16392 bits)"), std::string::npos);

	/* Leading zeros do not count against the limit. */
	Bytes padded(3000, 0);
	padded[2999] = 5;
	Num small(mpi_read_raw_data(padded.data(), padded.size()));
	ASSERT_NE(small.m, nullptr);
	EXPECT_EQ(small->d[0], 5u);
}

TEST(MpiFormat, read_from_buffer_uses_the_bit_count_prefix)
{
	unsigned char buf[] = {0x00, 0x09, 0x01, 0xff, 0xee};
	unsigned n = sizeof(buf);
	Num m(mpi_read_from_buffer(buf, &n));
	ASSERT_FALSE(IS_ERR(m.m));
	EXPECT_EQ(n, 4u);
	EXPECT_EQ(m->d[0], 0x1ffu);

	struct Case {
		Bytes in;
		const char *log;
	} bad[] = {
		{{0x00}, nullptr},
		{{0x00, 0x09, 0x01}, "MPI: mpi larger than buffer nbytes=2 ret_nread=3"},
		{{0x40, 0x01, 0x01}, "MPI: mpi too large (16385 bits)"},
	};
	for (auto &c : bad) {
		hosted_take_log();
		unsigned len = c.in.size();
		MPI r = mpi_read_from_buffer(c.in.data(), &len);
		EXPECT_EQ(PTR_ERR(r), -EINVAL);
		EXPECT_EQ(len, c.in.size()) << "length changed on failure";
		if (c.log)
			EXPECT_NE(hosted_take_log().find(c.log), std::string::npos) << c.log;
	}
}

TEST(MpiFormat, read_buffer_writes_the_minimal_form)
{
	Num zero(mpi_alloc(1));
	unsigned char buf[16];
	unsigned n = 99;
	int sign = 7;
	EXPECT_EQ(mpi_read_buffer(zero, buf, sizeof(buf), &n, &sign), 0);
	EXPECT_EQ(n, 0u);
	EXPECT_EQ(sign, 0);

	Num v(from_hex("1234"));
	v->sign = 1;
	EXPECT_EQ(mpi_read_buffer(v, buf, sizeof(buf), &n, &sign), 0);
	EXPECT_EQ(n, 2u);
	EXPECT_EQ(sign, 1);
	EXPECT_EQ(buf[0], 0x12);
	EXPECT_EQ(buf[1], 0x34);

	/* Too small: the needed length is still reported. */
	n = 0;
	EXPECT_EQ(mpi_read_buffer(v, buf, 1, &n, nullptr), -EOVERFLOW);
	EXPECT_EQ(n, 2u);
	EXPECT_EQ(mpi_read_buffer(v, nullptr, 16, &n, nullptr), -EINVAL);
	EXPECT_EQ(mpi_read_buffer(v, buf, 16, nullptr, nullptr), -EINVAL);

	/* A value with zero limbs above it (not normalised) still comes out minimal. */
	Num w(from_hex("ABCDEF0102030405060708"));
	ASSERT_EQ(mpi_resize(w, 4), 0);
	w->d[2] = 0;
	w->nlimbs = 3;
	unsigned char *g = (unsigned char *)mpi_get_buffer(w, &n, nullptr);
	ASSERT_NE(g, nullptr);
	EXPECT_EQ(n, 11u);
	EXPECT_EQ(g[0], 0xab);
	EXPECT_EQ(g[10], 0x08);
	kfree(g);
	EXPECT_EQ(mpi_get_buffer(w, nullptr, nullptr), nullptr);
}

TEST(MpiFormat, scatterlist_write_pads_and_read_skips_zeros_across_entries)
{
	FakePages p;
	struct scatterlist sg[2];

	Num v(from_hex("1234"));
	sg_init_table(sg, 2);
	sg_set_page(&sg[0], &p.map[0], 5, 4090); /* crosses into the next page */
	sg_set_page(&sg[1], &p.map[4], 7, 100);
	int sign = 9;
	ASSERT_EQ(mpi_write_to_sgl(v, sg, 12, &sign), 0);
	EXPECT_EQ(sign, 0);
	unsigned char out[12];
	ASSERT_EQ(sg_copy_buffer(sg, 2, out, 12, 0, true), 12u);
	const unsigned char want[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
	EXPECT_EQ(host_memcmp(out, want, 12), 0);
	EXPECT_EQ(*p.addr(4, 107), (unsigned char)(((4 * 4096 + 107) * 7 + 4) & 0xff))
		<< "wrote past nbytes";

	EXPECT_EQ(mpi_write_to_sgl(v, sg, 7, nullptr), -EOVERFLOW);
	EXPECT_EQ(mpi_write_to_sgl(v, sg, 13, nullptr), -EINVAL);

	/* 00 00 00 | 00 01 02 03 04 */
	sg_init_table(sg, 2);
	sg_set_page(&sg[0], &p.map[6], 3, 0);
	sg_set_page(&sg[1], &p.map[7], 5, 4094);
	const unsigned char in[8] = {0, 0, 0, 0, 1, 2, 3, 4};
	ASSERT_EQ(sg_copy_buffer(sg, 2, (void *)in, 8, 0, false), 8u);
	Num r(mpi_read_raw_from_sgl(sg, 8));
	ASSERT_NE(r.m, nullptr);
	EXPECT_EQ(r->nlimbs, 1);
	EXPECT_EQ(r->d[0], 0x01020304u);
	EXPECT_EQ(r->nbits, 25);
	EXPECT_EQ(mpi_read_raw_from_sgl(sg, 9), nullptr);

	/* A limb continued across the entry boundary. */
	const unsigned char in2[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
	ASSERT_EQ(sg_copy_buffer(sg, 2, (void *)in2, 8, 0, false), 8u);
	Num r2(mpi_read_raw_from_sgl(sg, 8));
	ASSERT_NE(r2.m, nullptr);
	EXPECT_EQ(r2->d[0], 0x1122334455667788UL);
	EXPECT_EQ(r2->nbits, 61);

	/* All zero: the number zero. */
	const unsigned char z[8] = {};
	ASSERT_EQ(sg_copy_buffer(sg, 2, (void *)z, 8, 0, false), 8u);
	Num r3(mpi_read_raw_from_sgl(sg, 8));
	ASSERT_NE(r3.m, nullptr);
	EXPECT_EQ(r3->nlimbs, 0);
}

TEST(MpiStorage, resize_copy_and_free)
{
	Num a(mpi_alloc(4));
	a->d[0] = 0x55;
	a->nlimbs = 1;
	mpi_ptr_t before = a->d;
	EXPECT_EQ(mpi_resize(a, 2), 0);
	EXPECT_EQ(a->d, before);
	EXPECT_EQ(a->alloced, 4);
	ASSERT_EQ(mpi_resize(a, 9), 0);
	EXPECT_EQ(a->alloced, 9);
	EXPECT_EQ(a->d[0], 0x55u);
	for (int i = 4; i < 9; i++)
		EXPECT_EQ(a->d[i], 0u);

	a->flags = 1 | 16 | 32;
	a->sign = 1;
	Num c(mpi_copy(a));
	EXPECT_EQ(c->flags, 1u);
	EXPECT_EQ(c->alloced, 1);
	EXPECT_EQ(c->nlimbs, 1);
	EXPECT_EQ(c->sign, 1);
	EXPECT_EQ(c->d[0], 0x55u);
	a->flags = 1;

	mpi_free(nullptr);
	EXPECT_EQ(mpi_copy(nullptr), nullptr);
	hosted_take_log();
	MPI bad = mpi_alloc(1);
	bad->flags = 8;
	mpi_free(bad);
	EXPECT_NE(hosted_take_log().find("invalid flag value in mpi"), std::string::npos);

	hosted_fail_allocations_after(1);
	EXPECT_EQ(mpi_alloc(3), nullptr) << "record freed again when the limbs fail";
	hosted_fail_allocations_after(0);
	EXPECT_EQ(mpi_resize(a, 100), -ENOMEM);
	hosted_fail_allocations_after(-1);
	EXPECT_EQ(a->alloced, 9);
	EXPECT_EQ(a->d[0], 0x55u);
}

/* ---- Limb routines ---- */

TEST(MpiLimbs, shifts_return_the_bits_shifted_out_and_work_in_place)
{
	mpi_limb_t src[2] = {0x8000000000000001UL, 0x8000000000000001UL};
	for (unsigned cnt : {1u, 63u}) {
		mpi_limb_t w[2] = {src[0], src[1]};
		mpi_limb_t out = mpihelp_lshift(w, w, 2, cnt);
		EXPECT_EQ(out, src[1] >> (64 - cnt)) << cnt;
		EXPECT_EQ(w[0], src[0] << cnt);
		EXPECT_EQ(w[1], (src[1] << cnt) | (src[0] >> (64 - cnt)));
		mpi_limb_t r[2] = {src[0], src[1]};
		out = mpihelp_rshift(r, r, 2, cnt);
		EXPECT_EQ(out, src[0] << (64 - cnt)) << cnt;
		EXPECT_EQ(r[1], src[1] >> cnt);
		EXPECT_EQ(r[0], (src[0] >> cnt) | (src[1] << (64 - cnt)));
	}
	/* Shift into an overlapping destination one limb up / down. */
	mpi_limb_t buf[4] = {1, 2, 3, 0};
	EXPECT_EQ(mpihelp_lshift(buf + 1, buf, 3, 4), 0u);
	EXPECT_EQ(buf[1], 0x10u);
	EXPECT_EQ(buf[2], 0x20u);
	EXPECT_EQ(buf[3], 0x30u);
	mpihelp_rshift(buf, buf + 1, 3, 4);
	EXPECT_EQ(buf[0], 1u);
	EXPECT_EQ(buf[1], 2u);
	EXPECT_EQ(buf[2], 3u);
}

TEST(MpiLimbs, single_limb_primitives_match_wide_arithmetic)
{
	std::mt19937_64 rng(1);
	for (int iter = 0; iter < 200; iter++) {
		int n = 1 + rng() % 9;
		auto a = random_limbs(rng, n, false), b = random_limbs(rng, n, false);
		mpi_limb_t k = iter % 3 ? rng() : ~0UL;
		std::vector<mpi_limb_t> r(n);
		unsigned __int128 cy = 0, bw = 0;
		mpi_limb_t c = mpihelp_add_n(r.data(), a.data(), b.data(), n);
		for (int i = 0; i < n; i++) {
			cy += (unsigned __int128)a[i] + b[i];
			ASSERT_EQ(r[i], (mpi_limb_t)cy);
			cy >>= 64;
		}
		ASSERT_EQ(c, (mpi_limb_t)cy);
		c = mpihelp_sub_n(r.data(), a.data(), b.data(), n);
		for (int i = 0; i < n; i++) {
			unsigned __int128 d = (unsigned __int128)a[i] - b[i] - bw;
			ASSERT_EQ(r[i], (mpi_limb_t)d);
			bw = (d >> 64) ? 1 : 0;
		}
		ASSERT_EQ(c, (mpi_limb_t)bw);
		c = mpihelp_mul_1(r.data(), a.data(), n, k);
		cy = 0;
		for (int i = 0; i < n; i++) {
			cy += (unsigned __int128)a[i] * k;
			ASSERT_EQ(r[i], (mpi_limb_t)cy);
			cy >>= 64;
		}
		ASSERT_EQ(c, (mpi_limb_t)cy);
		std::vector<mpi_limb_t> acc = b;
		c = mpihelp_addmul_1(acc.data(), a.data(), n, k);
		cy = 0;
		for (int i = 0; i < n; i++) {
			cy += (unsigned __int128)a[i] * k + b[i];
			ASSERT_EQ(acc[i], (mpi_limb_t)cy);
			cy >>= 64;
		}
		ASSERT_EQ(c, (mpi_limb_t)cy);
		/* submul undoes addmul, with the same carry limb. */
		ASSERT_EQ(mpihelp_submul_1(acc.data(), a.data(), n, k), c);
		ASSERT_EQ(acc, b);
	}
	mpi_limb_t x[2] = {1, 2}, y[2] = {1, 3};
	EXPECT_EQ(mpihelp_cmp(x, y, 2), -1);
	EXPECT_EQ(mpihelp_cmp(y, x, 2), 1);
	EXPECT_EQ(mpihelp_cmp(x, x, 2), 0);
	EXPECT_EQ(mpihelp_cmp(x, y, 0), 0);
}

TEST(MpiLimbs, products_across_the_karatsuba_threshold_match_the_reference)
{
	std::mt19937_64 rng(2);
	BnCtx ctx;
	const int sizes[] = {1, 2, 15, 16, 17, 31, 32, 33, 47, 64, 65, 100};
	for (int us : sizes)
		for (int vs : sizes) {
			if (vs > us)
				continue;
			auto u = random_limbs(rng, us), v = random_limbs(rng, vs);
			std::vector<mpi_limb_t> prod(us + vs + 1, 0xdeadUL);
			mpi_limb_t top = 0;
			ASSERT_EQ(mpihelp_mul(prod.data(), u.data(), us, v.data(), vs, &top), 0);
			EXPECT_EQ(prod[us + vs], 0xdeadUL) << "wrote past the product";
			EXPECT_EQ(top, prod[us + vs - 1]);
			Bn bu, bv, bp;
			limbs_to_bn(u.data(), us, bu.b);
			limbs_to_bn(v.data(), vs, bv.b);
			BN_mul(bp.b, bu.b, bv.b, ctx.ctx);
			EXPECT_EQ(limbs_hex(prod.data(), us + vs), bn_hex(bp.b)) << us << "x" << vs;

			/* A context kept across calls, as exponentiation does. */
			if (vs >= KARATSUBA_THRESHOLD) {
				struct karatsuba_ctx kctx = {};
				std::vector<mpi_limb_t> p2(us + vs);
				for (int rep = 0; rep < 2; rep++) {
					ASSERT_EQ(mpihelp_mul_karatsuba_case(p2.data(), u.data(), us,
									     v.data(), vs, &kctx), 0);
					EXPECT_EQ(limbs_hex(p2.data(), us + vs), bn_hex(bp.b));
				}
				mpihelp_release_karatsuba_ctx(&kctx);
				EXPECT_EQ(kctx.next, nullptr);
			}
		}

	/* Squares, Karatsuba against schoolbook. */
	for (int n : {1, 15, 16, 17, 31, 32, 33, 64, 67}) {
		auto u = random_limbs(rng, n);
		std::vector<mpi_limb_t> a(2 * n), b(2 * n), t(2 * n);
		mpih_sqr_n(a.data(), u.data(), n, t.data());
		mpih_sqr_n_basecase(b.data(), u.data(), n);
		EXPECT_EQ(a, b) << n;
	}
	/* All-ones operands: every carry path at once. */
	for (int n : {16, 17, 32, 33}) {
		std::vector<mpi_limb_t> u(n, ~0UL), a(2 * n), b(2 * n), t(2 * n);
		mpih_sqr_n(a.data(), u.data(), n, t.data());
		mpih_sqr_n_basecase(b.data(), u.data(), n);
		EXPECT_EQ(a, b) << n;
		mpi_limb_t top;
		ASSERT_EQ(mpihelp_mul(a.data(), u.data(), n, u.data(), n, &top), 0);
		EXPECT_EQ(a, b) << n;
	}
}

TEST(MpiLimbs, schoolbook_rows_of_zero_and_one)
{
	mpi_limb_t u[3] = {0xffffffffffffffffUL, 0x123, 0x8000000000000000UL};
	mpi_limb_t v[3] = {1, 0, 1};
	mpi_limb_t prod[6], top;
	ASSERT_EQ(mpihelp_mul(prod, u, 3, v, 3, &top), 0);
	/* u * (1 + B^2) */
	const mpi_limb_t want[6] = {u[0], u[1], u[2] + u[0], u[1] + 1, u[2], 0};
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(prod[i], want[i]) << i;
	EXPECT_EQ(top, 0u);
	mpi_limb_t z[2] = {0, 0};
	ASSERT_EQ(mpihelp_mul(prod, u, 3, z, 2, &top), 0);
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(prod[i], 0u);
	ASSERT_EQ(mpihelp_mul(prod, u, 3, z, 0, &top), 0);
	EXPECT_EQ(top, 0u);
}

TEST(MpiLimbs, long_division_matches_the_reference)
{
	std::mt19937_64 rng(3);
	BnCtx ctx;
	for (int iter = 0; iter < 400; iter++) {
		int ds = 1 + rng() % 8;
		int ns = ds + rng() % 8;
		auto d = random_limbs(rng, ds);
		d[ds - 1] |= 1UL << 63;
		auto n = random_limbs(rng, ns, false);
		if (iter % 5 == 0) /* top limbs equal to the divisor's: a stress for the estimate */
			for (int i = 0; i < ds && i < ns; i++)
				n[ns - 1 - i] = d[ds - 1 - i];
		std::vector<mpi_limb_t> q(ns - ds + 1), r = n;
		mpi_limb_t qtop = mpihelp_divrem(q.data(), 0, r.data(), ns, d.data(), ds);
		q[ns - ds] = qtop;
		Bn bn, bd, bq, br;
		limbs_to_bn(n.data(), ns, bn.b);
		limbs_to_bn(d.data(), ds, bd.b);
		BN_div(bq.b, br.b, bn.b, bd.b, ctx.ctx);
		ASSERT_EQ(limbs_hex(q.data(), ns - ds + 1), bn_hex(bq.b)) << ns << "/" << ds;
		ASSERT_EQ(limbs_hex(r.data(), ds), bn_hex(br.b)) << ns << "/" << ds;
	}

	/* Top dsize limbs equal to the divisor: the top quotient limb is 1. */
	mpi_limb_t d[2] = {5, 1UL << 63};
	mpi_limb_t n[3] = {7, 5, 1UL << 63}, q[1];
	EXPECT_EQ(mpihelp_divrem(q, 0, n, 3, d, 2), 1u);
	EXPECT_EQ(q[0], 0u);
	EXPECT_EQ(n[0], 7u);
	EXPECT_EQ(n[1], 0u);

	/* One fraction limb: 1 / 2^63 is 0 and a first fraction limb of 2. */
	mpi_limb_t one[1] = {1}, half[1] = {1UL << 63}, qf[1];
	EXPECT_EQ(mpihelp_divrem(qf, 1, one, 1, half, 1), 0u);
	EXPECT_EQ(qf[0], 2u);
}

TEST(MpiLimbs, single_limb_division_with_and_without_normalising)
{
	std::mt19937_64 rng(4);
	BnCtx ctx;
	const mpi_limb_t divisors[] = {3, 10, 0x8000000000000001UL, ~0UL, 0x100000001UL};
	for (mpi_limb_t dv : divisors)
		for (int n : {1, 2, 5, 17}) {
			auto a = random_limbs(rng, n);
			std::vector<mpi_limb_t> q(n);
			mpi_limb_t r1 = mpihelp_divmod_1(q.data(), a.data(), n, dv);
			mpi_limb_t r2 = mpihelp_mod_1(a.data(), n, dv);
			Bn ba, bd, bq, br;
			limbs_to_bn(a.data(), n, ba.b);
			BN_set_word(bd.b, dv);
			BN_div(bq.b, br.b, ba.b, bd.b, ctx.ctx);
			EXPECT_EQ(r1, BN_get_word(br.b)) << dv;
			EXPECT_EQ(r2, r1);
			EXPECT_EQ(limbs_hex(q.data(), n), bn_hex(bq.b)) << dv;
			/* In place, as the signed division uses it. */
			std::vector<mpi_limb_t> ip = a;
			EXPECT_EQ(mpihelp_divmod_1(ip.data(), ip.data(), n, dv), r1);
			EXPECT_EQ(ip, q);
		}
	EXPECT_EQ(mpihelp_mod_1(nullptr, 0, 3), 0u);
}

/* ---- Signed arithmetic ---- */

TEST(MpiArith, edge_cases)
{
	Num r(mpi_alloc(0));

	/* Floor and truncating remainders of -7 by 3. */
	Num m7(from_hex("-7")), p3(from_hex("3")), p1(from_hex("1")), zero(mpi_alloc(0)),
		p7(from_hex("7"));
	ASSERT_EQ(mpi_fdiv_r(r, m7, p3), 0);
	EXPECT_EQ(to_hex(r), "02");
	ASSERT_EQ(mpi_tdiv_r(r, m7, p3), 0);
	EXPECT_EQ(to_hex(r), "-01");
	ASSERT_EQ(mpi_mulm(r, m7, p1, p3), 0);
	EXPECT_EQ(to_hex(r), "-01");
	ASSERT_EQ(mpi_subm(r, zero, p7, p3), 0);
	EXPECT_EQ(to_hex(r), "02");
	ASSERT_EQ(mpi_addm(r, m7, zero, p3), 0);
	EXPECT_EQ(to_hex(r), "02");

	/* sub_ui */
	Num p5(from_hex("5"));
	ASSERT_EQ(mpi_sub_ui(r, p5, 7), 0);
	EXPECT_EQ(to_hex(r), "-02");
	ASSERT_EQ(mpi_sub_ui(r, zero, 0), 0);
	EXPECT_EQ(r->nlimbs, 0);
	EXPECT_EQ(r->sign, 0);
	ASSERT_EQ(mpi_sub_ui(r, zero, 9), 0);
	EXPECT_EQ(to_hex(r), "-09");
	Num big(from_hex("10000000000000000"));
	ASSERT_EQ(mpi_sub_ui(r, big, 1), 0);
	EXPECT_EQ(r->nlimbs, 1);
	EXPECT_EQ(to_hex(r), "FFFFFFFFFFFFFFFF");
	Num nbig(from_hex("-FFFFFFFFFFFFFFFF"));
	ASSERT_EQ(mpi_sub_ui(r, nbig, 1), 0);
	EXPECT_EQ(to_hex(r), "-010000000000000000");

	/* -5 + 5: a zero with the sign flag, ordered below plain zero. */
	Num m5(from_hex("-5"));
	ASSERT_EQ(mpi_add(r, m5, p5), 0);
	EXPECT_EQ(r->nlimbs, 0);
	EXPECT_EQ(r->sign, 1);
	EXPECT_EQ(mpi_cmp(r, zero), -1);

	/* Comparison. */
	Num three_limbs(from_hex("100000000000000000000000000000000")), m3(from_hex("-3"));
	EXPECT_EQ(mpi_cmp(three_limbs, p5), 2);
	EXPECT_EQ(mpi_cmp(p5, three_limbs), -2);
	EXPECT_LT(mpi_cmp(m5, m3), 0);
	EXPECT_GT(mpi_cmp(m3, m5), 0);
	EXPECT_EQ(mpi_cmp(p5, p5), 0);
	EXPECT_EQ(mpi_cmp(p5, m5), 1);
	EXPECT_EQ(mpi_cmp_ui(p5, 5), 0);
	EXPECT_EQ(mpi_cmp_ui(p5, 6), -1);
	EXPECT_EQ(mpi_cmp_ui(p5, 4), 1);
	EXPECT_EQ(mpi_cmp_ui(m5, 0), -1);
	EXPECT_EQ(mpi_cmp_ui(zero, 0), 0);
	EXPECT_EQ(mpi_cmp_ui(zero, 1), -1);
	EXPECT_EQ(mpi_cmp_ui(three_limbs, ~0UL), 1);

	/* Bits. */
	Num b(mpi_alloc(0));
	ASSERT_EQ(mpi_set_bit(b, 200), 0);
	EXPECT_EQ(b->nlimbs, 4);
	EXPECT_EQ(mpi_get_nbits(b), 201u);
	for (unsigned i = 0; i < 256; i++)
		ASSERT_EQ(mpi_test_bit(b, i), i == 200 ? 1 : 0) << i;
	EXPECT_EQ(mpi_test_bit(b, 100000), 0);
	EXPECT_EQ(mpi_get_nbits(zero), 0u);

	/* Right shifts. */
	Num s(from_hex("123456789ABCDEF0123456789ABCDEF0FEDCBA"));
	const unsigned shifts[] = {0, 1, 4, 63, 64, 65, 128, 140, 151, 152, 200};
	for (unsigned n : shifts) {
		Bn bs, want;
		BN_hex2bn(&bs.b, "123456789ABCDEF0123456789ABCDEF0FEDCBA");
		BN_rshift(want.b, bs.b, n);
		ASSERT_EQ(mpi_rshift(r, s, n), 0);
		EXPECT_EQ(to_hex(r), bn_hex(want.b)) << n;
		Num inplace(mpi_copy(s));
		ASSERT_EQ(mpi_rshift(inplace, inplace, n), 0);
		EXPECT_EQ(to_hex(inplace), bn_hex(want.b)) << "in place " << n;
	}
}

TEST(MpiArith, random_signed_operations_match_the_reference)
{
	std::mt19937_64 rng(5);
	BnCtx ctx;
	for (int iter = 0; iter < 300; iter++) {
		int ul = rng() % 40, vl = 1 + rng() % 40;
		auto u = random_limbs(rng, ul), v = random_limbs(rng, vl);
		Bn bu, bv, want, want2;
		limbs_to_bn(u.data(), ul, bu.b);
		limbs_to_bn(v.data(), vl, bv.b);
		BN_set_negative(bu.b, rng() & 1);
		BN_set_negative(bv.b, rng() & 1);
		Num mu(from_bn(bu.b)), mv(from_bn(bv.b)), w(mpi_alloc(1));

		BN_add(want.b, bu.b, bv.b);
		ASSERT_EQ(mpi_add(w, mu, mv), 0);
		EXPECT_EQ(to_hex(w), bn_hex(want.b)) << "add";
		BN_sub(want.b, bu.b, bv.b);
		ASSERT_EQ(mpi_sub(w, mu, mv), 0);
		EXPECT_EQ(to_hex(w), bn_hex(want.b)) << "sub";
		BN_mul(want.b, bu.b, bv.b, ctx.ctx);
		ASSERT_EQ(mpi_mul(w, mu, mv), 0);
		EXPECT_EQ(to_hex(w), bn_hex(want.b)) << "mul";

		/* BN_div truncates, like mpi_tdiv_qr. */
		BN_div(want.b, want2.b, bu.b, bv.b, ctx.ctx);
		Num q(mpi_alloc(0));
		ASSERT_EQ(mpi_tdiv_qr(q, w, mu, mv), 0);
		EXPECT_EQ(to_hex(q), bn_hex(want.b)) << "quot " << ul << "/" << vl;
		EXPECT_EQ(to_hex(w), bn_hex(want2.b)) << "rem " << ul << "/" << vl;

		/* Floor remainder: zero or the divisor's sign. */
		BN_nnmod(want.b, bu.b, bv.b, ctx.ctx);
		if (BN_is_negative(bv.b) && !BN_is_zero(want.b))
			BN_add(want.b, want.b, bv.b);
		ASSERT_EQ(mpi_mod(w, mu, mv), 0);
		EXPECT_EQ(to_hex(w), bn_hex(want.b)) << "mod";

		/* Destinations shared with operands. */
		Num a(mpi_copy(mu)), c(mpi_copy(mv));
		BN_mul(want.b, bu.b, bu.b, ctx.ctx);
		ASSERT_EQ(mpi_mul(a, a, a), 0);
		EXPECT_EQ(to_hex(a), bn_hex(want.b)) << "mul aliased";
		Num a2(mpi_copy(mu));
		BN_add(want.b, bu.b, bv.b);
		ASSERT_EQ(mpi_add(a2, a2, mv), 0);
		EXPECT_EQ(to_hex(a2), bn_hex(want.b)) << "add aliased";
		Num a3(mpi_copy(mu));
		BN_mul(want.b, bu.b, bv.b, ctx.ctx);
		ASSERT_EQ(mpi_mul(c, a3, c), 0);
		EXPECT_EQ(to_hex(c), bn_hex(want.b)) << "mul into v";
		Num a4(mpi_copy(mu)), c4(mpi_copy(mv));
		BN_div(want.b, want2.b, bu.b, bv.b, ctx.ctx);
		ASSERT_EQ(mpi_tdiv_qr(a4, c4, a4, c4), 0);
		EXPECT_EQ(to_hex(a4), bn_hex(want.b)) << "quot over num";
		EXPECT_EQ(to_hex(c4), bn_hex(want2.b)) << "rem over den";
	}
}

TEST(MpiPowm, edge_cases)
{
	Num r(mpi_alloc(0)), zero(mpi_alloc(0)), one(from_hex("1")), seven(from_hex("7")),
		two(from_hex("2")), m2(from_hex("-2")), three(from_hex("3")), m1(from_hex("-1"));
	EXPECT_EQ(mpi_powm(r, two, three, zero), -EINVAL);
	ASSERT_EQ(mpi_powm(r, two, zero, one), 0);
	EXPECT_EQ(r->nlimbs, 0);
	ASSERT_EQ(mpi_powm(r, two, zero, m1), 0);
	EXPECT_EQ(r->nlimbs, 0);
	ASSERT_EQ(mpi_powm(r, two, zero, seven), 0);
	EXPECT_EQ(to_hex(r), "01");
	ASSERT_EQ(mpi_powm(r, zero, three, seven), 0);
	EXPECT_EQ(r->nlimbs, 0);
	EXPECT_EQ(r->sign, 0);
	ASSERT_EQ(mpi_powm(r, m2, three, seven), 0);
	EXPECT_EQ(to_hex(r), "06");
	ASSERT_EQ(mpi_powm(r, m2, two, seven), 0);
	EXPECT_EQ(to_hex(r), "04");
	/* A base that is a multiple of the modulus. */
	Num fourteen(from_hex("E"));
	ASSERT_EQ(mpi_powm(r, fourteen, three, seven), 0);
	EXPECT_EQ(r->nlimbs, 0);
}

TEST(MpiPowm, rsa_sized_operations_match_the_reference)
{
	std::mt19937_64 rng(6);
	BnCtx ctx;
	struct Size {
		int mod_limbs, base_limbs, exp_limbs;
	} sizes[] = {
		{32, 32, 1},  /* RSA-2048 public operation, e = 65537 below */
		{32, 40, 1},  /* base longer than the modulus */
		{8, 8, 8},    /* schoolbook everywhere */
		{17, 17, 3},  /* odd length above the threshold */
		{20, 5, 2},   /* short base: unequal Karatsuba-case lengths */
		{1, 3, 2},
		{3, 2, 1},
	};
	for (auto &sz : sizes) {
		for (int rep = 0; rep < 2; rep++) {
			auto m = random_limbs(rng, sz.mod_limbs);
			if (rep)
				m[sz.mod_limbs - 1] |= 1UL << 63; /* no shift needed */
			else
				m[sz.mod_limbs - 1] >>= 3;
			if (!m[sz.mod_limbs - 1])
				m[sz.mod_limbs - 1] = 1;
			auto b = random_limbs(rng, sz.base_limbs);
			auto e = random_limbs(rng, sz.exp_limbs);
			if (sz.exp_limbs == 1 && sz.mod_limbs == 32)
				e[0] = 65537;
			Bn bm, bb, be, want;
			limbs_to_bn(m.data(), sz.mod_limbs, bm.b);
			limbs_to_bn(b.data(), sz.base_limbs, bb.b);
			limbs_to_bn(e.data(), sz.exp_limbs, be.b);
			BN_mod_exp(want.b, bb.b, be.b, bm.b, ctx.ctx);
			Num mm(from_bn(bm.b)), nbase(from_bn(bb.b)), me(from_bn(be.b)), r(mpi_alloc(0));
			ASSERT_EQ(mpi_powm(r, nbase, me, mm), 0);
			EXPECT_EQ(to_hex(r), bn_hex(want.b)) << sz.mod_limbs << "/" << sz.base_limbs;

			/* The result as the base, with room and without. */
			Num a(mpi_copy(nbase));
			ASSERT_EQ(mpi_powm(a, a, me, mm), 0);
			EXPECT_EQ(to_hex(a), bn_hex(want.b)) << "res == base";
			Num a2(mpi_copy(nbase));
			ASSERT_EQ(mpi_resize(a2, 2 * sz.mod_limbs + 2), 0);
			ASSERT_EQ(mpi_powm(a2, a2, me, mm), 0);
			EXPECT_EQ(to_hex(a2), bn_hex(want.b)) << "res == base with room";
			Num e2(mpi_copy(me));
			ASSERT_EQ(mpi_resize(e2, 2 * sz.mod_limbs + 2), 0);
			ASSERT_EQ(mpi_powm(e2, nbase, e2, mm), 0);
			EXPECT_EQ(to_hex(e2), bn_hex(want.b)) << "res == exp";
			Num m2(mpi_copy(mm));
			ASSERT_EQ(mpi_powm(m2, nbase, me, m2), 0);
			EXPECT_EQ(to_hex(m2), bn_hex(want.b)) << "res == mod";

			/* Negative base with an odd exponent: modulus minus the value. */
			me->d[0] |= 1;
			BN_set_bit(be.b, 0);
			nbase->sign = 1;
			BN_set_negative(bb.b, 1);
			BN_mod_exp(want.b, bb.b, be.b, bm.b, ctx.ctx);
			ASSERT_EQ(mpi_powm(r, nbase, me, mm), 0);
			EXPECT_EQ(to_hex(r), bn_hex(want.b)) << "negative base";
		}
	}
}

TEST(MpiPowm, allocation_failures_leave_nothing_behind)
{
	std::mt19937_64 rng(7);
	auto m = random_limbs(rng, 20), b = random_limbs(rng, 24), e = random_limbs(rng, 2);
	m[19] >>= 1;
	Bn bm, bb, be, want;
	BnCtx ctx;
	limbs_to_bn(m.data(), 20, bm.b);
	limbs_to_bn(b.data(), 24, bb.b);
	limbs_to_bn(e.data(), 2, be.b);
	BN_mod_exp(want.b, bb.b, be.b, bm.b, ctx.ctx);
	Num mm(from_bn(bm.b)), nbase(from_bn(bb.b)), me(from_bn(be.b));
	long live = hosted_live_allocations();
	int failures = 0;
	for (long n = 0; n < 40; n++) {
		Num r(mpi_alloc(0));
		hosted_fail_allocations_after(n);
		int rc = mpi_powm(r, nbase, me, mm);
		hosted_fail_allocations_after(-1);
		if (rc == -ENOMEM) {
			failures++;
			continue;
		}
		ASSERT_EQ(rc, 0);
		EXPECT_EQ(to_hex(r), bn_hex(want.b));
		break;
	}
	EXPECT_GT(failures, 2);
	EXPECT_EQ(hosted_live_allocations(), live);
}
