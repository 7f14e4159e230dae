/*
 * Error sequence cookies: the latest write-back error of a file or
 * mapping together with a change counter, so that each opener learns of
 * every error exactly once through its own sampled cookie.
 *
 * Bits 0-11 hold the error (a positive error number), bit 12 says someone
 * has seen it, bits 13-31 count changes.
 */
#pragma once

#include <kavro/types.h>

typedef u32 errseq_t;

extern "C" {
errseq_t errseq_set(errseq_t *eseq, int err);
errseq_t errseq_sample(errseq_t *eseq);
[[nodiscard]] int errseq_check(errseq_t *eseq, errseq_t since);
[[nodiscard]] int errseq_check_and_advance(errseq_t *eseq, errseq_t *since);
}
