/* Bracketing the printing of an oops. */
#pragma once

extern "C" {
/* Non-zero while an oops or panic report is being printed (console layer). */
extern int oops_in_progress;

/* 1 as an oops report starts, 0 when it has been printed. */
void bust_spinlocks(int yes);
}
