// In-kernel tests of the stream parser fed by the caller: messages with a
// four-byte length header, cut across buffers and packed into one, and the
// limits that abort the parser.
#include <kavro/byteorder.h>
#include <kavro/errno.h>
#include <kavro/ktest.h>
#include <kavro/sched.h>
#include <kavro/skbuff.h>
#include <kavro/string.h>
#include <kavro/strparser.h>

namespace {

struct test_parser {
	struct strparser strp;
	int msgs;
	char text[4][32];
	int offsets[4];
	bool pause_after_one;
};

// The length of the message at the start: a 4-byte big-endian payload length.
int test_parse(struct strparser *strp, struct sk_buff *skb)
{
	int off = strp_msg(skb)->offset;
	if ((int)skb->len - off < 4)
		return 0;
	__be32 len;
	if (skb_copy_bits(skb, off, &len, 4))
		return -EINVAL;
	return 4 + (int)be32_to_cpu(len);
}

void test_rcv(struct strparser *strp, struct sk_buff *skb)
{
	struct test_parser *t = container_of(strp, struct test_parser, strp);
	struct strp_msg *m = strp_msg(skb);
	if (t->msgs < 4) {
		int n = m->full_len - 4 < 31 ? m->full_len - 4 : 31;
		memset(t->text[t->msgs], 0, sizeof(t->text[0]));
		skb_copy_bits(skb, m->offset + 4, t->text[t->msgs], n);
		t->offsets[t->msgs] = m->offset;
	}
	t->msgs++;
	if (t->pause_after_one)
		strp->paused = 1;
	kfree_skb(skb);
}

void test_lock(struct strparser *) {}

const struct strp_callbacks test_cb = {
	.parse_msg = test_parse,
	.rcv_msg = test_rcv,
	.read_sock = nullptr,
	.read_sock_done = nullptr,
	.abort_parser = nullptr,
	.lock = test_lock,
	.unlock = test_lock,
};

struct sk_buff *bytes(const void *data, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(len, GFP_KERNEL);
	if (skb)
		skb_put_data(skb, data, len);
	return skb;
}

// Feeds one buffer and drops the caller's reference, as a reader would.
int feed(struct test_parser *t, const void *data, unsigned int len, size_t max = 100, long timeo = 0)
{
	struct sk_buff *skb = bytes(data, len);
	if (!skb)
		return -ENOMEM;
	int n = strp_process(&t->strp, skb, 0, len, max, timeo);
	kfree_skb(skb);
	return n;
}

} // namespace

KTEST(strparser, messages_are_cut_from_packed_and_split_buffers)
{
	static struct test_parser t;
	KASSERT_EQ(strp_init(&t.strp, nullptr, &test_cb), 0);
	struct strp_callbacks no_lock = test_cb;
	no_lock.lock = nullptr;
	KEXPECT_EQ(strp_init(&t.strp, nullptr, &no_lock), -EINVAL, "a parser without a socket or a lock");
	KASSERT_EQ(strp_init(&t.strp, nullptr, &test_cb), 0);

	// Two messages in one buffer: the second starts inside it.
	const unsigned char two[] = {0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0, 2, 'x', 'y'};
	KEXPECT_EQ(feed(&t, two, sizeof(two)), (int)sizeof(two));
	KEXPECT_EQ(t.msgs, 2);
	KEXPECT_TRUE(!strcmp(t.text[0], "abc") && !strcmp(t.text[1], "xy"));
	KEXPECT_EQ(t.offsets[1], 7);

	// One message over six buffers: three header bytes alone first.
	t.msgs = 0;
	const unsigned char one[] = {0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'};
	unsigned int cuts[] = {0, 1, 2, 3, 4, 6, 9};
	for (unsigned int i = 0; i + 1 < sizeof(cuts) / sizeof(cuts[0]); i++)
		KEXPECT_EQ(feed(&t, one + cuts[i], cuts[i + 1] - cuts[i]), (int)(cuts[i + 1] - cuts[i]));
	KEXPECT_EQ(t.msgs, 1);
	KEXPECT_TRUE(!strcmp(t.text[0], "hello"), "the gathered message reads \"%s\"", t.text[0]);
	KEXPECT_EQ(t.strp.stats.need_more_hdr, 3u);
	KEXPECT_EQ(t.strp.stats.msgs, 3ull);

	// A parser paused by its user takes no more until it is resumed.
	t.msgs = 0;
	t.pause_after_one = true;
	KEXPECT_EQ(feed(&t, two, sizeof(two)), 7, "a paused parser went on");
	KEXPECT_EQ(t.msgs, 1);
	KEXPECT_EQ(feed(&t, two, sizeof(two)), 0);
	t.strp.paused = 0;
	t.pause_after_one = false;
	strp_stop(&t.strp);
	strp_done(&t.strp);
}

// Late: the timeout runs on the parser's work queue, made by an initcall.
KTEST_LATE(strparser, bad_lengths_and_slow_messages_stop_the_parser)
{
	static struct test_parser t;
	struct {
		const char *what;
		unsigned char first[4];
		unsigned int first_len;
		unsigned char second[4];
		unsigned int second_len;
		int fails_on;
		unsigned int strp_stats::*counter;
	} cases[] = {
		{"a message past the limit", {0, 0, 3, 0}, 4, {}, 0, 1, &strp_stats::msg_too_big},
		{"a length ending before the new data", {0xff, 0xff}, 2, {0xff, 0xfe}, 2, 2, &strp_stats::bad_hdr_len},
	};
	for (auto &c : cases) {
		KASSERT_EQ(strp_init(&t.strp, nullptr, &test_cb), 0);
		t.msgs = 0;
		int n = feed(&t, c.first, c.first_len);
		if (c.fails_on == 2)
			n = feed(&t, c.second, c.second_len);
		KEXPECT_EQ(n, 0, "%s: bytes were taken", c.what);
		KEXPECT_EQ(t.strp.stats.*c.counter, 1u, "%s: not counted", c.what);
		KEXPECT_TRUE(t.strp.stopped, "%s: the parser went on", c.what);
		KEXPECT_TRUE(t.strp.skb_head == nullptr, "%s: the partial message was kept", c.what);
		KEXPECT_EQ(t.msgs, 0);
		strp_done(&t.strp);
	}

	// A message whose header does not complete in time.
	KASSERT_EQ(strp_init(&t.strp, nullptr, &test_cb), 0);
	const unsigned char part[] = {0, 0};
	KEXPECT_EQ(feed(&t, part, sizeof(part), 100, 1), (int)sizeof(part));
	for (int i = 0; i < 100 && !t.strp.stopped; i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(t.strp.stats.msg_timeouts, 1u);
	KEXPECT_TRUE(t.strp.stopped);
	strp_done(&t.strp);
	KEXPECT_TRUE(t.strp.skb_head == nullptr, "the unfinished message outlived the parser");
}
