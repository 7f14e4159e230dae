/*
 * The login identity of tasks: the uid that logged in and the session it
 * started, kept by every task and inherited by its children.
 */
#pragma once

#include <kavro/uidgid.h>

/* The session id of a task that no login has marked. */
#define AUDIT_SID_UNSET ((unsigned int)-1)

extern "C" {
/* Marks the calling task as logged in as loginuid (INVALID_UID: not logged
   in), in a new session; 0 or -EPERM. */
int audit_set_loginuid(kuid_t loginuid);
}
