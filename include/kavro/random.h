/* The kernel's random numbers and the entropy that feeds them. */
#pragma once

#include <kavro/types.h>
#include <kavro/user_ptr.h>

struct file_operations;

/* getrandom flags. */
#define GRND_NONBLOCK 0x0001
#define GRND_RANDOM 0x0002
#define GRND_INSECURE 0x0004

extern "C" {
extern const struct file_operations random_fops;
extern const struct file_operations urandom_fops;

void get_random_bytes(void *buf, size_t len);
u8 get_random_u8(void);
u16 get_random_u16(void);
u32 get_random_u32(void);
u64 get_random_u64(void);
u32 __get_random_u32_below(u32 ceil);
bool rng_is_initialized(void);
int wait_for_random_bytes(void);

void add_device_randomness(const void *buf, size_t len);
void add_bootloader_randomness(const void *buf, size_t len);
void add_hwgenerator_randomness(const void *buf, size_t len, size_t entropy, bool sleep_after);
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
void add_interrupt_randomness(int irq);

void random_init_early(const char *command_line);
void random_init(void);

/* The body of getrandom(2). */
long ksys_getrandom(UserPtr<char> ubuf, size_t len, unsigned int flags);
}

static inline unsigned long get_random_long(void) { return get_random_u64(); }
