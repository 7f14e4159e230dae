/* Busy-wait delays, for contexts that cannot sleep. */
#pragma once

extern "C" {
void __delay(unsigned long loops);
void __const_udelay(unsigned long xloops);
void __udelay(unsigned long usecs);
void __ndelay(unsigned long nsecs);
void udelay(unsigned long usecs);
void ndelay(unsigned long nsecs);
void mdelay(unsigned long msecs);

/* Raw delay methods, chosen during boot as the CPU becomes known. */
void use_tsc_delay(void);
void use_tpause_delay(void);
void use_mwaitx_delay(void);
int read_current_timer(unsigned long *timer_val);
}
