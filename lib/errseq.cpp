/*
 * Error sequence cookies. All operations are single reads or
 * compare-exchange loops on the one word.
 *
 * A new error only counts as a new event if the previous one was seen:
 * an error that replaces one nobody has looked at yet is reported once,
 * as whichever is current when someone checks.
 */
#include <kavro/atomic.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/errseq.h>

#define ERRSEQ_SHIFT 12
#define MAX_ERRNO 4095
static_assert((1 << ERRSEQ_SHIFT) >= MAX_ERRNO + 1);
#define ERRSEQ_SEEN (1U << ERRSEQ_SHIFT)
#define ERRSEQ_CTR_INC (1U << (ERRSEQ_SHIFT + 1))

extern "C" errseq_t errseq_set(errseq_t *eseq, int err)
{
	errseq_t cur, old;

	old = READ_ONCE(*eseq);

	if (WARN(unlikely(err >= 0 || err < -MAX_ERRNO), "err = %d\n", err))
		return old;

	for (;;) {
		errseq_t new_ = (old & ~(MAX_ERRNO | ERRSEQ_SEEN)) | (errseq_t)-err;

		/* A new error after one was seen is a new event. */
		if (old & ERRSEQ_SEEN)
			new_ += ERRSEQ_CTR_INC;

		if (new_ == old) {
			cur = new_;
			break;
		}

		cur = old;
		if (__atomic_compare_exchange_n(eseq, &cur, new_, false, __ATOMIC_SEQ_CST,
						__ATOMIC_SEQ_CST)) {
			/* We made the change: report what was there before. */
			cur = old;
			break;
		}

		/* Someone else stored exactly this: done as well. */
		if (cur == new_)
			break;

		old = cur;
	}
	return cur;
}

extern "C" errseq_t errseq_sample(errseq_t *eseq)
{
	errseq_t old = READ_ONCE(*eseq);

	/* An error nobody has seen yet is reported to the new sampler too. */
	if (!(old & ERRSEQ_SEEN))
		old = 0;
	return old;
}

extern "C" int errseq_check(errseq_t *eseq, errseq_t since)
{
	errseq_t cur = READ_ONCE(*eseq);

	if (likely(cur == since))
		return 0;
	return -(int)(cur & MAX_ERRNO);
}

extern "C" int errseq_check_and_advance(errseq_t *eseq, errseq_t *since)
{
	int err = 0;
	errseq_t old, new_;

	old = READ_ONCE(*eseq);
	if (old != *since) {
		new_ = old | ERRSEQ_SEEN;
		/*
		 * One attempt: if the word changed meanwhile, the next check
		 * reports that change anyway.
		 */
		if (new_ != old) {
			errseq_t expected = old;
			__atomic_compare_exchange_n(eseq, &expected, new_, false, __ATOMIC_SEQ_CST,
						    __ATOMIC_SEQ_CST);
		}
		*since = new_;
		err = -(int)(new_ & MAX_ERRNO);
	}
	return err;
}
