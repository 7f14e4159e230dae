/* Load-average fixed point and the folding steps (loadavg.cpp). */
#pragma once

#define FSHIFT 11
#define FIXED_1 (1UL << FSHIFT)
#define EXP_1 1884
#define EXP_5 2014
#define EXP_15 2037

extern "C" {
extern unsigned long avenrun[3];
extern unsigned long calc_load_update;
unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active);
unsigned long calc_load_n(unsigned long load, unsigned long exp, unsigned long active, unsigned int n);
void get_avenrun(unsigned long *loads, unsigned long offset, int shift);
void calc_global_load(void);
struct rq;
void calc_load_migrate(struct rq *rq);
void calc_load_nohz_start(void);
void calc_load_nohz_remote(struct rq *rq);
void calc_load_nohz_stop(void);
}
