// What tests can ask of the hosted work queue.
#pragma once

extern "C" {
// Runs every queued work item (and what they queue) now; returns how many ran.
long hosted_run_work(void);
// Number of items queued and not yet run.
long hosted_pending_work(void);
}
