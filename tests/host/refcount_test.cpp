// Reference counts: saturation on every misuse, once-only warnings, kref
// release, and the decrement-and-lock helpers.
#include <gtest/gtest.h>

#include <string>

#include "kavro_host.h"

#include <kavro/kref.h>
#include <kavro/refcount.h>

namespace {

size_t count_of(const std::string &hay, const std::string &needle)
{
	size_t n = 0;
	for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
		n++;
	return n;
}

TEST(Refcount, MisuseSaturatesAndWarnsOncePerKind)
{
	hosted_take_log();
	struct {
		const char *name;
		int start;
		void (*op)(refcount_t *);
		const char *text;
	} cases[] = {
		{"inc from zero", 0, [](refcount_t *r) { refcount_inc(r); },
		 "refcount_t: addition on 0; use-after-free."},
		{"inc past max", INT_MAX, [](refcount_t *r) { refcount_inc(r); },
		 "refcount_t: saturated; leaking memory."},
		{"dec_and_test at zero", 0, [](refcount_t *r) { (void)refcount_dec_and_test(r); },
		 "refcount_t: underflow; use-after-free."},
		{"plain dec to zero", 1, [](refcount_t *r) { refcount_dec(r); },
		 "refcount_t: decrement hit 0; leaking memory."},
	};
	for (auto &c : cases) {
		refcount_t r = REFCOUNT_INIT(c.start);
		c.op(&r);
		EXPECT_EQ(refcount_read(&r), (unsigned)REFCOUNT_SATURATED) << c.name;
		// Saturated counts stay saturated and are never reported as zero.
		EXPECT_FALSE(refcount_dec_and_test(&r)) << c.name;
		EXPECT_EQ(refcount_read(&r), (unsigned)REFCOUNT_SATURATED) << c.name;
		// The same misuse on another counter prints nothing new.
		refcount_t again = REFCOUNT_INIT(c.start);
		c.op(&again);
		std::string log = hosted_take_log();
		EXPECT_LE(count_of(log, c.text), 1u) << c.name << "\n" << log;
	}
	EXPECT_EQ(REFCOUNT_SATURATED, (int)0xC0000000);
}

TEST(Refcount, NormalCountingAndHelpers)
{
	refcount_t r = REFCOUNT_INIT(1);
	refcount_inc(&r);
	EXPECT_TRUE(refcount_inc_not_zero(&r));
	EXPECT_EQ(refcount_read(&r), 3u);
	EXPECT_FALSE(refcount_dec_and_test(&r));
	EXPECT_FALSE(refcount_dec_if_one(&r));
	EXPECT_TRUE(refcount_dec_not_one(&r));
	EXPECT_FALSE(refcount_dec_not_one(&r)) << "a count of 1 is left alone";
	EXPECT_TRUE(refcount_dec_if_one(&r));
	EXPECT_FALSE(refcount_inc_not_zero(&r)) << "no resurrection from zero";
	EXPECT_EQ(refcount_read(&r), 0u);

	refcount_t sat = REFCOUNT_INIT(REFCOUNT_SATURATED);
	EXPECT_TRUE(refcount_dec_not_one(&sat));
	EXPECT_EQ(refcount_read(&sat), (unsigned)REFCOUNT_SATURATED);
	refcount_t zero = REFCOUNT_INIT(0);
	EXPECT_TRUE(refcount_dec_not_one(&zero)) << "underflow is refused, not performed";
	EXPECT_EQ(refcount_read(&zero), 0u);

	DEFINE_SPINLOCK(lock);
	refcount_t two = REFCOUNT_INIT(2);
	EXPECT_FALSE(refcount_dec_and_lock(&two, &lock));
	EXPECT_FALSE(spin_is_locked(&lock)) << "2 -> 1 never takes the lock";
	EXPECT_TRUE(refcount_dec_and_lock(&two, &lock));
	EXPECT_TRUE(spin_is_locked(&lock)) << "the last reference returns with the lock held";
	EXPECT_EQ(refcount_read(&two), 0u);
	spin_unlock(&lock);

	atomic_t a = ATOMIC_INIT(2);
	EXPECT_EQ(_atomic_dec_and_lock(&a, &lock), 0);
	EXPECT_EQ(_atomic_dec_and_lock(&a, &lock), 1);
	spin_unlock(&lock);
}

struct Obj {
	struct kref ref;
	bool released = false;
};

TEST(Kref, LastPutReleases)
{
	Obj o;
	kref_init(&o.ref);
	kref_get(&o.ref);
	auto release = [](struct kref *k) { container_of(k, Obj, ref)->released = true; };
	EXPECT_EQ(kref_put(&o.ref, release), 0);
	EXPECT_FALSE(o.released);
	EXPECT_EQ(kref_put(&o.ref, release), 1);
	EXPECT_TRUE(o.released);
	EXPECT_EQ(kref_get_unless_zero(&o.ref), 0);
}

} // namespace
