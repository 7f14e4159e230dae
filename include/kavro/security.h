/*
 * Calls into the security-module layer that other subsystems make.
 */
#pragma once

#include <kavro/types.h>

/* What an operation that kernel lockdown may forbid is about. */
enum lockdown_reason {
	LOCKDOWN_NONE,
	LOCKDOWN_MODULE_SIGNATURE,
	LOCKDOWN_DEV_MEM,
	LOCKDOWN_EFI_TEST,
	LOCKDOWN_KEXEC,
	LOCKDOWN_HIBERNATION,
	LOCKDOWN_PCI_ACCESS,
	LOCKDOWN_IOPORT,
	LOCKDOWN_MSR,
	LOCKDOWN_ACPI_TABLES,
	LOCKDOWN_DEVICE_TREE,
	LOCKDOWN_PCMCIA_CIS,
	LOCKDOWN_TIOCSSERIAL,
	LOCKDOWN_MODULE_PARAMETERS,
	LOCKDOWN_MMIOTRACE,
	LOCKDOWN_DEBUGFS,
	LOCKDOWN_XMON_WR,
	LOCKDOWN_BPF_WRITE_USER,
	LOCKDOWN_DBG_WRITE_KERNEL,
	LOCKDOWN_RTAS_ERROR_INJECTION,
	LOCKDOWN_INTEGRITY_MAX,
	LOCKDOWN_KCORE,
	LOCKDOWN_KPROBES,
	LOCKDOWN_BPF_READ_KERNEL,
	LOCKDOWN_DBG_READ_KERNEL,
	LOCKDOWN_PERF,
	LOCKDOWN_TRACEFS,
	LOCKDOWN_XMON_RW,
	LOCKDOWN_XFRM_SECRET,
	LOCKDOWN_CONFIDENTIALITY_MAX,
};
static_assert(LOCKDOWN_DEV_MEM == 2 && LOCKDOWN_CONFIDENTIALITY_MAX == 29);

struct task_struct;

extern "C" {
/* 0, or the error when lockdown forbids what the reason names. */
[[nodiscard]] int security_locked_down(enum lockdown_reason what);
/* A task's named attribute from a module (0: the first one) as a new
 * allocation in *value; its length or a negative error. */
int security_getprocattr(struct task_struct *p, int lsmid, const char *name, char **value);
/* Sets the caller's named attribute; the bytes used or a negative error. */
int security_setprocattr(int lsmid, const char *name, void *value, size_t size);
}
