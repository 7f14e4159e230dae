/* Built-in console fonts, from which the framebuffer console chooses. */
#pragma once

#include <kavro/types.h>

struct font_desc {
	int idx;
	const char *name;
	unsigned int width, height;
	unsigned int charcount;
	/* charcount glyphs of height rows, each row width bits in whole bytes. */
	const void *data;
	int pref;
};

#define VGA8x8_IDX 0
#define VGA8x16_IDX 1
#define TER16x32_IDX 11

/*
 * The glyph data is preceded by four 32-bit words; the third holds the
 * size of the glyph data in bytes, the others are 0.
 */
#define FONT_EXTRA_WORDS 4
#define REFCOUNT(fd) (((int *)(fd))[-1])
#define FNTSIZE(fd) (((int *)(fd))[-2])
#define FNTCHARCNT(fd) (((int *)(fd))[-3])
#define FNTSUM(fd) (((int *)(fd))[-4])

extern "C" {
extern const struct font_desc font_vga_8x8, font_vga_8x16, font_ter_16x32;

const struct font_desc *find_font(const char *name);
const struct font_desc *get_default_font(int xres, int yres, const unsigned long *font_w,
					 const unsigned long *font_h);
}
