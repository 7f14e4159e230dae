/*
 * The CPU-jitter entropy collector. The least significant bits of the time
 * a fixed piece of work takes vary with caches, pipelines and buses; each
 * measured duration goes into a SHA3-256 pool, and 32 output bytes cost
 * 256 × osr measurements that were not stuck (320 × osr in FIPS mode).
 *
 * The timed work must stay exactly as written: the memory walk goes
 * through volatile accesses and the hash rounds are calls into the hash,
 * so the compiler can neither drop nor merge them.
 */

#include <kavro/crypto/internal/jitterentropy.h>
#include <kavro/crypto/algapi.h>
#include <kavro/kernel.h>

namespace {

constexpr unsigned int jent_apt_cutoff_lookup[15] = { 325, 422, 459, 477, 488, 494, 499, 502,
						      505, 507, 508, 509, 510, 511, 512 };
constexpr unsigned int jent_apt_cutoff_permanent_lookup[15] = { 355, 447, 479, 494, 502,
								507, 510, 512, 512, 512,
								512, 512, 512, 512, 512 };

void jent_apt_init(struct rand_data *ec, unsigned int osr)
{
	if (osr <= ARRAY_SIZE(jent_apt_cutoff_lookup)) {
		ec->apt_cutoff = jent_apt_cutoff_lookup[osr - 1];
		ec->apt_cutoff_permanent = jent_apt_cutoff_permanent_lookup[osr - 1];
	} else {
		ec->apt_cutoff = JENT_APT_WINDOW_SIZE;
		ec->apt_cutoff_permanent = JENT_APT_WINDOW_SIZE;
	}
}

void jent_apt_reset(struct rand_data *ec, unsigned int delta_masked)
{
	ec->apt_count = 0;
	ec->apt_base = delta_masked;
	ec->apt_observations = 0;
}

/* The verdicts of the health tests count only in FIPS mode. */
unsigned int jent_health_failure(struct rand_data *ec)
{
	if (!fips_enabled)
		return 0;
	return ec->health_failure;
}

inline u64 jent_delta(u64 prev, u64 next)
{
	return next - prev;
}

int jent_stuck(struct rand_data *ec, u64 current_delta)
{
	u64 delta2 = jent_delta(ec->last_delta, current_delta);
	u64 delta3 = jent_delta((u64)ec->last_delta2, delta2);

	ec->last_delta = current_delta;
	ec->last_delta2 = (s64)delta2;

	jent_apt_insert(ec, (unsigned int)current_delta);
	if (!current_delta || !delta2 || !delta3) {
		jent_rct_insert(ec, 1);
		return 1;
	}
	jent_rct_insert(ec, 0);
	return 0;
}

/* XOR of the time stamp's bits-wide slices, plus 2^min. */
u64 jent_loop_shuffle(unsigned int bits, unsigned int min)
{
	u64 time = jent_get_nstime();
	u64 shuffle = 0;
	u64 mask = (1ULL << bits) - 1;

	for (unsigned int i = 0; i < (256 + bits - 1) / bits; i++) {
		shuffle ^= time & mask;
		time = bits < 64 ? time >> bits : 0;
	}
	return shuffle + (1ULL << min);
}

void jent_memaccess(struct rand_data *ec, u64 loopcnt)
{
	/* The variable count is drawn even when the walk is skipped. */
	u64 acc_loop_cnt = jent_loop_shuffle(7, 0);

	if (!ec || !ec->mem)
		return;
	unsigned int wrap = ec->memblocksize * ec->memblocks;
	if (loopcnt)
		acc_loop_cnt = loopcnt;
	for (u64 i = 0; i < ec->memaccessloops + acc_loop_cnt; i++) {
		volatile unsigned char *tmpval = ec->mem + ec->memlocation;
		*tmpval = (unsigned char)((*tmpval + 1) & 0xff);
		ec->memlocation = (ec->memlocation + ec->memblocksize - 1) % wrap;
	}
}

int jent_condition_data(struct rand_data *ec, u64 time, int stuck)
{
	u32 addtl[4] = { (u32)ec->rct_count, ec->apt_observations, ec->apt_count, ec->apt_base };
	return jent_hash_time(ec->hash_state, time, (u8 *)addtl, sizeof(addtl),
			      JENT_HASH_LOOP_COUNT, stuck);
}

int jent_measure_jitter(struct rand_data *ec, u64 *ret_current_delta)
{
	jent_memaccess(ec, 0);

	u64 time = jent_get_nstime();
	u64 current_delta = jent_delta(ec->prev_time, time);
	ec->prev_time = time;

	int stuck = jent_stuck(ec, current_delta);
	if (jent_condition_data(ec, current_delta, stuck))
		stuck = 1;
	if (ret_current_delta)
		*ret_current_delta = current_delta;
	return stuck;
}

void jent_gen_entropy(struct rand_data *ec)
{
	unsigned int k = 0, safety_factor = fips_enabled ? 64 : 0;

	/* Only sets prev_time. */
	jent_measure_jitter(ec, nullptr);
	while (!jent_health_failure(ec)) {
		if (jent_measure_jitter(ec, nullptr))
			continue;
		if (++k >= (256 + safety_factor) * ec->osr)
			break;
	}
}

} // namespace

extern "C" {

void jent_rct_insert(struct rand_data *ec, int stuck)
{
	if (stuck) {
		ec->rct_count++;
		if (ec->rct_count >= (int)(JENT_RCT_CUTOFF_PER_OSR * ec->osr)) {
			/* The next stuck measurement starts the count again at 0. */
			ec->rct_count = -1;
			ec->health_failure |= JENT_RCT_FAILURE;
		}
	} else {
		ec->rct_count = 0;
	}
}

void jent_apt_insert(struct rand_data *ec, unsigned int current_delta)
{
	if (!ec->apt_base_set) {
		ec->apt_base = current_delta;
		ec->apt_base_set = 1;
		return;
	}
	if (current_delta == ec->apt_base) {
		ec->apt_count++;
		if (ec->apt_count >= ec->apt_cutoff_permanent)
			ec->health_failure |= JENT_APT_FAILURE_PERMANENT;
		else if (ec->apt_count >= ec->apt_cutoff)
			ec->health_failure |= JENT_APT_FAILURE;
	}
	ec->apt_observations++;
	if (ec->apt_observations >= JENT_APT_WINDOW_SIZE)
		jent_apt_reset(ec, current_delta);
}

int jent_read_entropy(struct rand_data *ec, unsigned char *data, unsigned int len)
{
	unsigned char *p = data;

	if (!ec)
		return -1;
	while (len > 0) {
		jent_gen_entropy(ec);

		unsigned int health = jent_health_failure(ec);
		if (health) {
			if (JENT_PERMANENT_FAILURE(health))
				return -3;
			/* Intermittent: the collector must pass its start-up test again. */
			if (jent_entropy_init(0, 0, nullptr, ec)) {
				ec->health_failure &= JENT_PERMANENT_FAILURE_MASK;
				return -3;
			}
			return -2;
		}

		unsigned int tocopy = min(len, (unsigned int)JENT_DIGEST_SIZE);
		if (jent_read_random_block(ec->hash_state, p, tocopy))
			return -1;
		len -= tocopy;
		p += tocopy;
	}
	return 0;
}

struct rand_data *jent_entropy_collector_alloc(unsigned int osr, unsigned int flags,
					       struct shash_desc *hash_state)
{
	auto *entropy_collector = (struct rand_data *)jent_zalloc(sizeof(struct rand_data));
	if (!entropy_collector)
		return nullptr;

	if (!(flags & JENT_DISABLE_MEMORY_ACCESS)) {
		entropy_collector->mem = (unsigned char *)jent_kvzalloc(JENT_MEMORY_SIZE);
		if (!entropy_collector->mem) {
			jent_zfree(entropy_collector);
			return nullptr;
		}
	}
	entropy_collector->memblocksize = 32;
	entropy_collector->memblocks = 64;
	entropy_collector->memaccessloops = 128;

	if (osr == 0)
		osr = 1;
	entropy_collector->osr = osr;
	entropy_collector->flags = flags;
	entropy_collector->hash_state = hash_state;
	jent_apt_init(entropy_collector, osr);

	jent_gen_entropy(entropy_collector);
	return entropy_collector;
}

void jent_entropy_collector_free(struct rand_data *entropy_collector)
{
	if (!entropy_collector)
		return;
	if (entropy_collector->mem)
		jent_kvzfree(entropy_collector->mem, JENT_MEMORY_SIZE);
	entropy_collector->mem = nullptr;
	jent_zfree(entropy_collector);
}

int jent_entropy_init(unsigned int osr, unsigned int flags, struct shash_desc *hash_state,
		      struct rand_data *p_ec)
{
	struct rand_data *ec = p_ec;
	int time_backwards = 0, ret = 0;

	if (!p_ec) {
		ec = jent_entropy_collector_alloc(osr, flags, hash_state);
		if (!ec)
			return JENT_EMEM;
	} else {
		jent_apt_reset(ec, 0);
		ec->apt_base_set = 0;
		ec->rct_count = 0;
		ec->health_failure &= ~(JENT_RCT_FAILURE | JENT_APT_FAILURE);
	}

	for (int i = 0; i < JENT_STARTUP_MEASUREMENTS; i++) {
		u64 delta = 0;
		jent_measure_jitter(ec, &delta);
		u64 end = ec->prev_time;
		u64 start = end - delta;

		if (!start || !end) {
			ret = JENT_ENOTIME;
			goto out;
		}
		if (!delta) {
			ret = JENT_ECOARSETIME;
			goto out;
		}
		if (i < JENT_STARTUP_WARMUP)
			continue;
		if (!(start < end))
			time_backwards++;
	}

	if (time_backwards > 3) {
		ret = JENT_ENOMONOTONIC;
		goto out;
	}
	{
		unsigned int health = jent_health_failure(ec);
		if (health)
			ret = (health & JENT_RCT_FAILURE) ? JENT_ERCT : JENT_EHEALTH;
	}
out:
	if (!p_ec)
		jent_entropy_collector_free(ec);
	return ret;
}

} // extern "C"
