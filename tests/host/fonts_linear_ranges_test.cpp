// Built-in fonts (table, layout, default choice) and linear value ranges.
#include <cstdint>
#include <gtest/gtest.h>

#include "kavro_host.h"

#include <kavro/errno.h>
#include <kavro/font.h>
#include <kavro/linear_range.h>

namespace {

TEST(Fonts, table_and_layout)
{
	struct {
		const char *name;
		int idx;
		unsigned w, h;
		int pref;
		int bytes;
	} want[] = {
		{"VGA8x8", 0, 8, 8, 0, 2048},
		{"VGA8x16", 1, 8, 16, 0, 4096},
		{"TER16x32", 11, 16, 32, -1, 16384},
	};
	for (auto &w : want) {
		const struct font_desc *f = find_font(w.name);
		ASSERT_NE(f, nullptr) << w.name;
		EXPECT_EQ(f->idx, w.idx);
		EXPECT_EQ(f->width, w.w);
		EXPECT_EQ(f->height, w.h);
		EXPECT_EQ(f->charcount, 256u);
		EXPECT_EQ(f->pref, w.pref);
		const int *header = static_cast<const int *>(f->data);
		EXPECT_EQ(FNTSIZE(header), w.bytes) << "third header word holds the glyph bytes";
		EXPECT_EQ(FNTSUM(header), 0);
		EXPECT_EQ(FNTCHARCNT(header), 0);
		EXPECT_EQ(REFCOUNT(header), 0);

		// Space is empty; a letter has ink inside its cell; the block
		// glyph is full.
		const uint8_t *d = static_cast<const uint8_t *>(f->data);
		unsigned gb = (w.w + 7) / 8 * w.h;
		int ink_space = 0, ink_a = 0, ink_block = 0;
		for (unsigned i = 0; i < gb; i++) {
			ink_space += __builtin_popcount(d[' ' * gb + i]);
			ink_a += __builtin_popcount(d['A' * gb + i]);
			ink_block += __builtin_popcount(d[0xdb * gb + i]);
		}
		EXPECT_EQ(ink_space, 0) << w.name;
		EXPECT_GT(ink_a, 0) << w.name;
		EXPECT_EQ(ink_block, (int)(gb * 8)) << w.name;
	}
	EXPECT_EQ(find_font("VGA8x1"), nullptr) << "exact names only";
	EXPECT_EQ(find_font("vga8x8"), nullptr);
}

TEST(Fonts, every_printable_glyph_differs_from_the_others)
{
	const struct font_desc *f = find_font("VGA8x16");
	const uint8_t *d = static_cast<const uint8_t *>(f->data);
	for (int a = 0x21; a < 0x7f; a++)
		for (int b = a + 1; b < 0x7f; b++)
			EXPECT_NE(std::string((const char *)d + a * 16, 16), std::string((const char *)d + b * 16, 16))
				<< (char)a << " and " << (char)b << " look alike";
}

TEST(Fonts, default_font_scoring)
{
	EXPECT_STREQ(get_default_font(640, 480, nullptr, nullptr)->name, "VGA8x16");
	EXPECT_STREQ(get_default_font(640, 350, nullptr, nullptr)->name, "VGA8x8");
	EXPECT_STREQ(get_default_font(3840, 2160, nullptr, nullptr)->name, "TER16x32")
		<< "cell penalty on very large screens";
	EXPECT_STREQ(get_default_font(1024, 768, nullptr, nullptr)->name, "VGA8x16");

	// Only 8-pixel-wide, 8-row fonts displayable.
	unsigned long w = 1UL << 7, h = 1UL << 7;
	EXPECT_STREQ(get_default_font(640, 480, &w, &h)->name, "VGA8x8");
	// Widths 8 and 16, heights 16 and 32 on a 4K screen.
	unsigned long w2 = (1UL << 7) | (1UL << 15), h2 = (1UL << 15) | (1UL << 31);
	EXPECT_STREQ(get_default_font(3840, 2160, &w2, &h2)->name, "TER16x32");
	unsigned long h3 = 1UL << 15;
	EXPECT_STREQ(get_default_font(3840, 2160, &w2, &h3)->name, "VGA8x16");
}

TEST(LinearRanges, selector_and_value_lookups)
{
	const struct linear_range r = LINEAR_RANGE(800000, 0, 10, 50000);
	unsigned int v = 0, sel = 99;
	bool found = true;

	EXPECT_EQ(linear_range_values_in_range(&r), 11u);
	EXPECT_EQ(linear_range_values_in_range(nullptr), 0u);
	EXPECT_EQ(linear_range_get_max_value(&r), 1300000u);
	EXPECT_EQ(linear_range_get_value(&r, 4, &v), 0);
	EXPECT_EQ(v, 1000000u);
	EXPECT_EQ(linear_range_get_value(&r, 11, &v), -EINVAL);

	struct Case {
		unsigned int val;
		int low_ret;
		unsigned low_sel;
		bool low_found;
		int high_ret;
		unsigned high_sel;
		bool high_found;
		unsigned within;
	};
	const Case cases[] = {
		{1020000, 0, 4, true, 0, 5, true, 4},
		{1000000, 0, 4, true, 0, 4, true, 4},
		{2000000, 0, 10, false, -EINVAL, 0, false, 10},
		{700000, -EINVAL, 0, false, 0, 0, false, 0},
		{800000, 0, 0, true, 0, 0, true, 0},
		{1300000, 0, 10, true, 0, 10, true, 10},
		{1299999, 0, 9, true, 0, 10, true, 9},
	};
	for (const Case &c : cases) {
		sel = 99;
		found = !c.low_found;
		EXPECT_EQ(linear_range_get_selector_low(&r, c.val, &sel, &found), c.low_ret) << c.val;
		if (!c.low_ret)
			EXPECT_EQ(sel, c.low_sel) << c.val;
		EXPECT_EQ(found, c.low_found) << c.val;
		sel = 99;
		found = !c.high_found;
		EXPECT_EQ(linear_range_get_selector_high(&r, c.val, &sel, &found), c.high_ret) << c.val;
		if (!c.high_ret)
			EXPECT_EQ(sel, c.high_sel) << c.val;
		EXPECT_EQ(found, c.high_found) << c.val;
		linear_range_get_selector_within(&r, c.val, &sel);
		EXPECT_EQ(sel, c.within) << c.val;
	}
}

TEST(LinearRanges, zero_step_and_arrays)
{
	const struct linear_range flat = LINEAR_RANGE(3300, 2, 5, 0);
	unsigned v, sel;
	bool found;
	for (unsigned s = 2; s <= 5; s++) {
		EXPECT_EQ(linear_range_get_value(&flat, s, &v), 0);
		EXPECT_EQ(v, 3300u);
	}
	EXPECT_EQ(linear_range_get_selector_low(&flat, 3300, &sel, &found), 0);
	EXPECT_EQ(sel, 2u);
	EXPECT_EQ(linear_range_get_selector_high(&flat, 3300, &sel, &found), 0);
	EXPECT_EQ(sel, 5u);

	const struct linear_range arr[] = {
		LINEAR_RANGE(600, 0, 9, 10),   // 600..690
		LINEAR_RANGE(700, 10, 19, 50), // 700..1150
	};
	EXPECT_EQ(linear_range_values_in_range_array(arr, 2), 20u);
	EXPECT_EQ(linear_range_get_value_array(arr, 2, 12, &v), 0);
	EXPECT_EQ(v, 800u);
	EXPECT_EQ(linear_range_get_value_array(arr, 2, 20, &v), -EINVAL);

	EXPECT_EQ(linear_range_get_selector_low_array(arr, 2, 695, &sel, &found), 0);
	EXPECT_FALSE(found) << "above the first range, below the second";
	EXPECT_EQ(linear_range_get_selector_low_array(arr, 2, 820, &sel, &found), 0);
	EXPECT_TRUE(found);
	EXPECT_EQ(sel, 12u);
	EXPECT_EQ(linear_range_get_selector_low_array(arr, 2, 500, &sel, &found), -EINVAL);
	EXPECT_EQ(linear_range_get_selector_low_array(arr, 0, 500, &sel, &found), -EINVAL);
	EXPECT_EQ(linear_range_get_selector_low_array(arr, 2, 5000, &sel, &found), 0);
	EXPECT_FALSE(found);
	EXPECT_EQ(sel, 19u);

	// Rounding up near the top of the 32-bit range must not wrap.
	const struct linear_range big = LINEAR_RANGE(0, 0, 2, 0x7fffffff);
	EXPECT_EQ(linear_range_get_selector_high(&big, 0xfffffffe, &sel, &found), 0);
	EXPECT_EQ(sel, 2u);
	EXPECT_EQ(linear_range_get_selector_high(&big, 0x80000000, &sel, &found), 0);
	EXPECT_EQ(sel, 2u);
}

} // namespace
