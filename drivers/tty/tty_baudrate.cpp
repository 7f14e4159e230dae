/*
 * Line speeds: the table of speed codes, decoding a termios's codes to
 * rates and encoding rates back into codes.
 */
#include <kavro/bug.h>
#include <kavro/tty.h>

namespace {

constexpr speed_t baud_table[] = {
	0,	 50,	  75,	   110,	    134,     150,     200,     300,	600,	 1200,	  1800,
	2400,	 4800,	  9600,	   19200,   38400,   57600,   115200,  230400,	460800,	 500000,  576000,
	921600,	 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
};

constexpr tcflag_t baud_bits[] = {
	B0,	  B50,	    B75,      B110,	B134,	  B150,	    B200,     B300,	B600,	  B1200,
	B1800,	  B2400,    B4800,    B9600,	B19200,	  B38400,   B57600,   B115200,	B230400,  B460800,
	B500000,  B576000,  B921600,  B1000000, B1152000, B1500000, B2000000, B2500000, B3000000, B3500000,
	B4000000,
};

constexpr int n_baud_table = sizeof(baud_table) / sizeof(baud_table[0]);
static_assert(n_baud_table == 31 && sizeof(baud_bits) / sizeof(baud_bits[0]) == 31);

constexpr speed_t decode(tcflag_t cbaud, speed_t other)
{
	if (cbaud == CSPEEDOTHER)
		return other;
	unsigned int i = cbaud;
	if (i & CSPEEDEXT)
		i = (i & 0xF) + 15;
	return baud_table[i];
}

static_assert(decode(B500000, 0) == 500000);
static_assert(decode(B38400, 0) == 38400);
static_assert(decode(CSPEEDOTHER, 100000) == 100000);

} // namespace

extern "C" {

speed_t tty_termios_baud_rate(const struct ktermios *termios)
{
	return decode(termios->c_cflag & CSPEEDMASK, termios->c_ospeed);
}

speed_t tty_termios_input_baud_rate(const struct ktermios *termios)
{
	tcflag_t cbaud = (termios->c_cflag >> CINSPEEDSHIFT) & CSPEEDMASK;
	if (cbaud == B0)
		return tty_termios_baud_rate(termios);
	return decode(cbaud, termios->c_ispeed);
}

void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud)
{
	int i = 0;
	int ifound = -1, ofound = -1;
	speed_t iclose = ibaud / 50, oclose = obaud / 50;
	bool ibinput = false;

	if (obaud == 0) // a carrier drop takes the input speed with it
		ibaud = 0;

	termios->c_ispeed = ibaud;
	termios->c_ospeed = obaud;

	if (((termios->c_cflag >> CINSPEEDSHIFT) & CSPEEDMASK) != B0)
		ibinput = true;

	// An explicit "other" code asks for the exact rate.
	if ((termios->c_cflag & CSPEEDMASK) == CSPEEDOTHER) {
		oclose = 0;
		if (!ibinput)
			iclose = 0;
	}
	if (((termios->c_cflag >> CINSPEEDSHIFT) & CSPEEDMASK) == CSPEEDOTHER)
		iclose = 0;

	termios->c_cflag &= ~CSPEEDMASK;
	termios->c_cflag &= ~CINSPEEDMASK;

	do {
		if (obaud - oclose <= baud_table[i] && obaud + oclose >= baud_table[i]) {
			termios->c_cflag |= baud_bits[i];
			ofound = i;
		}
		if (ibaud - iclose <= baud_table[i] && ibaud + iclose >= baud_table[i]) {
			if (ofound == i && !ibinput) {
				ifound = i;
			} else {
				ifound = i;
				termios->c_cflag |= (baud_bits[i] << CINSPEEDSHIFT);
			}
		}
	} while (++i < n_baud_table);

	if (ofound == -1)
		termios->c_cflag |= CSPEEDOTHER;
	if (ifound == -1 && (ibaud != obaud || ibinput))
		termios->c_cflag |= (CSPEEDOTHER << CINSPEEDSHIFT);
}

void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud)
{
	tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}

speed_t tty_get_baud_rate(struct tty_struct *tty)
{
	return tty_termios_baud_rate(&tty->termios);
}

unsigned char tty_get_char_size(unsigned int cflag)
{
	switch (cflag & CSIZE) {
	case CS5:
		return 5;
	case CS6:
		return 6;
	case CS7:
		return 7;
	case CS8:
	default:
		return 8;
	}
}

unsigned char tty_get_frame_size(unsigned int cflag)
{
	unsigned char bits = 2 + tty_get_char_size(cflag);
	if (cflag & CSTOPB)
		bits++;
	if (cflag & PARENB)
		bits++;
	if (cflag & CADDRBIT)
		bits++;
	return bits;
}

} // extern "C"
