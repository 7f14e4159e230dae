/*
 * Lock debugging switch: on until the first report, after which the lock
 * checks stop so that one bug does not bury the log under consequences.
 */
#pragma once

extern "C" {
/* 1 while lock debugging is active. */
extern int debug_locks;
/* Set to keep the switch-off from making the console verbose. */
extern int debug_locks_silent;

/* Switches lock debugging off; 1 only for the call that did it (and was not silent). */
int debug_locks_off(void);
}
