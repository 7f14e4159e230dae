// The built-in console fonts and the rule that picks one for a screen.
// Every font is drawn at build time from one 5x7 design, scaled and
// placed in its cell, so the three sizes look alike.

#include <kavro/bitops.h>
#include <kavro/font.h>
#include <kavro/kernel.h>
#include <kavro/string.h>

#include "font_design.h"

namespace {

// The glyph bytes after the four header words, as the console expects.
template <unsigned int W, unsigned int H> struct font_image {
	static constexpr unsigned int bytes_per_row = (W + 7) / 8;
	static constexpr unsigned int glyph_bytes = bytes_per_row * H;
	static constexpr unsigned int size = 256 * glyph_bytes;

	u32 extra[FONT_EXTRA_WORDS];
	u8 data[size];

	// Scale factors and the offset of the design inside the cell.
	constexpr font_image(unsigned int sx, unsigned int sy, unsigned int ox, unsigned int oy)
		: extra{0, 0, size, 0}, data{}
	{
		for (unsigned int c = font_design::first_char; c <= font_design::last_char; c++) {
			const u8 *glyph = font_design::glyphs_5x7[c - font_design::first_char];

			for (unsigned int row = 0; row < 7 * sy; row++) {
				u8 bits = glyph[row / sy];

				for (unsigned int col = 0; col < 5 * sx; col++) {
					if (!(bits & (0x10 >> (col / sx))))
						continue;
					unsigned int x = ox + col, y = oy + row;
					data[c * glyph_bytes + y * bytes_per_row + x / 8] |=
						(u8)(0x80 >> (x % 8));
				}
			}
		}
		// A solid block at 0xdb, for cursors and bars.
		for (unsigned int i = 0; i < glyph_bytes; i++)
			data[0xdb * glyph_bytes + i] = 0xff;
	}
};

// Design rows 0..6 on an 8-row cell: rows 0..6, one blank row below.
constexpr font_image<8, 8> image_8x8(1, 1, 1, 0);
// Rows doubled: 14 rows in a 16-row cell, one blank row above and below.
constexpr font_image<8, 16> image_8x16(1, 2, 1, 1);
// Both doubled and rows quadrupled: 10 x 28 in a 16 x 32 cell.
constexpr font_image<16, 32> image_16x32(2, 4, 3, 2);

} // namespace

extern "C" {

const struct font_desc font_vga_8x8 = {
	VGA8x8_IDX, "VGA8x8", 8, 8, 256, image_8x8.data, 0,
};

const struct font_desc font_vga_8x16 = {
	VGA8x16_IDX, "VGA8x16", 8, 16, 256, image_8x16.data, 0,
};

const struct font_desc font_ter_16x32 = {
	TER16x32_IDX, "TER16x32", 16, 32, 256, image_16x32.data, -1,
};

} // extern "C"

namespace {

const struct font_desc *const fonts[] = {
	&font_vga_8x8,
	&font_vga_8x16,
	&font_ter_16x32,
};

bool size_allowed(const unsigned long *mask, unsigned int size)
{
	return !mask || test_bit(size - 1, mask);
}

} // namespace

extern "C" {

const struct font_desc *find_font(const char *name)
{
	for (const struct font_desc *f : fonts)
		if (!strcmp(f->name, name))
			return f;
	return nullptr;
}

const struct font_desc *get_default_font(int xres, int yres, const unsigned long *font_w,
					 const unsigned long *font_h)
{
	const struct font_desc *best = nullptr;
	int best_score = -10000;

	for (const struct font_desc *f : fonts) {
		int score = f->pref;

		// Small fonts on low screens, larger ones otherwise.
		if ((yres < 400) == (f->height <= 8))
			score += 1000;

		// Very large screens favour bigger fonts.
		unsigned int cells = ((unsigned int)xres / f->width) * ((unsigned int)yres / f->height);
		if (cells / 1000 > 20)
			score += 20 - (int)(cells / 1000);

		if (size_allowed(font_w, f->width) && size_allowed(font_h, f->height))
			score += 1000;

		if (score > best_score) {
			best = f;
			best_score = score;
		}
	}
	return best;
}

} // extern "C"
