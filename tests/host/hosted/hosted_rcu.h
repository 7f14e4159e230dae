// What tests can ask of the hosted RCU services: each host thread is a CPU.
#pragma once

// A CPU accepts cross-CPU calls only while marked online.
void hosted_cpu_set_online(int cpu, bool online);
// Takes this CPU's pending cross-CPU calls, interrupt work and softirqs, as
// if interrupts had just been enabled; returns how many ran.
int hosted_cpu_poll(void);
// Whether RCU asked the calling thread to reschedule, clearing the request.
bool hosted_take_need_resched(void);
bool hosted_cpu_take_resched(int cpu);
void hosted_cpu_set_nohz_full(int cpu, bool on);

// Grace periods driven by a test that tracks its own readers: callbacks
// queued before hosted_rcu_gp_start() run at hosted_rcu_gp_end(), which
// returns how many ran. The test ends a grace period only after every
// reader has left the read-side section it was in at the start.
extern "C" {
void hosted_rcu_gp_start(void);
long hosted_rcu_gp_end(void);
}
