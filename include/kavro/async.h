/*
 * Asynchronous function calls: slow initialisation run in parallel, each
 * call with a cookie that grows monotonically, and waits for all calls
 * with smaller cookies (in one domain or in every registered one).
 */
#pragma once

#include <kavro/list.h>
#include <kavro/types.h>

typedef u64 async_cookie_t;
typedef void (*async_func_t)(void *data, async_cookie_t cookie);

struct device;

struct async_domain {
	struct list_head pending;
	unsigned registered : 1;
};

/* A domain whose calls also count for async_synchronize_full(). */
#define ASYNC_DOMAIN(_name)                                                    \
	struct async_domain _name = {.pending = LIST_HEAD_INIT(_name.pending), .registered = 1}

/* A domain waited for only through its own name. */
#define ASYNC_DOMAIN_EXCLUSIVE(_name)                                          \
	struct async_domain _name = {.pending = LIST_HEAD_INIT(_name.pending), .registered = 0}

extern "C" {
async_cookie_t async_schedule_node(async_func_t func, void *data, int node);
async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node,
					  struct async_domain *domain);
bool async_schedule_dev_nocall(async_func_t func, struct device *dev);
void async_synchronize_full(void);
void async_synchronize_full_domain(struct async_domain *domain);
void async_synchronize_cookie(async_cookie_t cookie);
void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain);
bool current_is_async(void);
void async_init(void);
}

static inline async_cookie_t async_schedule(async_func_t func, void *data)
{
	return async_schedule_node(func, data, -1);
}

static inline async_cookie_t async_schedule_domain(async_func_t func, void *data,
						   struct async_domain *domain)
{
	return async_schedule_node_domain(func, data, -1, domain);
}
