// Socket buffers against a model: random sequences of put, push, pull,
// trim, clone, head expansion, linearising and fragment-list growth keep
// the packet's bytes what the model says, clones never see the owner's
// writes, checksums match a flat sum, and nothing leaks.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hosted_api.h"
#include "hosted_skbuff.h"
#include "kavro_host.h"

#include <kavro/checksum.h>
#include <kavro/errno.h>
#include <kavro/skbuff.h>
#include <kavro/slab.h>
#include <kavro/uio.h>

namespace {

std::string random_bytes(std::mt19937 &rng, size_t n)
{
	std::string s(n, '\0');
	for (auto &c : s)
		c = (char)(rng() & 0xff);
	return s;
}

// A linear buffer holding bytes, with some headroom.
struct sk_buff *make_linear(const std::string &bytes, unsigned int headroom = 32)
{
	struct sk_buff *skb = alloc_skb(headroom + (unsigned int)bytes.size(), GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, (int)headroom);
	skb_put_data(skb, bytes.data(), (unsigned int)bytes.size());
	return skb;
}

// Hangs a buffer of bytes at the end of skb's fragment list.
void append_fragment(struct sk_buff *skb, struct sk_buff *frag)
{
	struct sk_buff **pp = &skb_shinfo(skb)->frag_list;
	while (*pp)
		pp = &(*pp)->next;
	*pp = frag;
	skb->len += frag->len;
	skb->data_len += frag->len;
	skb->truesize += frag->truesize;
}

// The invariants every buffer keeps, whatever was done to it.
void check_layout(const struct sk_buff *skb)
{
	ASSERT_LE(skb->head, skb->data);
	ASSERT_LE(skb->data, skb_tail_pointer(skb));
	ASSERT_LE(skb->tail, skb->end);
	ASSERT_EQ(skb_headlen(skb), (unsigned int)(skb_tail_pointer(skb) - skb->data));
	unsigned int paged = 0;
	for (int i = 0; i < skb_shinfo(skb)->nr_frags; i++)
		paged += skb_frag_size(&skb_shinfo(skb)->frags[i]);
	const struct sk_buff *f;
	for (f = skb_shinfo(skb)->frag_list; f; f = f->next)
		paged += f->len;
	ASSERT_EQ(skb->data_len, paged);
}

uint16_t flat_checksum(const std::string &s, size_t off, size_t len)
{
	return csum_fold(csum_partial(s.data() + off, (int)len, 0));
}

class SkbuffTest : public ::testing::Test {
protected:
	long live_before = 0, allocations_before = 0;
	void SetUp() override
	{
		live_before = hosted_skb_live();
		allocations_before = hosted_live_allocations();
	}
	void TearDown() override
	{
		EXPECT_EQ(hosted_skb_live(), live_before) << "a buffer leaked";
		EXPECT_EQ(hosted_live_allocations(), allocations_before) << "a head area leaked";
	}
};

TEST_F(SkbuffTest, random_operation_sequences_keep_the_model)
{
	for (unsigned int seed = 1; seed <= 300; seed++) {
		SCOPED_TRACE(seed);
		std::mt19937 rng(seed);
		std::string model = random_bytes(rng, rng() % 200);
		struct sk_buff *skb = make_linear(model, rng() % 64);
		ASSERT_NE(skb, nullptr);
		// Clones taken along the way, each with the bytes it must keep.
		std::vector<std::pair<struct sk_buff *, std::string>> clones;

		for (int step = 0; step < 60; step++) {
			unsigned int op = rng() % 11;
			unsigned int n = rng() % 100;
			switch (op) {
			case 0: // put
				if (skb_is_nonlinear(skb) || skb_cloned(skb) ||
				    (unsigned int)skb_tailroom(skb) < n)
					break;
				{
					std::string add = random_bytes(rng, n);
					skb_put_data(skb, add.data(), n);
					model += add;
				}
				break;
			case 1: // push
				if (skb_cloned(skb) || skb_headroom(skb) < n)
					break;
				{
					std::string add = random_bytes(rng, n);
					memcpy(skb_push(skb, n), add.data(), n);
					model = add + model;
				}
				break;
			case 2: // pull, making the bytes linear first
				if (n > model.size())
					n = (unsigned int)model.size();
				ASSERT_NE(pskb_pull(skb, n), nullptr);
				model.erase(0, n);
				break;
			case 3: // trim
				if (n >= model.size())
					break;
				ASSERT_EQ(pskb_trim(skb, n), 0);
				model.resize(n);
				break;
			case 4: // clone
				if (clones.size() < 3) {
					struct sk_buff *c = skb_clone(skb, GFP_ATOMIC);
					ASSERT_NE(c, nullptr);
					clones.push_back({c, model});
				}
				break;
			case 5: { // expand the head
				unsigned int head = rng() % 80, tail = rng() % 80;
				unsigned int hr = skb_headroom(skb);
				int tr = skb_tailroom(skb);
				ASSERT_EQ(pskb_expand_head(skb, (int)head, (int)tail, GFP_ATOMIC), 0);
				EXPECT_FALSE(skb_cloned(skb));
				EXPECT_GE(skb_headroom(skb), hr + head);
				if (!skb_is_nonlinear(skb))
					EXPECT_GE(skb_tailroom(skb), tr + (int)tail);
				break;
			}
			case 6: // make a prefix linear
				if (n > model.size())
					break;
				ASSERT_TRUE(pskb_may_pull(skb, n));
				EXPECT_GE(skb_headlen(skb), n);
				break;
			case 7: { // grow the fragment list of a private head area
				if (skb_cloned(skb))
					ASSERT_EQ(pskb_expand_head(skb, 0, 0, GFP_ATOMIC), 0);
				// A last fragment that another list shares links on for both.
				struct sk_buff *last = skb_shinfo(skb)->frag_list;
				while (last && last->next)
					last = last->next;
				if (last && skb_shared(last))
					break;
				std::string add = random_bytes(rng, n);
				struct sk_buff *frag = make_linear(add, 0);
				ASSERT_NE(frag, nullptr);
				// A fragment shared with someone else must survive untouched.
				if (rng() % 2) {
					struct sk_buff *c = skb_clone(frag, GFP_ATOMIC);
					ASSERT_NE(c, nullptr);
					clones.push_back({c, add});
				}
				append_fragment(skb, frag);
				model += add;
				break;
			}
			case 8: { // write through skb_ensure_writable
				if (model.empty())
					break;
				unsigned int len = 1 + n % model.size();
				ASSERT_EQ(skb_ensure_writable(skb, len), 0);
				std::string w = random_bytes(rng, len);
				memcpy(skb->data, w.data(), len);
				model.replace(0, len, w);
				break;
			}
			case 9: { // store bits anywhere, in a private copy
				if (model.empty())
					break;
				struct sk_buff *u = skb_copy(skb, GFP_ATOMIC);
				ASSERT_NE(u, nullptr);
				kfree_skb(skb);
				skb = u;
				unsigned int off = rng() % model.size();
				unsigned int len = rng() % (model.size() - off + 1);
				std::string w = random_bytes(rng, len);
				ASSERT_EQ(skb_store_bits(skb, (int)off, w.data(), (int)len), 0);
				model.replace(off, len, w);
				break;
			}
			case 10: // linearise
				ASSERT_EQ(skb_linearize(skb), 0);
				EXPECT_FALSE(skb_is_nonlinear(skb));
				break;
			}
			check_layout(skb);
			ASSERT_EQ(skb->len, model.size()) << "after op " << op;
			ASSERT_EQ(hosted_skb_bytes(skb), model) << "after op " << op;
		}

		if (!model.empty()) {
			size_t off = rng() % model.size();
			size_t len = rng() % (model.size() - off + 1);
			EXPECT_EQ(csum_fold(skb_checksum(skb, (int)off, (int)len, 0)),
				  flat_checksum(model, off, len));
			std::string copied(len, '\0');
			EXPECT_EQ(csum_fold(skb_copy_and_csum_bits(skb, (int)off,
								   (u8 *)copied.data(), (int)len)),
				  flat_checksum(model, off, len));
			EXPECT_EQ(copied, model.substr(off, len));
		}
		struct sk_buff *copy = skb_copy(skb, GFP_ATOMIC);
		ASSERT_NE(copy, nullptr);
		EXPECT_FALSE(skb_is_nonlinear(copy));
		EXPECT_EQ(hosted_skb_bytes(copy), model);
		kfree_skb(copy);

		for (auto &[c, bytes] : clones) {
			EXPECT_EQ(hosted_skb_bytes(c), bytes) << "a clone saw its owner's change";
			kfree_skb(c);
		}
		kfree_skb(skb);
	}
}

TEST_F(SkbuffTest, out_of_range_copies_and_pulls_are_refused)
{
	std::string bytes = "0123456789";
	struct sk_buff *skb = make_linear(bytes);
	struct sk_buff *frag = make_linear("abcdef", 0);
	append_fragment(skb, frag);
	char buf[32];
	struct {
		int offset, len, result;
	} cases[] = {
		{0, 16, 0}, {10, 6, 0}, {15, 1, 0}, {16, 0, 0},
		{0, 17, -EFAULT}, {16, 1, -EFAULT}, {-1, 2, -EFAULT}, {3, -1, -EFAULT},
	};
	for (auto &c : cases)
		EXPECT_EQ(skb_copy_bits(skb, c.offset, buf, c.len), c.result)
			<< c.offset << "+" << c.len;
	EXPECT_EQ(skb_pull(skb, 11), nullptr) << "skb_pull never reaches paged data";
	EXPECT_EQ(skb->len, 16u);
	EXPECT_EQ(pskb_pull(skb, 17), nullptr);
	EXPECT_FALSE(pskb_may_pull(skb, 17));
	EXPECT_NE(pskb_pull(skb, 12), nullptr);
	EXPECT_EQ(hosted_skb_bytes(skb), "cdef");
	kfree_skb(skb);
}

TEST_F(SkbuffTest, shared_fragments_are_cloned_before_being_cut)
{
	struct sk_buff *skb = make_linear("head");
	struct sk_buff *frag = make_linear("fragment", 0);
	struct sk_buff *held = skb_get(frag);
	append_fragment(skb, frag);
	ASSERT_EQ(pskb_trim(skb, 7), 0);
	EXPECT_EQ(hosted_skb_bytes(skb), "headfra");
	EXPECT_EQ(hosted_skb_bytes(held), "fragment") << "a shared fragment was trimmed in place";
	ASSERT_NE(pskb_pull(skb, 5), nullptr);
	EXPECT_EQ(hosted_skb_bytes(skb), "ra");
	EXPECT_EQ(hosted_skb_bytes(held), "fragment");
	kfree_skb(held);
	kfree_skb(skb);
}

TEST_F(SkbuffTest, allocation_failures_leave_the_buffer_intact)
{
	struct sk_buff *skb = make_linear("payload");
	struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
	hosted_fail_allocations_after(0);
	EXPECT_EQ(pskb_expand_head(skb, 16, 16, GFP_ATOMIC), -ENOMEM);
	EXPECT_EQ(skb_clone(skb, GFP_ATOMIC), nullptr);
	EXPECT_EQ(alloc_skb(10, GFP_ATOMIC), nullptr);
	EXPECT_NE(skb_ensure_writable(skb, 3), 0);
	hosted_fail_allocations_after(-1);
	EXPECT_TRUE(skb_cloned(skb));
	EXPECT_EQ(hosted_skb_bytes(skb), "payload");
	EXPECT_EQ(skb_ensure_writable(skb, 3), 0);
	EXPECT_FALSE(skb_cloned(skb));
	kfree_skb(clone);
	kfree_skb(skb);
}

TEST_F(SkbuffTest, padding_zeroes_and_frees_on_failure)
{
	struct sk_buff *skb = make_linear("abc", 0);
	ASSERT_EQ(skb_put_padto(skb, 60), 0);
	EXPECT_EQ(hosted_skb_bytes(skb), std::string("abc") + std::string(57, '\0'));
	kfree_skb(skb);

	skb = make_linear("abc", 0);
	hosted_fail_allocations_after(0);
	EXPECT_EQ(skb_put_padto(skb, 4000), -ENOMEM) << "the buffer is freed, as callers expect";
	hosted_fail_allocations_after(-1);
}

TEST_F(SkbuffTest, queues_keep_order_and_purge_frees)
{
	struct sk_buff_head q;
	skb_queue_head_init(&q);
	std::vector<struct sk_buff *> v;
	for (int i = 0; i < 5; i++) {
		v.push_back(make_linear(std::string(1, (char)('a' + i))));
		skb_queue_tail(&q, v.back());
	}
	skb_queue_head(&q, make_linear("z"));
	EXPECT_EQ(skb_queue_len(&q), 6u);
	struct sk_buff *first = skb_dequeue(&q);
	EXPECT_EQ(hosted_skb_bytes(first), "z");
	kfree_skb(first);
	struct sk_buff *last = skb_dequeue_tail(&q);
	EXPECT_EQ(hosted_skb_bytes(last), "e");
	kfree_skb(last);
	skb_unlink(v[1], &q);
	kfree_skb(v[1]);
	std::string order;
	struct sk_buff *it;
	skb_queue_walk(&q, it)
		order += hosted_skb_bytes(it);
	EXPECT_EQ(order, "acd");
	skb_queue_purge(&q);
	EXPECT_TRUE(skb_queue_empty(&q));
	EXPECT_EQ(skb_dequeue(&q), nullptr);
}

TEST_F(SkbuffTest, checksum_help_fills_the_field)
{
	// 20 bytes of "transport data" with a checksum field at offset 6.
	std::string bytes("\x12\x34\x56\x78\x9a\xbc\x00\x00hello, world", 20);
	struct sk_buff *skb = make_linear(bytes);
	ASSERT_TRUE(skb_partial_csum_set(skb, 0, 6));
	EXPECT_FALSE(skb_partial_csum_set(skb, 0, 19)) << "field past the linear data";
	ASSERT_EQ(skb_checksum_help(skb), 0);
	EXPECT_EQ(skb->ip_summed, CHECKSUM_NONE);
	std::string out = hosted_skb_bytes(skb);
	EXPECT_EQ(flat_checksum(out, 0, out.size()), 0) << "the stored sum does not verify";
	skb->csum = 0;
	EXPECT_EQ(__skb_checksum_complete(skb), 0);
	kfree_skb(skb);
}

TEST_F(SkbuffTest, datagram_copies_go_through_an_iterator)
{
	struct sk_buff *skb = make_linear("hello ");
	append_fragment(skb, make_linear("world", 0));
	char out[11] = {};
	struct kvec kv = {out, sizeof(out)};
	struct iov_iter it;
	iov_iter_kvec(&it, ITER_DEST, &kv, 1, sizeof(out));
	ASSERT_EQ(skb_copy_datagram_iter(skb, 0, &it, 11), 0);
	EXPECT_EQ(std::string(out, 11), "hello world");
	iov_iter_kvec(&it, ITER_DEST, &kv, 1, sizeof(out));
	EXPECT_EQ(skb_copy_datagram_iter(skb, 3, &it, 9), -EFAULT) << "past the end";

	const char in[] = "HELLO WORLD";
	struct kvec kin = {const_cast<char *>(in), 11};
	iov_iter_kvec(&it, ITER_SOURCE, &kin, 1, 11);
	struct sk_buff *u = skb_unshare(skb, GFP_ATOMIC);
	ASSERT_EQ(skb_copy_datagram_from_iter(u, 0, &it, 11), 0);
	EXPECT_EQ(hosted_skb_bytes(u), "HELLO WORLD");
	kfree_skb(u);
}

} // namespace
