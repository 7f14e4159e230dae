/*
 * Terminal interface seen by user programs: the termios records, their
 * mode bits and control-character slots, the window size and the tty ioctl
 * command numbers.
 */
#pragma once

#include <uapi/kavro/types.h>

typedef unsigned char cc_t;
typedef unsigned int speed_t;
typedef unsigned int tcflag_t;

#define NCCS 19

struct termios {
	tcflag_t c_iflag;
	tcflag_t c_oflag;
	tcflag_t c_cflag;
	tcflag_t c_lflag;
	cc_t c_line;
	cc_t c_cc[NCCS];
};

struct termios2 {
	tcflag_t c_iflag;
	tcflag_t c_oflag;
	tcflag_t c_cflag;
	tcflag_t c_lflag;
	cc_t c_line;
	cc_t c_cc[NCCS];
	speed_t c_ispeed;
	speed_t c_ospeed;
};

#define NCC 8
struct termio {
	unsigned short c_iflag;
	unsigned short c_oflag;
	unsigned short c_cflag;
	unsigned short c_lflag;
	unsigned char c_line;
	unsigned char c_cc[NCC];
};

struct winsize {
	unsigned short ws_row;
	unsigned short ws_col;
	unsigned short ws_xpixel;
	unsigned short ws_ypixel;
};

/* c_cc slots */
#define VINTR 0
#define VQUIT 1
#define VERASE 2
#define VKILL 3
#define VEOF 4
#define VTIME 5
#define VMIN 6
#define VSWITCH 7
#define VSTART 8
#define VSTOP 9
#define VSUSP 10
#define VEOL 11
#define VREDRAW 12
#define VFLUSHOUT 13
#define VWORDERASE 14
#define VLITNEXT 15
#define VEOLSECOND 16

/* c_iflag */
#define IGNBRK 0x1
#define BRKINT 0x2
#define IGNPAR 0x4
#define PARMRK 0x8
#define INPCK 0x10
#define ISTRIP 0x20
#define INLCR 0x40
#define IGNCR 0x80
#define ICRNL 0x100
#define IMAPLOWER 0x200
#define IXON 0x400
#define IXANY 0x800
#define IXOFF 0x1000
#define IBELLFULL 0x2000
#define IUNICODE 0x4000

/* c_oflag */
#define OPOST 0x1
#define OMAPUPPER 0x2
#define ONLCR 0x4
#define OCRNL 0x8
#define ONOCR 0x10
#define ONLRET 0x20
#define OFILL 0x40
#define OFDEL 0x80
#define NLDLY 0x100
#define CRDLY 0x600
#define TABDLY 0x1800
#define TAB3 0x1800
#define BSDLY 0x2000
#define VTDLY 0x4000
#define FFDLY 0x8000

/* c_cflag */
#define CSPEEDMASK 0x100F
#define B0 0x0
#define B50 0x1
#define B75 0x2
#define B110 0x3
#define B134 0x4
#define B150 0x5
#define B200 0x6
#define B300 0x7
#define B600 0x8
#define B1200 0x9
#define B1800 0xA
#define B2400 0xB
#define B4800 0xC
#define B9600 0xD
#define B19200 0xE
#define B38400 0xF
#define CSIZE 0x30
#define CS5 0x00
#define CS6 0x10
#define CS7 0x20
#define CS8 0x30
#define CSTOPB 0x40
#define CREAD 0x80
#define PARENB 0x100
#define PARODD 0x200
#define HUPCL 0x400
#define CLOCAL 0x800
#define CSPEEDEXT 0x1000
#define CSPEEDOTHER 0x1000
#define B57600 0x1001
#define B115200 0x1002
#define B230400 0x1003
#define B460800 0x1004
#define B500000 0x1005
#define B576000 0x1006
#define B921600 0x1007
#define B1000000 0x1008
#define B1152000 0x1009
#define B1500000 0x100A
#define B2000000 0x100B
#define B2500000 0x100C
#define B3000000 0x100D
#define B3500000 0x100E
#define B4000000 0x100F
#define CINSPEEDMASK 0x100F0000
#define CINSPEEDSHIFT 16
#define CADDRBIT 0x20000000
#define CSTICKPAR 0x40000000
#define CHWFLOW 0x80000000

/* c_lflag */
#define ISIG 0x1
#define ICANON 0x2
#define LCASECANON 0x4
#define ECHO 0x8
#define ECHOE 0x10
#define ECHOK 0x20
#define ECHONL 0x40
#define NOFLSH 0x80
#define TOSTOP 0x100
#define ECHOCONTROL 0x200
#define ECHOPRINT 0x400
#define ECHOKILLERASE 0x800
#define OUTFLUSHING 0x1000
#define REPRINTPENDING 0x4000
#define IEXTEN 0x8000
#define EXTERNALPROC 0x10000

/* TTYIOC_FLOW arguments */
#define TCOOFF 0
#define TCOON 1
#define TCIOFF 2
#define TCION 3

/* TTYIOC_FLUSH selectors */
#define TCIFLUSH 0
#define TCOFLUSH 1
#define TCIOFLUSH 2

/* ioctl commands */
#define TTYIOC_GET_TERMIOS 0x5401
#define TTYIOC_SET_TERMIOS 0x5402
#define TTYIOC_SET_TERMIOS_DRAIN 0x5403
#define TTYIOC_SET_TERMIOS_FLUSH 0x5404
#define TTYIOC_GET_TERMIO 0x5405
#define TTYIOC_SET_TERMIO 0x5406
#define TTYIOC_SET_TERMIO_DRAIN 0x5407
#define TTYIOC_SET_TERMIO_FLUSH 0x5408
#define TTYIOC_SEND_BREAK 0x5409
#define TTYIOC_FLOW 0x540A
#define TTYIOC_FLUSH 0x540B
#define TTYIOC_SET_EXCLUSIVE 0x540C
#define TTYIOC_CLEAR_EXCLUSIVE 0x540D
#define TTYIOC_SET_CTTY 0x540E
#define TTYIOC_GET_PGRP 0x540F
#define TTYIOC_SET_PGRP 0x5410
#define TTYIOC_OUTQ 0x5411
#define TIOCSTI 0x5412
#define TTYIOC_GET_WINSIZE 0x5413
#define TTYIOC_SET_WINSIZE 0x5414
#define TTYIOC_MODEM_GET 0x5415
#define TTYIOC_MODEM_SET_BITS 0x5416
#define TTYIOC_MODEM_CLEAR_BITS 0x5417
#define TTYIOC_MODEM_SET 0x5418
#define TTYIOC_GET_SOFT_CARRIER 0x5419
#define TTYIOC_SET_SOFT_CARRIER 0x541A
#define TTYIOC_INQ 0x541B
#define TTYIOC_CONSOLE_REDIRECT 0x541D
#define TTYIOC_GET_SERIAL 0x541E
#define TTYIOC_SET_SERIAL 0x541F
#define TTYIOC_PACKET 0x5420
#define TTYIOC_DROP_CTTY 0x5422
#define TTYIOC_SET_LDISC 0x5423
#define TTYIOC_GET_LDISC 0x5424
#define TTYIOC_SEND_BREAK_DECI 0x5425
#define TTYIOC_BREAK_ON 0x5427
#define TTYIOC_BREAK_OFF 0x5428
#define TTYIOC_GET_SID 0x5429
#define TTYIOC_GET_TERMIOS2 0x802C542A
#define TTYIOC_SET_TERMIOS2 0x402C542B
#define TTYIOC_SET_TERMIOS2_DRAIN 0x402C542C
#define TTYIOC_SET_TERMIOS2_FLUSH 0x402C542D
#define TTYIOC_GET_PTY_NUMBER 0x80045430
#define TTYIOC_SET_PTY_LOCK 0x40045431
#define TTYIOC_GET_DEVICE 0x80045432
#define TTYIOC_PTY_SIGNAL 0x40045436
#define TTYIOC_VHANGUP 0x5437
#define TTYIOC_GET_PACKET 0x80045438
#define TTYIOC_GET_PTY_LOCK 0x80045439
#define TTYIOC_GET_EXCLUSIVE 0x80045440
#define TTYIOC_OPEN_PEER 0x5441
#define TTYIOC_GET_LOCKED_TERMIOS 0x5456
#define TTYIOC_SET_LOCKED_TERMIOS 0x5457
#define TTYIOC_GET_ICOUNT 0x545D
/* serial lines */
#define TTYIOC_SERIAL_CONFIG 0x5453
#define TTYIOC_GET_LSR 0x5459
#define TTYIOC_MODEM_WAIT 0x545C
#define TTYIOC_GET_RS485 0x542E
#define TTYIOC_SET_RS485 0x542F
#define TTYIOC_GET_ISO7816 0x80285442
#define TTYIOC_SET_ISO7816 0xC0285443
#define TTYIOC_LSR_TEMT 0x01

/* packet-mode status bits */
#define TTYPKT_DATA 0x00
#define TTYPKT_FLUSHREAD 0x01
#define TTYPKT_FLUSHWRITE 0x02
#define TTYPKT_STOP 0x04
#define TTYPKT_START 0x08
#define TTYPKT_NOSTOP 0x10
#define TTYPKT_DOSTOP 0x20
#define TTYPKT_IOCTL 0x40

/* modem lines */
#define TIOCM_DTR 0x002
#define TIOCM_RTS 0x004
#define TIOCM_CTS 0x020
#define TIOCM_CD 0x040
#define TIOCM_RI 0x080
#define TIOCM_DSR 0x100
#define TIOCM_OUT1 0x2000
#define TIOCM_OUT2 0x4000
#define TIOCM_LOOP 0x8000

/* line disciplines */
#define N_TTY 0
#define N_NULL 27

static_assert(sizeof(struct termios) == 36);
static_assert(sizeof(struct termios2) == 44);
static_assert(sizeof(struct termio) == 18);
static_assert(sizeof(struct winsize) == 8);
