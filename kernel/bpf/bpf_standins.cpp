/*
 * Stand-ins for the bpf() commands whose subsystems are not built yet: the
 * BPF file system (pinning), attach points and links, task descriptor
 * queries, iterators and tokens. Each refuses the command, so
 * the caller learns that nothing was done.
 */
#include <kavro/bpf.h>
#include <kavro/errno.h>

#define BPF_CMD_STANDIN(name)                                                                      \
	extern "C" __attribute__((weak)) int name(union bpf_attr *, UserPtr<union bpf_attr>)       \
	{                                                                                          \
		return -EOPNOTSUPP;                                                                \
	}

BPF_CMD_STANDIN(bpf_obj_pin)
BPF_CMD_STANDIN(bpf_obj_get)
BPF_CMD_STANDIN(bpf_prog_attach)
BPF_CMD_STANDIN(bpf_prog_detach)
BPF_CMD_STANDIN(bpf_prog_query)
BPF_CMD_STANDIN(bpf_raw_tracepoint_open)
BPF_CMD_STANDIN(bpf_task_fd_query)
BPF_CMD_STANDIN(link_create)
BPF_CMD_STANDIN(link_update)
BPF_CMD_STANDIN(bpf_link_get_fd_by_id)
BPF_CMD_STANDIN(link_detach)
BPF_CMD_STANDIN(bpf_iter_create)
BPF_CMD_STANDIN(token_create)
