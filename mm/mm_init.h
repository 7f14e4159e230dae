/* Memory-map initialisation and late boot: what its host tests reach. */
#pragma once

/* Where the kernel image's sections lie, and their sizes for the memory summary. */
struct image_layout {
	const char *text, *text_end;
	const char *data, *data_end;
	const char *rodata, *rodata_end;
	const char *init, *init_end;
	const char *inittext, *inittext_end;
	const char *bss, *bss_end;
};
struct image_sizes {
	unsigned long code, rwdata, rodata, init, bss;
};
struct image_sizes image_section_sizes(const struct image_layout &layout);
