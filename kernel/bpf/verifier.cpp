/*
 * The BPF verifier: proves, by walking every path of a program over an
 * abstract state of its registers and stack, that each memory access is in
 * bounds, each register read was written, no pointer leaks where it may
 * not, and every path ends; then rewrites the program into the form the
 * interpreter runs.
 *
 * Scalars carry a tristate number and signed and unsigned bounds. Paths
 * that meet at a pruning point in a state already proven safe, or
 * contained in one, end there. A state that is still being explored is
 * never used to prove another: a path that comes back to it unchanged is
 * an endless loop.
 */
#include <kavro/bpf_disasm.h>
#include <kavro/bpf_verifier.h>
#include <kavro/bug.h>
#include <kavro/btf.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/jiffies.h>
#include <kavro/random.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>
#include <kavro/vmalloc.h>

#include <stdarg.h>

#define S64_MIN ((s64)(-S64_MAX - 1))
#define S32_MIN ((s32)(-S32_MAX - 1))
#define S16_MIN (-32768)
#define S16_MAX 32767

namespace {

constexpr s64 BPF_MAX_VAR_OFF = 1LL << 29;
constexpr u32 MAX_STATES_PER_INSN = 64;
constexpr u32 MAX_STORED_STATES = 16384;
/* History entries since the last checkpoint above which one is forced. */
constexpr u32 MAX_HIST_STRETCH = 40;

struct insn_aux {
	bool prune_point;
	bool jmp_point; /* a jump lands here: the history records the arrival */
	bool seen;
	struct bpf_map *map_ptr; /* ld_imm64 of a map or map value */
	u32 map_off;
};

struct state_list {
	struct state_list *next;
	int miss_cnt;
	int hit_cnt;
	/* Every scalar here and in every ancestor is precise: a fall-back from below can stop here. */
	bool all_precise;
	struct bpf_verifier_state state;
};

struct stack_elem {
	struct stack_elem *next;
	struct bpf_verifier_state st;
	u32 insn_idx;
	u32 prev_insn_idx;
	u64 log_pos; /* where the log stood when the path was put aside */
};

struct helper_proto;

/* One instruction of the jump history: where the path came from, and the stack slot it spilled or filled. */
struct insn_hist_entry {
	u32 idx;
	u32 prev_idx;
	u32 flags;
};

constexpr u32 INSN_F_FRAMENO_MASK = 0x7;
constexpr u32 INSN_F_SPI_SHIFT = 3;
constexpr u32 INSN_F_SPI_MASK = 0x3f;
constexpr u32 INSN_F_STACK_ACCESS = 1U << 9;

/* What the precision walk still needs a producer for: registers and stack slots per frame. */
struct backtrack_state {
	u32 frame;
	u32 reg_masks[MAX_CALL_FRAMES];
	u64 stack_masks[MAX_CALL_FRAMES];
};

struct env {
	struct bpf_prog *prog;
	struct bpf_insn *insns;
	u32 len;
	struct bpf_map *const *maps;
	u32 nr_maps;
	struct bpf_used_maps *used;
	const struct bpf_prog_btf_src *btf_src;
	struct bpf_verifier_caps caps;
	struct bpf_verifier_log *log;
	struct insn_aux *aux;
	struct state_list **explored;
	u32 explored_len; /* the length before the rewrites grew the program */
	u32 stored_states;
	struct bpf_verifier_state *cur;
	struct stack_elem *head;
	u32 stack_size;
	u32 insn_idx;
	u32 prev_insn_idx;
	u32 insn_processed;
	u32 jmps_processed;
	u32 prev_jmps_processed; /* the counts when the last checkpoint was made */
	u32 prev_insn_processed;
	/* Checkpoints taken off their lists that later states may still reach as parents. */
	struct state_list *free_list;
	u32 id_gen;
	u32 peak_states;
	u32 total_states;
	u32 max_states_per_insn; /* the most kept states compared at one instruction */
	/* The subprograms by start; the entry at subprog_cnt marks the end of the program. */
	struct bpf_subprog_info subprog_info[BPF_MAX_SUBPROGS + 2];
	u32 subprog_cnt;
	bool has_func_load; /* some instruction loads a function's address */
	/* What the log shows next to each instruction: the registers and stack
	 * slots the last instructions touched, and where the last line ended. */
	u32 scratched_regs;
	u64 scratched_stack_slots;
	u64 prev_log_pos;
	u64 prev_insn_print_pos;
	bool print_full_state; /* the next instruction starts a popped path */
	/* The jump history, shared by all paths: each state owns a range of it. */
	struct insn_hist_entry *insn_hist;
	u32 insn_hist_cap;
	int cur_hist_ent; /* this instruction's entry, or -1 */
	struct backtrack_state bt;
	char tmp_str_buf[320];
};

__printf(2, 0) void vverbose(struct env *env, const char *fmt, va_list args)
{
	if (env->log && env->log->level)
		bpf_verifier_vlog(env->log, fmt, args);
}

__printf(2, 3) void verbose(struct env *env, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	vverbose(env, fmt, args);
	va_end(args);
}

u32 base_type(u32 type)
{
	return type & BPF_BASE_TYPE_MASK;
}

bool type_may_be_null(u32 type)
{
	return type & PTR_MAYBE_NULL;
}

const char *reg_type_str(struct env *env, u32 type)
{
	static const char *const names[__BPF_REG_TYPE_MAX] = {
		"?",	    "scalar",	   "ctx",     "map_ptr",     "map_value", "map_key",
		"fp",	    "pkt_meta",	   "pkt",     "pkt_end",     "flow_keys", "sock",
		"sock_common", "tcp_sock", "tp_buffer", "xdp_sock", "ptr_",	   "mem",
		"arena",    "buf",	   "func",    "dynptr_ptr",
	};
	u32 base = base_type(type);
	const char *name = base < __BPF_REG_TYPE_MAX ? names[base] : "?";
	snprintf(env->tmp_str_buf, sizeof(env->tmp_str_buf), "%s%s%s",
		 (type & MEM_RDONLY) ? "rdonly_" : "", name,
		 type_may_be_null(type) ? "_or_null" : "");
	return env->tmp_str_buf;
}

const char *tnum_text(struct env *env, struct tnum t)
{
	tnum_strn(env->tmp_str_buf, sizeof(env->tmp_str_buf), t);
	return env->tmp_str_buf;
}

/* ---- the state as the log shows it ---- */

void mark_reg_scratched(struct env *env, u32 regno)
{
	env->scratched_regs |= 1U << regno;
}

void mark_stack_slot_scratched(struct env *env, u32 spi)
{
	env->scratched_stack_slots |= 1ULL << spi;
}

void mark_verifier_state_scratched(struct env *env)
{
	env->scratched_regs = ~0U;
	env->scratched_stack_slots = ~0ULL;
}

void mark_verifier_state_clean(struct env *env)
{
	env->scratched_regs = 0;
	env->scratched_stack_slots = 0;
}

bool verifier_state_scratched(const struct env *env)
{
	return env->scratched_regs || env->scratched_stack_slots;
}

/* Small signed numbers in decimal, the rest in hex. */
void verbose_snum(struct env *env, s64 num)
{
	if (num >= -32768 && num <= 32767)
		verbose(env, "%lld", (long long)num);
	else
		verbose(env, "%#llx", (unsigned long long)num);
}

void verbose_unum(struct env *env, u64 num)
{
	if (num <= 65535)
		verbose(env, "%llu", (unsigned long long)num);
	else
		verbose(env, "%#llx", (unsigned long long)num);
}

bool is_snum_decimal(s64 num)
{
	return num >= -32768 && num <= 32767;
}

/*
 * The eight bounds, trivial ones left out; a later bound of the same kind
 * with the same value joins the first one's name ("smin=smin32=0").
 */
void print_scalar_ranges(struct env *env, const struct bpf_reg_state *reg, const char **sep)
{
	struct {
		const char *name;
		u64 val;
		bool omit;
	} m[] = {
		{ "smin", (u64)reg->smin_value, reg->smin_value == S64_MIN },
		{ "smax", (u64)reg->smax_value, reg->smax_value == S64_MAX },
		{ "umin", reg->umin_value, reg->umin_value == 0 },
		{ "umax", reg->umax_value, reg->umax_value == U64_MAX },
		{ "smin32",
		  is_snum_decimal(reg->s32_min_value) ? (u64)(s64)reg->s32_min_value
						      : (u64)(u32)reg->s32_min_value,
		  reg->s32_min_value == S32_MIN },
		{ "smax32",
		  is_snum_decimal(reg->s32_max_value) ? (u64)(s64)reg->s32_max_value
						      : (u64)(u32)reg->s32_max_value,
		  reg->s32_max_value == S32_MAX },
		{ "umin32", reg->u32_min_value, reg->u32_min_value == 0 },
		{ "umax32", reg->u32_max_value, reg->u32_max_value == U32_MAX },
	};
	constexpr int n = sizeof(m) / sizeof(m[0]);

	for (int i = 0; i < n; i++) {
		if (m[i].omit)
			continue;
		bool neg = m[i].name[0] == 's' && (s64)m[i].val < 0;
		verbose(env, "%s%s=", *sep, m[i].name);
		*sep = ",";
		for (int j = i + 2; j < n; j += 2) {
			bool neg_j = m[j].name[0] == 's' && (s64)m[j].val < 0;
			if (m[j].omit || m[j].val != m[i].val || neg_j != neg)
				continue;
			verbose(env, "%s=", m[j].name);
			m[j].omit = true;
		}
		if (m[i].name[0] == 's')
			verbose_snum(env, (s64)m[i].val);
		else
			verbose_unum(env, m[i].val);
	}
}

bool type_is_map_ptr(u32 type)
{
	u32 base = base_type(type);
	return base == CONST_PTR_TO_MAP || base == PTR_TO_MAP_VALUE || base == PTR_TO_MAP_KEY;
}

/* A register of the frame state; a stack pointer into another frame names that frame. */
void print_reg_state(struct env *env, const struct bpf_func_state *state,
		     const struct bpf_reg_state *reg)
{
	u32 t = reg->type;
	const char *sep = "";

	if (t == SCALAR_VALUE && reg->precise)
		verbose(env, "P");
	if (t == SCALAR_VALUE && tnum_is_const(reg->var_off)) {
		verbose_snum(env, (s64)reg->var_off.value);
		return;
	}
	verbose(env, "%s", reg_type_str(env, t));
	if (base_type(t) == PTR_TO_ARENA)
		return;
	if (base_type(t) == PTR_TO_STACK) {
		if (reg->frameno != state->frameno)
			verbose(env, "[%d]", reg->frameno);
		if (tnum_is_const(reg->var_off)) {
			verbose_snum(env, (s64)(reg->var_off.value + (u64)(s64)reg->off));
			return;
		}
	}
	verbose(env, "(");
	if (reg->id) {
		verbose(env, "%sid=%d", sep, reg->id & ~(1U << 31));
		sep = ",";
	}
	if (reg->id & (1U << 31))
		verbose(env, "%+d", reg->off);
	if (reg->ref_obj_id) {
		verbose(env, "%sref_obj_id=%d", sep, reg->ref_obj_id);
		sep = ",";
	}
	if (type_is_map_ptr(t) && reg->map_ptr) {
		if (reg->map_ptr->name[0]) {
			verbose(env, "%smap=%s", sep, reg->map_ptr->name);
			sep = ",";
		}
		verbose(env, "%sks=%d,vs=%d", sep, reg->map_ptr->key_size, reg->map_ptr->value_size);
		sep = ",";
	}
	if (t != SCALAR_VALUE && reg->off) {
		verbose(env, "%soff=", sep);
		verbose_snum(env, reg->off);
		sep = ",";
	}
	if (tnum_is_const(reg->var_off)) {
		if (reg->var_off.value) {
			verbose(env, "%simm=", sep);
			verbose_snum(env, (s64)reg->var_off.value);
		}
	} else {
		print_scalar_ranges(env, reg, &sep);
		if (!tnum_is_unknown(reg->var_off))
			verbose(env, "%svar_off=%s", sep, tnum_text(env, reg->var_off));
	}
	verbose(env, ")");
}

/* One frame: registers and stack slots, all of them or only the scratched ones. */
void print_verifier_state(struct env *env, const struct bpf_func_state *state, bool print_all)
{
	static const char slot_chars[] = { '?', 'r', 'm', '0', 'd', 'i' };

	if (state->frameno)
		verbose(env, " frame%d:", state->frameno);
	for (u32 i = 0; i < MAX_BPF_REG; i++) {
		const struct bpf_reg_state *reg = &state->regs[i];
		if (reg->type == NOT_INIT)
			continue;
		if (!print_all && !(env->scratched_regs & (1U << i)))
			continue;
		verbose(env, " R%d=", i);
		print_reg_state(env, state, reg);
	}
	for (int i = 0; i < state->allocated_stack / BPF_REG_SIZE; i++) {
		const struct bpf_stack_state *slot = &state->stack[i];
		char types[BPF_REG_SIZE + 1];
		bool valid = false;

		if (!print_all && !(env->scratched_stack_slots & (1ULL << i)))
			continue;
		for (int j = 0; j < BPF_REG_SIZE; j++) {
			u8 st = slot->slot_type[j];
			if (st != STACK_INVALID)
				valid = true;
			types[j] = st < sizeof(slot_chars) ? slot_chars[st] : '?';
		}
		types[BPF_REG_SIZE] = 0;
		if (!valid)
			continue;
		verbose(env, " fp%d", (-i - 1) * BPF_REG_SIZE);
		if (slot->slot_type[BPF_REG_SIZE - 1] == STACK_SPILL) {
			/* The bytes of the spilled register show as the register itself. */
			char *r = strchr(types, 'r');
			if (r)
				*r = 0;
			verbose(env, "=%s", types);
			print_reg_state(env, state, &slot->spilled_ptr);
		} else {
			verbose(env, "=%s", types);
		}
	}
	if (state->acquired_refs && state->refs[0].id) {
		verbose(env, " refs=%d", state->refs[0].id);
		for (int i = 1; i < state->acquired_refs; i++)
			if (state->refs[i].id)
				verbose(env, ",%d", state->refs[i].id);
	}
	verbose(env, "\n");
	if (!print_all)
		mark_verifier_state_clean(env);
}

/* The state after an instruction, on the instruction's own line when nothing came between. */
void print_insn_state(struct env *env, const struct bpf_func_state *state)
{
	if (env->prev_log_pos && env->prev_log_pos == env->log->end_pos) {
		bpf_vlog_reset(env->log, env->prev_log_pos - 1);
		u64 p = env->prev_insn_print_pos;
		u64 w = round_up(max(p + 4, (u64)40), 8) - p - 1;
		verbose(env, "%*c;", (int)w, ' ');
	} else {
		verbose(env, "%d:", env->insn_idx);
	}
	print_verifier_state(env, state, false);
}

__printf(2, 3) void print_insn_cb(void *private_data, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	vverbose((struct env *)private_data, fmt, args);
	va_end(args);
}

void verbose_insn(struct env *env, const struct bpf_insn *insn)
{
	const struct bpf_insn_cbs cbs = {
		.cb_print = print_insn_cb,
		.cb_call = nullptr,
		.cb_imm = nullptr,
		.private_data = env,
	};
	print_bpf_insn(&cbs, insn, env->caps.allow_ptr_leaks);
}

/* ---- register state ---- */

void mark_reg_unbounded(struct bpf_reg_state *reg)
{
	reg->smin_value = S64_MIN;
	reg->smax_value = S64_MAX;
	reg->umin_value = 0;
	reg->umax_value = U64_MAX;
	reg->s32_min_value = S32_MIN;
	reg->s32_max_value = S32_MAX;
	reg->u32_min_value = 0;
	reg->u32_max_value = U32_MAX;
}

void mark_reg_unknown(struct bpf_reg_state *reg)
{
	*reg = {};
	reg->type = SCALAR_VALUE;
	reg->var_off = tnum_unknown;
	mark_reg_unbounded(reg);
}

void mark_reg_known(struct bpf_reg_state *reg, u64 imm)
{
	*reg = {};
	reg->type = SCALAR_VALUE;
	reg->var_off = tnum_const(imm);
	reg->smin_value = reg->smax_value = (s64)imm;
	reg->umin_value = reg->umax_value = imm;
	reg->s32_min_value = reg->s32_max_value = (s32)imm;
	reg->u32_min_value = reg->u32_max_value = (u32)imm;
}

void mark_reg_not_init(struct bpf_reg_state *reg)
{
	*reg = {};
	reg->type = NOT_INIT;
}

/* A pointer with no variable part. */
void mark_reg_ptr(struct bpf_reg_state *reg, u32 type, struct bpf_map *map)
{
	mark_reg_known(reg, 0);
	reg->type = type;
	reg->map_ptr = map;
}

bool reg_is_const(const struct bpf_reg_state *reg)
{
	return tnum_is_const(reg->var_off);
}

/* Tightens the bounds from the known bits, and the known bits from the bounds. */
void update_reg_bounds(struct bpf_reg_state *reg)
{
	struct tnum t = reg->var_off;
	reg->smin_value = max(reg->smin_value, (s64)(t.value | (t.mask & (u64)S64_MIN)));
	reg->smax_value = min(reg->smax_value, (s64)(t.value | (t.mask & (u64)S64_MAX)));
	reg->umin_value = max(reg->umin_value, t.value);
	reg->umax_value = min(reg->umax_value, t.value | t.mask);

	struct tnum s = tnum_subreg(t);
	reg->s32_min_value = max(reg->s32_min_value, (s32)(s.value | (s.mask & (u32)S32_MIN)));
	reg->s32_max_value = min(reg->s32_max_value, (s32)(s.value | (s.mask & (u32)S32_MAX)));
	reg->u32_min_value = max(reg->u32_min_value, (u32)s.value);
	reg->u32_max_value = min(reg->u32_max_value, (u32)(s.value | s.mask));
}

void deduce_bounds(struct bpf_reg_state *reg)
{
	/* A signed range that does not cross zero is an unsigned range too, and back. */
	if (reg->smin_value >= 0 || reg->smax_value < 0) {
		reg->smin_value = reg->umin_value = max((u64)reg->smin_value, reg->umin_value);
		reg->smax_value = reg->umax_value = min((u64)reg->smax_value, reg->umax_value);
	} else if ((s64)reg->umax_value >= 0) {
		reg->smin_value = reg->umin_value;
		reg->smax_value = reg->umax_value = min((u64)reg->smax_value, reg->umax_value);
	} else if ((s64)reg->umin_value < 0) {
		reg->smin_value = reg->umin_value = max((u64)reg->smin_value, reg->umin_value);
		reg->smax_value = reg->umax_value;
	}
	if (reg->s32_min_value >= 0 || reg->s32_max_value < 0) {
		reg->s32_min_value = reg->u32_min_value =
			max((u32)reg->s32_min_value, reg->u32_min_value);
		reg->s32_max_value = reg->u32_max_value =
			min((u32)reg->s32_max_value, reg->u32_max_value);
	} else if ((s32)reg->u32_max_value >= 0) {
		reg->s32_min_value = reg->u32_min_value;
		reg->s32_max_value = reg->u32_max_value =
			min((u32)reg->s32_max_value, reg->u32_max_value);
	} else if ((s32)reg->u32_min_value < 0) {
		reg->s32_min_value = reg->u32_min_value =
			max((u32)reg->s32_min_value, reg->u32_min_value);
		reg->s32_max_value = reg->u32_max_value;
	}
	/* A 64-bit range inside one 2^32 block bounds the low half too. */
	if ((reg->umin_value >> 32) == (reg->umax_value >> 32)) {
		reg->u32_min_value = max(reg->u32_min_value, (u32)reg->umin_value);
		reg->u32_max_value = min(reg->u32_max_value, (u32)reg->umax_value);
		if ((s32)reg->umin_value <= (s32)reg->umax_value) {
			reg->s32_min_value = max(reg->s32_min_value, (s32)reg->umin_value);
			reg->s32_max_value = min(reg->s32_max_value, (s32)reg->umax_value);
		}
	}
}

void bound_offset(struct bpf_reg_state *reg)
{
	struct tnum var64 = tnum_intersect(reg->var_off, tnum_range(reg->umin_value, reg->umax_value));
	struct tnum var32 = tnum_intersect(tnum_subreg(var64),
					   tnum_range(reg->u32_min_value, reg->u32_max_value));
	reg->var_off = tnum_or(tnum_clear_subreg(var64), var32);
}

void reg_bounds_sync(struct bpf_reg_state *reg)
{
	update_reg_bounds(reg);
	deduce_bounds(reg);
	deduce_bounds(reg);
	bound_offset(reg);
	update_reg_bounds(reg);
}

/* The register after a 32-bit result: the upper half is zero. */
void zext_32_to_64(struct bpf_reg_state *reg)
{
	reg->var_off = tnum_subreg(reg->var_off);
	reg->umin_value = reg->u32_min_value;
	reg->umax_value = reg->u32_max_value;
	reg->smin_value = reg->umin_value;
	reg->smax_value = reg->umax_value;
	reg_bounds_sync(reg);
}

/* Narrows a loaded value to its size: the upper bytes are zero. */
void coerce_reg_to_size(struct bpf_reg_state *reg, int size)
{
	if (size >= 8)
		return;
	reg->var_off = tnum_cast(reg->var_off, (u8)size);
	u64 mask = (1ULL << (size * 8)) - 1;
	if ((reg->umin_value & ~mask) == (reg->umax_value & ~mask)) {
		reg->umin_value &= mask;
		reg->umax_value &= mask;
	} else {
		reg->umin_value = 0;
		reg->umax_value = mask;
	}
	reg->smin_value = reg->umin_value;
	reg->smax_value = reg->umax_value;
	reg->u32_min_value = 0;
	reg->u32_max_value = U32_MAX;
	reg->s32_min_value = S32_MIN;
	reg->s32_max_value = S32_MAX;
	reg_bounds_sync(reg);
}

bool is_pointer_value(struct env *env, const struct bpf_reg_state *reg)
{
	return reg->type != SCALAR_VALUE && !env->caps.allow_ptr_leaks;
}

struct bpf_func_state *cur_func(struct env *env)
{
	return env->cur->frame[env->cur->curframe];
}

struct bpf_reg_state *cur_regs(struct env *env)
{
	return cur_func(env)->regs;
}

/* The frame whose stack a stack pointer points into. */
struct bpf_func_state *func(struct env *env, const struct bpf_reg_state *reg)
{
	return env->cur->frame[reg->frameno];
}

/* ---- precision: which scalars' exact values matter ---- */

bool is_pseudo_call(const struct bpf_insn *insn)
{
	return insn->code == (BPF_JMP | BPF_CALL) && insn->src_reg == BPF_PSEUDO_CALL;
}

int find_subprog(struct env *env, u32 off);

/* A subprogram whose function record gives it global linkage: checked once on its own. */
bool subprog_is_global(const struct env *env, int subprog)
{
	const struct bpf_prog_aux *aux = env->prog->aux;
	return aux->func_info_aux && aux->func_info_aux[subprog].linkage == BTF_FUNC_GLOBAL;
}

/*
 * Records the instruction in the current state's stretch of the jump
 * history: the instruction the path came from, and flags of a stack spill
 * or fill. A second record for the same instruction adds its flags.
 */
int push_insn_history(struct env *env, u32 flags)
{
	struct bpf_verifier_state *cur = env->cur;

	if (env->cur_hist_ent >= 0) {
		env->insn_hist[env->cur_hist_ent].flags |= flags;
		return 0;
	}
	if (cur->insn_hist_end >= env->insn_hist_cap) {
		u32 cap = max(env->insn_hist_cap * 2, 64U);
		auto *grown = (struct insn_hist_entry *)kvmalloc(cap * sizeof(struct insn_hist_entry),
								 GFP_KERNEL);
		if (!grown)
			return -ENOMEM;
		if (env->insn_hist)
			memcpy(grown, env->insn_hist, env->insn_hist_cap * sizeof(struct insn_hist_entry));
		kvfree(env->insn_hist);
		env->insn_hist = grown;
		env->insn_hist_cap = cap;
	}
	struct insn_hist_entry *p = &env->insn_hist[cur->insn_hist_end];
	p->idx = env->insn_idx;
	p->prev_idx = env->prev_insn_idx;
	p->flags = flags;
	env->cur_hist_ent = (int)cur->insn_hist_end++;
	return 0;
}

/* A spill to or fill from slot spi of a frame's stack, as the history records it. */
int record_stack_access(struct env *env, const struct bpf_func_state *state, int spi)
{
	return push_insn_history(env, INSN_F_STACK_ACCESS | state->frameno |
					      ((u32)spi << INSN_F_SPI_SHIFT));
}

void bt_reset(struct env *env)
{
	env->bt = {};
}

bool bt_empty(const struct backtrack_state *bt)
{
	for (u32 i = 0; i <= bt->frame && i < MAX_CALL_FRAMES; i++)
		if (bt->reg_masks[i] || bt->stack_masks[i])
			return false;
	return true;
}

/* "r0,r2,r4" for a register mask; "-8,-24" for a stack-slot mask. */
const char *fmt_reg_mask(struct env *env, u32 mask)
{
	char *buf = env->tmp_str_buf;
	size_t n = 0;
	buf[0] = 0;
	for (u32 i = 0; i < 32 && n < sizeof(env->tmp_str_buf); i++)
		if (mask & (1U << i))
			n += snprintf(buf + n, sizeof(env->tmp_str_buf) - n, "%sr%d", n ? "," : "", i);
	return buf;
}

const char *fmt_stack_mask(struct env *env, u64 mask)
{
	char *buf = env->tmp_str_buf;
	size_t n = 0;
	buf[0] = 0;
	for (u32 i = 0; i < 64 && n < sizeof(env->tmp_str_buf); i++)
		if (mask & (1ULL << i))
			n += snprintf(buf + n, sizeof(env->tmp_str_buf) - n, "%s%d", n ? "," : "",
				      -((int)i + 1) * BPF_REG_SIZE);
	return buf;
}

bool log_level2(struct env *env)
{
	return env->log->level & BPF_LOG_LEVEL2;
}

bool is_spilled_scalar(const struct bpf_stack_state *slot)
{
	return slot->slot_type[BPF_REG_SIZE - 1] == STACK_SPILL &&
	       slot->spilled_ptr.type == SCALAR_VALUE;
}

/* When the walk cannot follow a value, every scalar of every earlier state becomes precise. */
void mark_all_scalars_precise(struct env *env)
{
	if (log_level2(env))
		verbose(env, "mark_precise: frame%d: falling back to forcing all scalars precise\n",
			env->cur->curframe);
	for (struct bpf_verifier_state *st = env->cur->parent; st; st = st->parent) {
		/*
		 * Stored states only ever gain precision, so a chain marked once
		 * stays marked: without this, a path that calls the fall-back
		 * again and again would walk thousands of parents each time.
		 */
		struct state_list *sl = container_of(st, struct state_list, state);
		if (sl->all_precise)
			break;
		sl->all_precise = true;
		for (u32 f = 0; f <= st->curframe; f++) {
			struct bpf_func_state *func = st->frame[f];
			for (u32 r = 0; r < BPF_REG_FP; r++) {
				struct bpf_reg_state *reg = &func->regs[r];
				if (reg->type != SCALAR_VALUE || reg->precise)
					continue;
				reg->precise = true;
				if (log_level2(env))
					verbose(env, "force_precise: frame%d: forcing r%d to be precise\n", f, r);
			}
			for (int i = 0; i < func->allocated_stack / BPF_REG_SIZE; i++) {
				struct bpf_stack_state *slot = &func->stack[i];
				if (!is_spilled_scalar(slot) || slot->spilled_ptr.precise)
					continue;
				slot->spilled_ptr.precise = true;
				if (log_level2(env))
					verbose(env, "force_precise: frame%d: forcing fp%d to be precise\n", f,
						-(i + 1) * BPF_REG_SIZE);
			}
		}
	}
}

constexpr u32 BPF_REGMASK_ARGS = 0x3e; /* R1..R5 */

/*
 * One step of the walk backwards over instruction idx: what it produced
 * stops being needed, what it consumed becomes needed. subseq_idx is the
 * instruction the walk came from. -ENOTSUPP: the walk cannot follow.
 */
int backtrack_insn(struct env *env, int idx, int subseq_idx, const struct insn_hist_entry *hist)
{
	struct backtrack_state *bt = &env->bt;
	const struct bpf_insn *insn = &env->insns[idx];
	u8 cls = BPF_CLASS(insn->code), op = BPF_OP(insn->code), mode = BPF_MODE(insn->code);
	u32 dreg = 1U << insn->dst_reg, sreg = 1U << insn->src_reg;
	u32 *regs = &bt->reg_masks[bt->frame];

	if (insn->code == 0)
		return 0;
	if (log_level2(env)) {
		verbose(env, "mark_precise: frame%d: regs=%s ", bt->frame, fmt_reg_mask(env, *regs));
		verbose(env, "stack=%s before ", fmt_stack_mask(env, bt->stack_masks[bt->frame]));
		verbose(env, "%d: ", idx);
		verbose_insn(env, insn);
	}
	u32 fr = hist ? hist->flags & INSN_F_FRAMENO_MASK : 0;
	u32 spi = hist ? (hist->flags >> INSN_F_SPI_SHIFT) & INSN_F_SPI_MASK : 0;
	bool stack_access = hist && (hist->flags & INSN_F_STACK_ACCESS);

	if (cls == BPF_ALU || cls == BPF_ALU64) {
		if (!(*regs & dreg) || op == BPF_END || op == BPF_NEG)
			return 0;
		if (op == BPF_MOV)
			*regs &= ~dreg;
		if (BPF_SRC(insn->code) == BPF_X && insn->src_reg != BPF_REG_FP)
			*regs |= sreg;
		return 0;
	}
	if (cls == BPF_LDX) {
		if (!(*regs & dreg))
			return 0;
		*regs &= ~dreg;
		/* A fill from the stack: the spilled scalar's slot is what is needed now. */
		if (stack_access)
			bt->stack_masks[fr] |= 1ULL << spi;
		return 0;
	}
	if (cls == BPF_STX || cls == BPF_ST) {
		/* A scalar used as a base address: pointer subtraction went before. */
		if (*regs & dreg)
			return -ENOTSUPP;
		if (!stack_access || !(bt->stack_masks[fr] & (1ULL << spi)))
			return 0;
		bt->stack_masks[fr] &= ~(1ULL << spi);
		if (cls == BPF_STX)
			*regs |= sreg;
		return 0;
	}
	if (cls == BPF_JMP || cls == BPF_JMP32) {
		if (op == BPF_CALL && insn->src_reg == BPF_PSEUDO_CALL) {
			int subprog = find_subprog(env, idx + insn->imm + 1);
			if (subprog < 0)
				return -EFAULT;
			/* A global callee was not entered: its result is unknown anyway. */
			if (subprog_is_global(env, subprog)) {
				WARN_ONCE(subseq_idx != idx + 1, "verifier backtracking bug");
				if (*regs & BPF_REGMASK_ARGS) {
					verbose(env, "BUG regs %x\n", *regs);
					WARN_ONCE(1, "verifier backtracking bug");
					return -EFAULT;
				}
				*regs &= ~1U;
				return 0;
			}
			/* Leaving the callee backwards: only its arguments can still be needed. */
			if (*regs & ~BPF_REGMASK_ARGS) {
				verbose(env, "BUG regs %x\n", *regs);
				WARN_ONCE(1, "verifier backtracking bug");
				return -EFAULT;
			}
			if (bt->stack_masks[bt->frame]) {
				verbose(env, "BUG stack slots %llx\n",
					(unsigned long long)bt->stack_masks[bt->frame]);
				WARN_ONCE(1, "verifier backtracking bug (subprog leftover stack slots)");
				return -EFAULT;
			}
			if (bt->frame == 0) {
				verbose(env, "BUG subprog exit from frame 0\n");
				WARN_ONCE(1, "verifier backtracking bug");
				return -EFAULT;
			}
			bt->reg_masks[bt->frame - 1] |= *regs;
			*regs = 0;
			bt->frame--;
			return 0;
		}
		if (op == BPF_CALL) {
			if (insn->src_reg == BPF_PSEUDO_KFUNC_CALL && insn->imm == 0)
				return -ENOTSUPP;
			*regs &= ~1U;
			if (*regs & BPF_REGMASK_ARGS) {
				verbose(env, "BUG regs %x\n", *regs);
				WARN_ONCE(1, "verifier backtracking bug");
				return -EFAULT;
			}
			return 0;
		}
		if (op == BPF_EXIT) {
			/* Entering the callee backwards from the instruction after its call. */
			if (*regs & BPF_REGMASK_ARGS) {
				verbose(env, "BUG regs %x\n", *regs);
				WARN_ONCE(1, "verifier backtracking bug");
				return -EFAULT;
			}
			bool r0 = subseq_idx >= 1 && is_pseudo_call(&env->insns[subseq_idx - 1]) &&
				  (*regs & 1U);
			*regs &= ~1U;
			if (bt->frame + 1 >= MAX_CALL_FRAMES) {
				verbose(env, "BUG subprog enter from frame %d\n", bt->frame);
				WARN_ONCE(1, "verifier backtracking bug");
				return -EFAULT;
			}
			bt->frame++;
			if (r0)
				bt->reg_masks[bt->frame] |= 1U;
			return 0;
		}
		if (op != BPF_JA && BPF_SRC(insn->code) == BPF_X && (*regs & (dreg | sreg)))
			*regs |= dreg | sreg;
		return 0;
	}
	if (cls == BPF_LD) {
		if (!(*regs & dreg))
			return 0;
		*regs &= ~dreg;
		if (mode == BPF_ABS || mode == BPF_IND)
			return -ENOTSUPP;
	}
	return 0;
}

/*
 * The walk: from the current instruction back through the current state's
 * stretch and then each checkpoint's, marking in every checkpoint the
 * registers and slots whose producers are still being looked for, until
 * nothing is left. regno < 0: the masks were prepared by the caller.
 */
int __mark_chain_precision(struct env *env, int regno)
{
	struct backtrack_state *bt = &env->bt;
	struct bpf_verifier_state *st = env->cur;

	if (!env->caps.bpf_capable)
		return 0;
	bt->frame = st->curframe;
	if (regno >= 0) {
		if (cur_regs(env)[regno].type != SCALAR_VALUE) {
			WARN_ONCE(1, "backtracing misuse");
			return -EFAULT;
		}
		bt->reg_masks[bt->frame] |= 1U << regno;
	}
	if (bt_empty(bt))
		return 0;
	/*
	 * Checkpoints are forced every 40 history entries to keep this walk
	 * short; once the stored-state cap refuses them the stretch since the
	 * last one grows with every instruction, and walking it at each need
	 * is quadratic in the path's length. Marking everything in the
	 * parents is always sound and, done once per chain, cheap.
	 */
	if (st->insn_hist_end - st->insn_hist_start > MAX_HIST_STRETCH &&
	    env->stored_states >= MAX_STORED_STATES) {
		mark_all_scalars_precise(env);
		bt_reset(env);
		return 0;
	}

	int last = (int)env->insn_idx, first = (int)st->first_insn_idx, subseq = -1;
	bool skip_first = true;
	for (;;) {
		u32 hist_start = st->insn_hist_start, hist_end = st->insn_hist_end;
		if (log_level2(env))
			verbose(env, "mark_precise: frame%d: last_idx %d first_idx %d subseq_idx %d \n",
				bt->frame, last, first, subseq);
		if (last < 0) {
			/*
			 * The entry of a global function's own pass: its
			 * arguments are whatever the prototype allows, so
			 * there is nothing further back to mark.
			 */
			struct bpf_func_state *entry = st->frame[0];
			if (st->curframe == 0 && entry->subprogno > 0 && entry->callsite == -1 &&
			    !bt->stack_masks[0] && !(bt->reg_masks[0] & ~BPF_REGMASK_ARGS)) {
				for (u32 r = BPF_REG_1; r <= BPF_REG_5; r++)
					if ((bt->reg_masks[0] & (1U << r)) &&
					    entry->regs[r].type == SCALAR_VALUE)
						entry->regs[r].precise = true;
				bt->reg_masks[0] = 0;
				return 0;
			}
			verbose(env, "BUG backtracking func entry subprog %d reg_mask %x stack_mask %llx\n",
				st->frame[0]->subprogno, bt->reg_masks[bt->frame],
				(unsigned long long)bt->stack_masks[bt->frame]);
			WARN_ONCE(1, "verifier backtracking bug");
			return -EFAULT;
		}
		for (int i = last;;) {
			const struct insn_hist_entry *hist = nullptr;
			if (hist_end > hist_start && env->insn_hist[hist_end - 1].idx == (u32)i)
				hist = &env->insn_hist[hist_end - 1];
			if (!(skip_first && i == last)) {
				int err = backtrack_insn(env, i, subseq, hist);
				if (err == -ENOTSUPP) {
					mark_all_scalars_precise(env);
					bt_reset(env);
					return 0;
				}
				if (err)
					return err;
			}
			skip_first = false;
			if (bt_empty(bt))
				return 0;
			subseq = i;
			u32 cnt = hist_end - hist_start;
			if (i == first && (cnt == 0 || (cnt == 1 && env->insn_hist[hist_start].idx == (u32)i)))
				break;
			if (hist) {
				i = (int)hist->prev_idx;
				hist_end--;
			} else {
				i--;
			}
			if (i < 0 || (u32)i >= env->len) {
				verbose(env, "BUG backtracking idx %d\n", i);
				WARN_ONCE(1, "verifier backtracking bug");
				return -EFAULT;
			}
		}
		st = st->parent;
		if (!st)
			break;
		for (int fr = (int)bt->frame; fr >= 0; fr--) {
			struct bpf_func_state *func = st->frame[fr];
			for (u32 r = 0; r < 32; r++) {
				if (!(bt->reg_masks[fr] & (1U << r)))
					continue;
				struct bpf_reg_state *reg = &func->regs[r];
				/* Already precise: its producers were marked by an earlier walk. */
				if (reg->type != SCALAR_VALUE || reg->precise)
					bt->reg_masks[fr] &= ~(1U << r);
				else
					reg->precise = true;
			}
			for (u32 i = 0; i < 64; i++) {
				if (!(bt->stack_masks[fr] & (1ULL << i)))
					continue;
				if ((int)i >= func->allocated_stack / BPF_REG_SIZE) {
					verbose(env, "BUG backtracking (stack slot %d, total slots %d)\n", i,
						func->allocated_stack / BPF_REG_SIZE);
					WARN_ONCE(1, "verifier backtracking bug (stack slot out of bounds)");
					return -EFAULT;
				}
				struct bpf_stack_state *slot = &func->stack[i];
				if (slot->slot_type[0] != STACK_SPILL || slot->spilled_ptr.type != SCALAR_VALUE ||
				    slot->spilled_ptr.precise)
					bt->stack_masks[fr] &= ~(1ULL << i);
				else
					slot->spilled_ptr.precise = true;
			}
			if (log_level2(env)) {
				verbose(env, "mark_precise: frame%d: parent state regs=%s ", fr,
					fmt_reg_mask(env, bt->reg_masks[fr]));
				verbose(env, "stack=%s: ", fmt_stack_mask(env, bt->stack_masks[fr]));
				print_verifier_state(env, func, true);
			}
		}
		if (bt_empty(bt))
			return 0;
		subseq = first;
		last = (int)st->last_insn_idx;
		first = (int)st->first_insn_idx;
	}
	/* Something was not found, e.g. a slot reached through a register other than R10. */
	if (!bt_empty(bt)) {
		mark_all_scalars_precise(env);
		bt_reset(env);
	}
	return 0;
}

/* The exact value of the current frame's register regno matters for safety. */
int mark_chain_precision(struct env *env, u32 regno)
{
	bt_reset(env);
	return __mark_chain_precision(env, (int)regno);
}

/* ---- register operands ---- */

enum reg_arg_type { SRC_OP, DST_OP };

int check_reg_arg(struct env *env, u32 regno, enum reg_arg_type t)
{
	struct bpf_reg_state *regs = cur_regs(env);

	if (regno >= MAX_BPF_REG) {
		verbose(env, "R%d is invalid\n", regno);
		return -EINVAL;
	}
	mark_reg_scratched(env, regno);
	if (t == SRC_OP) {
		if (regs[regno].type == NOT_INIT) {
			verbose(env, "R%d !read_ok\n", regno);
			return -EACCES;
		}
		return 0;
	}
	if (regno == BPF_REG_FP) {
		verbose(env, "frame pointer is read only\n");
		return -EACCES;
	}
	mark_reg_unknown(&regs[regno]);
	return 0;
}

/* ---- stack ---- */

/* The frame's tracked stack, and its subprogram's depth, grow to cover size bytes. */
int grow_stack(struct env *env, struct bpf_func_state *state, int size)
{
	struct bpf_subprog_info *sub = &env->subprog_info[state->subprogno];

	size = (int)round_up((u32)size, (u32)BPF_REG_SIZE);
	if (size > state->allocated_stack)
		state->allocated_stack = size;
	if (size > sub->stack_depth)
		sub->stack_depth = (u16)size;
	return 0;
}

int check_stack_bounds(struct env *env, u32 regno, int off, int size, const char *infix,
		       bool write)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];

	if (!reg_is_const(reg)) {
		verbose(env, "R%d variable stack access prohibited for !root, var_off=%s off=%d\n", regno,
			tnum_text(env, reg->var_off), off);
		return -EACCES;
	}
	s64 min_off = (s64)reg->var_off.value + off;
	s64 max_off = min_off + size;
	/* Reads stay within what was written at some point, unless uninit reads are allowed. */
	s64 lowest = write || env->caps.allow_uninit_stack ? -MAX_BPF_STACK
							    : -func(env, reg)->allocated_stack;
	if (min_off < lowest || min_off >= 0 || max_off > 0) {
		verbose(env, "invalid%s stack R%d off=%d size=%d\n", infix, regno, (int)min_off, size);
		return max_off > 0 && min_off < 0 ? -EINVAL : -EACCES;
	}
	return grow_stack(env, func(env, reg), (int)-min_off);
}

bool is_spillable(u32 type)
{
	u32 base = base_type(type);
	return type != SCALAR_VALUE && type != NOT_INIT && base != SCALAR_VALUE;
}

int check_stack_write(struct env *env, struct bpf_func_state *state, int off, int size,
		      int value_regno, s32 imm)
{
	int spi = (-off - 1) / BPF_REG_SIZE;
	struct bpf_stack_state *slot = &state->stack[spi];
	struct bpf_reg_state *reg = value_regno >= 0 ? &cur_regs(env)[value_regno] : nullptr;

	mark_stack_slot_scratched(env, spi);

	if (size != BPF_REG_SIZE && slot->slot_type[7] == STACK_SPILL &&
	    slot->spilled_ptr.type != SCALAR_VALUE && !env->caps.allow_ptr_leaks) {
		verbose(env, "attempt to corrupt spilled pointer on stack\n");
		return -EACCES;
	}
	if (reg && is_spillable(reg->type)) {
		if (size != BPF_REG_SIZE) {
			verbose(env, "invalid size of register spill\n");
			return -EACCES;
		}
		if (off % BPF_REG_SIZE) {
			verbose(env, "misaligned stack access off %s+%d+%d size %d\n", "0", off, 0, size);
			return -EACCES;
		}
		/* The callee's stack is gone once it returns: the caller must not keep a pointer to it. */
		if (state != cur_func(env) && reg->type == PTR_TO_STACK) {
			verbose(env, "cannot spill pointers to stack into stack frame of the caller\n");
			return -EINVAL;
		}
		slot->spilled_ptr = *reg;
		for (u8 &t : slot->slot_type)
			t = STACK_SPILL;
		return record_stack_access(env, state, spi);
	}
	if (size == BPF_REG_SIZE && !(off % BPF_REG_SIZE) && reg && env->caps.bpf_capable) {
		/* A privileged scalar spill keeps the scalar's whole state. */
		slot->spilled_ptr = *reg;
		for (u8 &t : slot->slot_type)
			t = STACK_SPILL;
		return record_stack_access(env, state, spi);
	}
	/* Only a store of an immediate writes the immediate; an atomic operation's result is unknown. */
	bool store_imm = BPF_CLASS(env->insns[env->insn_idx].code) == BPF_ST;
	if (size == BPF_REG_SIZE && !(off % BPF_REG_SIZE) && !reg && store_imm &&
	    env->caps.bpf_capable) {
		mark_reg_known(&slot->spilled_ptr, (u64)(s64)imm);
		for (u8 &t : slot->slot_type)
			t = STACK_SPILL;
		return record_stack_access(env, state, spi);
	}
	/* Plain data: a spill the write lands in turns into unknown bytes. */
	if (slot->slot_type[7] == STACK_SPILL) {
		for (u8 &t : slot->slot_type)
			if (t != STACK_INVALID)
				t = STACK_MISC;
	}
	mark_reg_not_init(&slot->spilled_ptr);
	bool zero = reg ? (reg->type == SCALAR_VALUE && tnum_equals_const(reg->var_off, 0))
			: store_imm && imm == 0;
	/* Bytes known to be zero rely on the stored register being exactly zero. */
	if (zero && reg) {
		int err = mark_chain_precision(env, (u32)value_regno);
		if (err)
			return err;
	}
	for (int i = 0; i < size; i++) {
		int byte = off + i;
		int s = (-byte - 1) / BPF_REG_SIZE;
		state->stack[s].slot_type[(-byte - 1) % BPF_REG_SIZE] = zero ? STACK_ZERO : STACK_MISC;
		if (s != spi) {
			struct bpf_stack_state *other = &state->stack[s];
			if (other->slot_type[7] == STACK_SPILL) {
				for (u8 &t : other->slot_type)
					if (t != STACK_INVALID)
						t = STACK_MISC;
				mark_reg_not_init(&other->spilled_ptr);
			}
		}
	}
	return 0;
}

u8 stack_byte_type(struct bpf_func_state *state, int off)
{
	int spi = (-off - 1) / BPF_REG_SIZE;
	return state->stack[spi].slot_type[(-off - 1) % BPF_REG_SIZE];
}

int check_stack_read(struct env *env, struct bpf_func_state *state, int off, int size,
		     int dst_regno)
{
	int spi = (-off - 1) / BPF_REG_SIZE;
	struct bpf_stack_state *slot = &state->stack[spi];

	mark_stack_slot_scratched(env, spi);
	if (slot->slot_type[7] == STACK_SPILL) {
		if (size != BPF_REG_SIZE || off % BPF_REG_SIZE) {
			if (slot->spilled_ptr.type != SCALAR_VALUE) {
				verbose(env, "invalid size of register fill\n");
				return -EACCES;
			}
			if (dst_regno >= 0) {
				struct bpf_reg_state *dst = &cur_regs(env)[dst_regno];
				if (!(off % BPF_REG_SIZE)) {
					int err = record_stack_access(env, state, spi);
					if (err)
						return err;
				}
				if (!(off % BPF_REG_SIZE) && reg_is_const(&slot->spilled_ptr)) {
					mark_reg_known(dst, slot->spilled_ptr.var_off.value);
					coerce_reg_to_size(dst, size);
				} else if (!(off % BPF_REG_SIZE)) {
					*dst = slot->spilled_ptr;
					dst->id = 0;
					coerce_reg_to_size(dst, size);
				} else {
					mark_reg_unknown(dst);
					coerce_reg_to_size(dst, size);
				}
			}
			return 0;
		}
		if (dst_regno >= 0) {
			cur_regs(env)[dst_regno] = slot->spilled_ptr;
			return record_stack_access(env, state, spi);
		} else if (is_pointer_value(env, &slot->spilled_ptr)) {
			verbose(env, "leaking pointer from stack off %d\n", off);
			return -EACCES;
		}
		return 0;
	}
	bool all_zero = true;
	for (int i = 0; i < size; i++) {
		u8 t = stack_byte_type(state, off + i);
		if (t == STACK_ZERO)
			continue;
		all_zero = false;
		if (t == STACK_MISC || (t == STACK_INVALID && env->caps.allow_uninit_stack))
			continue;
		verbose(env, "invalid read from stack off %d+%d size %d\n", off, i, size);
		return -EACCES;
	}
	if (dst_regno >= 0) {
		if (all_zero)
			mark_reg_known(&cur_regs(env)[dst_regno], 0);
		else {
			mark_reg_unknown(&cur_regs(env)[dst_regno]);
			coerce_reg_to_size(&cur_regs(env)[dst_regno], size);
		}
	}
	return 0;
}

/* Memory a helper reads from the stack: every byte initialised. */
int check_stack_range_initialized(struct env *env, u32 regno, int off, int size, bool raw)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	struct bpf_func_state *state = func(env, reg);

	if (!reg_is_const(reg)) {
		verbose(env, "R%d%s variable offset stack access prohibited for !root, var_off=%s\n",
			regno, " indirect", tnum_text(env, reg->var_off));
		return -EACCES;
	}
	int min_off = (int)(s64)reg->var_off.value + reg->off + off;
	if (min_off < -MAX_BPF_STACK || min_off >= 0 || min_off + size > 0) {
		verbose(env, "invalid%s stack R%d off=%d size=%d\n", " indirect access to", regno,
			min_off, size);
		return -EACCES;
	}
	grow_stack(env, state, -min_off);
	for (int i = 0; i < size; i++) {
		int byte = min_off + i;
		struct bpf_stack_state *slot = &state->stack[(-byte - 1) / BPF_REG_SIZE];
		u8 *t = &slot->slot_type[(-byte - 1) % BPF_REG_SIZE];
		if (raw) {
			/* The helper writes here: the bytes become unknown data. */
			if (*t == STACK_SPILL) {
				for (u8 &x : slot->slot_type)
					x = STACK_MISC;
				mark_reg_not_init(&slot->spilled_ptr);
			}
			*t = STACK_MISC;
			continue;
		}
		if (*t == STACK_MISC || *t == STACK_ZERO ||
		    (*t == STACK_INVALID && env->caps.allow_uninit_stack))
			continue;
		if (*t == STACK_SPILL &&
		    (slot->spilled_ptr.type == SCALAR_VALUE || env->caps.allow_ptr_leaks))
			continue;
		verbose(env, "invalid%s read from stack R%d off %d+%d size %d\n", " indirect", regno,
			min_off, i, size);
		return -EACCES;
	}
	return 0;
}

/* ---- memory access ---- */

void report_region_access(struct env *env, const struct bpf_reg_state *reg, u32 mem_size, int off,
			  int size)
{
	if (base_type(reg->type) == PTR_TO_MAP_VALUE)
		verbose(env, "invalid access to map value, value_size=%d off=%d size=%d\n", mem_size, off,
			size);
	else
		verbose(env, "invalid access to memory, mem_size=%u off=%d size=%d\n", mem_size, off, size);
}

int check_mem_region_access(struct env *env, u32 regno, int off, int size, u32 mem_size,
			    bool zero_size_allowed)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];

	if (reg->smin_value < 0 &&
	    (reg->smin_value == S64_MIN || reg->smin_value + off != (s64)(s32)(reg->smin_value + off) ||
	     reg->smin_value + off < 0)) {
		verbose(env,
			"R%d min value is negative, either use unsigned index or do a if (index >=0) check.\n",
			regno);
		return -EACCES;
	}
	s64 lo = reg->smin_value + off;
	if (lo < 0 || (!zero_size_allowed && size <= 0) || lo + size > mem_size) {
		report_region_access(env, reg, mem_size, (int)lo, size);
		verbose(env, "R%d min value is outside of the allowed memory range\n", regno);
		return -EACCES;
	}
	if (reg->umax_value >= (u64)BPF_MAX_VAR_OFF) {
		verbose(env, "R%d unbounded memory access, make sure to bounds check any such access\n",
			regno);
		return -EACCES;
	}
	s64 hi = (s64)reg->umax_value + off;
	if (hi + size > mem_size) {
		report_region_access(env, reg, mem_size, (int)hi, size);
		verbose(env, "R%d max value is outside of the allowed memory range\n", regno);
		return -EACCES;
	}
	return 0;
}

enum access_src { ACCESS_DIRECT = 1, ACCESS_HELPER = 2 };

const char *btf_field_type_name(u32 type)
{
	switch (type) {
	case BPF_SPIN_LOCK: return "bpf_spin_lock";
	case BPF_TIMER: return "bpf_timer";
	case BPF_WORKQUEUE: return "bpf_wq";
	case BPF_KPTR_UNREF:
	case BPF_KPTR_REF: return "kptr";
	case BPF_KPTR_PERCPU: return "percpu_kptr";
	case BPF_LIST_HEAD: return "bpf_list_head";
	case BPF_LIST_NODE: return "bpf_list_node";
	case BPF_RB_ROOT: return "bpf_rb_root";
	case BPF_RB_NODE: return "bpf_rb_node";
	case BPF_REFCOUNT: return "bpf_refcount";
	default: return "unknown";
	}
}

/*
 * A map value's region, then its special fields: the kernel owns them, so
 * no load, store or helper may touch one. off already holds the register's
 * fixed offset.
 */
int check_map_access(struct env *env, u32 regno, int off, int size, bool zero_size_allowed,
		     enum access_src src)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];
	struct bpf_map *map = reg->map_ptr;
	int err = check_mem_region_access(env, regno, off, size, map->value_size, zero_size_allowed);
	if (err)
		return err;
	const struct btf_record *rec = map->record;
	if (IS_ERR_OR_NULL(rec))
		return 0;
	for (u32 i = 0; i < rec->cnt; i++) {
		const struct btf_field *f = &rec->fields[i];
		s64 start = f->offset, end = (s64)f->offset + f->size;
		if (!(reg->smin_value + off < end && start < (s64)reg->umax_value + off + size))
			continue;
		if (!(f->type & BPF_KPTR)) {
			verbose(env, "%s cannot be accessed directly by load/store\n",
				btf_field_type_name(f->type));
			return -EACCES;
		}
		if (src != ACCESS_DIRECT) {
			verbose(env, "kptr cannot be accessed indirectly by helper\n");
			return -EACCES;
		}
		if (!tnum_is_const(reg->var_off)) {
			verbose(env, "kptr access cannot have variable offset\n");
			return -EACCES;
		}
		if (start != (s64)(off + reg->var_off.value)) {
			verbose(env, "kptr access misaligned expected=%u off=%llu\n", f->offset,
				(unsigned long long)(off + reg->var_off.value));
			return -EACCES;
		}
		if (size != 8) {
			verbose(env, "kptr access size must be BPF_DW\n");
			return -EACCES;
		}
		/* Kernel pointers name kernel types, which no map can hold without kernel BTF. */
		verbose(env, "verifier internal error: kptr field without kernel type information\n");
		return -EFAULT;
	}
	return 0;
}

int check_ctx_access(struct env *env, u32 regno, int off, int size)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];

	if (reg->off < 0) {
		verbose(env, "negative offset %s ptr R%d off=%d disallowed\n", "ctx", regno, reg->off);
		return -EACCES;
	}
	if (reg->off) {
		verbose(env, "dereference of modified %s ptr R%d off=%d disallowed\n", "ctx", regno,
			reg->off);
		return -EACCES;
	}
	if (!tnum_equals_const(reg->var_off, 0)) {
		verbose(env, "variable %s access var_off=%s disallowed\n", "ctx",
			tnum_text(env, reg->var_off));
		return -EACCES;
	}
	/* The syscall program's context is a plain buffer the caller hands in. */
	if (off < 0 || off >= 65535 || off % size) {
		verbose(env, "invalid bpf_context access off=%d size=%d\n", off, size);
		return -EACCES;
	}
	if ((u32)(off + size) > env->prog->aux->max_ctx_offset)
		env->prog->aux->max_ctx_offset = off + size;
	return 0;
}

int bpf_size_bytes(u8 size)
{
	switch (size) {
	case BPF_B: return 1;
	case BPF_H: return 2;
	case BPF_W: return 4;
	default: return 8;
	}
}

enum { BPF_READ = 1, BPF_WRITE = 2 };

int check_mem_access(struct env *env, u32 regno, int off, int size, int t, int value_regno,
		     s32 imm, bool is_ldsx)
{
	struct bpf_reg_state *regs = cur_regs(env);
	struct bpf_reg_state *reg = &regs[regno];
	struct bpf_reg_state *val = value_regno >= 0 ? &regs[value_regno] : nullptr;
	int err;

	switch (reg->type) {
	case PTR_TO_STACK: {
		if (!tnum_is_aligned(tnum_add(reg->var_off, tnum_const((u64)(s64)(reg->off + off))),
				     (u64)size)) {
			verbose(env, "misaligned stack access off %s+%d+%d size %d\n",
				tnum_text(env, reg->var_off), reg->off, off, size);
			return -EACCES;
		}
		off += reg->off;
		err = check_stack_bounds(env, regno, off, size, t == BPF_WRITE ? " write to" : " read from",
					 t == BPF_WRITE);
		if (err)
			return err;
		off += (int)(s64)reg->var_off.value;
		if (t == BPF_WRITE)
			return check_stack_write(env, func(env, reg), off, size, value_regno, imm);
		err = check_stack_read(env, func(env, reg), off, size, value_regno);
		break;
	}
	case PTR_TO_MAP_VALUE: {
		struct bpf_map *map = reg->map_ptr;
		if (t == BPF_WRITE && val && is_pointer_value(env, val)) {
			verbose(env, "R%d leaks addr into map\n", value_regno);
			return -EACCES;
		}
		if (t == BPF_WRITE && (map->map_flags & BPF_F_RDONLY_PROG)) {
			verbose(env, "write into map forbidden, value_size=%d off=%d size=%d\n",
				map->value_size, reg->off + off, size);
			return -EACCES;
		}
		if (t == BPF_READ && (map->map_flags & BPF_F_WRONLY_PROG)) {
			verbose(env, "read from map forbidden, value_size=%d off=%d size=%d\n",
				map->value_size, reg->off + off, size);
			return -EACCES;
		}
		err = check_map_access(env, regno, reg->off + off, size, false, ACCESS_DIRECT);
		if (err)
			return err;
		if (t == BPF_READ && value_regno >= 0) {
			mark_reg_unknown(&regs[value_regno]);
			coerce_reg_to_size(&regs[value_regno], size);
		}
		break;
	}
	case PTR_TO_MEM:
		/* Memory a global function's caller lent it: mem_size bytes from the base. */
		err = check_mem_region_access(env, regno, reg->off + off, size, reg->mem_size, false);
		if (err)
			return err;
		if (t == BPF_READ && value_regno >= 0) {
			mark_reg_unknown(&regs[value_regno]);
			coerce_reg_to_size(&regs[value_regno], size);
		}
		break;
	case PTR_TO_CTX:
		if (t == BPF_WRITE && val && is_pointer_value(env, val)) {
			verbose(env, "R%d leaks addr into ctx\n", value_regno);
			return -EACCES;
		}
		err = check_ctx_access(env, regno, off, size);
		if (err)
			return err;
		if (t == BPF_READ && value_regno >= 0) {
			mark_reg_unknown(&regs[value_regno]);
			coerce_reg_to_size(&regs[value_regno], size);
		}
		break;
	default:
		verbose(env, "R%d invalid mem access '%s'\n", regno, reg_type_str(env, reg->type));
		return -EACCES;
	}
	if (t == BPF_READ && value_regno >= 0 && is_ldsx &&
	    regs[value_regno].type == SCALAR_VALUE && size < 8) {
		/* Sign extension: known only when the value was known. */
		struct bpf_reg_state *dst = &regs[value_regno];
		if (reg_is_const(dst)) {
			u64 v = dst->var_off.value;
			s64 sx = size == 1 ? (s8)v : size == 2 ? (s16)v : (s32)v;
			mark_reg_known(dst, (u64)sx);
		} else {
			mark_reg_unknown(dst);
			s64 lim = 1LL << (size * 8 - 1);
			dst->smin_value = -lim;
			dst->smax_value = lim - 1;
			reg_bounds_sync(dst);
		}
	}
	return err;
}

/* ---- ALU ---- */

bool signed_add_overflows(s64 a, s64 b)
{
	s64 r;
	return __builtin_add_overflow(a, b, &r);
}

bool signed_sub_overflows(s64 a, s64 b)
{
	s64 r;
	return __builtin_sub_overflow(a, b, &r);
}

void scalar_add(struct bpf_reg_state *dst, const struct bpf_reg_state *src)
{
	if (signed_add_overflows(dst->smin_value, src->smin_value) ||
	    signed_add_overflows(dst->smax_value, src->smax_value)) {
		dst->smin_value = S64_MIN;
		dst->smax_value = S64_MAX;
	} else {
		dst->smin_value += src->smin_value;
		dst->smax_value += src->smax_value;
	}
	if (dst->umin_value + src->umin_value < src->umin_value ||
	    dst->umax_value + src->umax_value < src->umax_value) {
		dst->umin_value = 0;
		dst->umax_value = U64_MAX;
	} else {
		dst->umin_value += src->umin_value;
		dst->umax_value += src->umax_value;
	}
	dst->var_off = tnum_add(dst->var_off, src->var_off);
}

void scalar_sub(struct bpf_reg_state *dst, const struct bpf_reg_state *src)
{
	if (signed_sub_overflows(dst->smin_value, src->smax_value) ||
	    signed_sub_overflows(dst->smax_value, src->smin_value)) {
		dst->smin_value = S64_MIN;
		dst->smax_value = S64_MAX;
	} else {
		dst->smin_value -= src->smax_value;
		dst->smax_value -= src->smin_value;
	}
	if (dst->umin_value < src->umax_value) {
		dst->umin_value = 0;
		dst->umax_value = U64_MAX;
	} else {
		dst->umin_value -= src->umax_value;
		dst->umax_value -= src->umin_value;
	}
	dst->var_off = tnum_sub(dst->var_off, src->var_off);
}

/* The 32-bit bounds start again from the 64-bit ones before a 32-bit result is derived. */
void reset_32_from_tnum(struct bpf_reg_state *reg)
{
	reg->s32_min_value = S32_MIN;
	reg->s32_max_value = S32_MAX;
	reg->u32_min_value = 0;
	reg->u32_max_value = U32_MAX;
}

/* Computes dst op src for a known pair, as the interpreter would. */
u64 alu_const(u8 op, bool is64, s16 off, u64 a, u64 b, bool *ok)
{
	*ok = true;
	if (!is64) {
		a = (u32)a;
		b = (u32)b;
	}
	u64 r = 0;
	u32 sh = is64 ? 63 : 31;
	switch (op) {
	case BPF_ADD: r = a + b; break;
	case BPF_SUB: r = a - b; break;
	case BPF_MUL: r = a * b; break;
	case BPF_OR: r = a | b; break;
	case BPF_AND: r = a & b; break;
	case BPF_XOR: r = a ^ b; break;
	case BPF_LSH: r = a << (b & sh); break;
	case BPF_RSH: r = a >> (b & sh); break;
	case BPF_ARSH:
		r = is64 ? (u64)((s64)a >> (b & sh)) : (u32)((s32)a >> (b & sh));
		break;
	case BPF_MOV: r = b; break;
	default: *ok = false; return 0;
	}
	return is64 ? r : (u32)r;
}

int adjust_scalar_min_max_vals(struct env *env, struct bpf_insn *insn, struct bpf_reg_state *dst,
			       struct bpf_reg_state src)
{
	u8 op = BPF_OP(insn->code);
	bool is64 = BPF_CLASS(insn->code) == BPF_ALU64;

	if (!is64) {
		/* The low halves only; the result is zero-extended. */
		dst->var_off = tnum_subreg(dst->var_off);
		src.var_off = tnum_subreg(src.var_off);
		dst->umin_value = dst->u32_min_value;
		dst->umax_value = dst->u32_max_value;
		dst->smin_value = dst->umin_value;
		dst->smax_value = dst->umax_value;
		src.umin_value = src.u32_min_value;
		src.umax_value = src.u32_max_value;
		src.smin_value = src.umin_value;
		src.smax_value = src.umax_value;
	}

	if (reg_is_const(dst) && reg_is_const(&src)) {
		bool ok;
		u64 r = alu_const(op, is64, insn->off, dst->var_off.value, src.var_off.value, &ok);
		if (ok) {
			mark_reg_known(dst, r);
			return 0;
		}
	}

	u32 bits = is64 ? 64 : 32;
	switch (op) {
	case BPF_ADD:
		scalar_add(dst, &src);
		break;
	case BPF_SUB:
		scalar_sub(dst, &src);
		break;
	case BPF_MUL:
		if (dst->umax_value <= U32_MAX && src.umax_value <= U32_MAX && dst->smin_value >= 0 &&
		    src.smin_value >= 0) {
			dst->umin_value *= src.umin_value;
			dst->umax_value *= src.umax_value;
			dst->smin_value = (s64)dst->umin_value;
			dst->smax_value = (s64)dst->umax_value;
		} else {
			mark_reg_unbounded(dst);
		}
		dst->var_off = tnum_mul(dst->var_off, src.var_off);
		break;
	case BPF_AND:
	case BPF_OR:
	case BPF_XOR:
		dst->var_off = op == BPF_AND ? tnum_and(dst->var_off, src.var_off)
			     : op == BPF_OR ? tnum_or(dst->var_off, src.var_off)
					    : tnum_xor(dst->var_off, src.var_off);
		mark_reg_unbounded(dst);
		break;
	case BPF_LSH:
	case BPF_RSH:
	case BPF_ARSH:
		if (reg_is_const(&src) && src.var_off.value < bits) {
			u8 sh = (u8)src.var_off.value;
			if (op == BPF_LSH)
				dst->var_off = tnum_lshift(dst->var_off, sh);
			else if (op == BPF_RSH)
				dst->var_off = tnum_rshift(dst->var_off, sh);
			else
				dst->var_off = tnum_arshift(dst->var_off, sh, (u8)bits);
		} else {
			dst->var_off = tnum_unknown;
		}
		mark_reg_unbounded(dst);
		break;
	default:
		/* Division, modulo and the rest: nothing is known of the result. */
		dst->var_off = tnum_unknown;
		mark_reg_unbounded(dst);
		if (op == BPF_DIV && insn->off == 0) {
			dst->umin_value = 0;
		}
		break;
	}
	reset_32_from_tnum(dst);
	if (!is64) {
		dst->var_off = tnum_subreg(dst->var_off);
		dst->smin_value = dst->umin_value = 0;
		dst->smax_value = dst->umax_value = U32_MAX;
		if (op == BPF_ADD || op == BPF_SUB) {
			/* Ranges computed on the zero-extended halves hold unless they wrapped. */
			mark_reg_unbounded(dst);
		}
		reg_bounds_sync(dst);
		zext_32_to_64(dst);
		return 0;
	}
	reg_bounds_sync(dst);
	return 0;
}

const char *op_name(u8 op)
{
	switch (op) {
	case BPF_ADD: return "add";
	case BPF_SUB: return "sub";
	case BPF_MUL: return "mul";
	case BPF_DIV: return "div";
	case BPF_OR: return "or";
	case BPF_AND: return "and";
	case BPF_LSH: return "lsh";
	case BPF_RSH: return "rsh";
	case BPF_NEG: return "neg";
	case BPF_MOD: return "mod";
	case BPF_XOR: return "xor";
	case BPF_MOV: return "mov";
	case BPF_ARSH: return "arsh";
	default: return "end";
	}
}

int adjust_ptr_min_max_vals(struct env *env, struct bpf_insn *insn, u32 ptr_regno,
			    const struct bpf_reg_state *ptr, const struct bpf_reg_state *off_reg)
{
	struct bpf_reg_state *dst = &cur_regs(env)[insn->dst_reg];
	u8 op = BPF_OP(insn->code);

	if (BPF_CLASS(insn->code) != BPF_ALU64) {
		verbose(env, "R%d 32-bit pointer arithmetic prohibited\n", insn->dst_reg);
		return -EACCES;
	}
	if (type_may_be_null(ptr->type)) {
		verbose(env, "R%d pointer arithmetic on %s prohibited, null-check it first\n",
			insn->dst_reg, reg_type_str(env, ptr->type));
		return -EACCES;
	}
	switch (base_type(ptr->type)) {
	case PTR_TO_STACK:
	case PTR_TO_MAP_VALUE:
	case PTR_TO_CTX:
	case PTR_TO_MEM:
		break;
	default:
		verbose(env, "R%d pointer arithmetic on %s prohibited\n", insn->dst_reg,
			reg_type_str(env, ptr->type));
		return -EACCES;
	}
	if (op != BPF_ADD && op != BPF_SUB) {
		verbose(env, "R%d pointer arithmetic with %s operator prohibited\n", insn->dst_reg,
			op_name(op));
		return -EACCES;
	}
	if (op == BPF_SUB && ptr_regno != insn->dst_reg) {
		verbose(env, "R%d tried to subtract pointer from scalar\n", insn->dst_reg);
		return -EACCES;
	}
	if (reg_is_const(off_reg) && (off_reg->smin_value <= -BPF_MAX_VAR_OFF ||
				      off_reg->smin_value >= BPF_MAX_VAR_OFF)) {
		verbose(env, "value %lld makes %s pointer be out of bounds\n",
			(long long)off_reg->smin_value, reg_type_str(env, ptr->type));
		return -EACCES;
	}
	if (!reg_is_const(off_reg) && off_reg->smin_value == S64_MIN) {
		verbose(env, "math between %s pointer and register with unbounded min value is not allowed\n",
			reg_type_str(env, ptr->type));
		return -EACCES;
	}
	struct bpf_reg_state res = *ptr;
	if (reg_is_const(off_reg)) {
		s64 v = (s64)off_reg->var_off.value;
		s64 n = op == BPF_ADD ? (s64)res.off + v : (s64)res.off - v;
		if (n <= -BPF_MAX_VAR_OFF || n >= BPF_MAX_VAR_OFF) {
			verbose(env, "%s pointer offset %d is not allowed\n", reg_type_str(env, ptr->type),
				(int)n);
			return -EACCES;
		}
		res.off = (s32)n;
	} else {
		if (base_type(ptr->type) == PTR_TO_STACK) {
			/* Variable stack offsets are not tracked. */
			verbose(env, "R%d variable stack access prohibited for !root, var_off=%s off=%d\n",
				insn->dst_reg, tnum_text(env, off_reg->var_off), res.off);
			return -EACCES;
		}
		/* Large or wrapped variable parts are refused where the pointer is used. */
		if (op == BPF_ADD)
			scalar_add(&res, off_reg);
		else
			scalar_sub(&res, off_reg);
		reset_32_from_tnum(&res);
		reg_bounds_sync(&res);
	}
	*dst = res;
	return 0;
}

int check_alu_op(struct env *env, struct bpf_insn *insn)
{
	struct bpf_reg_state *regs = cur_regs(env);
	u8 opcode = BPF_OP(insn->code);
	bool is64 = BPF_CLASS(insn->code) == BPF_ALU64;
	int err;

	if (opcode == BPF_END || opcode == BPF_NEG) {
		if (opcode == BPF_NEG) {
			if (BPF_SRC(insn->code) != BPF_K || insn->src_reg != BPF_REG_0 || insn->off ||
			    insn->imm) {
				verbose(env, "BPF_NEG uses reserved fields\n");
				return -EINVAL;
			}
		} else if (insn->src_reg != BPF_REG_0 || insn->off ||
			   (insn->imm != 16 && insn->imm != 32 && insn->imm != 64) ||
			   (is64 && BPF_SRC(insn->code) != BPF_TO_LE)) {
			verbose(env, "BPF_END uses reserved fields\n");
			return -EINVAL;
		}
		err = check_reg_arg(env, insn->dst_reg, SRC_OP);
		if (err)
			return err;
		if (insn->dst_reg == BPF_REG_FP) {
			verbose(env, "frame pointer is read only\n");
			return -EACCES;
		}
		if (is_pointer_value(env, &regs[insn->dst_reg])) {
			verbose(env, "R%d pointer arithmetic prohibited\n", insn->dst_reg);
			return -EACCES;
		}
		struct bpf_reg_state *dst = &regs[insn->dst_reg];
		if (opcode == BPF_NEG && dst->type == SCALAR_VALUE && reg_is_const(dst)) {
			u64 v = -dst->var_off.value;
			mark_reg_known(dst, is64 ? v : (u32)v);
			return 0;
		}
		mark_reg_unknown(dst);
		if (!is64 || (opcode == BPF_END && insn->imm != 64)) {
			u32 w = opcode == BPF_END ? (u32)insn->imm : 32;
			dst->var_off = tnum_cast(tnum_unknown, (u8)(w / 8));
			dst->umax_value = w == 64 ? U64_MAX : (1ULL << w) - 1;
			reg_bounds_sync(dst);
		}
		return 0;
	}

	if (opcode == BPF_MOV) {
		if (BPF_SRC(insn->code) == BPF_X) {
			bool ok_off = insn->off == 0 || (is64 && (insn->off == 8 || insn->off == 16 ||
								  insn->off == 32)) ||
				      (!is64 && (insn->off == 8 || insn->off == 16));
			if (insn->imm || !ok_off) {
				verbose(env, "BPF_MOV uses reserved fields\n");
				return -EINVAL;
			}
			err = check_reg_arg(env, insn->src_reg, SRC_OP);
			if (err)
				return err;
		} else if (insn->src_reg != BPF_REG_0 || insn->off) {
			verbose(env, "BPF_MOV uses reserved fields\n");
			return -EINVAL;
		}
		err = check_reg_arg(env, insn->dst_reg, DST_OP);
		if (err)
			return err;
		struct bpf_reg_state *dst = &regs[insn->dst_reg];
		if (BPF_SRC(insn->code) == BPF_K) {
			mark_reg_known(dst, is64 ? (u64)(s64)insn->imm : (u32)insn->imm);
			return 0;
		}
		struct bpf_reg_state *src = &regs[insn->src_reg];
		if (insn->off == 0 && is64) {
			*dst = *src;
			return 0;
		}
		if (src->type != SCALAR_VALUE) {
			if (!env->caps.allow_ptr_leaks) {
				verbose(env, insn->off ? "R%d sign-extension part of pointer\n"
						       : "R%d partial copy of pointer\n",
					insn->src_reg);
				return -EACCES;
			}
			mark_reg_unknown(dst);
			if (!is64)
				zext_32_to_64(dst);
			return 0;
		}
		struct bpf_reg_state v = *src;
		if (insn->off) {
			if (reg_is_const(&v)) {
				u64 x = v.var_off.value;
				s64 sx = insn->off == 8 ? (s8)x : insn->off == 16 ? (s16)x : (s32)x;
				mark_reg_known(dst, is64 ? (u64)sx : (u32)sx);
				return 0;
			}
			mark_reg_unknown(dst);
			if (!is64)
				zext_32_to_64(dst);
			return 0;
		}
		*dst = v;
		dst->id = 0;
		zext_32_to_64(dst);
		return 0;
	}

	if (opcode > BPF_END) {
		verbose(env, "invalid BPF_ALU opcode %x\n", opcode);
		return -EINVAL;
	}
	if (BPF_SRC(insn->code) == BPF_X) {
		if (insn->imm || (insn->off && insn->off != 1) ||
		    (insn->off == 1 && opcode != BPF_DIV && opcode != BPF_MOD)) {
			verbose(env, "BPF_ALU uses reserved fields\n");
			return -EINVAL;
		}
		err = check_reg_arg(env, insn->src_reg, SRC_OP);
		if (err)
			return err;
	} else if (insn->src_reg != BPF_REG_0 || (insn->off && insn->off != 1) ||
		   (insn->off == 1 && opcode != BPF_DIV && opcode != BPF_MOD)) {
		verbose(env, "BPF_ALU uses reserved fields\n");
		return -EINVAL;
	}
	err = check_reg_arg(env, insn->dst_reg, SRC_OP);
	if (err)
		return err;
	if (insn->dst_reg == BPF_REG_FP) {
		verbose(env, "frame pointer is read only\n");
		return -EACCES;
	}
	if ((opcode == BPF_MOD || opcode == BPF_DIV) && BPF_SRC(insn->code) == BPF_K &&
	    insn->imm == 0) {
		verbose(env, "div by zero\n");
		return -EINVAL;
	}
	if ((opcode == BPF_LSH || opcode == BPF_RSH || opcode == BPF_ARSH) &&
	    BPF_SRC(insn->code) == BPF_K) {
		int size = is64 ? 64 : 32;
		if (insn->imm < 0 || insn->imm >= size) {
			verbose(env, "invalid shift %d\n", insn->imm);
			return -EINVAL;
		}
	}

	struct bpf_reg_state *dst = &regs[insn->dst_reg];
	struct bpf_reg_state src;
	if (BPF_SRC(insn->code) == BPF_X)
		src = regs[insn->src_reg];
	else
		mark_reg_known(&src, (u64)(s64)insn->imm);

	if (dst->type != SCALAR_VALUE && src.type != SCALAR_VALUE) {
		if (opcode == BPF_SUB && env->caps.allow_ptr_leaks && is64 &&
		    base_type(dst->type) == base_type(src.type)) {
			mark_reg_unknown(dst);
			return 0;
		}
		verbose(env, "R%d pointer %s pointer prohibited\n", insn->dst_reg, op_name(opcode));
		return -EACCES;
	}
	/* The scalar that moves a pointer decides where it points: its exact value matters. */
	if (dst->type != SCALAR_VALUE) {
		if (BPF_SRC(insn->code) == BPF_X && (err = mark_chain_precision(env, insn->src_reg)))
			return err;
		return adjust_ptr_min_max_vals(env, insn, insn->dst_reg, dst, &src);
	}
	if (src.type != SCALAR_VALUE) {
		if ((err = mark_chain_precision(env, insn->dst_reg)))
			return err;
		if (opcode == BPF_ADD) {
			struct bpf_reg_state ptr = src, off = *dst;
			return adjust_ptr_min_max_vals(env, insn, insn->src_reg, &ptr, &off);
		}
		if (opcode == BPF_SUB) {
			verbose(env, "R%d tried to subtract pointer from scalar\n", insn->dst_reg);
			return -EACCES;
		}
		verbose(env, "R%d pointer arithmetic with %s operator prohibited\n", insn->dst_reg,
			op_name(opcode));
		return -EACCES;
	}
	if (dst->precise && BPF_SRC(insn->code) == BPF_X &&
	    (err = mark_chain_precision(env, insn->src_reg)))
		return err;
	return adjust_scalar_min_max_vals(env, insn, dst, src);
}

/* ---- conditional jumps ---- */

/* 1 taken, 0 not taken, -1 unknown, for a scalar against a known value. */
int is_branch_taken(const struct bpf_reg_state *reg, u64 val, u8 op, bool is32)
{
	u64 umin, umax;
	s64 smin, smax;
	struct tnum t = reg->var_off;
	if (is32) {
		t = tnum_subreg(t);
		umin = reg->u32_min_value;
		umax = reg->u32_max_value;
		smin = reg->s32_min_value;
		smax = reg->s32_max_value;
		val = (u32)val;
	} else {
		umin = reg->umin_value;
		umax = reg->umax_value;
		smin = reg->smin_value;
		smax = reg->smax_value;
	}
	s64 sval = is32 ? (s64)(s32)val : (s64)val;
	switch (op) {
	case BPF_JEQ:
		if (tnum_is_const(t))
			return t.value == val;
		if (val < umin || val > umax || sval < smin || sval > smax)
			return 0;
		if ((t.value ^ val) & ~t.mask)
			return 0;
		break;
	case BPF_JNE:
		if (tnum_is_const(t))
			return t.value != val;
		if (val < umin || val > umax || sval < smin || sval > smax)
			return 1;
		if ((t.value ^ val) & ~t.mask)
			return 1;
		break;
	case BPF_JSET:
		if ((t.value & val))
			return 1;
		if (!((t.value | t.mask) & val))
			return 0;
		break;
	case BPF_JGT:
		if (umin > val) return 1;
		if (umax <= val) return 0;
		break;
	case BPF_JGE:
		if (umin >= val) return 1;
		if (umax < val) return 0;
		break;
	case BPF_JLT:
		if (umax < val) return 1;
		if (umin >= val) return 0;
		break;
	case BPF_JLE:
		if (umax <= val) return 1;
		if (umin > val) return 0;
		break;
	case BPF_JSGT:
		if (smin > sval) return 1;
		if (smax <= sval) return 0;
		break;
	case BPF_JSGE:
		if (smin >= sval) return 1;
		if (smax < sval) return 0;
		break;
	case BPF_JSLT:
		if (smax < sval) return 1;
		if (smin >= sval) return 0;
		break;
	case BPF_JSLE:
		if (smax <= sval) return 1;
		if (smin > sval) return 0;
		break;
	}
	return -1;
}

/* Narrows reg on the side where "reg op val" holds (64-bit compares only). */
void reg_set_min_max(struct bpf_reg_state *reg, u64 val, u8 op, bool taken)
{
	s64 sval = (s64)val;
	if (!taken) {
		switch (op) {
		case BPF_JEQ: op = BPF_JNE; break;
		case BPF_JNE: op = BPF_JEQ; break;
		case BPF_JGT: op = BPF_JLE; break;
		case BPF_JLE: op = BPF_JGT; break;
		case BPF_JGE: op = BPF_JLT; break;
		case BPF_JLT: op = BPF_JGE; break;
		case BPF_JSGT: op = BPF_JSLE; break;
		case BPF_JSLE: op = BPF_JSGT; break;
		case BPF_JSGE: op = BPF_JSLT; break;
		case BPF_JSLT: op = BPF_JSGE; break;
		default: return;
		}
	}
	switch (op) {
	case BPF_JEQ:
		mark_reg_known(reg, val);
		return;
	case BPF_JGT: reg->umin_value = max(reg->umin_value, val + 1); break;
	case BPF_JGE: reg->umin_value = max(reg->umin_value, val); break;
	case BPF_JLT: reg->umax_value = min(reg->umax_value, val - 1); break;
	case BPF_JLE: reg->umax_value = min(reg->umax_value, val); break;
	case BPF_JSGT: reg->smin_value = max(reg->smin_value, sval + 1); break;
	case BPF_JSGE: reg->smin_value = max(reg->smin_value, sval); break;
	case BPF_JSLT: reg->smax_value = min(reg->smax_value, sval - 1); break;
	case BPF_JSLE: reg->smax_value = min(reg->smax_value, sval); break;
	default: return;
	}
	reg_bounds_sync(reg);
}

struct bpf_verifier_state *push_stack(struct env *env, u32 insn_idx, u32 prev_insn_idx);

/* After a null check: every copy of the pointer becomes the value or zero. */
void mark_ptr_or_null_regs(struct env *env, struct bpf_verifier_state *st, u32 id, bool is_null)
{
	auto fix = [&](struct bpf_reg_state *reg) {
		if (!type_may_be_null(reg->type) || reg->id != id)
			return;
		if (is_null) {
			mark_reg_known(reg, 0);
		} else {
			reg->type &= ~PTR_MAYBE_NULL;
			reg->id = 0;
		}
	};
	for (u32 f = 0; f <= st->curframe; f++) {
		struct bpf_func_state *state = st->frame[f];
		for (auto &reg : state->regs)
			fix(&reg);
		for (int i = 0; i < state->allocated_stack / BPF_REG_SIZE; i++)
			if (state->stack[i].slot_type[7] == STACK_SPILL)
				fix(&state->stack[i].spilled_ptr);
	}
}

int check_cond_jmp_op(struct env *env, struct bpf_insn *insn, u32 *insn_idx)
{
	struct bpf_reg_state *regs = cur_regs(env);
	u8 opcode = BPF_OP(insn->code);
	bool is32 = BPF_CLASS(insn->code) == BPF_JMP32;
	int err;

	if (opcode == BPF_JCOND || opcode > BPF_JSLE) {
		verbose(env, "invalid BPF_JMP/JMP32 opcode %x\n", opcode);
		return -EINVAL;
	}
	if (BPF_SRC(insn->code) == BPF_X) {
		if (insn->imm) {
			verbose(env, "BPF_JMP/JMP32 uses reserved fields\n");
			return -EINVAL;
		}
		err = check_reg_arg(env, insn->src_reg, SRC_OP);
		if (err)
			return err;
	} else if (insn->src_reg != BPF_REG_0) {
		verbose(env, "BPF_JMP/JMP32 uses reserved fields\n");
		return -EINVAL;
	}
	err = check_reg_arg(env, insn->dst_reg, SRC_OP);
	if (err)
		return err;

	struct bpf_reg_state *dst = &regs[insn->dst_reg];
	struct bpf_reg_state src;
	if (BPF_SRC(insn->code) == BPF_X)
		src = regs[insn->src_reg];
	else
		mark_reg_known(&src, (u64)(s64)insn->imm);

	/* Null checks of a maybe-null pointer against 0. */
	if (!is32 && (opcode == BPF_JEQ || opcode == BPF_JNE) && type_may_be_null(dst->type) &&
	    src.type == SCALAR_VALUE && tnum_equals_const(src.var_off, 0)) {
		u32 id = dst->id;
		struct bpf_verifier_state *other = push_stack(env, *insn_idx + insn->off + 1, *insn_idx);
		if (!other)
			return -EFAULT;
		/* The pushed branch is the taken one. */
		mark_ptr_or_null_regs(env, other, id, opcode == BPF_JEQ);
		mark_ptr_or_null_regs(env, env->cur, id, opcode == BPF_JNE);
		return 0;
	}
	if (dst->type != SCALAR_VALUE || src.type != SCALAR_VALUE) {
		if (!env->caps.allow_ptr_leaks) {
			verbose(env, "R%d pointer comparison prohibited\n",
				dst->type != SCALAR_VALUE ? insn->dst_reg : insn->src_reg);
			return -EACCES;
		}
		if (!push_stack(env, *insn_idx + insn->off + 1, *insn_idx))
			return -EFAULT;
		return 0;
	}

	int taken = -1;
	if (reg_is_const(&src))
		taken = is_branch_taken(dst, src.var_off.value, opcode, is32);
	if (taken >= 0) {
		/* The path follows from the values: they must be the same wherever this state prunes. */
		err = mark_chain_precision(env, insn->dst_reg);
		if (!err && BPF_SRC(insn->code) == BPF_X)
			err = mark_chain_precision(env, insn->src_reg);
		if (err)
			return err;
	}
	if (taken == 1) {
		*insn_idx += insn->off;
		return 0;
	}
	if (taken == 0)
		return 0;

	struct bpf_verifier_state *other = push_stack(env, *insn_idx + insn->off + 1, *insn_idx);
	if (!other)
		return -EFAULT;
	/* Refine both sides where the comparison is of the whole register with a constant. */
	bool refinable = !is32 || (dst->umax_value <= (u64)S32_MAX && reg_is_const(&src) &&
				   src.var_off.value <= (u64)S32_MAX);
	if (refinable && reg_is_const(&src) && opcode != BPF_JSET) {
		/* A side whose bounds come out empty is never reached at run time. */
		reg_set_min_max(&other->frame[other->curframe]->regs[insn->dst_reg], src.var_off.value,
				opcode, true);
		reg_set_min_max(dst, src.var_off.value, opcode, false);
	}
	return 0;
}

/* ---- helpers ---- */

/* A value buffer the helper fills: it need not be initialised. */
constexpr u32 ARG_PTR_TO_UNINIT_MAP_VALUE = ARG_PTR_TO_MAP_VALUE | MEM_UNINIT;
enum ret_type { RET_INTEGER, RET_PTR_TO_MAP_VALUE_OR_NULL };

u64 helper_map_lookup(u64 map, u64 key, u64, u64, u64)
{
	struct bpf_map *m = (struct bpf_map *)map;
	return (u64)(unsigned long)m->ops->map_lookup_elem(m, (void *)key);
}

u64 helper_map_update(u64 map, u64 key, u64 value, u64 flags, u64)
{
	struct bpf_map *m = (struct bpf_map *)map;
	return (u64)m->ops->map_update_elem(m, (void *)key, (void *)value, flags);
}

u64 helper_map_delete(u64 map, u64 key, u64, u64, u64)
{
	struct bpf_map *m = (struct bpf_map *)map;
	return (u64)m->ops->map_delete_elem(m, (void *)key);
}

u64 helper_map_push(u64 map, u64 value, u64 flags, u64, u64)
{
	struct bpf_map *m = (struct bpf_map *)map;
	return (u64)m->ops->map_push_elem(m, (void *)value, flags);
}

u64 helper_map_pop(u64 map, u64 value, u64, u64, u64)
{
	struct bpf_map *m = (struct bpf_map *)map;
	return (u64)m->ops->map_pop_elem(m, (void *)value);
}

u64 helper_map_peek(u64 map, u64 value, u64, u64, u64)
{
	struct bpf_map *m = (struct bpf_map *)map;
	return (u64)m->ops->map_peek_elem(m, (void *)value);
}

u64 helper_get_prandom_u32(u64, u64, u64, u64, u64)
{
	return get_random_u32();
}

u64 helper_get_smp_processor_id(u64, u64, u64, u64, u64)
{
	return (u64)raw_smp_processor_id();
}

/* The clocks use the lock-free readers: a program may run where the clock's own lock is held. */
u64 helper_ktime_get_ns(u64, u64, u64, u64, u64)
{
	return ktime_get_mono_fast_ns();
}

u64 helper_ktime_get_boot_ns(u64, u64, u64, u64, u64)
{
	return ktime_get_boot_fast_ns();
}

u64 helper_ktime_get_tai_ns(u64, u64, u64, u64, u64)
{
	return ktime_get_tai_fast_ns();
}

u64 helper_jiffies64(u64, u64, u64, u64, u64)
{
	return get_jiffies_64();
}

u64 helper_get_current_pid_tgid(u64, u64, u64, u64, u64)
{
	struct task_struct *task = current;

	if (!task)
		return (u64)-EINVAL;
	return (u64)(u32)task->tgid << 32 | (u32)task->pid;
}

struct helper_proto {
	int id;
	const char *name;
	bpf_helper_fn func;
	enum ret_type ret;
	u32 args[5]; /* enum bpf_arg_type with flags */
	bool queue_stack; /* takes a queue or stack map, and only those */
	bool bpf_capable; /* offered only to a loader with CAP_BPF */
};

const struct helper_proto helper_protos[] = {
	{ BPF_FUNC_map_lookup_elem, "map_lookup_elem", helper_map_lookup,
	  RET_PTR_TO_MAP_VALUE_OR_NULL, { ARG_CONST_MAP_PTR, ARG_PTR_TO_MAP_KEY }, false },
	{ BPF_FUNC_map_update_elem, "map_update_elem", helper_map_update, RET_INTEGER,
	  { ARG_CONST_MAP_PTR, ARG_PTR_TO_MAP_KEY, ARG_PTR_TO_MAP_VALUE, ARG_ANYTHING }, false },
	{ BPF_FUNC_map_delete_elem, "map_delete_elem", helper_map_delete, RET_INTEGER,
	  { ARG_CONST_MAP_PTR, ARG_PTR_TO_MAP_KEY }, false },
	{ BPF_FUNC_get_prandom_u32, "get_prandom_u32", helper_get_prandom_u32, RET_INTEGER, {},
	  false },
	{ BPF_FUNC_get_smp_processor_id, "get_smp_processor_id", helper_get_smp_processor_id,
	  RET_INTEGER, {}, false },
	{ BPF_FUNC_map_push_elem, "map_push_elem", helper_map_push, RET_INTEGER,
	  { ARG_CONST_MAP_PTR, ARG_PTR_TO_MAP_VALUE, ARG_ANYTHING }, true },
	{ BPF_FUNC_map_pop_elem, "map_pop_elem", helper_map_pop, RET_INTEGER,
	  { ARG_CONST_MAP_PTR, ARG_PTR_TO_UNINIT_MAP_VALUE }, true },
	{ BPF_FUNC_map_peek_elem, "map_peek_elem", helper_map_peek, RET_INTEGER,
	  { ARG_CONST_MAP_PTR, ARG_PTR_TO_UNINIT_MAP_VALUE }, true },
	{ BPF_FUNC_ktime_get_ns, "ktime_get_ns", helper_ktime_get_ns, RET_INTEGER, {}, false },
	{ BPF_FUNC_ktime_get_boot_ns, "ktime_get_boot_ns", helper_ktime_get_boot_ns, RET_INTEGER,
	  {}, false },
	{ BPF_FUNC_ktime_get_tai_ns, "ktime_get_tai_ns", helper_ktime_get_tai_ns, RET_INTEGER, {},
	  false },
	{ BPF_FUNC_get_current_pid_tgid, "get_current_pid_tgid", helper_get_current_pid_tgid,
	  RET_INTEGER, {}, false },
	{ BPF_FUNC_jiffies64, "jiffies64", helper_jiffies64, RET_INTEGER, {}, false, true },
};

/* The helper this loader may call under number id, or NULL. */
const struct helper_proto *find_helper(const struct env *env, int id)
{
	for (const auto &p : helper_protos)
		if (p.id == id)
			return p.bpf_capable && !env->caps.bpf_capable ? nullptr : &p;
	return nullptr;
}

bool is_queue_stack(const struct bpf_map *map)
{
	return map->map_type == BPF_MAP_TYPE_QUEUE || map->map_type == BPF_MAP_TYPE_STACK;
}

/* Memory a helper reads or writes through a pointer argument. */
int check_helper_mem_access(struct env *env, u32 regno, u32 size, bool raw)
{
	struct bpf_reg_state *reg = &cur_regs(env)[regno];

	switch (reg->type) {
	case PTR_TO_STACK:
		return check_stack_range_initialized(env, regno, 0, (int)size, raw);
	case PTR_TO_MAP_VALUE:
		if (raw && (reg->map_ptr->map_flags & BPF_F_RDONLY_PROG)) {
			verbose(env, "write into map forbidden, value_size=%d off=%d size=%d\n",
				reg->map_ptr->value_size, reg->off, size);
			return -EACCES;
		}
		return check_map_access(env, regno, reg->off, (int)size, false, ACCESS_HELPER);
	case PTR_TO_MEM:
		return check_mem_region_access(env, regno, reg->off, (int)size, reg->mem_size, false);
	default:
		verbose(env, "R%d type=%s expected=%s, %s\n", regno, reg_type_str(env, reg->type), "fp",
			"map_value");
		return -EACCES;
	}
}

int check_helper_call(struct env *env, struct bpf_insn *insn, u32 insn_idx)
{
	struct bpf_reg_state *regs = cur_regs(env);
	const struct helper_proto *fn = find_helper(env, insn->imm);
	struct bpf_map *map = nullptr;
	int err;

	if (insn->imm < 0 || insn->imm >= __BPF_FUNC_MAX_ID) {
		verbose(env, "invalid func %s#%d\n", "unknown", insn->imm);
		return -EINVAL;
	}
	if (!fn) {
		verbose(env, "program of this type cannot use helper %s#%d\n", func_id_name(insn->imm),
			insn->imm);
		return -EINVAL;
	}
	for (int i = 0; i < 5; i++) {
		u32 regno = BPF_REG_1 + i;
		u32 at = fn->args[i];
		if (at == ARG_DONTCARE)
			break;
		if (at != ARG_PTR_TO_UNINIT_MAP_VALUE || regs[regno].type == NOT_INIT) {
			err = check_reg_arg(env, regno, SRC_OP);
			if (err)
				return err;
		}
		struct bpf_reg_state *reg = &regs[regno];
		switch (at) {
		case ARG_ANYTHING:
			if (is_pointer_value(env, reg)) {
				verbose(env, "R%d leaks addr into helper function\n", regno);
				return -EACCES;
			}
			break;
		case ARG_CONST_MAP_PTR:
			if (reg->type != CONST_PTR_TO_MAP) {
				verbose(env, "R%d type=%s expected=%s\n", regno,
					reg_type_str(env, reg->type), "map_ptr");
				return -EACCES;
			}
			map = reg->map_ptr;
			if (is_queue_stack(map) != fn->queue_stack) {
				verbose(env, "cannot pass map_type %d into func %s#%d\n", map->map_type,
					fn->name, fn->id);
				return -EINVAL;
			}
			break;
		case ARG_PTR_TO_MAP_KEY:
			if (type_may_be_null(reg->type)) {
				verbose(env, "Possibly NULL pointer passed to helper arg%d\n", i);
				return -EACCES;
			}
			err = check_helper_mem_access(env, regno, map->key_size, false);
			if (err)
				return err;
			break;
		case ARG_PTR_TO_MAP_VALUE:
		case ARG_PTR_TO_UNINIT_MAP_VALUE:
			if (type_may_be_null(reg->type)) {
				verbose(env, "Possibly NULL pointer passed to helper arg%d\n", i);
				return -EACCES;
			}
			err = check_helper_mem_access(env, regno, map->value_size,
						      at == ARG_PTR_TO_UNINIT_MAP_VALUE);
			if (err)
				return err;
			break;
		default:
			break;
		}
	}
	/* The helper clobbers the argument registers. */
	for (int i = BPF_REG_1; i <= BPF_REG_5; i++)
		mark_reg_not_init(&regs[i]);
	if (fn->ret == RET_PTR_TO_MAP_VALUE_OR_NULL) {
		mark_reg_ptr(&regs[BPF_REG_0], PTR_TO_MAP_VALUE_OR_NULL, map);
		regs[BPF_REG_0].id = ++env->id_gen;
	} else {
		mark_reg_unknown(&regs[BPF_REG_0]);
	}
	insn->imm = bpf_call_imm(fn->func);
	(void)insn_idx;
	return 0;
}

/* ---- path bookkeeping and pruning ---- */

/* Frees the frames of st, and st itself with free_self. */
void free_verifier_state(struct bpf_verifier_state *st, bool free_self)
{
	for (auto &f : st->frame) {
		kfree(f);
		f = nullptr;
	}
	if (free_self)
		kfree(st);
}

/* Makes dst a deep copy of src, reusing dst's frames where it has them. */
int copy_verifier_state(struct bpf_verifier_state *dst, const struct bpf_verifier_state *src)
{
	for (u32 i = src->curframe + 1; i < MAX_CALL_FRAMES; i++) {
		kfree(dst->frame[i]);
		dst->frame[i] = nullptr;
	}
	for (u32 i = 0; i <= src->curframe; i++) {
		if (!dst->frame[i]) {
			dst->frame[i] = (struct bpf_func_state *)kmalloc(sizeof(struct bpf_func_state),
									  GFP_KERNEL);
			if (!dst->frame[i])
				return -ENOMEM;
		}
		memcpy(dst->frame[i], src->frame[i], sizeof(struct bpf_func_state));
	}
	dst->parent = src->parent;
	dst->branches = src->branches;
	dst->insn_idx = src->insn_idx;
	dst->curframe = src->curframe;
	dst->first_insn_idx = src->first_insn_idx;
	dst->last_insn_idx = src->last_insn_idx;
	dst->insn_hist_start = src->insn_hist_start;
	dst->insn_hist_end = src->insn_hist_end;
	return 0;
}

struct bpf_verifier_state *push_stack(struct env *env, u32 insn_idx, u32 prev_insn_idx)
{
	if (env->stack_size >= BPF_COMPLEXITY_LIMIT_JMP_SEQ) {
		verbose(env, "The sequence of %d jumps is too complex.\n", env->stack_size);
		return nullptr;
	}
	auto *elem = (struct stack_elem *)kzalloc(sizeof(struct stack_elem), GFP_KERNEL);
	if (!elem)
		return nullptr;
	if (copy_verifier_state(&elem->st, env->cur)) {
		free_verifier_state(&elem->st, false);
		kfree(elem);
		return nullptr;
	}
	elem->insn_idx = insn_idx;
	elem->prev_insn_idx = prev_insn_idx;
	elem->log_pos = env->log->end_pos;
	elem->next = env->head;
	env->head = elem;
	env->stack_size++;
	/* One more unfinished path below the current checkpoint. */
	if (elem->st.parent)
		elem->st.parent->branches++;
	return &elem->st;
}

/* The next pending path; with pop_log the finished path's messages go. */
bool pop_stack(struct env *env, u32 *insn_idx, u32 *prev_insn_idx, bool pop_log)
{
	struct stack_elem *elem = env->head;
	if (!elem)
		return false;
	if (pop_log)
		bpf_vlog_reset(env->log, elem->log_pos);
	/* The pending path's frames move into the current state. */
	free_verifier_state(env->cur, false);
	*env->cur = elem->st;
	*insn_idx = elem->insn_idx;
	*prev_insn_idx = elem->prev_insn_idx;
	env->head = elem->next;
	env->stack_size--;
	kfree(elem);
	return true;
}

void update_branch_counts(struct bpf_verifier_state *st)
{
	while (st) {
		if (st->branches)
			st->branches--;
		if (st->branches)
			break;
		st = st->parent;
	}
}

/* The same abstract value, whatever its precision mark. */
bool regs_exact(const struct bpf_reg_state *old, const struct bpf_reg_state *cur)
{
	return old->type == cur->type && old->off == cur->off && old->map_ptr == cur->map_ptr &&
	       old->var_off.value == cur->var_off.value && old->var_off.mask == cur->var_off.mask &&
	       old->smin_value == cur->smin_value &&
	       old->smax_value == cur->smax_value && old->umin_value == cur->umin_value &&
	       old->umax_value == cur->umax_value && old->s32_min_value == cur->s32_min_value &&
	       old->s32_max_value == cur->s32_max_value && old->u32_min_value == cur->u32_min_value &&
	       old->u32_max_value == cur->u32_max_value && old->id == cur->id &&
	       old->ref_obj_id == cur->ref_obj_id && old->frameno == cur->frameno &&
	       old->mem_size == cur->mem_size;
}

/*
 * Whether every value cur may hold is one old may hold, so old's proof
 * covers cur. A scalar whose exact value never mattered on old's paths
 * covers any scalar; for unprivileged loaders every scalar matters.
 */
bool regsafe(struct env *env, const struct bpf_reg_state *old, const struct bpf_reg_state *cur,
	     bool exact)
{
	if (exact)
		return regs_exact(old, cur);
	if (old->type == NOT_INIT)
		return true;
	if (old->type != cur->type)
		return false;
	if (old->type == SCALAR_VALUE && !old->precise && env->caps.bpf_capable)
		return true;
	if (old->type == SCALAR_VALUE)
		return old->smin_value <= cur->smin_value && old->smax_value >= cur->smax_value &&
		       old->umin_value <= cur->umin_value && old->umax_value >= cur->umax_value &&
		       old->s32_min_value <= cur->s32_min_value &&
		       old->s32_max_value >= cur->s32_max_value &&
		       old->u32_min_value <= cur->u32_min_value &&
		       old->u32_max_value >= cur->u32_max_value && tnum_in(old->var_off, cur->var_off);
	if (old->type == PTR_TO_STACK && old->frameno != cur->frameno)
		return false;
	return old->off == cur->off && old->map_ptr == cur->map_ptr && old->id == cur->id &&
	       old->mem_size == cur->mem_size && old->smin_value <= cur->smin_value && old->smax_value >= cur->smax_value &&
	       old->umin_value <= cur->umin_value && old->umax_value >= cur->umax_value &&
	       tnum_in(old->var_off, cur->var_off);
}

bool stacksafe(struct env *env, const struct bpf_func_state *old, const struct bpf_func_state *cur,
	       bool exact)
{
	if (exact) {
		int slots = max(old->allocated_stack, cur->allocated_stack) / BPF_REG_SIZE;
		for (int spi = 0; spi < slots; spi++) {
			static const struct bpf_stack_state none = {};
			const struct bpf_stack_state *o = spi < old->allocated_stack / BPF_REG_SIZE
								  ? &old->stack[spi] : &none;
			const struct bpf_stack_state *c = spi < cur->allocated_stack / BPF_REG_SIZE
								  ? &cur->stack[spi] : &none;
			if (memcmp(o->slot_type, c->slot_type, sizeof(o->slot_type)))
				return false;
			if (o->slot_type[7] == STACK_SPILL && !regs_exact(&o->spilled_ptr, &c->spilled_ptr))
				return false;
		}
		return true;
	}
	for (int spi = 0; spi < old->allocated_stack / BPF_REG_SIZE; spi++) {
		const struct bpf_stack_state *o = &old->stack[spi];
		bool cur_has = spi < cur->allocated_stack / BPF_REG_SIZE;
		const struct bpf_stack_state *c = cur_has ? &cur->stack[spi] : nullptr;
		for (int i = 0; i < BPF_REG_SIZE; i++) {
			u8 ot = o->slot_type[i];
			u8 ct = c ? c->slot_type[i] : (u8)STACK_INVALID;
			if (ot == STACK_INVALID)
				continue;
			if (ot == STACK_MISC && (ct == STACK_MISC || ct == STACK_ZERO))
				continue;
			if (ot == STACK_MISC && ct == STACK_SPILL && c->spilled_ptr.type == SCALAR_VALUE)
				continue;
			if (ot != ct)
				return false;
		}
		if (o->slot_type[7] == STACK_SPILL && !regsafe(env, &o->spilled_ptr, &c->spilled_ptr, false))
			return false;
	}
	return true;
}

bool func_states_equal(struct env *env, const struct bpf_func_state *old,
		       const struct bpf_func_state *cur, bool exact)
{
	for (int i = 0; i < MAX_BPF_REG; i++)
		if (!regsafe(env, &old->regs[i], &cur->regs[i], exact))
			return false;
	return stacksafe(env, old, cur, exact);
}

/* Both paths must be in the same chain of calls, each frame covered by old's. */
bool states_equal(struct env *env, const struct bpf_verifier_state *old,
		  const struct bpf_verifier_state *cur, bool exact)
{
	if (old->curframe != cur->curframe)
		return false;
	for (u32 i = 0; i <= old->curframe; i++) {
		if (old->frame[i]->callsite != cur->frame[i]->callsite)
			return false;
		if (!func_states_equal(env, old->frame[i], cur->frame[i], exact))
			return false;
	}
	return true;
}

/*
 * A hit on old: whatever old needed exact is needed exact on the current
 * path too, so its precise scalars are traced back through cur's parents.
 */
int propagate_precision(struct env *env, const struct bpf_verifier_state *old)
{
	bt_reset(env);
	env->bt.frame = old->curframe;
	for (int fr = (int)old->curframe; fr >= 0; fr--) {
		const struct bpf_func_state *state = old->frame[fr];
		bool first = true;
		for (u32 r = 0; r < BPF_REG_FP; r++) {
			const struct bpf_reg_state *reg = &state->regs[r];
			if (reg->type != SCALAR_VALUE || !reg->precise)
				continue;
			env->bt.reg_masks[fr] |= 1U << r;
			if (log_level2(env))
				verbose(env, first ? "frame %d: propagating r%d" : ",r%d",
					first ? fr : (int)r, r);
			first = false;
		}
		for (int i = 0; i < state->allocated_stack / BPF_REG_SIZE; i++) {
			const struct bpf_stack_state *slot = &state->stack[i];
			if (!is_spilled_scalar(slot) || !slot->spilled_ptr.precise)
				continue;
			env->bt.stack_masks[fr] |= 1ULL << i;
			int off = -(i + 1) * BPF_REG_SIZE;
			if (log_level2(env))
				verbose(env, first ? "frame %d: propagating fp%d" : ",fp%d",
					first ? fr : off, off);
			first = false;
		}
		if (!first && log_level2(env))
			verbose(env, "\n");
	}
	return __mark_chain_precision(env, -1);
}

/* 1 when cur is covered by a finished state here, 0 to go on, negative on error. */
int is_state_visited(struct env *env, u32 insn_idx)
{
	struct bpf_verifier_state *cur = env->cur;
	/* A long stretch since the last checkpoint makes precision walks long: cut it. */
	bool force_new = cur->insn_hist_end - cur->insn_hist_start > MAX_HIST_STRETCH;
	bool add_new = force_new || (env->jmps_processed - env->prev_jmps_processed >= 2 &&
				     env->insn_processed - env->prev_insn_processed >= 8);
	u32 n = 0;

	for (struct state_list **pp = &env->explored[insn_idx], *sl; (sl = *pp); n++) {
		if (sl->state.branches) {
			/* Still being explored: cur came back to it unchanged. */
			if (states_equal(env, &sl->state, cur, true)) {
				verbose(env, "infinite loop detected at insn %d\n", insn_idx);
				return -EINVAL;
			}
			/* Inside a loop, checkpoints come less often. */
			if (!force_new && env->jmps_processed - env->prev_jmps_processed < 20 &&
			    env->insn_processed - env->prev_insn_processed < 100)
				add_new = false;
		} else if (states_equal(env, &sl->state, cur, false)) {
			sl->hit_cnt++;
			int err = 0;
			if (env->aux[insn_idx].jmp_point)
				err = push_insn_history(env, 0);
			if (!err)
				err = propagate_precision(env, &sl->state);
			return err ? err : 1;
		}
		/* A state that keeps missing goes off the list; later states may still name it as parent. */
		if (add_new)
			sl->miss_cnt++;
		if (sl->miss_cnt > 3 * (sl->hit_cnt + 1)) {
			*pp = sl->next;
			sl->next = env->free_list;
			env->free_list = sl;
			continue;
		}
		pp = &sl->next;
	}
	env->max_states_per_insn = max(env->max_states_per_insn, n);
	if (!env->caps.bpf_capable && n > MAX_STATES_PER_INSN)
		return 0;
	if (!add_new || env->stored_states >= MAX_STORED_STATES)
		return 0;
	env->prev_jmps_processed = env->jmps_processed;
	env->prev_insn_processed = env->insn_processed;
	auto *sl = (struct state_list *)kzalloc(sizeof(struct state_list), GFP_KERNEL);
	if (!sl)
		return -ENOMEM;
	/* A checkpoint starts imprecise: the walks mark what later turns out to matter. */
	if (env->caps.bpf_capable) {
		struct bpf_verifier_state *cur = env->cur;
		for (u32 f = 0; f <= cur->curframe; f++) {
			struct bpf_func_state *state = cur->frame[f];
			for (u32 r = 0; r < BPF_REG_FP; r++)
				if (state->regs[r].type == SCALAR_VALUE)
					state->regs[r].precise = false;
			for (int i = 0; i < state->allocated_stack / BPF_REG_SIZE; i++)
				if (is_spilled_scalar(&state->stack[i]))
					state->stack[i].spilled_ptr.precise = false;
		}
	}
	if (copy_verifier_state(&sl->state, env->cur)) {
		free_verifier_state(&sl->state, false);
		kfree(sl);
		return -ENOMEM;
	}
	sl->state.insn_idx = insn_idx;
	sl->state.branches = 1;
	sl->next = env->explored[insn_idx];
	env->explored[insn_idx] = sl;
	env->stored_states++;
	env->total_states++;
	/* The current path continues below the new checkpoint, with a new stretch of history. */
	env->cur->parent = &sl->state;
	env->cur->first_insn_idx = insn_idx;
	env->cur->insn_hist_start = env->cur->insn_hist_end;
	return 0;
}

/* ---- subprograms and calls ---- */

/* The subprogram that starts exactly at off, or -1. */
int find_subprog(struct env *env, u32 off)
{
	u32 lo = 0, hi = env->subprog_cnt;

	while (lo < hi) {
		u32 mid = lo + (hi - lo) / 2;
		if (env->subprog_info[mid].start == off)
			return (int)mid;
		if (env->subprog_info[mid].start < off)
			lo = mid + 1;
		else
			hi = mid;
	}
	return -1;
}

/* R10 the frame's own stack pointer, the rest not yet written. */
void init_func_state(struct bpf_func_state *state, int callsite, u32 frameno, u32 subprogno)
{
	state->callsite = callsite;
	state->frameno = frameno;
	state->subprogno = subprogno;
	for (auto &reg : state->regs)
		mark_reg_not_init(&reg);
	mark_reg_ptr(&state->regs[BPF_REG_FP], PTR_TO_STACK, nullptr);
	state->regs[BPF_REG_FP].frameno = frameno;
}

/* R0..R5 do not survive a call. */
void clear_caller_saved_regs(struct env *env, struct bpf_reg_state *regs)
{
	for (u32 i = BPF_REG_0; i <= BPF_REG_5; i++) {
		mark_reg_not_init(&regs[i]);
		mark_reg_scratched(env, i);
	}
}

/*
 * A new frame for subprog on the current state: the arguments R1..R5 are
 * the caller's, the callee-saved R6..R9 stay with the caller, R10 points
 * at the callee's own, empty stack.
 */
int setup_func_entry(struct env *env, u32 subprog, u32 callsite)
{
	struct bpf_verifier_state *st = env->cur;
	struct bpf_func_state *caller = st->frame[st->curframe];

	if (st->curframe + 1 >= MAX_CALL_FRAMES) {
		verbose(env, "the call stack of %d frames is too deep\n", st->curframe + 2);
		return -E2BIG;
	}
	if (st->frame[st->curframe + 1]) {
		verbose(env, "verifier bug. Frame %d already allocated\n", st->curframe + 1);
		return -EFAULT;
	}
	auto *callee = (struct bpf_func_state *)kzalloc(sizeof(struct bpf_func_state), GFP_KERNEL);
	if (!callee)
		return -ENOMEM;
	init_func_state(callee, (int)callsite, st->curframe + 1, subprog);
	mark_verifier_state_scratched(env);
	/* The callee may release what the caller holds. */
	callee->acquired_refs = caller->acquired_refs;
	memcpy(callee->refs, caller->refs, sizeof(callee->refs));
	for (u32 i = BPF_REG_1; i <= BPF_REG_5; i++)
		callee->regs[i] = caller->regs[i];
	st->frame[st->curframe + 1] = callee;
	st->curframe++;
	return 0;
}

/* The caller's R1.. against the argument kinds of the callee's prototype. */
int check_subprog_args(struct env *env, int subprog, struct bpf_reg_state *regs)
{
	const struct bpf_subprog_info *sub = &env->subprog_info[subprog];

	for (u32 i = 0; i < sub->arg_cnt; i++) {
		u32 regno = i + 1;
		struct bpf_reg_state *reg = &regs[regno];
		u32 arg_type = sub->args[i].arg_type;
		switch (arg_type & BPF_BASE_TYPE_MASK) {
		case ARG_ANYTHING:
			if (reg->type != SCALAR_VALUE) {
				verbose(env, "R%d is not a scalar\n", regno);
				return -EINVAL;
			}
			break;
		case ARG_PTR_TO_CTX:
			if (reg->type != PTR_TO_CTX) {
				verbose(env, "arg#%d expects pointer to ctx\n", i);
				return -EINVAL;
			}
			if (reg->off || !tnum_equals_const(reg->var_off, 0)) {
				verbose(env, "dereference of modified ctx ptr R%d off=%d disallowed\n", regno,
					reg->off);
				return -EACCES;
			}
			break;
		case ARG_PTR_TO_MEM: {
			bool nullable = arg_type & PTR_MAYBE_NULL;
			if (nullable && reg->type == SCALAR_VALUE && tnum_equals_const(reg->var_off, 0))
				break;
			if (type_may_be_null(reg->type) && !nullable) {
				verbose(env, "arg#%d is expected to be non-NULL\n", i);
				return -EINVAL;
			}
			/* The callee may read and write all of it. */
			struct bpf_reg_state saved = *reg;
			reg->type &= ~PTR_MAYBE_NULL;
			int err = check_helper_mem_access(env, regno, sub->args[i].mem_size, false);
			if (!err)
				err = check_helper_mem_access(env, regno, sub->args[i].mem_size, true);
			*reg = saved;
			if (err)
				return -EINVAL;
			break;
		}
		case ARG_PTR_TO_ARENA:
			if (reg->type != SCALAR_VALUE && reg->type != PTR_TO_ARENA) {
				verbose(env, "R%d is not a pointer to arena or scalar.\n", regno);
				return -EINVAL;
			}
			break;
		default:
			verbose(env, "verifier bug: unrecognized arg#%d type %d\n", i, arg_type);
			return -EFAULT;
		}
	}
	return 0;
}

/*
 * Whether the caller's registers suit the callee's prototype. A failure
 * marks the prototype unreliable: later calls fail at once.
 */
int btf_check_subprog_call(struct env *env, int subprog, struct bpf_reg_state *regs)
{
	struct bpf_prog_aux *aux = env->prog->aux;

	if (!aux->func_info)
		return -EINVAL;
	if (!aux->func_info[subprog].type_id)
		return -EFAULT;
	if (aux->func_info_aux[subprog].unreliable)
		return -EINVAL;
	int err = btf_prepare_func_args(env->prog, env->subprog_info, (u32)subprog, env->log);
	if (!err)
		err = check_subprog_args(env, subprog, regs);
	if (err)
		aux->func_info_aux[subprog].unreliable = true;
	return err;
}

/* A call of a subprogram of this program: the path goes on at its first instruction. */
int check_func_call(struct env *env, struct bpf_insn *insn, u32 *insn_idx)
{
	u32 target = *insn_idx + insn->imm + 1;
	int subprog = find_subprog(env, target);
	bool logging = env->log->level & (BPF_LOG_LEVEL1 | BPF_LOG_LEVEL2);

	if (subprog < 0) {
		verbose(env, "verifier bug. No program starts at insn %d\n", target);
		return -EFAULT;
	}
	int err = btf_check_subprog_call(env, subprog, cur_regs(env));
	if (err == -EFAULT)
		return err;
	if (subprog_is_global(env, subprog)) {
		const char *name = bpf_subprog_name(env->prog, (u32)subprog);
		if (err) {
			verbose(env, "Caller passes invalid args into func#%d ('%s')\n", subprog, name);
			return err;
		}
		if (logging)
			verbose(env, "Func#%d ('%s') is global and assumed valid.\n", subprog, name);
		/* Checked on its own later, for any arguments its prototype allows. */
		env->prog->aux->func_info_aux[subprog].called = true;
		clear_caller_saved_regs(env, cur_regs(env));
		mark_reg_unknown(&cur_regs(env)[BPF_REG_0]);
		return 0;
	}
	/* A static callee is checked with the caller's registers as they are. */
	err = setup_func_entry(env, (u32)subprog, *insn_idx);
	if (err)
		return err;
	struct bpf_func_state *caller = env->cur->frame[env->cur->curframe - 1];
	clear_caller_saved_regs(env, caller->regs);
	if (logging) {
		verbose(env, "caller:\n");
		print_verifier_state(env, caller, true);
		verbose(env, "callee:\n");
		print_verifier_state(env, cur_func(env), true);
	}
	/* The walk's step past this instruction lands on the callee's first. */
	*insn_idx = env->subprog_info[subprog].start - 1;
	return 0;
}

/* Leaving a called frame: R0 and the references go back to the caller. */
int prepare_func_exit(struct env *env, u32 *insn_idx)
{
	struct bpf_verifier_state *st = env->cur;
	struct bpf_func_state *callee = st->frame[st->curframe];
	struct bpf_func_state *caller = st->frame[st->curframe - 1];
	struct bpf_reg_state *r0 = &callee->regs[BPF_REG_0];

	if (r0->type == PTR_TO_STACK) {
		verbose(env, "cannot return stack pointer to the caller\n");
		return -EINVAL;
	}
	caller->regs[BPF_REG_0] = *r0;
	caller->acquired_refs = callee->acquired_refs;
	memcpy(caller->refs, callee->refs, sizeof(caller->refs));
	*insn_idx = (u32)callee->callsite + 1;
	if (env->log->level & (BPF_LOG_LEVEL1 | BPF_LOG_LEVEL2)) {
		verbose(env, "returning from callee:\n");
		print_verifier_state(env, callee, true);
		verbose(env, "to caller at %d:\n", *insn_idx);
		print_verifier_state(env, caller, true);
	}
	kfree(callee);
	st->frame[st->curframe] = nullptr;
	st->curframe--;
	mark_reg_scratched(env, BPF_REG_0);
	return 0;
}

/* ---- the walk ---- */

int check_ld_imm(struct env *env, struct bpf_insn *insn, u32 insn_idx)
{
	struct bpf_reg_state *regs = cur_regs(env);

	if (BPF_SIZE(insn->code) != BPF_DW) {
		verbose(env, "invalid BPF_LD_IMM insn\n");
		return -EINVAL;
	}
	if (insn->off) {
		verbose(env, "BPF_LD_IMM64 uses reserved fields\n");
		return -EINVAL;
	}
	int err = check_reg_arg(env, insn->dst_reg, DST_OP);
	if (err)
		return err;
	struct bpf_reg_state *dst = &regs[insn->dst_reg];
	if (insn->src_reg == 0) {
		mark_reg_known(dst, (u64)(u32)insn[0].imm | ((u64)(u32)insn[1].imm << 32));
		return 0;
	}
	struct insn_aux *aux = &env->aux[insn_idx];
	if (insn->src_reg == BPF_PSEUDO_FUNC) {
		/* A callback is described by its function record and runs with the caller's view of it. */
		if (!env->prog->aux->func_info) {
			verbose(env, "missing btf func_info\n");
			return -EINVAL;
		}
		int subprog = find_subprog(env, insn_idx + insn->imm + 1);
		if (subprog_is_global(env, subprog)) {
			verbose(env, "callback function not static\n");
			return -EINVAL;
		}
		mark_reg_ptr(dst, PTR_TO_FUNC, nullptr);
		return 0;
	}
	if (insn->src_reg == BPF_PSEUDO_MAP_VALUE || insn->src_reg == BPF_PSEUDO_MAP_IDX_VALUE) {
		mark_reg_ptr(dst, PTR_TO_MAP_VALUE, aux->map_ptr);
		dst->off = (s32)aux->map_off;
		return 0;
	}
	if (insn->src_reg == BPF_PSEUDO_MAP_FD || insn->src_reg == BPF_PSEUDO_MAP_IDX) {
		mark_reg_ptr(dst, CONST_PTR_TO_MAP, aux->map_ptr);
		return 0;
	}
	verbose(env, "bpf verifier is misconfigured\n");
	return -EINVAL;
}

int do_check(struct env *env)
{
	/* The pass starts where its subprogram does: 0, or a global function's start. */
	u32 insn_idx = env->subprog_info[env->cur->frame[0]->subprogno].start;
	u32 prev_insn_idx = (u32)-1;
	bool pop_log = !(env->log->level & BPF_LOG_LEVEL2);
	bool logging = env->log->level & (BPF_LOG_LEVEL1 | BPF_LOG_LEVEL2);
	int err;

	mark_verifier_state_scratched(env);

	for (;;) {
		if (insn_idx >= env->len) {
			verbose(env, "invalid insn idx %d insn_cnt %d\n", insn_idx, env->len);
			return -EFAULT;
		}
		struct bpf_insn *insn = &env->insns[insn_idx];
		u8 cls = BPF_CLASS(insn->code);

		env->cur_hist_ent = -1;
		env->insn_idx = insn_idx;
		env->prev_insn_idx = prev_insn_idx;
		if (++env->insn_processed > BPF_COMPLEXITY_LIMIT_INSNS) {
			verbose(env, "BPF program is too large. Processed %d insn\n", env->insn_processed);
			return -E2BIG;
		}
		env->cur->last_insn_idx = prev_insn_idx;
		if (env->aux[insn_idx].prune_point) {
			err = is_state_visited(env, insn_idx);
			if (err < 0)
				return err;
			if (err == 1) {
				if (logging) {
					if (env->print_full_state)
						verbose(env, "\nfrom %d to %d%s: safe\n", prev_insn_idx,
							insn_idx, "");
					else
						verbose(env, "%d: safe\n", insn_idx);
				}
				goto process_bpf_exit;
			}
		}
		if (env->aux[insn_idx].jmp_point) {
			err = push_insn_history(env, 0);
			if (err)
				return err;
		}
		if ((env->log->level & BPF_LOG_LEVEL2) && env->print_full_state) {
			verbose(env, "\nfrom %d to %d%s:", prev_insn_idx, insn_idx, "");
			print_verifier_state(env, cur_func(env), true);
			env->print_full_state = false;
		}
		if (logging) {
			if (verifier_state_scratched(env))
				print_insn_state(env, cur_func(env));
			env->prev_log_pos = env->log->end_pos;
			verbose(env, "%d: ", insn_idx);
			verbose_insn(env, insn);
			env->prev_insn_print_pos = env->log->end_pos - env->prev_log_pos;
			env->prev_log_pos = env->log->end_pos;
		}
		env->print_full_state = false;
		env->aux[insn_idx].seen = true;

		if (cls == BPF_ALU || cls == BPF_ALU64) {
			err = check_alu_op(env, insn);
			if (err)
				return err;
		} else if (cls == BPF_LDX) {
			err = check_reg_arg(env, insn->src_reg, SRC_OP);
			if (err)
				return err;
			if (insn->dst_reg >= MAX_BPF_REG) {
				verbose(env, "R%d is invalid\n", insn->dst_reg);
				return -EINVAL;
			}
			if (insn->dst_reg == BPF_REG_FP) {
				verbose(env, "frame pointer is read only\n");
				return -EACCES;
			}
			mark_reg_scratched(env, insn->dst_reg);
			if (insn->imm || (BPF_MODE(insn->code) != BPF_MEM &&
					  BPF_MODE(insn->code) != BPF_MEMSX)) {
				verbose(env, "BPF_LDX uses reserved fields\n");
				return -EINVAL;
			}
			err = check_mem_access(env, insn->src_reg, insn->off,
					       bpf_size_bytes(BPF_SIZE(insn->code)), BPF_READ,
					       insn->dst_reg, 0, BPF_MODE(insn->code) == BPF_MEMSX);
			if (err)
				return err;
		} else if (cls == BPF_STX) {
			if (BPF_MODE(insn->code) == BPF_ATOMIC) {
				if (insn->imm != BPF_ADD && insn->imm != (BPF_ADD | BPF_FETCH) &&
				    insn->imm != BPF_OR && insn->imm != (BPF_OR | BPF_FETCH) &&
				    insn->imm != BPF_AND && insn->imm != (BPF_AND | BPF_FETCH) &&
				    insn->imm != BPF_XOR && insn->imm != (BPF_XOR | BPF_FETCH) &&
				    insn->imm != BPF_XCHG && insn->imm != BPF_CMPXCHG) {
					verbose(env, "BPF_ATOMIC uses invalid atomic opcode %02x\n",
						insn->imm);
					return -EINVAL;
				}
				if (BPF_SIZE(insn->code) != BPF_W && BPF_SIZE(insn->code) != BPF_DW) {
					verbose(env, "invalid atomic operand size\n");
					return -EINVAL;
				}
				err = check_reg_arg(env, insn->src_reg, SRC_OP);
				if (!err)
					err = check_reg_arg(env, insn->dst_reg, SRC_OP);
				if (!err && insn->imm == BPF_CMPXCHG)
					err = check_reg_arg(env, BPF_REG_0, SRC_OP);
				if (err)
					return err;
				struct bpf_reg_state *regs = cur_regs(env);
				if (is_pointer_value(env, &regs[insn->src_reg]) ||
				    (insn->imm == BPF_CMPXCHG && is_pointer_value(env, &regs[BPF_REG_0]))) {
					verbose(env, "R%d leaks addr into mem\n",
						is_pointer_value(env, &regs[insn->src_reg]) ? insn->src_reg : 0);
					return -EACCES;
				}
				if (base_type(regs[insn->dst_reg].type) == PTR_TO_CTX) {
					verbose(env, "BPF_ATOMIC stores into R%d %s is not allowed\n",
						insn->dst_reg, reg_type_str(env, regs[insn->dst_reg].type));
					return -EACCES;
				}
				if ((insn->imm & BPF_FETCH) && insn->imm != BPF_CMPXCHG &&
				    insn->src_reg == BPF_REG_FP) {
					verbose(env, "frame pointer is read only\n");
					return -EACCES;
				}
				int size = bpf_size_bytes(BPF_SIZE(insn->code));
				int load_reg = insn->imm == BPF_CMPXCHG ? BPF_REG_0
					     : (insn->imm & BPF_FETCH) ? insn->src_reg : -1;
				/* Spilled pointers on the stack may not be changed in place. */
				if (base_type(regs[insn->dst_reg].type) == PTR_TO_STACK) {
					err = check_mem_access(env, insn->dst_reg, insn->off, size, BPF_READ,
							       -1, 0, false);
					if (err)
						return err;
					struct bpf_func_state *st = func(env, &regs[insn->dst_reg]);
					int o = insn->off + regs[insn->dst_reg].off;
					if (st->stack[(-o - 1) / BPF_REG_SIZE].slot_type[7] == STACK_SPILL &&
					    st->stack[(-o - 1) / BPF_REG_SIZE].spilled_ptr.type !=
						    SCALAR_VALUE) {
						verbose(env, "attempt to corrupt spilled pointer on stack\n");
						return -EACCES;
					}
				} else {
					err = check_mem_access(env, insn->dst_reg, insn->off, size, BPF_READ,
							       -1, 0, false);
					if (err)
						return err;
				}
				err = check_mem_access(env, insn->dst_reg, insn->off, size, BPF_WRITE, -1,
						       1, false);
				if (err)
					return err;
				if (load_reg >= 0) {
					mark_reg_scratched(env, load_reg);
					mark_reg_unknown(&cur_regs(env)[load_reg]);
					coerce_reg_to_size(&cur_regs(env)[load_reg], size);
				}
			} else {
				if (BPF_MODE(insn->code) != BPF_MEM || insn->imm) {
					verbose(env, "BPF_STX uses reserved fields\n");
					return -EINVAL;
				}
				err = check_reg_arg(env, insn->src_reg, SRC_OP);
				if (!err)
					err = check_reg_arg(env, insn->dst_reg, SRC_OP);
				if (err)
					return err;
				err = check_mem_access(env, insn->dst_reg, insn->off,
						       bpf_size_bytes(BPF_SIZE(insn->code)), BPF_WRITE,
						       insn->src_reg, 0, false);
				if (err)
					return err;
			}
		} else if (cls == BPF_ST) {
			if (BPF_MODE(insn->code) != BPF_MEM || insn->src_reg != BPF_REG_0) {
				verbose(env, "BPF_ST uses reserved fields\n");
				return -EINVAL;
			}
			err = check_reg_arg(env, insn->dst_reg, SRC_OP);
			if (err)
				return err;
			err = check_mem_access(env, insn->dst_reg, insn->off,
					       bpf_size_bytes(BPF_SIZE(insn->code)), BPF_WRITE, -1,
					       insn->imm, false);
			if (err)
				return err;
		} else if (cls == BPF_JMP || cls == BPF_JMP32) {
			u8 op = BPF_OP(insn->code);
			env->jmps_processed++;
			if (op == BPF_CALL) {
				if (BPF_SRC(insn->code) != BPF_K || insn->off || insn->dst_reg ||
				    insn->src_reg > BPF_PSEUDO_KFUNC_CALL || cls == BPF_JMP32) {
					verbose(env, "BPF_CALL uses reserved fields\n");
					return -EINVAL;
				}
				if (insn->src_reg == BPF_PSEUDO_CALL)
					err = check_func_call(env, insn, &insn_idx);
				else if (insn->src_reg == BPF_PSEUDO_KFUNC_CALL) {
					/* Refused when the subprograms were collected: no kernel BTF. */
					verbose(env, "verifier internal error: kernel function call without a descriptor\n");
					err = -EFAULT;
				} else
					err = check_helper_call(env, insn, insn_idx);
				if (err)
					return err;
				mark_reg_scratched(env, BPF_REG_0);
			} else if (op == BPF_JA) {
				if (BPF_SRC(insn->code) != BPF_K || insn->src_reg || insn->dst_reg ||
				    (cls == BPF_JMP ? insn->imm : insn->off)) {
					verbose(env, "BPF_JA uses reserved fields\n");
					return -EINVAL;
				}
				insn_idx += (cls == BPF_JMP ? insn->off : insn->imm) + 1;
				prev_insn_idx = env->insn_idx;
				continue;
			} else if (op == BPF_EXIT) {
				if (BPF_SRC(insn->code) != BPF_K || insn->imm || insn->src_reg ||
				    insn->dst_reg || cls == BPF_JMP32) {
					verbose(env, "BPF_EXIT uses reserved fields\n");
					return -EINVAL;
				}
				if (env->cur->curframe) {
					/* Back in the caller, after the call. */
					err = prepare_func_exit(env, &insn_idx);
					if (err)
						return err;
					prev_insn_idx = env->insn_idx;
					env->print_full_state = true;
					continue;
				}
				if (cur_func(env)->acquired_refs) {
					verbose(env, "Unreleased reference id=%d alloc_insn=%d\n",
						cur_func(env)->refs[0].id, cur_func(env)->refs[0].insn_idx);
					return -EINVAL;
				}
				err = check_reg_arg(env, BPF_REG_0, SRC_OP);
				if (err)
					return err;
				/* A global function promised its callers a scalar. */
				if (cur_func(env)->subprogno &&
				    cur_regs(env)[BPF_REG_0].type != SCALAR_VALUE) {
					verbose(env, "At subprogram exit the register R0 is not a scalar value (%s)\n",
						reg_type_str(env, cur_regs(env)[BPF_REG_0].type));
					return -EINVAL;
				}
				if (is_pointer_value(env, &cur_regs(env)[BPF_REG_0])) {
					verbose(env, "R0 leaks addr as return value\n");
					return -EACCES;
				}
				goto process_bpf_exit;
			} else {
				err = check_cond_jmp_op(env, insn, &insn_idx);
				if (err)
					return err;
			}
		} else if (cls == BPF_LD) {
			if (BPF_MODE(insn->code) == BPF_ABS || BPF_MODE(insn->code) == BPF_IND) {
				verbose(env, "BPF_LD_[ABS|IND] instructions not allowed for this program type\n");
				return -EINVAL;
			}
			if (BPF_MODE(insn->code) != BPF_IMM) {
				verbose(env, "invalid BPF_LD mode\n");
				return -EINVAL;
			}
			err = check_ld_imm(env, insn, insn_idx);
			if (err)
				return err;
			insn_idx++;
			env->aux[insn_idx].seen = true;
		} else {
			verbose(env, "unknown insn class %d\n", cls);
			return -EINVAL;
		}
		prev_insn_idx = env->insn_idx;
		insn_idx++;
		continue;

process_bpf_exit:
		mark_verifier_state_scratched(env);
		update_branch_counts(env->cur->parent);
		if (!pop_stack(env, &insn_idx, &prev_insn_idx, pop_log))
			return 0;
		env->print_full_state = true;
	}
}

/* ---- before the walk: the program's shape ---- */

/* The used-map index of a descriptor's map, taking it in when new. */
int add_used_map_from_fd(struct env *env, int fd, struct bpf_map **out)
{
	struct bpf_used_maps *used = env->used;
	struct bpf_map *map = used->get(fd);

	if (IS_ERR(map)) {
		verbose(env, "fd %d is not pointing to valid bpf_map\n", fd);
		return (int)PTR_ERR(map);
	}
	for (u32 i = 0; i < used->cnt; i++) {
		if (used->maps[i] == map) {
			used->put(map);
			*out = map;
			return 0;
		}
	}
	if (used->cnt >= MAX_USED_MAPS) {
		used->put(map);
		verbose(env, "The total number of maps per program has reached the limit of %u\n",
			MAX_USED_MAPS);
		return -E2BIG;
	}
	used->maps[used->cnt++] = map;
	*out = map;
	return 0;
}

/* The map a pseudo load names: by index into the caller's table or the descriptor array, or by descriptor. */
int pseudo_load_map(struct env *env, const struct bpf_insn *insn, struct bpf_map **out)
{
	bool by_idx = insn->src_reg == BPF_PSEUDO_MAP_IDX || insn->src_reg == BPF_PSEUDO_MAP_IDX_VALUE;
	s32 fd = insn->imm;

	if (!env->used) {
		if (!by_idx) {
			/* Descriptors reach maps only through the bpf() call's file table. */
			verbose(env, "fd %d is not pointing to valid bpf_map\n", insn->imm);
			return -EBADF;
		}
		if ((u32)insn->imm >= env->nr_maps) {
			verbose(env, "fd_idx %d is out of range\n", insn->imm);
			return -EINVAL;
		}
		*out = env->maps[insn->imm];
		return 0;
	}
	if (by_idx) {
		if (!env->used->fd_array) {
			verbose(env, "fd_idx without fd_array is invalid\n");
			return -EPROTO;
		}
		if (copy_from_user(&fd, env->used->fd_array + (u32)insn->imm, sizeof(fd)))
			return -EFAULT;
	}
	return add_used_map_from_fd(env, fd, out);
}

int resolve_pseudo_ldimm64(struct env *env)
{
	for (u32 i = 0; i < env->len; i++) {
		struct bpf_insn *insn = &env->insns[i];
		if (!bpf_opcode_in_insntable(insn->code)) {
			verbose(env, "unknown opcode %02x\n", insn->code);
			return -EINVAL;
		}
		if (insn->code != (BPF_LD | BPF_IMM | BPF_DW))
			continue;
		if (i == env->len - 1 || insn[1].code || insn[1].dst_reg || insn[1].src_reg ||
		    insn[1].off) {
			verbose(env, "invalid bpf_ld_imm64 insn\n");
			return -EINVAL;
		}
		if (insn->src_reg == 0 || insn->src_reg == BPF_PSEUDO_FUNC) {
			i++;
			continue;
		}
		bool value = insn->src_reg == BPF_PSEUDO_MAP_VALUE ||
			     insn->src_reg == BPF_PSEUDO_MAP_IDX_VALUE;
		bool whole = insn->src_reg == BPF_PSEUDO_MAP_FD || insn->src_reg == BPF_PSEUDO_MAP_IDX;
		if (!value && !(whole && insn[1].imm == 0)) {
			verbose(env, "unrecognized bpf_ld_imm64 insn\n");
			return -EINVAL;
		}
		struct bpf_map *map = nullptr;
		int err = pseudo_load_map(env, insn, &map);
		if (err)
			return err;
		env->aux[i].map_ptr = map;
		u64 addr = (u64)(unsigned long)map;
		if (value) {
			u32 off = (u32)insn[1].imm;
			if (off >= BPF_MAX_VAR_OFF) {
				verbose(env, "direct value offset of %u is not allowed\n", off);
				return -EINVAL;
			}
			if (!map->ops->map_direct_value_addr) {
				verbose(env, "no direct value access support for this map type\n");
				return -EINVAL;
			}
			err = map->ops->map_direct_value_addr(map, &addr, off);
			if (err) {
				verbose(env, "invalid access to map value pointer, value_size=%u off=%u\n",
					map->value_size, off);
				return err;
			}
			env->aux[i].map_off = off;
			addr += off;
		}
		/* The pseudo source stays until the program is accepted. */
		insn[0].imm = (s32)(u32)addr;
		insn[1].imm = (s32)(u32)(addr >> 32);
		i++;
	}
	return 0;
}

bool is_func_load(const struct bpf_insn *insn)
{
	return insn->code == (BPF_LD | BPF_IMM | BPF_DW) && insn->src_reg == BPF_PSEUDO_FUNC;
}

/* The subprogram starting at off, added if new; its number or an error. */
int add_subprog(struct env *env, s64 off)
{
	if (off < 0 || off >= env->len) {
		verbose(env, "call to invalid destination\n");
		return -EINVAL;
	}
	int ret = find_subprog(env, (u32)off);
	if (ret >= 0)
		return ret;
	if (env->subprog_cnt >= BPF_MAX_SUBPROGS) {
		verbose(env, "too many subprograms\n");
		return -E2BIG;
	}
	u32 n = env->subprog_cnt++;
	env->subprog_info[n] = {};
	env->subprog_info[n].start = (u32)off;
	/* Keep the table sorted by start: insertion from the end. */
	for (u32 i = n; i > 0 && env->subprog_info[i - 1].start > env->subprog_info[i].start; i--) {
		struct bpf_subprog_info t = env->subprog_info[i - 1];
		env->subprog_info[i - 1] = env->subprog_info[i];
		env->subprog_info[i] = t;
	}
	return (int)n;
}

/* Splits the program at every call and function-load target. */
int add_subprog_and_kfunc(struct env *env)
{
	int ret = add_subprog(env, 0);
	if (ret < 0)
		return ret;
	for (u32 i = 0; i < env->len; i++) {
		struct bpf_insn *insn = &env->insns[i];
		bool kfunc = insn->code == (BPF_JMP | BPF_CALL) && insn->src_reg == BPF_PSEUDO_KFUNC_CALL;

		if (!is_func_load(insn) && !is_pseudo_call(insn) && !kfunc)
			continue;
		if (!env->caps.bpf_capable) {
			verbose(env, "loading/calling other bpf or kernel functions are allowed for CAP_BPF and CAP_SYS_ADMIN\n");
			return -EPERM;
		}
		if (kfunc) {
			/* Kernel functions are found through the kernel's own BTF, which is not built in. */
			verbose(env, "calling kernel function is not supported without CONFIG_DEBUG_INFO_BTF\n");
			return -ENOTSUPP;
		}
		if (is_func_load(insn))
			env->has_func_load = true;
		ret = add_subprog(env, (s64)i + insn->imm + 1);
		if (ret < 0)
			return ret;
	}
	env->subprog_info[env->subprog_cnt].start = env->len;
	if (env->log->level & BPF_LOG_LEVEL2)
		for (u32 i = 0; i < env->subprog_cnt; i++)
			verbose(env, "func#%d @%d\n", i, env->subprog_info[i].start);
	return 0;
}

/* Jumps stay inside their subprogram, and each subprogram ends in an exit or a jump. */
int check_subprogs(struct env *env)
{
	u32 cur = 0;
	u32 start = env->subprog_info[0].start, end = env->subprog_info[1].start;

	for (u32 i = 0; i < env->len; i++) {
		struct bpf_insn *insn = &env->insns[i];
		u8 cls = BPF_CLASS(insn->code);

		if (insn->code == (BPF_JMP | BPF_CALL) && insn->src_reg == 0 &&
		    insn->imm == BPF_FUNC_tail_call) {
			env->subprog_info[cur].has_tail_call = true;
			env->subprog_info[cur].tail_call_reachable = true;
		}
		if ((cls == BPF_JMP || cls == BPF_JMP32) && BPF_OP(insn->code) != BPF_CALL &&
		    BPF_OP(insn->code) != BPF_EXIT) {
			s64 target = (s64)i + 1 +
				     (insn->code == (BPF_JMP32 | BPF_JA) ? insn->imm : insn->off);
			if (target < start || target >= end) {
				verbose(env, "jump out of range from insn %d to %d\n", i, (int)target);
				return -EINVAL;
			}
		}
		if (i != end - 1)
			continue;
		if (insn->code != (BPF_JMP | BPF_EXIT) && insn->code != (BPF_JMP | BPF_JA) &&
		    insn->code != (BPF_JMP32 | BPF_JA)) {
			verbose(env, "last insn is not an exit or jmp\n");
			return -EINVAL;
		}
		cur++;
		start = end;
		end = env->subprog_info[cur + 1 <= env->subprog_cnt ? cur + 1 : cur].start;
	}
	return 0;
}

/* The stack a subprogram's frame takes in the interpreter: 32-byte steps, never none. */
u32 interp_stack_depth(const struct bpf_subprog_info *sub)
{
	return round_up(max((u32)sub->stack_depth, 1U), 32U);
}

/*
 * The deepest chain of calls from subprogram idx must fit the stack the
 * interpreter gives a program. A walk over the call instructions with a
 * return stack, one entry per frame.
 */
int check_max_stack_depth_subprog(struct env *env, u32 idx)
{
	struct {
		u32 insn;
		u32 subprog;
	} ret[MAX_CALL_FRAMES];
	struct bpf_subprog_info *info = env->subprog_info;
	int depth = 0, frame = 0;
	bool tail_call_seen = false;
	u32 i;

process_func:
	if (idx && info[idx].has_tail_call && depth >= 256) {
		verbose(env, "tail_calls are not allowed when call stack of previous frames is %d bytes. Too large\n",
			depth);
		return -EACCES;
	}
	depth += (int)interp_stack_depth(&info[idx]);
	if (depth > MAX_BPF_STACK) {
		verbose(env, "combined stack size of %d calls is %d. Too large\n", frame + 1, depth);
		return -EACCES;
	}
	i = info[idx].start;
continue_func:
	for (; i < info[idx + 1].start; i++) {
		struct bpf_insn *insn = &env->insns[i];
		if (!is_pseudo_call(insn) && !is_func_load(insn))
			continue;
		ret[frame].insn = i + 1;
		ret[frame].subprog = idx;
		u32 target = i + insn->imm + 1;
		int sidx = find_subprog(env, target);
		if (sidx < 0) {
			WARN_ONCE(1, "verifier bug. No program starts at insn %d\n", target);
			return -EFAULT;
		}
		idx = (u32)sidx;
		if (info[idx].has_tail_call)
			tail_call_seen = true;
		if (++frame >= MAX_CALL_FRAMES) {
			verbose(env, "the call stack of %d frames is too deep !\n", frame);
			return -E2BIG;
		}
		goto process_func;
	}
	if (tail_call_seen)
		for (int j = 0; j < frame; j++)
			info[ret[j].subprog].tail_call_reachable = true;
	if (frame == 0)
		return 0;
	depth -= (int)interp_stack_depth(&info[idx]);
	frame--;
	i = ret[frame].insn;
	idx = ret[frame].subprog;
	goto continue_func;
}

/* Depth-first walk: every instruction reachable; loops only for privileged loaders. */
int check_cfg(struct env *env)
{
	enum { DISCOVERED = 0x10, EXPLORED = 0x20, FALLTHROUGH = 1, BRANCH = 2 };
	u32 n = env->len;
	int *state = (int *)kvcalloc(n, sizeof(int), GFP_KERNEL);
	int *stack = (int *)kvcalloc(n, sizeof(int), GFP_KERNEL);
	int top = 0, ret = 0;

	if (!state || !stack) {
		kvfree(state);
		kvfree(stack);
		return -ENOMEM;
	}
	auto push = [&](u32 t, u32 w, int e) -> int {
		if ((e == FALLTHROUGH && state[t] >= (DISCOVERED | FALLTHROUGH)) ||
		    (e == BRANCH && state[t] >= (DISCOVERED | BRANCH)))
			return 0;
		if (w >= n) {
			verbose(env, "jump out of range from insn %d to %d\n", t, w);
			return -EINVAL;
		}
		if (e == BRANCH) {
			env->aux[w].prune_point = true;
			env->aux[w].jmp_point = true;
		}
		if (state[w] == 0) {
			state[t] = DISCOVERED | e;
			state[w] = DISCOVERED;
			stack[top++] = (int)w;
			return 1;
		}
		if ((state[w] & 0xf0) == DISCOVERED) {
			if (env->caps.bpf_capable)
				return 0;
			verbose(env, "back-edge from insn %d to %d\n", t, w);
			return -EINVAL;
		}
		state[t] = DISCOVERED | e;
		return 0;
	};

	state[0] = DISCOVERED;
	stack[top++] = 0;
	while (top > 0) {
		u32 t = (u32)stack[top - 1];
		struct bpf_insn *insn = &env->insns[t];
		u8 cls = BPF_CLASS(insn->code);
		int r = 0;
		if (is_pseudo_call(insn) || is_func_load(insn)) {
			/* Returns land after the call; the callee is walked as a branch. */
			u32 size = is_func_load(insn) ? 2 : 1;
			r = push(t, t + size, FALLTHROUGH);
			if (r == 0) {
				env->aux[t + size].prune_point = true;
				env->aux[t + size].jmp_point = true;
				env->aux[t].prune_point = true;
				r = push(t, t + insn->imm + 1, BRANCH);
			}
		} else if (cls != BPF_JMP && cls != BPF_JMP32) {
			u32 size = insn->code == (BPF_LD | BPF_IMM | BPF_DW) ? 2 : 1;
			r = push(t, t + size, FALLTHROUGH);
		} else if (BPF_OP(insn->code) == BPF_EXIT) {
			r = 0;
		} else if (BPF_OP(insn->code) == BPF_CALL) {
			r = push(t, t + 1, FALLTHROUGH);
		} else if (BPF_OP(insn->code) == BPF_JA) {
			s32 d = cls == BPF_JMP ? insn->off : insn->imm;
			r = push(t, t + d + 1, FALLTHROUGH);
			if (r >= 0) {
				env->aux[t + d + 1].prune_point = true;
				env->aux[t + d + 1].jmp_point = true;
			}
		} else {
			env->aux[t].prune_point = true;
			r = push(t, t + 1, FALLTHROUGH);
			if (r == 0)
				r = push(t, t + insn->off + 1, BRANCH);
		}
		if (r < 0) {
			ret = r;
			goto out;
		}
		if (r == 0) {
			state[t] = EXPLORED;
			top--;
		}
	}
	for (u32 i = 0; i < n; i++) {
		if (state[i] != EXPLORED) {
			verbose(env, "unreachable insn %d\n", i);
			ret = -EINVAL;
			goto out;
		}
		if (env->insns[i].code == (BPF_LD | BPF_IMM | BPF_DW)) {
			if (state[i + 1] != 0) {
				verbose(env, "jump into the middle of ldimm64 insn %d\n", i);
				ret = -EINVAL;
				goto out;
			}
			i++;
		}
	}
out:
	kvfree(state);
	kvfree(stack);
	return ret;
}

/* ---- after the walk: the runnable form ---- */

bool jump_field(struct bpf_insn *insn, bool *use_imm);

/* Replaces instruction off by cnt instructions, moving every jump and call across it. */
int patch_insn(struct env *env, u32 off, const struct bpf_insn *patch, u32 cnt)
{
	struct bpf_prog *prog = env->prog;
	u32 new_len = prog->len + cnt - 1;
	if (new_len > 1000000)
		return -E2BIG;
	if (new_len > prog->len) {
		struct bpf_prog *grown = (struct bpf_prog *)kvmalloc(
			sizeof(struct bpf_prog) + (size_t)new_len * sizeof(struct bpf_insn),
			GFP_KERNEL);
		if (!grown)
			return -ENOMEM;
		memcpy(grown, prog, sizeof(struct bpf_prog) + (size_t)prog->len * sizeof(struct bpf_insn));
		kvfree(prog);
		prog = grown;
		prog->aux->prog = prog;
	}
	struct bpf_insn *insns = prog->insnsi;
	/* Jumps from outside the patch into or over the instruction after it move by cnt - 1. */
	for (u32 i = 0; i < prog->len; i++) {
		struct bpf_insn *insn = &insns[i];
		bool use_imm;
		if (i == off || !jump_field(insn, &use_imm))
			continue;
		s64 d = use_imm ? insn->imm : insn->off;
		s64 target = (s64)i + 1 + d;
		s64 ni = i > off ? (s64)i + cnt - 1 : i;
		s64 nt = target > off ? target + cnt - 1 : target;
		s64 nd = nt - ni - 1;
		if (!use_imm && (nd < S16_MIN || nd > S16_MAX))
			return -ERANGE;
		if (use_imm)
			insn->imm = (s32)nd;
		else
			insn->off = (s16)nd;
	}
	memmove(insns + off + cnt, insns + off + 1, (size_t)(prog->len - off - 1) * sizeof(struct bpf_insn));
	memcpy(insns + off, patch, (size_t)cnt * sizeof(struct bpf_insn));
	for (u32 i = 1; i <= env->subprog_cnt; i++)
		if (env->subprog_info[i].start > off)
			env->subprog_info[i].start += cnt - 1;
	/* Lines of the instructions after the patched one move with them. */
	for (u32 i = 0; i < prog->aux->nr_linfo; i++)
		if (prog->aux->linfo[i].insn_off > off)
			prog->aux->linfo[i].insn_off += cnt - 1;
	prog->len = new_len;
	env->prog = prog;
	env->insns = prog->insnsi;
	env->len = new_len;
	return 0;
}

/* ---- after the walk: what was never reached ---- */

bool is_nop(const struct bpf_insn *insn)
{
	const struct bpf_insn nop = BPF_JMP_A(0);
	return !memcmp(insn, &nop, sizeof(nop));
}

/* Whether the instruction jumps relative to itself, and through which field. */
bool jump_field(struct bpf_insn *insn, bool *use_imm)
{
	u8 cls = BPF_CLASS(insn->code), op = BPF_OP(insn->code);

	if (cls != BPF_JMP && cls != BPF_JMP32)
		return false;
	if (op == BPF_EXIT || (op == BPF_CALL && insn->src_reg != BPF_PSEUDO_CALL))
		return false;
	*use_imm = insn->code == (BPF_JMP32 | BPF_JA) || op == BPF_CALL;
	return true;
}

/*
 * Removes instructions [off, off + cnt); jumps over the run get shorter,
 * and a jump to the run's first instruction lands on what follows it.
 */
/*
 * Line records of removed instructions go; the last of them moves to the
 * first instruction after the run when that one has no line of its own,
 * so it still has a line. Later records move down.
 */
void adjust_linfo_after_remove(struct env *env, u32 off, u32 cnt)
{
	struct bpf_prog_aux *aux = env->prog->aux;
	struct bpf_line_info *linfo = aux->linfo;
	u32 n = 0, nr = aux->nr_linfo;

	for (u32 i = 0; i < nr; i++) {
		struct bpf_line_info l = linfo[i];
		if (l.insn_off >= off && l.insn_off < off + cnt) {
			bool next_in_run = i + 1 < nr && linfo[i + 1].insn_off < off + cnt;
			bool next_at_end = i + 1 < nr && linfo[i + 1].insn_off == off + cnt;
			if (next_in_run || next_at_end || off + cnt >= env->len)
				continue;
			l.insn_off = off;
		} else if (l.insn_off >= off + cnt) {
			l.insn_off -= cnt;
		}
		linfo[n++] = l;
	}
	aux->nr_linfo = n;
}

int remove_insns(struct env *env, u32 off, u32 cnt)
{
	struct bpf_insn *insns = env->insns;
	u32 len = env->len;

	for (u32 i = 0; i < len; i++) {
		bool use_imm;
		if ((i >= off && i < off + cnt) || !jump_field(&insns[i], &use_imm))
			continue;
		s64 target = (s64)i + 1 + (use_imm ? insns[i].imm : insns[i].off);
		s64 ni = i >= off + cnt ? (s64)i - cnt : i;
		s64 nt = target >= off + cnt ? target - cnt : target >= off ? off : target;
		s64 nd = nt - ni - 1;
		if (use_imm)
			insns[i].imm = (s32)nd;
		else
			insns[i].off = (s16)nd;
	}
	memmove(insns + off, insns + off + cnt, (size_t)(len - off - cnt) * sizeof(*insns));
	memmove(env->aux + off, env->aux + off + cnt,
		(size_t)(len + 1 - off - cnt) * sizeof(*env->aux));
	env->len = env->prog->len = len - cnt;
	adjust_linfo_after_remove(env, off, cnt);
	/* A subprogram never entered goes whole, with its function record; the starts after the run move down. */
	struct bpf_subprog_info *info = env->subprog_info;
	struct bpf_prog_aux *aux = env->prog->aux;
	u32 n = 0;
	for (u32 k = 0; k < env->subprog_cnt; k++) {
		u32 start = info[k].start;
		if (start >= off + cnt)
			start -= cnt;
		else if (start >= off && info[k + 1].start <= off + cnt)
			continue;
		else if (start >= off)
			start = off;
		if (aux->func_info_aux) {
			aux->func_info[n] = aux->func_info[k];
			aux->func_info_aux[n] = aux->func_info_aux[k];
		}
		info[n] = info[k];
		info[n++].start = start;
	}
	if (aux->func_info_aux)
		aux->func_info_cnt = n;
	env->subprog_cnt = n;
	info[n] = {};
	info[n].start = env->len;
	return 0;
}

/* A conditional jump whose one side was never reached always goes the other way. */
void opt_hard_wire_dead_code_branches(struct env *env)
{
	for (u32 i = 0; i < env->len; i++) {
		struct bpf_insn *insn = &env->insns[i];
		u8 cls = BPF_CLASS(insn->code), op = BPF_OP(insn->code);

		if ((cls != BPF_JMP && cls != BPF_JMP32) || op == BPF_JA)
			continue;
		if (cls == BPF_JMP && (op == BPF_CALL || op == BPF_EXIT))
			continue;
		if (!env->aux[i + 1].seen)
			*insn = BPF_JMP_A(insn->off);
		else if (!env->aux[i + 1 + insn->off].seen)
			*insn = BPF_JMP_A(0);
	}
}

int opt_remove_dead_code(struct env *env)
{
	for (u32 i = 0; i < env->len;) {
		u32 j = i;
		while (j < env->len && !env->aux[j].seen)
			j++;
		if (j == i) {
			i++;
			continue;
		}
		int err = remove_insns(env, i, j - i);
		if (err)
			return err;
	}
	return 0;
}

int opt_remove_nops(struct env *env)
{
	for (u32 i = 0; i < env->len;) {
		if (!is_nop(&env->insns[i])) {
			i++;
			continue;
		}
		int err = remove_insns(env, i, 1);
		if (err)
			return err;
	}
	return 0;
}

/*
 * What no path reached goes: a loader allowed to see the program's shape
 * change gets it removed; any other keeps its instruction numbers, with the
 * dead instructions turned into jumps to themselves.
 */
int handle_dead_code(struct env *env)
{
	if (env->caps.bpf_capable) {
		opt_hard_wire_dead_code_branches(env);
		int err = opt_remove_dead_code(env);
		return err ? err : opt_remove_nops(env);
	}
	for (u32 i = 0; i < env->len; i++)
		if (!env->aux[i].seen)
			env->insns[i] = BPF_JMP_A(-1);
	return 0;
}

int fixup_bpf_calls(struct env *env)
{
	for (u32 i = 0; i < env->len; i++) {
		struct bpf_insn *insn = &env->insns[i];
		u8 cls = BPF_CLASS(insn->code);

		if (insn->code == (BPF_LD | BPF_IMM | BPF_DW)) {
			/* The map address is already in place: a plain load from here on. */
			if (insn->src_reg != BPF_PSEUDO_FUNC)
				insn[0].src_reg = 0;
			i++;
			continue;
		}
		if ((cls != BPF_ALU && cls != BPF_ALU64) ||
		    (BPF_OP(insn->code) != BPF_DIV && BPF_OP(insn->code) != BPF_MOD))
			continue;
		bool is64 = cls == BPF_ALU64;
		bool is_div = BPF_OP(insn->code) == BPF_DIV;
		bool is_sdiv = insn->off == 1;
		u8 dst = insn->dst_reg;
		struct bpf_insn patch[8];
		u32 cnt = 0;

		if (BPF_SRC(insn->code) == BPF_K) {
			/* A signed 64-bit division by -1 would trap on the most negative value. */
			if (!(is64 && is_sdiv && insn->imm == -1))
				continue;
			patch[cnt++] = is_div ? BPF_RAW_INSN(BPF_ALU64 | BPF_NEG, dst, 0, 0, 0)
					      : BPF_MOV32_IMM(dst, 0);
		} else {
			u8 src = insn->src_reg;
			u8 jcls = is64 ? BPF_JMP : BPF_JMP32;
			struct bpf_insn op = *insn;
			/* Divisor 0: DIV gives 0, MOD leaves the dividend (zero-extended in 32 bits). */
			struct bpf_insn on_zero = is_div ? BPF_MOV32_IMM(dst, 0)
						: is64 ? BPF_MOV64_REG(dst, dst) : BPF_MOV32_REG(dst, dst);
			if (is64 && is_sdiv) {
				struct bpf_insn on_neg1 = is_div ? BPF_RAW_INSN(BPF_ALU64 | BPF_NEG, dst, 0, 0, 0)
								 : BPF_MOV32_IMM(dst, 0);
				patch[cnt++] = BPF_RAW_INSN(jcls | BPF_JEQ | BPF_K, src, 0, 3, 0);
				patch[cnt++] = BPF_RAW_INSN(jcls | BPF_JEQ | BPF_K, src, 0, 4, -1);
				patch[cnt++] = op;
				patch[cnt++] = BPF_JMP_A(3);
				patch[cnt++] = on_zero;
				patch[cnt++] = BPF_JMP_A(1);
				patch[cnt++] = on_neg1;
			} else {
				patch[cnt++] = BPF_RAW_INSN(jcls | BPF_JEQ | BPF_K, src, 0, 2, 0);
				patch[cnt++] = op;
				patch[cnt++] = BPF_JMP_A(1);
				patch[cnt++] = on_zero;
			}
		}
		int err = patch_insn(env, i, patch, cnt);
		if (err)
			return err;
		i += cnt - 1;
	}
	return 0;
}

/* Calls of subprograms become interpreter calls that give the callee its own stack. */
int fixup_call_args(struct env *env)
{
	u32 tail_calls = 0;

	for (u32 i = 0; i < env->subprog_cnt; i++)
		tail_calls += env->subprog_info[i].tail_call_reachable;
	if (env->subprog_cnt > 1 && tail_calls) {
		verbose(env, "tail_calls are not allowed in non-JITed programs with bpf-to-bpf calls\n");
		return -EINVAL;
	}
	for (u32 i = 0; i < env->len; i++) {
		struct bpf_insn *insn = &env->insns[i];
		if (is_func_load(insn)) {
			verbose(env, "callbacks are not allowed in non-JITed programs\n");
			return -EINVAL;
		}
		if (!is_pseudo_call(insn))
			continue;
		u32 target = i + insn->imm + 1;
		int callee = find_subprog(env, target);
		if (callee < 0) {
			WARN_ONCE(1, "verifier bug. No program starts at insn %d\n", target);
			return -EFAULT;
		}
		/* The interpreter's call keeps the target in the 16-bit offset field. */
		if (insn->imm < S16_MIN || insn->imm > S16_MAX) {
			verbose(env, "call from insn %d to %d is too far for the interpreter\n", i, target);
			return -E2BIG;
		}
		bpf_patch_call_args(insn, env->subprog_info[callee].stack_depth);
	}
	return 0;
}

void free_states(struct env *env)
{
	u32 idx, prev;
	while (pop_stack(env, &idx, &prev, false))
		;
	if (env->explored) {
		for (u32 i = 0; i < env->explored_len; i++) {
			struct state_list *sl = env->explored[i];
			while (sl) {
				struct state_list *next = sl->next;
				free_verifier_state(&sl->state, false);
				kfree(sl);
				sl = next;
			}
		}
		kvfree(env->explored);
	}
	while (struct state_list *sl = env->free_list) {
		env->free_list = sl->next;
		free_verifier_state(&sl->state, false);
		kfree(sl);
	}
}

} // namespace

extern "C" {

struct bpf_prog *bpf_prog_alloc_kernel(u32 insn_cnt)
{
	struct bpf_prog *prog = (struct bpf_prog *)kvzalloc(
		sizeof(struct bpf_prog) + (size_t)insn_cnt * sizeof(struct bpf_insn), GFP_KERNEL);
	if (!prog)
		return nullptr;
	prog->aux = (struct bpf_prog_aux *)kzalloc(sizeof(struct bpf_prog_aux), GFP_KERNEL);
	if (!prog->aux) {
		kvfree(prog);
		return nullptr;
	}
	prog->aux->prog = prog;
	prog->len = insn_cnt;
	prog->bpf_func = __bpf_prog_ret1;
	return prog;
}

void bpf_prog_free_kernel(struct bpf_prog *prog)
{
	if (!prog)
		return;
	bpf_prog_btf_free(prog->aux);
	kfree(prog->aux);
	kvfree(prog);
}

namespace {

/*
 * One pass: every path from the subprogram's entry. Subprogram 0 starts
 * with the context in R1; a global function with its arguments as its
 * prototype describes them.
 */
int do_check_common(struct env *env, u32 subprog)
{
	struct bpf_verifier_state *cur = env->cur;
	struct bpf_func_state *frame0 = cur->frame[0];

	for (u32 i = 1; i < MAX_CALL_FRAMES; i++) {
		kfree(cur->frame[i]);
		cur->frame[i] = nullptr;
	}
	*cur = {};
	cur->frame[0] = frame0;
	*frame0 = {};
	init_func_state(frame0, -1, 0, subprog);
	mark_verifier_state_scratched(env);
	struct bpf_reg_state *regs = frame0->regs;
	if (subprog) {
		verbose(env, "Validating %s() func#%d...\n", bpf_subprog_name(env->prog, subprog), subprog);
		int err = btf_prepare_func_args(env->prog, env->subprog_info, subprog, env->log);
		if (err)
			return err;
		const struct bpf_subprog_info *sub = &env->subprog_info[subprog];
		for (u32 i = 0; i < sub->arg_cnt; i++) {
			struct bpf_reg_state *reg = &regs[BPF_REG_1 + i];
			u32 arg_type = sub->args[i].arg_type;
			switch (arg_type & BPF_BASE_TYPE_MASK) {
			case ARG_PTR_TO_CTX:
				mark_reg_ptr(reg, PTR_TO_CTX, nullptr);
				break;
			case ARG_ANYTHING:
			case ARG_PTR_TO_ARENA:
				mark_reg_unknown(reg);
				break;
			case ARG_PTR_TO_MEM:
				mark_reg_ptr(reg, PTR_TO_MEM | (arg_type & PTR_MAYBE_NULL), nullptr);
				reg->mem_size = sub->args[i].mem_size;
				reg->id = ++env->id_gen;
				break;
			default:
				WARN_ONCE(1, "BUG: unhandled arg#%d type %d\n", i, arg_type);
				return -EFAULT;
			}
		}
	} else {
		mark_reg_ptr(&regs[BPF_REG_1], PTR_TO_CTX, nullptr);
	}
	cur->branches = 1;
	cur->first_insn_idx = env->subprog_info[subprog].start;
	cur->last_insn_idx = (u32)-1;
	env->cur_hist_ent = -1;
	u64 start = env->log->end_pos;
	int ret = do_check(env);
	/* A successful walk leaves no messages of its paths behind. */
	if (!ret && !(env->log->level & BPF_LOG_LEVEL2))
		bpf_vlog_reset(env->log, start);
	/* The next pass starts afresh: its states have other entry assumptions. */
	free_states(env);
	env->explored = (struct state_list **)kvcalloc(env->explored_len, sizeof(void *), GFP_KERNEL);
	if (!ret && !env->explored)
		ret = -ENOMEM;
	env->stored_states = 0;
	return ret;
}

/*
 * Each global function a checked path called, once, on its own; a pass may
 * call further global functions, so sweep until a sweep adds nothing.
 */
int do_check_subprogs(struct env *env)
{
	struct bpf_func_info_aux *info = env->prog->aux->func_info_aux;
	bool logging = env->log->level & (BPF_LOG_LEVEL1 | BPF_LOG_LEVEL2);
	bool again = info != nullptr;

	while (again) {
		again = false;
		for (u32 i = 1; i < env->subprog_cnt; i++) {
			if (!subprog_is_global(env, (int)i) || !info[i].called || info[i].verified)
				continue;
			int ret = do_check_common(env, i);
			if (ret)
				return ret;
			if (logging)
				verbose(env, "Func#%d ('%s') is safe for any args that match its prototype\n", i,
					bpf_subprog_name(env->prog, i));
			info[i].verified = true;
			again = true;
		}
	}
	return 0;
}

int check_prog(struct bpf_prog **pprog, struct bpf_map *const *maps, u32 nr_maps,
	       struct bpf_used_maps *used, const struct bpf_prog_btf_src *btf_src,
	       const struct bpf_verifier_caps *caps, struct bpf_verifier_log *log)
{
	struct bpf_prog *prog = *pprog;
	u64 start_ns = ktime_get_ns();
	int ret;

	if (prog->len == 0 || prog->len > BPF_COMPLEXITY_LIMIT_INSNS)
		return -EINVAL;
	if (prog->type != BPF_PROG_TYPE_SYSCALL) {
		bpf_log(log, "prog type %d is not supported by this verifier yet\n", prog->type);
		return -EINVAL;
	}
	auto *env = (struct env *)kvzalloc(sizeof(struct env), GFP_KERNEL);
	if (!env)
		return -ENOMEM;
	struct bpf_verifier_state *cur = (struct bpf_verifier_state *)kzalloc(
		sizeof(struct bpf_verifier_state), GFP_KERNEL);
	if (cur)
		cur->frame[0] = (struct bpf_func_state *)kzalloc(sizeof(struct bpf_func_state),
								 GFP_KERNEL);
	env->prog = prog;
	env->insns = prog->insnsi;
	env->len = prog->len;
	env->maps = maps;
	env->nr_maps = nr_maps;
	env->used = used;
	env->btf_src = btf_src;
	env->caps = *caps;
	env->log = log;
	env->aux = (struct insn_aux *)kvcalloc(prog->len + 1, sizeof(struct insn_aux), GFP_KERNEL);
	env->explored = (struct state_list **)kvcalloc(prog->len, sizeof(void *), GFP_KERNEL);
	env->explored_len = prog->len;
	if (!cur || !cur->frame[0] || !env->aux || !env->explored) {
		ret = -ENOMEM;
		goto out;
	}
	env->cur = cur;

	ret = bpf_check_btf_info_early(prog, btf_src, log);
	if (!ret)
		ret = add_subprog_and_kfunc(env);
	if (!ret)
		ret = check_subprogs(env);
	if (!ret)
		ret = bpf_check_btf_info(prog, btf_src, env->subprog_info, env->subprog_cnt, log);
	if (!ret)
		ret = resolve_pseudo_ldimm64(env);
	if (!ret)
		ret = check_cfg(env);
	if (!ret)
		ret = do_check_common(env, 0);
	if (!ret)
		ret = do_check_subprogs(env);
	if (!ret)
		ret = check_max_stack_depth_subprog(env, 0);
	if (log->level & BPF_LOG_STATS) {
		verbose(env, "verification time %lld usec\n",
			(long long)((ktime_get_ns() - start_ns) / 1000));
		verbose(env, "stack depth ");
		for (u32 i = 0; i < env->subprog_cnt; i++)
			verbose(env, i ? "+%d" : "%d", env->subprog_info[i].stack_depth);
		verbose(env, "\n");
	}
	if (log->level & (BPF_LOG_LEVEL1 | BPF_LOG_LEVEL2 | BPF_LOG_STATS))
		verbose(env, "processed %d insns (limit %d) max_states_per_insn %d total_states %d peak_states %d mark_read %d\n",
			env->insn_processed, BPF_COMPLEXITY_LIMIT_INSNS, env->max_states_per_insn, env->total_states,
			env->total_states, 0);
	if (!ret) {
		prog->aux->stack_depth = env->subprog_info[0].stack_depth;
		prog->aux->verified_insns = env->insn_processed;
		ret = handle_dead_code(env);
		if (!ret)
			ret = fixup_bpf_calls(env);
		if (!ret)
			ret = fixup_call_args(env);
		prog = env->prog;
	}
	if (!ret) {
		prog->bpf_func = bpf_interpreter_for_depth(prog->aux->stack_depth);
		/* Function records name the subprograms' final starts. */
		for (u32 i = 0; prog->aux->func_info && i < env->subprog_cnt; i++)
			prog->aux->func_info[i].insn_off = env->subprog_info[i].start;
	}
	/* A grown program replaced the caller's, whatever the outcome. */
	*pprog = env->prog;
out:
	free_states(env);
	kvfree(env->insn_hist);
	kvfree(env->aux);
	if (cur)
		free_verifier_state(cur, true);
	kvfree(env);
	return ret;
}

} // namespace

int bpf_check_prog(struct bpf_prog **pprog, struct bpf_map *const *maps, u32 nr_maps,
		   const struct bpf_verifier_caps *caps, struct bpf_verifier_log *log,
		   const struct bpf_prog_btf_src *btf)
{
	return check_prog(pprog, maps, nr_maps, nullptr, btf, caps, log);
}

int bpf_check_prog_used(struct bpf_prog **pprog, struct bpf_used_maps *used,
			const struct bpf_verifier_caps *caps, struct bpf_verifier_log *log,
			const struct bpf_prog_btf_src *btf)
{
	return check_prog(pprog, nullptr, 0, used, btf, caps, log);
}

} /* extern "C" */
