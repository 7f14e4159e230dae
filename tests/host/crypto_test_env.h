// The crypto tests' start-up: the image's initcalls of the crypto service
// in their order, then the late sweep that runs the pending self-tests.
// Included once by each crypto test program after kavro_host.h.
#pragma once

#include "hosted_api.h"
#include <kavro/crypto/algapi.h>
#include <kavro/mm.h>
#include <cstdlib>
#include <string>
/* The standard thread headers meet the kernel's min and max macros. */
#pragma push_macro("min")
#pragma push_macro("max")
#undef min
#undef max
#include <chrono>
#include <thread>
#pragma pop_macro("max")
#pragma pop_macro("min")

extern "C" {
int cryptomgr_init(void);
int md5_mod_init(void);
int sha1_generic_mod_init(void);
int sha256_generic_mod_init(void);
int sha512_generic_mod_init(void);
int sha3_generic_mod_init(void);
int crct10dif_mod_init(void);
int lzo_mod_init(void);
int lzorle_mod_init(void);
int crc64_rocksoft_init(void);
int hmac_module_init(void);
int aes_init(void);
int crypto_ecb_module_init(void);
int crypto_cbc_module_init(void);
int crypto_ctr_module_init(void);
int drbg_init(void);
int rsa_init(void);
int ecdsa_init(void);
int dh_init(void);
int jent_mod_init(void);
extern unsigned long vmemmap_base;
}

/*
 * vmalloc for the compressors' scratch buffers, served from the C library
 * (the hosted address space has no vmalloc area set up), counted, and made
 * to fail on request: the link wraps vmalloc_node_noprof and vfree.
 */
int hosted_vmalloc_calls;
int hosted_vmalloc_fail_after = -1;
extern "C" void *__wrap_vmalloc_node_noprof(unsigned long size, int node)
{
	if (hosted_vmalloc_fail_after == 0)
		return nullptr;
	if (hosted_vmalloc_fail_after > 0)
		hosted_vmalloc_fail_after--;
	hosted_vmalloc_calls++;
	return malloc(size);
}
extern "C" void __wrap_vfree(const void *addr)
{
	free(const_cast<void *>(addr));
}

/*
 * Page blocks (the acomp bridge's destinations, the skcipher walk's bounce
 * pages) come from host memory, page-aligned, whose page pointers carry the
 * address (see the start-up below): the link wraps the page allocator.
 */
extern "C" struct page *__wrap_alloc_pages_noprof(gfp_t gfp, unsigned int order)
{
	void *p = aligned_alloc(4096, 4096ul << order);
	return p ? virt_to_page(p) : nullptr;
}
extern "C" void __wrap___free_pages(struct page *page, unsigned int order)
{
	free(page_address(page));
}

/*
 * Self-tests run in threads of the crypto manager: waits until none is
 * pending (no test larval left in the registry), at most ten seconds.
 */
inline bool crypto_test_settle()
{
	for (int i = 0; i < 10000; i++) {
		bool pending = false;
		down_read(&crypto_alg_sem);
		struct crypto_alg *q;
		list_for_each_entry(q, &crypto_alg_list, cra_list) {
			if ((q->cra_flags & (CRA_LARVAL | CRA_DEAD)) == CRA_LARVAL &&
			    q->cra_driver_name[0])
				pending = true;
		}
		up_read(&crypto_alg_sem);
		if (!pending)
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return false;
}

namespace {

/* The start-up order of the image: manager, algorithms, then the late sweep. */
class CryptoEnv : public ::testing::Environment {
public:
	void SetUp() override
	{
		/*
		 * Scatterlists here describe heap memory: with the direct map at
		 * 0 a page pointer only carries the address to page_address(),
		 * which needs a memory map base that is not null.
		 */
		vmemmap_base = 1UL << 44;
		ASSERT_EQ(cryptomgr_init(), 0);
		ASSERT_EQ(dh_init(), 0);
		ASSERT_EQ(rsa_init(), 0);
		ASSERT_EQ(ecdsa_init(), 0);
		ASSERT_EQ(hmac_module_init(), 0);
		ASSERT_EQ(md5_mod_init(), 0);
		ASSERT_EQ(sha1_generic_mod_init(), 0);
		ASSERT_EQ(sha256_generic_mod_init(), 0);
		ASSERT_EQ(sha512_generic_mod_init(), 0);
		ASSERT_EQ(sha3_generic_mod_init(), 0);
		ASSERT_EQ(crypto_ecb_module_init(), 0);
		ASSERT_EQ(crypto_cbc_module_init(), 0);
		ASSERT_EQ(crypto_ctr_module_init(), 0);
		ASSERT_EQ(aes_init(), 0);
		ASSERT_EQ(crct10dif_mod_init(), 0);
		ASSERT_EQ(lzo_mod_init(), 0);
		ASSERT_EQ(lzorle_mod_init(), 0);
		ASSERT_EQ(drbg_init(), 0);
		ASSERT_EQ(crc64_rocksoft_init(), 0);
		ASSERT_EQ(jent_mod_init(), 0);
		ASSERT_EQ(crypto_algapi_init(), 0);
		ASSERT_TRUE(crypto_test_settle()) << "a self-test never finished";
		std::string log = hosted_take_log();
		ASSERT_EQ(log.find("alg: "), std::string::npos)
			<< "a built-in algorithm failed its self-test:\n" << log;
	}
};
const auto *env = ::testing::AddGlobalTestEnvironment(new CryptoEnv);
} // namespace
