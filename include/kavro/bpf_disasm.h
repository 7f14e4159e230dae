/*
 * The one-line text form of a BPF instruction: the verifier log shows it
 * for every instruction it checks, and anything else that renders BPF
 * code uses the same form, so it stays stable.
 */
#pragma once

#include <kavro/bpf.h>
#include <kavro/compiler.h>

typedef __printf(2, 3) void (*bpf_insn_print_t)(void *private_data, const char *fmt, ...);
typedef const char *(*bpf_insn_revmap_call_t)(void *private_data, const struct bpf_insn *insn);
typedef const char *(*bpf_insn_print_imm_t)(void *private_data, const struct bpf_insn *insn,
					    __u64 full_imm);

struct bpf_insn_cbs {
	bpf_insn_print_t cb_print;
	bpf_insn_revmap_call_t cb_call; /* optional: a name for a call */
	bpf_insn_print_imm_t cb_imm;	/* optional: text of a 64-bit immediate */
	void *private_data;
};

extern "C" {

extern const char *const bpf_class_string[8];
extern const char *const bpf_alu_string[16];

/* Prints one instruction; a 64-bit immediate load also reads insn[1]. */
void print_bpf_insn(const struct bpf_insn_cbs *cbs, const struct bpf_insn *insn,
		    bool allow_ptr_leaks);
/* "bpf_<name>" for a helper number, "unknown" for one without a name. */
const char *func_id_name(int id);

} /* extern "C" */
