// What tests can ask of the hosted work queue.
#pragma once

extern "C" {
// Runs every queued work item (and what they queue) now; returns how many ran.
long hosted_run_work(void);
// Number of items queued and not yet run.
long hosted_pending_work(void);
// A background thread that runs queued and due delayed items as a worker
// would, for tests of code whose progress depends on its work running.
void hosted_work_thread_start(void);
void hosted_work_thread_stop(void);
}
