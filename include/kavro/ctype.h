/*
 * Character classes of the Latin-1 set, from one 256-entry table so that
 * every test is a load and a mask.
 */
#pragma once

#define _U 0x01  /* upper case */
#define _L 0x02  /* lower case */
#define _D 0x04  /* digit */
#define _C 0x08  /* control */
#define _P 0x10  /* punctuation */
#define _S 0x20  /* white space (space, lf, tab, ...) */
#define _X 0x40  /* hexadecimal digit */
#define _SP 0x80 /* the space character itself */

extern "C" {
extern const unsigned char _ctype[];
}

#define __ismask(x) (_ctype[(int)(unsigned char)(x)])

static inline bool isalnum(int c) { return (__ismask(c) & (_U | _L | _D)) != 0; }
static inline bool isalpha(int c) { return (__ismask(c) & (_U | _L)) != 0; }
static inline bool iscntrl(int c) { return (__ismask(c) & _C) != 0; }
static inline bool isgraph(int c) { return (__ismask(c) & (_P | _U | _L | _D)) != 0; }
static inline bool islower(int c) { return (__ismask(c) & _L) != 0; }
static inline bool isprint(int c) { return (__ismask(c) & (_P | _U | _L | _D | _SP)) != 0; }
static inline bool ispunct(int c) { return (__ismask(c) & _P) != 0; }
static inline bool isspace(int c) { return (__ismask(c) & _S) != 0; }
static inline bool isupper(int c) { return (__ismask(c) & _U) != 0; }
static inline bool isxdigit(int c) { return (__ismask(c) & (_D | _X)) != 0; }
/* Plain range tests: cheaper than the table for the common ASCII cases. */
static inline bool isdigit(int c) { return '0' <= c && c <= '9'; }
static inline bool isascii(int c) { return (unsigned char)c <= 0x7f; }
static inline bool isodigit(int c) { return c >= '0' && c <= '7'; }
static inline unsigned char toascii(int c) { return (unsigned char)c & 0x7f; }

static inline unsigned char __tolower(unsigned char c)
{
	if (isupper(c))
		c += 'a' - 'A';
	return c;
}

static inline unsigned char __toupper(unsigned char c)
{
	if (islower(c))
		c -= 'a' - 'A';
	return c;
}

static inline unsigned char tolower(int c) { return __tolower((unsigned char)c); }
static inline unsigned char toupper(int c) { return __toupper((unsigned char)c); }

/*
 * Fast case folding of an ASCII letter, for callers that have already
 * checked that c is one.
 */
static inline char _tolower(const char c)
{
	return c | 0x20;
}
