// The random-number generator: entropy hashed into one BLAKE2s pool,
// extracted into a ChaCha20 base key, and output by fast key erasure so
// that a later compromise cannot recover earlier output. Readiness at 128
// (early) and 256 (ready) credited bits; getrandom and /dev/[u]random.
//
// One CPU runs for now: requests are served from the base key under its
// lock, without per-CPU keys or batches.

#include <kavro/random.h>
#include <kavro/syscalls.h>
#include <kavro/bug.h>
#include <kavro/crypto/blake2s.h>
#include <kavro/crypto/chacha.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/mm.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/timer.h>
#include <kavro/uaccess.h>
#include <kavro/uio.h>
#include <kavro/wait.h>
#include <kavro/utsname.h>
#include <kavro/uuid.h>
#include <kavro/sprintf.h>
#include <asm/archrandom.h>
#include <asm/tsc.h>
#include "../../init/boot_stages.h"

enum {
	POOL_BITS = BLAKE2S_HASH_SIZE * 8,
	POOL_READY_BITS = POOL_BITS,
	POOL_EARLY_BITS = POOL_READY_BITS / 2,
};

static enum { CRNG_EMPTY = 0, CRNG_EARLY = 1, CRNG_READY = 2 } crng_init = CRNG_EMPTY;
static DECLARE_WAIT_QUEUE_HEAD(crng_init_wait);

static struct {
	struct blake2s_state hash;
	spinlock_t lock;
	unsigned int init_bits;
	bool hash_ready;
} input_pool = {
	.hash = {},
	.lock = __SPIN_LOCK_UNLOCKED(input_pool.lock),
	.init_bits = 0,
	.hash_ready = false,
};

// The pool starts as a keyless BLAKE2s-256 state; made on first use, as
// the first inputs may come before any start-up routine of ours ran.
static void pool_hash_ready(void)
{
	if (unlikely(!input_pool.hash_ready)) {
		blake2s_init(&input_pool.hash, BLAKE2S_HASH_SIZE);
		input_pool.hash_ready = true;
	}
}

static inline void memzero_explicit(void *s, size_t count)
{
	memset(s, 0, count);
	asm volatile("" : : "r"(s) : "memory");
}

static inline void chacha_init_consts(u32 *state)
{
	state[0] = 0x61707865;
	state[1] = 0x3320646e;
	state[2] = 0x79622d32;
	state[3] = 0x6b206574;
}

static inline void chacha20_block(u32 *state, u8 *stream)
{
	chacha_block_generic(state, stream, 20);
}

static struct {
	u8 key[CHACHA_KEY_SIZE] __aligned(__alignof__(long));
	unsigned long generation;
	spinlock_t lock;
} base_crng = {
	.lock = __SPIN_LOCK_UNLOCKED(base_crng.lock),
};

static bool trust_cpu = true;
static bool trust_bootloader = true;

static int __init parse_trust_cpu(char *arg)
{
	return kstrtobool(arg, &trust_cpu) == 0;
}
__setup("random.trust_cpu=", parse_trust_cpu);

static int __init parse_trust_bootloader(char *arg)
{
	return kstrtobool(arg, &trust_bootloader) == 0;
}
__setup("random.trust_bootloader=", parse_trust_bootloader);

static bool crng_ready(void) { return crng_init >= CRNG_READY; }

extern "C" bool rng_is_initialized(void) { return crng_ready(); }

static void _mix_pool_bytes(const void *buf, size_t len)
{
	pool_hash_ready();
	blake2s_update(&input_pool.hash, static_cast<const u8 *>(buf), len);
}

static void mix_pool_bytes(const void *buf, size_t len)
{
	SpinLockIrqSaveGuard g(&input_pool.lock);
	_mix_pool_bytes(buf, len);
}

static unsigned long random_get_entropy(void) { return (unsigned long)rdtsc(); }

// Turns the pool into 32 bytes of key, continuing the pool from a state
// that cannot be rolled back to the one just used.
static void extract_entropy(void *buf, size_t len)
{
	unsigned long flags;
	u8 seed[BLAKE2S_HASH_SIZE], next_key[BLAKE2S_HASH_SIZE];
	struct {
		unsigned long rdseed[32 / sizeof(long)];
		size_t counter;
	} block;
	size_t i, longs;

	for (i = 0; i < ARRAY_SIZE(block.rdseed);) {
		longs = arch_get_random_seed_longs(&block.rdseed[i], ARRAY_SIZE(block.rdseed) - i);
		if (longs) {
			i += longs;
			continue;
		}
		longs = arch_get_random_longs(&block.rdseed[i], ARRAY_SIZE(block.rdseed) - i);
		if (longs) {
			i += longs;
			continue;
		}
		block.rdseed[i++] = random_get_entropy();
	}

	spin_lock_irqsave(&input_pool.lock, flags);
	pool_hash_ready();
	blake2s_final(&input_pool.hash, seed);
	block.counter = 0;
	blake2s(next_key, (u8 *)&block, seed, sizeof(next_key), sizeof(block), sizeof(seed));
	blake2s_init_key(&input_pool.hash, BLAKE2S_HASH_SIZE, next_key, sizeof(next_key));
	spin_unlock_irqrestore(&input_pool.lock, flags);
	memzero_explicit(next_key, sizeof(next_key));

	while (len) {
		i = min_t(size_t, len, BLAKE2S_HASH_SIZE);
		++block.counter;
		blake2s(static_cast<u8 *>(buf), (u8 *)&block, seed, i, sizeof(block), sizeof(seed));
		len -= i;
		buf = static_cast<u8 *>(buf) + i;
	}
	memzero_explicit(seed, sizeof(seed));
	memzero_explicit(&block, sizeof(block));
}

static void crng_reseed(void)
{
	unsigned long flags;
	u8 key[CHACHA_KEY_SIZE];

	extract_entropy(key, sizeof(key));
	spin_lock_irqsave(&base_crng.lock, flags);
	memcpy(base_crng.key, key, sizeof(base_crng.key));
	// Generation 0 and ULONG_MAX mean "never derived" elsewhere.
	if (++base_crng.generation == ULONG_MAX)
		base_crng.generation = 1;
	if (crng_init < CRNG_READY)
		crng_init = CRNG_READY;
	spin_unlock_irqrestore(&base_crng.lock, flags);
	memzero_explicit(key, sizeof(key));
}

// One ChaCha20 block from key: the first 32 bytes replace the key, the
// next random_data_len bytes are the output; the state is left with the
// old key and counter 1 for further blocks.
static void crng_fast_key_erasure(u8 key[CHACHA_KEY_SIZE], u32 chacha_state[CHACHA_STATE_WORDS],
				  u8 *random_data, size_t random_data_len)
{
	u8 first_block[CHACHA_BLOCK_SIZE];

	BUG_ON(random_data_len > 32);
	chacha_init_consts(chacha_state);
	memcpy(&chacha_state[4], key, CHACHA_KEY_SIZE);
	memset(&chacha_state[12], 0, sizeof(u32) * 4);
	chacha20_block(chacha_state, first_block);

	memcpy(key, first_block, CHACHA_KEY_SIZE);
	memcpy(random_data, first_block + CHACHA_KEY_SIZE, random_data_len);
	memzero_explicit(first_block, sizeof(first_block));
}

static void crng_make_state(u32 chacha_state[CHACHA_STATE_WORDS], u8 *random_data,
			    size_t random_data_len)
{
	unsigned long flags;
	SpinLockIrqSaveGuard g(&base_crng.lock);
	(void)flags;
	if (!crng_ready()) {
		// Before readiness the base key is fed straight from the pool
		// of whatever has been mixed in so far.
		if (crng_init == CRNG_EMPTY) {
			g.unlock();
			extract_entropy(base_crng.key, sizeof(base_crng.key));
			g.lock(&base_crng.lock);
		}
	}
	crng_fast_key_erasure(base_crng.key, chacha_state, random_data, random_data_len);
}

static void _get_random_bytes(void *buf, size_t len)
{
	u32 chacha_state[CHACHA_STATE_WORDS];
	u8 tmp[CHACHA_BLOCK_SIZE];
	size_t first_block_len;

	if (!len)
		return;
	first_block_len = min_t(size_t, 32, len);
	crng_make_state(chacha_state, static_cast<u8 *>(buf), first_block_len);
	len -= first_block_len;
	buf = static_cast<u8 *>(buf) + first_block_len;

	while (len) {
		if (len < CHACHA_BLOCK_SIZE) {
			chacha20_block(chacha_state, tmp);
			memcpy(buf, tmp, len);
			memzero_explicit(tmp, sizeof(tmp));
			break;
		}
		chacha20_block(chacha_state, static_cast<u8 *>(buf));
		if (unlikely(chacha_state[12] == 0))
			++chacha_state[13];
		len -= CHACHA_BLOCK_SIZE;
		buf = static_cast<u8 *>(buf) + CHACHA_BLOCK_SIZE;
	}
	memzero_explicit(chacha_state, sizeof(chacha_state));
}

extern "C" void get_random_bytes(void *buf, size_t len)
{
	_get_random_bytes(buf, len);
}

extern "C" u64 get_random_u64(void)
{
	u64 v;
	_get_random_bytes(&v, sizeof(v));
	return v;
}

extern "C" u32 get_random_u32(void)
{
	u32 v;
	_get_random_bytes(&v, sizeof(v));
	return v;
}

extern "C" u16 get_random_u16(void)
{
	u16 v;
	_get_random_bytes(&v, sizeof(v));
	return v;
}

extern "C" u8 get_random_u8(void)
{
	u8 v;
	_get_random_bytes(&v, sizeof(v));
	return v;
}

extern "C" u32 __get_random_u32_below(u32 ceil)
{
	// Lemire's method: multiply and reject the biased low part.
	u32 rand = get_random_u32();
	u64 mult;
	if (unlikely(!ceil))
		return rand;
	mult = (u64)ceil * rand;
	if (unlikely((u32)mult < ceil)) {
		u32 bound = -ceil % ceil;
		while (unlikely((u32)mult < bound))
			mult = (u64)ceil * get_random_u32();
	}
	return mult >> 32;
}

// ---- Entropy inputs ----

static void _credit_init_bits(size_t bits)
{
	unsigned int new_bits, orig;
	size_t add = min_t(size_t, bits, POOL_BITS);

	orig = READ_ONCE(input_pool.init_bits);
	do {
		new_bits = min_t(unsigned int, POOL_BITS, orig + add);
	} while (!try_cmpxchg(&input_pool.init_bits, &orig, new_bits));

	if (orig < POOL_READY_BITS && new_bits >= POOL_READY_BITS) {
		crng_reseed();
		pr_notice("crng init done\n");
		wake_up_all(&crng_init_wait);
	} else if (orig < POOL_EARLY_BITS && new_bits >= POOL_EARLY_BITS) {
		SpinLockIrqSaveGuard g(&base_crng.lock);
		if (crng_init == CRNG_EMPTY) {
			g.unlock();
			u8 key[CHACHA_KEY_SIZE];
			extract_entropy(key, sizeof(key));
			g.lock(&base_crng.lock);
			memcpy(base_crng.key, key, sizeof(key));
			memzero_explicit(key, sizeof(key));
			crng_init = CRNG_EARLY;
		}
	}
}

extern "C" void add_device_randomness(const void *buf, size_t len)
{
	unsigned long entropy = random_get_entropy();
	unsigned long flags;
	spin_lock_irqsave(&input_pool.lock, flags);
	_mix_pool_bytes(&entropy, sizeof(entropy));
	_mix_pool_bytes(buf, len);
	spin_unlock_irqrestore(&input_pool.lock, flags);
}

extern "C" void add_bootloader_randomness(const void *buf, size_t len)
{
	mix_pool_bytes(buf, len);
	if (trust_bootloader && !crng_ready() && len)
		_credit_init_bits(len * 8);
}

extern "C" void add_hwgenerator_randomness(const void *buf, size_t len, size_t entropy, bool)
{
	mix_pool_bytes(buf, len);
	if (!crng_ready() && entropy)
		_credit_init_bits(entropy);
}

extern "C" void add_input_randomness(unsigned int type, unsigned int code, unsigned int value)
{
	struct {
		unsigned long cycles;
		unsigned int num;
	} sample = {random_get_entropy(), type << 4 ^ code ^ code >> 4 ^ value};
	mix_pool_bytes(&sample, sizeof(sample));
}

extern "C" void add_interrupt_randomness(int irq)
{
	unsigned long sample[2] = {random_get_entropy(), (unsigned long)irq};
	mix_pool_bytes(sample, sizeof(sample));
}

// ---- Start-up ----

extern "C" void __init random_init_early(const char *command_line)
{
	unsigned long entropy[BLAKE2S_BLOCK_SIZE / sizeof(long)];
	size_t i, longs, arch_bits;

	for (i = 0, arch_bits = sizeof(entropy) * 8; i < ARRAY_SIZE(entropy);) {
		longs = arch_get_random_seed_longs(entropy, ARRAY_SIZE(entropy) - i);
		if (longs) {
			_mix_pool_bytes(entropy, sizeof(*entropy) * longs);
			i += longs;
			continue;
		}
		longs = arch_get_random_longs(entropy, ARRAY_SIZE(entropy) - i);
		if (longs) {
			_mix_pool_bytes(entropy, sizeof(*entropy) * longs);
			i += longs;
			continue;
		}
		arch_bits -= sizeof(*entropy) * 8;
		++i;
	}
	_mix_pool_bytes(command_line, strlen(command_line));

	// The CPU's own generator counts as entropy unless told otherwise.
	if (trust_cpu)
		_credit_init_bits(arch_bits);
}

extern "C" void __init random_init(void)
{
	unsigned long entropy = random_get_entropy();
	_mix_pool_bytes(&entropy, sizeof(entropy));
	_mix_pool_bytes(&init_uts_ns.name, sizeof(init_uts_ns.name));
	// A pool already credited in full seeds the key now.
	if (crng_ready())
		crng_reseed();
	if (!entropy && !crng_ready())
		pr_notice("no cycle counter, falling back to the pool alone\n");
}

// ---- getrandom and the devices ----

static ssize_t get_random_bytes_user(struct iov_iter *iter)
{
	u32 chacha_state[CHACHA_STATE_WORDS];
	u8 block[CHACHA_BLOCK_SIZE];
	size_t ret = 0, copied;

	if (unlikely(!iov_iter_count(iter)))
		return 0;

	// Short reads are served from the first block's output directly.
	crng_make_state(chacha_state, (u8 *)&chacha_state[4], CHACHA_KEY_SIZE);
	if (iov_iter_count(iter) <= CHACHA_KEY_SIZE) {
		ret = copy_to_iter(&chacha_state[4], CHACHA_KEY_SIZE, iter);
		goto out_zero_chacha;
	}

	for (;;) {
		chacha20_block(chacha_state, block);
		if (unlikely(chacha_state[12] == 0))
			++chacha_state[13];
		copied = copy_to_iter(block, sizeof(block), iter);
		ret += copied;
		if (!iov_iter_count(iter) || copied != sizeof(block))
			break;
	}
	memzero_explicit(block, sizeof(block));
out_zero_chacha:
	memzero_explicit(chacha_state, sizeof(chacha_state));
	return ret ? (ssize_t)ret : -EFAULT;
}

// ---- Jitter ----

// Cycle counts taken by a timer on another CPU (or on this one when it is
// alone) while this task keeps scheduling: the timing of the two against
// each other is the entropy, a bit credited every samples_per_bit samples.
struct entropy_timer_state {
	unsigned long entropy;
	struct timer_list timer;
	atomic_t samples;
	unsigned int samples_per_bit;
};

static void entropy_timer(struct timer_list *t)
{
	struct entropy_timer_state *state = container_of(t, struct entropy_timer_state, timer);
	unsigned long entropy = random_get_entropy();

	mix_pool_bytes(&entropy, sizeof(entropy));
	if (atomic_inc_return(&state->samples) % state->samples_per_bit == 0)
		_credit_init_bits(1);
}

// The next CPU for the timer, round-robin after `last`, this one only when
// it is the only one online. Preemption off.
static int next_entropy_cpu(int last)
{
	int self = smp_processor_id();
	for (unsigned int tries = 0; tries <= nr_cpu_ids; tries++) {
		last = cpumask_next(last, cpu_online_mask);
		if (last >= (int)nr_cpu_ids)
			last = cpumask_first(cpu_online_mask);
		if (last != self || num_online_cpus() == 1)
			return last;
	}
	return self;
}

static void try_to_generate_entropy(void)
{
	enum { NUM_TRIAL_SAMPLES = 8192, MAX_SAMPLES_PER_BIT = HZ / 15 };
	struct entropy_timer_state stack __aligned(64);
	unsigned int num_different = 0;
	unsigned long last = random_get_entropy();
	int cpu = -1;

	for (int i = 0; i < NUM_TRIAL_SAMPLES - 1; i++) {
		stack.entropy = random_get_entropy();
		if (stack.entropy != last)
			num_different++;
		last = stack.entropy;
	}
	stack.samples_per_bit = DIV_ROUND_UP(NUM_TRIAL_SAMPLES, num_different + 1);
	// A counter this coarse gives too little to be worth it.
	if (stack.samples_per_bit > MAX_SAMPLES_PER_BIT)
		return;

	atomic_set(&stack.samples, 0);
	timer_setup_on_stack(&stack.timer, entropy_timer, 0);
	while (!crng_ready() && !signal_pending(current)) {
		if (!timer_pending(&stack.timer) && try_to_del_timer_sync(&stack.timer) >= 0) {
			preempt_disable();
			cpu = next_entropy_cpu(cpu);
			stack.timer.expires = jiffies;
			add_timer_on(&stack.timer, cpu);
			preempt_enable();
		}
		mix_pool_bytes(&stack.entropy, sizeof(stack.entropy));
		schedule();
		stack.entropy = random_get_entropy();
	}
	mix_pool_bytes(&stack.entropy, sizeof(stack.entropy));
	timer_delete_sync(&stack.timer);
	destroy_timer_on_stack(&stack.timer);
}

extern "C" int wait_for_random_bytes(void)
{
	while (!crng_ready()) {
		try_to_generate_entropy();
		// Then sleep until readiness, a signal, or a second: the
		// jitter is tried again after each second.
		struct wait_queue_entry wait;
		init_wait_entry(&wait, 0);
		prepare_to_wait(&crng_init_wait, &wait, TASK_INTERRUPTIBLE);
		if (!crng_ready() && !signal_pending(current))
			schedule_timeout(HZ);
		finish_wait(&crng_init_wait, &wait);
		if (!crng_ready() && signal_pending(current))
			return -ERESTARTSYS;
	}
	return 0;
}

extern "C" long ksys_getrandom(UserPtr<char> ubuf, size_t len, unsigned int flags)
{
	struct iov_iter iter;
	int ret;

	if (flags & ~(GRND_NONBLOCK | GRND_RANDOM | GRND_INSECURE))
		return -EINVAL;
	// Asking for both kinds of not waiting is a contradiction.
	if ((flags & (GRND_INSECURE | GRND_RANDOM)) == (GRND_INSECURE | GRND_RANDOM))
		return -EINVAL;

	if (!crng_ready() && !(flags & GRND_INSECURE)) {
		if (flags & GRND_NONBLOCK)
			return -EAGAIN;
		ret = wait_for_random_bytes();
		if (unlikely(ret))
			return ret;
	}

	if (len > MAX_RW_COUNT)
		len = MAX_RW_COUNT;
	if (!access_ok(ubuf, len))
		return -EFAULT;
	iov_iter_ubuf(&iter, ITER_DEST, ubuf, len);
	return get_random_bytes_user(&iter);
}

static ssize_t write_pool_user(struct iov_iter *iter)
{
	u8 block[BLAKE2S_BLOCK_SIZE];
	ssize_t ret = 0;
	size_t copied;

	if (unlikely(!iov_iter_count(iter)))
		return 0;
	for (;;) {
		copied = copy_from_iter(block, sizeof(block), iter);
		ret += copied;
		mix_pool_bytes(block, copied);
		if (!iov_iter_count(iter) || copied != sizeof(block))
			break;
	}
	memzero_explicit(block, sizeof(block));
	return ret ? ret : -EFAULT;
}

static ssize_t random_write_iter(struct kiocb *, struct iov_iter *iter)
{
	return write_pool_user(iter);
}

static ssize_t urandom_read_iter(struct kiocb *, struct iov_iter *iter)
{
	return get_random_bytes_user(iter);
}

static ssize_t random_read_iter(struct kiocb *kiocb, struct iov_iter *iter)
{
	if (!crng_ready()) {
		if (kiocb->ki_filp->f_flags & O_NONBLOCK)
			return -EAGAIN;
		int ret = wait_for_random_bytes();
		if (ret)
			return ret;
	}
	return get_random_bytes_user(iter);
}

extern "C" const struct file_operations random_fops = {
	.llseek = noop_llseek,
	.read_iter = random_read_iter,
	.write_iter = random_write_iter,
};

extern "C" const struct file_operations urandom_fops = {
	.llseek = noop_llseek,
	.read_iter = urandom_read_iter,
	.write_iter = random_write_iter,
};

// ---- kernel/random sysctls ----

static int sysctl_poolsize = POOL_BITS;
static u8 sysctl_bootid[UUID_SIZE];

static int proc_do_entropy(const struct ctl_table *table, int write, void *buf, size_t *lenp,
			   loff_t *ppos)
{
	struct ctl_table fake_table = *table;
	int entropy_count = READ_ONCE(input_pool.init_bits);
	fake_table.data = &entropy_count;
	fake_table.maxlen = sizeof(entropy_count);
	if (write)
		return -EPERM;
	return proc_dointvec(&fake_table, write, buf, lenp, ppos);
}

// A fresh id on every read of "uuid"; "boot_id" is made once per boot.
static int proc_do_uuid(const struct ctl_table *table, int write, void *buf, size_t *lenp,
			loff_t *ppos)
{
	u8 tmp_uuid[UUID_SIZE], *uuid;
	char uuid_string[UUID_STRING_LEN + 1];
	struct ctl_table fake_table = {};

	if (write)
		return -EPERM;
	uuid = static_cast<u8 *>(table->data);
	if (!uuid) {
		uuid = tmp_uuid;
		generate_random_uuid(uuid);
	} else {
		static DEFINE_SPINLOCK(bootid_spinlock);
		SpinLockGuard<spinlock_t> g(&bootid_spinlock);
		if (!uuid[8])
			generate_random_uuid(uuid);
	}
	snprintf(uuid_string, sizeof(uuid_string), "%pU", uuid);
	fake_table.data = uuid_string;
	fake_table.maxlen = UUID_STRING_LEN;
	return proc_dostring(&fake_table, 0, buf, lenp, ppos);
}

static int proc_do_rointvec(const struct ctl_table *table, int write, void *buf, size_t *lenp,
			    loff_t *ppos)
{
	return write ? 0 : proc_dointvec(table, 0, buf, lenp, ppos);
}

static int sysctl_random_min_urandom_seed = 60;
static int sysctl_random_write_wakeup_bits = POOL_READY_BITS;

static const struct ctl_table random_table[] = {
	{.procname = "poolsize", .data = &sysctl_poolsize, .maxlen = sizeof(int), .mode = 0444,
	 .proc_handler = proc_dointvec},
	{.procname = "entropy_avail", .data = &input_pool.init_bits, .maxlen = sizeof(int),
	 .mode = 0444, .proc_handler = proc_do_entropy},
	{.procname = "write_wakeup_threshold", .data = &sysctl_random_write_wakeup_bits,
	 .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_do_rointvec},
	{.procname = "urandom_min_reseed_secs", .data = &sysctl_random_min_urandom_seed,
	 .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_do_rointvec},
	{.procname = "boot_id", .data = &sysctl_bootid, .mode = 0444,
	 .proc_handler = proc_do_uuid},
	{.procname = "uuid", .mode = 0444, .proc_handler = proc_do_uuid},
};

static int __init random_sysctls_init(void)
{
	register_sysctl_init("kernel/random", random_table);
	return 0;
}
device_initcall(random_sysctls_init);

SYSCALL_DEFINE3(getrandom, UserPtr<char>, ubuf, size_t, len, unsigned int, flags)
{
	return ksys_getrandom(ubuf, len, flags);
}
