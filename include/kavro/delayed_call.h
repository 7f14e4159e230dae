/*
 * A call to make once its caller is done with something: the text of a
 * symbolic link that its file system allocated for one walk is freed
 * this way after the walk has used it.
 */
#pragma once

struct delayed_call {
	void (*fn)(void *);
	void *arg;
};

#define DEFINE_DELAYED_CALL(name) struct delayed_call name = {nullptr, nullptr}

static inline void set_delayed_call(struct delayed_call *call, void (*fn)(void *), void *arg)
{
	call->fn = fn;
	call->arg = arg;
}

static inline void do_delayed_call(struct delayed_call *call)
{
	if (call->fn)
		call->fn(call->arg);
	call->fn = nullptr;
}

static inline void clear_delayed_call(struct delayed_call *call) { call->fn = nullptr; }
