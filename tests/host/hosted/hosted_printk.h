// What tests can ask of the hosted log: the clock printk stamps records
// with, and the console through which log text reaches hosted_take_log().
#pragma once

struct console;

extern "C" {
// The console registered at start-up that feeds hosted_log_append().
extern struct console hosted_console;
// local_clock() returns this many nanoseconds until changed (0 at start).
void hosted_set_local_clock(unsigned long long ns);
// Called from every local_clock() while set; nullptr clears it.
void hosted_set_local_clock_hook(void (*hook)(void));
}
