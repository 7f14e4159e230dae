// Compression through the crypto service: lzo and lzo-rle against the
// reference LZO library (liblzo2, loaded at run time) both ways, the legacy
// and scomp forms, the acomp bridge's limits, destinations and scratch
// buffers, and the self-test procedure catching a broken compressor.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

#include "kavro_host.h"
#include "crypto_test_env.h"
#include <kavro/crypto/internal/scompress.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/crypto/scatterwalk.h>
#include <kavro/mm.h>
#include <kavro/scatterlist.h>
#include <kavro/string.h>
#include <kavro/cpumask.h>

namespace {

/* Four possible CPUs, each with its own scratch buffers. */
struct FourCpus : testing::Environment {
	void SetUp() override
	{
		for (int cpu = 0; cpu < 4; cpu++) {
			set_cpu_possible(cpu, true);
			set_cpu_online(cpu, true);
		}
	}
};
testing::Environment *const four_cpus = testing::AddGlobalTestEnvironment(new FourCpus);

/* The reference library's entry points, by their published prototypes. */
struct RefLzo {
	using compress_fn = int (*)(const unsigned char *, size_t, unsigned char *, size_t *,
				    void *);
	using decompress_fn = int (*)(const unsigned char *, size_t, unsigned char *, size_t *,
				      void *);
	void *handle = dlopen("liblzo2.so.2", RTLD_NOW);
	compress_fn compress = handle ? (compress_fn)dlsym(handle, "lzo1x_1_compress") : nullptr;
	decompress_fn decompress =
		handle ? (decompress_fn)dlsym(handle, "lzo1x_decompress_safe") : nullptr;

	Bytes pack(const Bytes &in) const
	{
		Bytes out(in.size() + in.size() / 16 + 64 + 3);
		std::vector<unsigned char> wrk(16384 * sizeof(void *));
		size_t len = out.size();
		EXPECT_EQ(compress(in.data(), in.size(), out.data(), &len, wrk.data()), 0);
		out.resize(len);
		return out;
	}
	Bytes unpack(const Bytes &in, size_t cap) const
	{
		Bytes out(cap);
		size_t len = cap;
		int rc = decompress(in.data(), in.size(), out.data(), &len, nullptr);
		EXPECT_EQ(rc, 0);
		out.resize(rc ? 0 : len);
		return out;
	}
};

/* Text-like data with repeats, runs of one byte, and incompressible stretches. */
Bytes sample(std::mt19937 &rng, size_t n)
{
	Bytes b;
	while (b.size() < n) {
		switch (rng() % 3) {
		case 0: {
			size_t from = b.empty() ? 0 : rng() % b.size();
			size_t len = 3 + rng() % 40;
			for (size_t i = 0; i < len && from + i < b.size(); i++)
				b.push_back(b[from + i]);
			break;
		}
		case 1:
			b.insert(b.end(), 1 + rng() % 300, (unsigned char)rng());
			break;
		default:
			for (size_t i = rng() % 50; i; i--)
				b.push_back((unsigned char)rng());
		}
	}
	b.resize(n);
	return b;
}

int comp_run(struct crypto_comp *tfm, bool compress, const Bytes &in, Bytes &out,
	     unsigned int cap)
{
	out.assign(cap, 0);
	unsigned int len = cap;
	int rc = compress ? crypto_comp_compress(tfm, in.data(), in.size(), out.data(), &len) :
			    crypto_comp_decompress(tfm, in.data(), in.size(), out.data(), &len);
	if (!rc)
		out.resize(len);
	return rc;
}

/* One request through the acomp interface; dst null lets the bridge allocate. */
int acomp_run(struct crypto_acomp *tfm, bool compress, struct scatterlist *src,
	      unsigned int slen, struct scatterlist *dst, unsigned int dlen,
	      unsigned int *produced, struct scatterlist **dst_out = nullptr)
{
	struct acomp_req *req = acomp_request_alloc(tfm);
	EXPECT_NE(req, nullptr);
	struct crypto_wait wait;
	crypto_init_wait(&wait);
	acomp_request_set_params(req, src, dst, slen, dlen);
	acomp_request_set_callback(req, CRT_REQ_MAY_BACKLOG, crypto_req_done, &wait);
	int rc = crypto_wait_req(compress ? crypto_acomp_compress(req) :
					    crypto_acomp_decompress(req),
				 &wait);
	*produced = req->dlen;
	if (dst_out)
		*dst_out = req->dst;
	else if (!dst && req->dst)
		req->flags |= CRYPTO_ACOMP_ALLOC_OUTPUT;
	acomp_request_free(req);
	return rc;
}

void set_buf(struct scatterlist *sg, void *buf, unsigned int len)
{
	sg_set_page(sg, virt_to_page(buf), len, (unsigned)((unsigned long)buf & 4095));
}

Bytes sgl_bytes(struct scatterlist *sgl, unsigned int len)
{
	Bytes out(len);
	scatterwalk_map_and_copy(out.data(), sgl, 0, len, 0);
	return out;
}

} // namespace

TEST(CryptoComp, LzoAgreesWithTheReferenceLibraryBothWays)
{
	RefLzo ref;
	ASSERT_NE(ref.compress, nullptr) << "liblzo2 (installed with lzop) not found";
	struct crypto_comp *lzo = crypto_alloc_comp("lzo", 0, 0);
	struct crypto_comp *rle = crypto_alloc_comp("lzo-rle", 0, 0);
	ASSERT_FALSE(IS_ERR(lzo)) << PTR_ERR(lzo);
	ASSERT_FALSE(IS_ERR(rle)) << PTR_ERR(rle);
	std::mt19937 rng(69150);
	for (size_t n : {1ul, 3ul, 4ul, 17ul, 255ul, 4096ul, 4097ul, 20000ul, 65536ul}) {
		Bytes in = sample(rng, n);
		unsigned int cap = in.size() + in.size() / 16 + 64 + 3;
		Bytes z, back;
		ASSERT_EQ(comp_run(lzo, true, in, z, cap), 0) << n;
		EXPECT_EQ(ref.unpack(z, n), in) << "reference cannot read our lzo, " << n << " bytes";
		ASSERT_EQ(comp_run(lzo, false, ref.pack(in), back, n), 0) << n;
		EXPECT_EQ(back, in) << "we cannot read the reference's stream, " << n << " bytes";
		/* The run-length variant reads back with either algorithm's decompressor. */
		ASSERT_EQ(comp_run(rle, true, in, z, cap), 0) << n;
		ASSERT_EQ(comp_run(rle, false, z, back, n), 0) << n;
		EXPECT_EQ(back, in) << n;
		ASSERT_EQ(comp_run(lzo, false, z, back, n), 0) << n;
		EXPECT_EQ(back, in) << n;
	}
	crypto_free_comp(lzo);
	crypto_free_comp(rle);
}

TEST(CryptoComp, TooSmallDestinationsAndTruncatedStreamsAreRefused)
{
	struct crypto_comp *lzo = crypto_alloc_comp("lzo", 0, 0);
	ASSERT_FALSE(IS_ERR(lzo));
	std::mt19937 rng(7);
	Bytes in = sample(rng, 3000), z, back;
	ASSERT_EQ(comp_run(lzo, true, in, z, 4000), 0);

	unsigned int len = z.size() - 1;
	Bytes out(len + 16, 0xa5);
	EXPECT_EQ(crypto_comp_compress(lzo, in.data(), in.size(), out.data(), &len), -EINVAL);
	EXPECT_EQ(len, z.size() - 1) << "a failed call left the caller's length changed";
	len = in.size() - 1;
	out.assign(len, 0);
	EXPECT_EQ(crypto_comp_decompress(lzo, z.data(), z.size(), out.data(), &len), -EINVAL);
	EXPECT_EQ(len, in.size() - 1);
	for (size_t cut : {(size_t)1, z.size() / 2, z.size() - 1}) {
		Bytes t(z.begin(), z.begin() + cut);
		EXPECT_EQ(comp_run(lzo, false, t, back, 4000), -EINVAL) << "truncated at " << cut;
	}
	crypto_free_comp(lzo);
}

TEST(CryptoComp, ScompThroughAcompMatchesTheLegacyForm)
{
	for (const char *name : {"lzo", "lzo-rle"}) {
		struct crypto_comp *legacy = crypto_alloc_comp(name, 0, 0);
		struct crypto_acomp *acomp = crypto_alloc_acomp(name, 0, 0);
		ASSERT_FALSE(IS_ERR(legacy));
		ASSERT_FALSE(IS_ERR(acomp)) << PTR_ERR(acomp);
		EXPECT_STREQ(crypto_acomp_tfm(acomp)->__crt_alg->cra_driver_name,
			     (std::string(name) + "-scomp").c_str());
		std::mt19937 rng(3);
		Bytes in = sample(rng, 10000), want;
		ASSERT_EQ(comp_run(legacy, true, in, want, 12000), 0);

		/* Contiguous buffers, then odd-sized pieces crossing pages both ways. */
		Bytes out(12000);
		struct scatterlist src1, dst1;
		sg_init_one(&src1, in.data(), in.size());
		sg_init_one(&dst1, out.data(), out.size());
		unsigned int produced;
		ASSERT_EQ(acomp_run(acomp, true, &src1, in.size(), &dst1, out.size(), &produced), 0);
		EXPECT_EQ(Bytes(out.begin(), out.begin() + produced), want) << name;

		std::vector<unsigned char> arena(4 * 8192);
		unsigned char *pieces[3] = {arena.data() + 4096 - 5, arena.data() + 8192 + 4093,
					    arena.data() + 24576 + 1};
		unsigned int sizes[3] = {1, 6001, 3998};
		struct scatterlist src3[3];
		sg_init_table(src3, 3);
		for (int i = 0, at = 0; i < 3; at += sizes[i], i++) {
			memcpy(pieces[i], in.data() + at, sizes[i]);
			set_buf(&src3[i], pieces[i], sizes[i]);
		}
		std::vector<unsigned char> dstarena(2 * 8192);
		struct scatterlist dst2[2];
		sg_init_table(dst2, 2);
		set_buf(&dst2[0], dstarena.data() + 4090, 7);
		set_buf(&dst2[1], dstarena.data() + 8192, 8000);
		ASSERT_EQ(acomp_run(acomp, true, src3, in.size(), dst2, 8007, &produced), 0);
		EXPECT_EQ(sgl_bytes(dst2, produced), want) << name << ": fragmented";

		struct scatterlist zsrc;
		sg_init_one(&zsrc, want.data(), want.size());
		EXPECT_EQ(acomp_run(acomp, false, &zsrc, want.size(), dst2, 8007, &produced),
			  -EINVAL)
			<< "10000 bytes do not fit 8007: the library reports the overrun";
		crypto_free_acomp(acomp);
		crypto_free_comp(legacy);
	}
}

TEST(CryptoComp, AcompBridgeLimitsAndAllocatedDestinations)
{
	struct crypto_acomp *acomp = crypto_alloc_acomp("lzo", 0, 0);
	ASSERT_FALSE(IS_ERR(acomp));
	Bytes big(SCOMP_SCRATCH_SIZE + 1, 'k');
	Bytes out(SCOMP_SCRATCH_SIZE);
	struct scatterlist src, dst;
	unsigned int produced;
	sg_init_one(&dst, out.data(), out.size());
	sg_init_one(&src, big.data(), SCOMP_SCRATCH_SIZE);
	EXPECT_EQ(acomp_run(acomp, true, &src, SCOMP_SCRATCH_SIZE, &dst, out.size(), &produced), 0);
	sg_init_one(&src, big.data(), big.size());
	EXPECT_EQ(acomp_run(acomp, true, &src, big.size(), &dst, out.size(), &produced), -EINVAL);
	EXPECT_EQ(acomp_run(acomp, true, &src, 0, &dst, out.size(), &produced), -EINVAL);
	EXPECT_EQ(acomp_run(acomp, true, &src, 100, &dst, 0, &produced), -EINVAL)
		<< "a destination of no room";

	/* Without a destination the bridge hands back exactly the produced bytes. */
	std::mt19937 rng(5);
	Bytes in = sample(rng, 5000);
	sg_init_one(&src, in.data(), in.size());
	struct scatterlist *made = nullptr;
	ASSERT_EQ(acomp_run(acomp, true, &src, in.size(), nullptr, 0, &produced, &made), 0);
	ASSERT_NE(made, nullptr);
	unsigned int total = 0;
	for (struct scatterlist *sg = made; sg; sg = sg_next(sg))
		total += sg->length;
	EXPECT_EQ(total, produced);
	Bytes z = sgl_bytes(made, produced);
	sgl_free(made);
	struct scatterlist zs, back;
	Bytes round(in.size());
	sg_init_one(&zs, z.data(), z.size());
	sg_init_one(&back, round.data(), round.size());
	ASSERT_EQ(acomp_run(acomp, false, &zs, z.size(), &back, round.size(), &produced), 0);
	EXPECT_EQ(produced, in.size());
	EXPECT_EQ(round, in);
	/* The request frees the destination it was told it owns (ASan sees a leak otherwise). */
	ASSERT_EQ(acomp_run(acomp, true, &src, in.size(), nullptr, 0, &produced), 0);
	crypto_free_acomp(acomp);
}

TEST(CryptoComp, ScratchBuffersExistOncePerUseAndAFailureLeavesNoUser)
{
	int ncpus = num_possible_cpus();
	hosted_vmalloc_calls = 0;
	struct crypto_acomp *a = crypto_alloc_acomp("lzo", 0, 0);
	struct crypto_acomp *b = crypto_alloc_acomp("lzo-rle", 0, 0);
	ASSERT_FALSE(IS_ERR(a));
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_EQ(hosted_vmalloc_calls, 2 * ncpus) << "a source and a destination buffer per CPU, once";
	crypto_free_acomp(a);
	crypto_free_acomp(b);

	hosted_vmalloc_calls = 0;
	hosted_vmalloc_fail_after = 1;
	EXPECT_EQ(PTR_ERR(crypto_alloc_acomp("lzo", 0, 0)), -ENOMEM);
	hosted_vmalloc_fail_after = -1;
	a = crypto_alloc_acomp("lzo", 0, 0);
	ASSERT_FALSE(IS_ERR(a)) << "the failed first user was not taken back";
	EXPECT_EQ(hosted_vmalloc_calls, 1 + 2 * ncpus);
	crypto_free_acomp(a);
}

namespace {
/* An "lzo" whose decompressor flips a byte: round trips come back wrong. */
int bad_decompress(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst,
		   unsigned int *dlen, void *ctx)
{
	unsigned int cap = *dlen;
	memset(dst, 'q', cap);
	*dlen = slen < cap ? slen : cap;
	return 0;
}
int bad_compress(struct crypto_scomp *tfm, const u8 *src, unsigned int slen, u8 *dst,
		 unsigned int *dlen, void *ctx)
{
	if (slen > *dlen)
		return -EINVAL;
	memcpy(dst, src, slen);
	*dlen = slen;
	return 0;
}
void *no_ctx(struct crypto_scomp *) { return nullptr; }
void no_free(struct crypto_scomp *, void *) {}
} // namespace

TEST(CryptoComp, SelfTestCatchesACompressorThatDoesNotRoundTrip)
{
	struct scomp_alg bad = {};
	bad.alloc_ctx = no_ctx;
	bad.free_ctx = no_free;
	bad.compress = bad_compress;
	bad.decompress = bad_decompress;
	crypto_alg_set_names(bad.base, "lzo", "lzo-broken");
	hosted_take_log();
	ASSERT_EQ(crypto_register_scomp(&bad), 0);
	crypto_test_settle();
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("alg: acomp: Compression test 1 failed for lzo-broken"),
		  std::string::npos)
		<< log;
	EXPECT_NE(log.find("alg: self-tests for lzo using lzo-broken failed (rc=-22)"),
		  std::string::npos)
		<< log;
	EXPECT_EQ(PTR_ERR(crypto_alloc_acomp("lzo-broken", 0, 0)), -ELIBBAD);
	crypto_unregister_scomp(&bad);
	hosted_take_log();
}
