// In-kernel tests of the crypto manager on the booted kernel: a self-test
// runs in a manager thread while the registering caller goes on, and a
// lookup waits on the test larval for the outcome: the algorithm once its
// test passed, -EAGAIN when it failed (and -ELIBBAD from then on).
#include <kavro/completion.h>
#include <kavro/crypto/internal/hash.h>
#include <kavro/crypto/sha2.h>
#include <kavro/err.h>
#include <kavro/jiffies.h>
#include <kavro/kthread.h>
#include <kavro/ktest.h>
#include <kavro/sched.h>

namespace {

/* A "sha256" whose every call waits for the test's go; it may answer wrongly. */
struct held_sha256 {
	struct shash_alg alg;
	struct completion go;
	bool wrong;
};

held_sha256 *held_of(struct shash_desc *desc)
{
	return container_of(crypto_shash_alg(desc->tfm), held_sha256, alg);
}

int held_init(struct shash_desc *desc)
{
	wait_for_completion(&held_of(desc)->go);
	sha256_init((struct sha256_state *)shash_desc_ctx(desc));
	return 0;
}

int held_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	sha256_update((struct sha256_state *)shash_desc_ctx(desc), data, len);
	return 0;
}

int held_final(struct shash_desc *desc, u8 *out)
{
	sha256_final((struct sha256_state *)shash_desc_ctx(desc), out);
	if (held_of(desc)->wrong)
		out[0] ^= 1;
	return 0;
}

void held_setup(held_sha256 *h, const char *driver, bool wrong)
{
	*h = {};
	h->alg.init = held_init;
	h->alg.update = held_update;
	h->alg.final = held_final;
	h->alg.descsize = sizeof(struct sha256_state);
	h->alg.digestsize = SHA256_DIGEST_SIZE;
	h->alg.base.cra_blocksize = SHA256_BLOCK_SIZE;
	h->alg.base.cra_priority = 0;
	crypto_alg_set_names(h->alg.base, "sha256", driver);
	init_completion(&h->go);
	h->wrong = wrong;
}

struct lookup_waiter {
	const char *name;
	struct completion done;
	long result;
	u32 flags;
};

int lookup_waiter_fn(void *data)
{
	auto *w = (struct lookup_waiter *)data;
	struct crypto_alg *alg = crypto_alg_mod_lookup(w->name, 0, 0);
	w->result = IS_ERR(alg) ? PTR_ERR(alg) : 0;
	if (!IS_ERR(alg)) {
		w->flags = alg->cra_flags;
		crypto_mod_put(alg);
	}
	complete(&w->done);
	return 0;
}

/* Registers h, lets a lookup wait on its pending test, then lets the test run. */
bool held_run(struct ktest_result *__ktest, held_sha256 *h, lookup_waiter *w)
{
	int err = crypto_register_shash(&h->alg);
	KEXPECT_EQ(err, 0);
	if (err)
		return false;
	KEXPECT_FALSE(h->alg.base.cra_flags & CRA_TESTED, "tested before its test could run");

	w->name = h->alg.base.cra_driver_name;
	init_completion(&w->done);
	w->result = 1;
	struct task_struct *t = kthread_run(lookup_waiter_fn, w, "crypto_waiter");
	KEXPECT_FALSE(IS_ERR(t));
	if (IS_ERR(t)) {
		complete_all(&h->go);
		return false;
	}
	schedule_timeout_uninterruptible(HZ / 10);
	KEXPECT_FALSE(completion_done(&w->done), "the lookup did not wait for the self-test");

	complete_all(&h->go);
	unsigned long left = wait_for_completion_timeout(&w->done, 30 * HZ);
	KEXPECT_NE(left, 0ul, "the lookup never came back after the self-test ended");
	return left;
}

/*
 * The manager thread drops the larval's hold on the algorithm just after
 * it wakes the waiters: unregistration waits for that, for a while.
 */
void held_unregister(held_sha256 *h)
{
	for (int i = 0; i < 5 * HZ && refcount_read(&h->alg.base.cra_refcnt) != 1; i++)
		schedule_timeout_uninterruptible(1);
	crypto_unregister_shash(&h->alg);
}

} // namespace

KTEST_LATE(crypto, lookup_waits_for_a_selftest_running_in_a_manager_thread)
{
	static held_sha256 good;
	static lookup_waiter w;
	held_setup(&good, "sha256-held", false);
	if (!held_run(__ktest, &good, &w))
		return;
	KEXPECT_EQ(w.result, 0l, "the waiter did not get the algorithm");
	KEXPECT_TRUE(w.flags & CRA_TESTED);
	held_unregister(&good);
}

KTEST_LATE(crypto, lookup_waiting_on_a_failed_selftest_gets_eagain)
{
	static held_sha256 bad;
	static lookup_waiter w;
	held_setup(&bad, "sha256-held-wrong", true);
	if (!held_run(__ktest, &bad, &w))
		return;
	KEXPECT_EQ(w.result, (long)-EAGAIN);
	KEXPECT_FALSE(bad.alg.base.cra_flags & CRA_TESTED);
	struct crypto_alg *alg = crypto_alg_mod_lookup("sha256-held-wrong", 0, 0);
	KEXPECT_EQ(PTR_ERR(alg), (long)-ELIBBAD, "a failed implementation was handed out");
	if (!IS_ERR(alg))
		crypto_mod_put(alg);
	held_unregister(&bad);
}
