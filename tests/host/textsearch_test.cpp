// Text-search registry and the KMP algorithm, over contiguous data and
// over data handed out in blocks, where matches span block boundaries.
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "kavro_host.h"

#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/textsearch.h>

namespace {

class Textsearch : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		int err = ts_kmp_init();
		ASSERT_TRUE(err == 0 || err == -EEXIST);
		err = ts_bm_init();
		ASSERT_TRUE(err == 0 || err == -EEXIST);
	}
};

struct ts_config *prepare(const std::string &pattern, int flags = 0)
{
	return textsearch_prepare("kmp", pattern.data(), pattern.size(), GFP_KERNEL, flags);
}

TEST_F(Textsearch, registry_rules)
{
	struct ts_ops dup = *[] {
		struct ts_config *c = prepare("x");
		struct ts_ops *o = c->ops;
		textsearch_destroy(c);
		return o;
	}();
	EXPECT_EQ(textsearch_register(&dup), -EEXIST) << "the name is taken";
	struct ts_ops incomplete = dup;
	incomplete.name = "other";
	incomplete.get_pattern_len = nullptr;
	EXPECT_EQ(textsearch_register(&incomplete), -EINVAL);
	EXPECT_EQ(textsearch_unregister(&incomplete), -ENOENT);

	struct ts_ops second = dup;
	second.name = "kmp2";
	ASSERT_EQ(textsearch_register(&second), 0);
	struct ts_config *c = textsearch_prepare("kmp2", "ab", 2, GFP_KERNEL, 0);
	ASSERT_FALSE(IS_ERR(c));
	EXPECT_EQ(c->ops, &second);
	textsearch_destroy(c);
	EXPECT_EQ(textsearch_unregister(&second), 0);
	EXPECT_EQ(PTR_ERR(textsearch_prepare("kmp2", "ab", 2, GFP_KERNEL, 0)), -ENOENT);
	EXPECT_EQ(PTR_ERR(textsearch_prepare("kmp", "ab", 0, GFP_KERNEL, 0)), -EINVAL);
	EXPECT_EQ(PTR_ERR(textsearch_prepare("nosuch", "ab", 2, GFP_KERNEL, TS_AUTOLOAD)), -ENOENT);
	hosted_fail_allocations_after(0);
	EXPECT_EQ(PTR_ERR(prepare("ab")), -ENOMEM);
	hosted_fail_allocations_after(-1);
}

TEST_F(Textsearch, contiguous_search_and_next)
{
	struct ts_config *c = prepare("abab");
	ASSERT_FALSE(IS_ERR(c));
	EXPECT_EQ(textsearch_get_pattern_len(c), 4u);
	EXPECT_EQ(std::string((char *)textsearch_get_pattern(c), 4), "abab");
	std::string text = "xxabaabababxabab";
	struct ts_state st;
	EXPECT_EQ(textsearch_find_continuous(c, &st, text.data(), text.size()), 5u);
	EXPECT_EQ(textsearch_next(c, &st), 12u) << "matches do not overlap";
	EXPECT_EQ(textsearch_next(c, &st), UINT_MAX);
	EXPECT_EQ(textsearch_find_continuous(c, &st, "aba", 3), UINT_MAX);
	EXPECT_EQ(textsearch_find_continuous(c, &st, "", 0), UINT_MAX);
	textsearch_destroy(c);

	c = prepare("HeLLo", TS_IGNORECASE);
	EXPECT_EQ(textsearch_find_continuous(c, &st, "say hello", 9), 4u);
	textsearch_destroy(c);
	c = prepare("HeLLo");
	EXPECT_EQ(textsearch_find_continuous(c, &st, "say hello", 9), UINT_MAX);
	textsearch_destroy(c);
}

// A data source that hands out the text in blocks of given sizes.
struct Chunks {
	std::vector<std::string> blocks;
};

struct chunk_state {
	Chunks *src;
};

unsigned int chunk_next(unsigned int consumed, const u8 **dst, struct ts_config *conf,
			struct ts_state *state)
{
	Chunks *src = reinterpret_cast<chunk_state *>(state->cb)->src;
	unsigned int at = 0;
	for (auto &b : src->blocks) {
		if (consumed < at + b.size()) {
			*dst = (const u8 *)b.data() + (consumed - at);
			return at + b.size() - consumed;
		}
		at += b.size();
	}
	return 0;
}

TEST_F(Textsearch, matches_span_block_boundaries)
{
	std::mt19937 rng(9);
	for (int iter = 0; iter < 500; iter++) {
		std::string text;
		size_t n = rng() % 200;
		for (size_t i = 0; i < n; i++)
			text += "ab"[rng() % 2];
		std::string pattern;
		size_t pl = 1 + rng() % 6;
		for (size_t i = 0; i < pl; i++)
			pattern += "ab"[rng() % 2];

		Chunks src;
		for (size_t at = 0; at < text.size();) {
			size_t len = 1 + rng() % 7;
			src.blocks.push_back(text.substr(at, len));
			at += len;
		}
		struct ts_config *c = prepare(pattern);
		ASSERT_FALSE(IS_ERR(c));
		c->get_next_block = chunk_next;
		struct ts_state st;
		reinterpret_cast<chunk_state *>(st.cb)->src = &src;

		std::vector<unsigned> got, want;
		for (unsigned pos = textsearch_find(c, &st); pos != UINT_MAX; pos = textsearch_next(c, &st))
			got.push_back(pos);
		for (size_t p = text.find(pattern); p != std::string::npos; p = text.find(pattern, p + pattern.size()))
			want.push_back(p);
		EXPECT_EQ(got, want) << text << " / " << pattern;
		textsearch_destroy(c);
	}
}

// Boyer-Moore-Horspool against std::string::find on contiguous data,
// with and without case folding.
TEST_F(Textsearch, bm_matches_every_occurrence_in_contiguous_data)
{
	std::mt19937 rng(11);
	for (int iter = 0; iter < 2000; iter++) {
		std::string text, pattern;
		size_t n = rng() % 300, pl = 1 + rng() % 8;
		// Case folding is tested on letters only; the other runs
		// include a byte above 0x7f.
		const char *alphabet = iter % 2 ? "abAB" : "abc\xff";
		for (size_t i = 0; i < n; i++)
			text += alphabet[rng() % 4];
		for (size_t i = 0; i < pl; i++)
			pattern += alphabet[rng() % 4];
		bool icase = iter % 4 == 1;
		struct ts_config *c = textsearch_prepare("bm", pattern.data(), pattern.size(), GFP_KERNEL,
							 icase ? TS_IGNORECASE : 0);
		ASSERT_FALSE(IS_ERR(c));
		struct ts_state st;
		std::vector<unsigned> got, want;
		for (unsigned pos = textsearch_find_continuous(c, &st, text.data(), text.size());
		     pos != UINT_MAX; pos = textsearch_next(c, &st))
			got.push_back(pos);
		auto up = [icase](std::string s) {
			if (icase)
				for (char &ch : s)
					if (ch >= 'a' && ch <= 'z')
						ch -= 32;
			return s;
		};
		std::string t = up(text), p = up(pattern);
		for (size_t at = t.find(p); at != std::string::npos; at = t.find(p, at + p.size()))
			want.push_back(at);
		EXPECT_EQ(got, want) << text << " / " << pattern << (icase ? " (icase)" : "");
		textsearch_destroy(c);
	}
}

} // namespace
