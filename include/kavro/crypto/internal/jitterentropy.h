/*
 * The CPU-jitter entropy collector: the timing of a fixed piece of work
 * (a memory walk and rounds of SHA3-256), measured hundreds of times per
 * output block and absorbed into a running SHA3-256 pool, watched by the
 * repetition count and adaptive proportion tests of SP 800-90B.
 */
#pragma once

#include <kavro/types.h>

struct shash_desc;

struct rand_data {
	struct shash_desc *hash_state;
	u64 prev_time;
	u64 last_delta;
	s64 last_delta2;
	unsigned int flags;
	unsigned int osr;
	unsigned char *mem;
	unsigned int memlocation;
	unsigned int memblocks;
	unsigned int memblocksize;
	unsigned int memaccessloops;
	int rct_count;
	unsigned int apt_cutoff;
	unsigned int apt_cutoff_permanent;
	unsigned int apt_observations;
	unsigned int apt_count;
	unsigned int apt_base;
	unsigned int health_failure;
	unsigned int apt_base_set : 1;
};

/* Creation flag: no memory buffer, so no memory walk. */
#define JENT_DISABLE_MEMORY_ACCESS (1 << 2)

/* Health failure bits. */
#define JENT_RCT_FAILURE 1
#define JENT_APT_FAILURE 2
#define JENT_APT_FAILURE_PERMANENT 0x20000
#define JENT_PERMANENT_FAILURE_MASK 0x30000
#define JENT_PERMANENT_FAILURE(x) ((x) > 16)

/* Start-up test results. */
enum {
	JENT_ENOTIME = 1,
	JENT_ECOARSETIME = 2,
	JENT_ENOMONOTONIC = 3,
	JENT_EHEALTH = 9,
	JENT_ERCT = 10,
	JENT_EMEM = 12,
};

#define JENT_MEMORY_SIZE 2048
#define JENT_APT_WINDOW_SIZE 512
#define JENT_RCT_CUTOFF_PER_OSR 30
#define JENT_STARTUP_MEASUREMENTS 1124
#define JENT_STARTUP_WARMUP 100
#define JENT_HASH_LOOP_COUNT 8
#define JENT_DIGEST_SIZE 32

extern "C" {
struct rand_data *jent_entropy_collector_alloc(unsigned int osr, unsigned int flags,
					       struct shash_desc *hash_state);
void jent_entropy_collector_free(struct rand_data *entropy_collector);
int jent_entropy_init(unsigned int osr, unsigned int flags, struct shash_desc *hash_state,
		      struct rand_data *p_ec);
int jent_read_entropy(struct rand_data *ec, unsigned char *data, unsigned int len);
void jent_rct_insert(struct rand_data *ec, int stuck);
void jent_apt_insert(struct rand_data *ec, unsigned int current_delta);

/* What the collector asks of the system (the crypto service's glue). */
u64 jent_get_nstime(void);
void *jent_zalloc(unsigned int len);
void jent_zfree(void *ptr);
void *jent_kvzalloc(unsigned int len);
void jent_kvzfree(void *ptr, unsigned int len);
int jent_hash_time(struct shash_desc *hash_state, u64 time, u8 *addtl, unsigned int addtl_len,
		   unsigned int hash_loop_cnt, unsigned int stuck);
int jent_read_random_block(struct shash_desc *hash_state, unsigned char *dst,
			   unsigned int dst_len);
}
