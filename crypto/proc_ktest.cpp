// In-kernel test of /proc/crypto read through a proc mount: the listing
// carries the built-in algorithms with their self-test results.

#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/ktest.h>
#include <kavro/namei.h>
#include <kavro/slab.h>
#include <kavro/string.h>

KTEST_LATE(crypto, proc_crypto_lists_the_registry)
{
	init_mkdir("/ktest-crypto-proc", 0755);
	KASSERT_EQ(init_mount("proc", "/ktest-crypto-proc", "proc", 0, nullptr), 0);
	struct file *f = filp_open("/ktest-crypto-proc/crypto", O_RDONLY, 0);
	KASSERT_TRUE(!IS_ERR(f), "no /proc/crypto: %ld", PTR_ERR(f));

	constexpr size_t len = 64 * 1024;
	char *buf = (char *)kzalloc(len, GFP_KERNEL);
	KASSERT_TRUE(buf, "no buffer");
	loff_t pos = 0;
	ssize_t n, total = 0;
	while ((n = kernel_read(f, buf + total, len - 1 - total, &pos)) > 0)
		total += n;
	fput(f);
	KEXPECT_TRUE(total > 0, "empty listing");
	KEXPECT_TRUE(strstr(buf, "driver       : sha256-generic\nmodule       : kernel\n"),
		     "sha256-generic not listed");
	KEXPECT_TRUE(strstr(buf, "type         : shash\nblocksize    : 64\ndigestsize   : 32\n"),
		     "no shash lines");
	KEXPECT_TRUE(strstr(buf, "driver       : drbg_nopr_hmac_sha512\n"), "no DRBG listed");
	KEXPECT_TRUE(!strstr(buf, "type         : unknown"), "a record of unknown type");
	kfree(buf);
}
