// The early command-line scanner: finds options in the boot command line
// before the parameter parser runs (and before anything could allocate).
// Scans stop after COMMAND_LINE_SIZE characters even without a NUL.

#include <kavro/types.h>

#define COMMAND_LINE_SIZE 2048

namespace {

// Space and every control character separate words.
inline bool myisspace(u8 c)
{
	return c <= ' ';
}

} // namespace

extern "C" {

/*
 * The 1-based position of the first word that is exactly `option`; 0 when
 * there is none (a word that only starts with it, or "option=value", does
 * not count); -1 without a command line.
 */
int cmdline_find_option_bool(const char *cmdline, const char *option)
{
	char c;
	int pos = 0, wstart = 0;
	const char *opptr = nullptr;
	enum {
		st_wordstart = 0, // start of a word or the white space before it
		st_wordcmp,	  // comparing this word with the option
		st_wordskip,	  // skipping the rest of a word that does not match
	} state = st_wordstart;

	if (!cmdline)
		return -1;

	while (pos < COMMAND_LINE_SIZE) {
		c = *cmdline++;
		pos++;

		switch (state) {
		case st_wordstart:
			if (!c)
				return 0;
			else if (myisspace(c))
				break;
			state = st_wordcmp;
			opptr = option;
			wstart = pos;
			[[fallthrough]];
		case st_wordcmp:
			if (!*opptr) {
				// The whole option matched: it must end the word.
				if (!c || myisspace(c))
					return wstart;
				state = st_wordskip;
			} else if (!c) {
				return 0;
			} else if (c == *opptr++) {
				break;
			} else {
				state = st_wordskip;
			}
			break;
		case st_wordskip:
			if (!c)
				return 0;
			else if (myisspace(c))
				state = st_wordstart;
			break;
		}
	}
	return 0;
}

/*
 * The value of the last "option=value" word, copied into buffer (at most
 * bufsize - 1 characters and a NUL; the empty string when nothing matched).
 * Returns the value's full length, which may exceed what was stored, or -1
 * when the option does not occur.
 */
int cmdline_find_option(const char *cmdline, const char *option, char *buffer, int bufsize)
{
	char c;
	int pos = 0, len = -1;
	const char *opptr = nullptr;
	char *bufptr = buffer;
	enum {
		st_wordstart = 0,
		st_wordcmp,
		st_wordskip,
		st_bufcpy, // copying the value
	} state = st_wordstart;

	if (!cmdline)
		return -1;

	while (pos++ < COMMAND_LINE_SIZE) {
		c = *cmdline++;
		if (!c)
			break;

		switch (state) {
		case st_wordstart:
			if (myisspace(c))
				break;
			state = st_wordcmp;
			opptr = option;
			[[fallthrough]];
		case st_wordcmp:
			if ((c == '=') && !*opptr) {
				// Each match starts the copy again: the last one wins.
				len = 0;
				bufptr = buffer;
				state = st_bufcpy;
				break;
			} else if (c == *opptr++) {
				break;
			}
			state = st_wordskip;
			break;
		case st_wordskip:
			if (myisspace(c))
				state = st_wordstart;
			break;
		case st_bufcpy:
			if (myisspace(c)) {
				state = st_wordstart;
			} else {
				// Keep counting past the buffer: the caller learns the length.
				if (++len < bufsize)
					*bufptr++ = c;
			}
			break;
		}
	}
	if (bufsize)
		*bufptr = '\0';
	return len;
}

} // extern "C"
