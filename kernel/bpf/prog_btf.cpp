// SPDX-License-Identifier: GPL-2.0
/*
 * A program's own BTF: the function records that describe its subprograms
 * and the line records of its source, read from the loader and checked
 * against the program; and the argument kinds of a subprogram's prototype.
 */
#include <kavro/bpf.h>
#include <kavro/bpf_verifier.h>
#include <kavro/btf.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <kavro/vmalloc.h>

namespace {

constexpr u32 MIN_BPF_FUNCINFO_SIZE = 8;
constexpr u32 MIN_BPF_LINEINFO_SIZE = 16;
constexpr u32 MAX_FUNCINFO_REC_SIZE = 252;
constexpr u32 MAX_LINEINFO_REC_SIZE = MAX_FUNCINFO_REC_SIZE;
constexpr u32 MAX_LINE_INFO_CNT = 0x8000000;

static_assert(sizeof(struct bpf_func_info) == MIN_BPF_FUNCINFO_SIZE);
static_assert(sizeof(struct bpf_line_info) == MIN_BPF_LINEINFO_SIZE);

template <typename T> UserPtr<T> uptr(u64 addr)
{
	return UserPtr<T>::from_addr((unsigned long)addr);
}

/* Writes the kernel's record size into the caller's attribute block. */
int put_rec_size(const struct bpf_prog_btf_src *src, size_t offset, u32 size)
{
	return copy_to_user(UserPtr<void>::from_addr(src->uattr.addr() + offset), &size, sizeof(size))
		       ? -EFAULT
		       : 0;
}

/*
 * Reads record i of rec_size bytes, of which the kernel keeps ksize; the
 * rest must be zero. 1 when it is not (the caller reports it).
 */
int read_record(u64 base, u32 i, u32 rec_size, void *dst, u32 ksize)
{
	u64 at = base + (u64)i * rec_size;
	if (rec_size > ksize) {
		int zero = check_zeroed_user(uptr<const void>(at + ksize), rec_size - ksize);
		if (zero < 0)
			return zero;
		if (!zero)
			return 1;
	}
	return copy_from_user(dst, uptr<const void>(at), min(ksize, rec_size)) ? -EFAULT : 0;
}

const struct btf_type *func_proto_of(const struct btf *btf, u32 type_id)
{
	const struct btf_type *t = btf_type_by_id(btf, type_id);
	if (!t || btf_kind(t) != BTF_KIND_FUNC)
		return nullptr;
	return t;
}

int check_btf_func_early(struct bpf_prog *prog, const struct bpf_prog_btf_src *src,
			 struct bpf_verifier_log *log)
{
	const union bpf_attr *attr = src->attr;
	u32 nfuncs = attr->func_info_cnt;
	if (!nfuncs)
		return 0;
	u32 urec_size = attr->func_info_rec_size;
	if (urec_size < MIN_BPF_FUNCINFO_SIZE || urec_size > MAX_FUNCINFO_REC_SIZE ||
	    urec_size % sizeof(u32)) {
		bpf_log(log, "invalid func info rec size %u\n", urec_size);
		return -EINVAL;
	}
	auto *krecord = (struct bpf_func_info *)kvcalloc(nfuncs, sizeof(struct bpf_func_info),
							  GFP_KERNEL | __GFP_NOWARN);
	if (!krecord)
		return -ENOMEM;
	const struct btf *btf = prog->aux->btf;
	int ret = 0;
	for (u32 i = 0; i < nfuncs; i++) {
		ret = read_record(attr->func_info, i, urec_size, &krecord[i], sizeof(krecord[i]));
		if (ret == 1) {
			bpf_log(log, "nonzero tailing record in func info");
			ret = put_rec_size(src, offsetof(union bpf_attr, func_info_rec_size),
					   (u32)sizeof(struct bpf_func_info));
			if (!ret)
				ret = -E2BIG;
		}
		if (ret)
			break;
		if (i == 0 && krecord[i].insn_off) {
			bpf_log(log, "nonzero insn_off %u for the first func info record", krecord[i].insn_off);
			ret = -EINVAL;
			break;
		}
		if (i && krecord[i].insn_off <= krecord[i - 1].insn_off) {
			bpf_log(log, "same or smaller insn offset (%u) than previous func info record (%u)",
				krecord[i].insn_off, krecord[i - 1].insn_off);
			ret = -EINVAL;
			break;
		}
		const struct btf_type *type = func_proto_of(btf, krecord[i].type_id);
		if (!type) {
			bpf_log(log, "invalid type id %d in func info", krecord[i].type_id);
			ret = -EINVAL;
			break;
		}
		const struct btf_type *proto = btf_type_by_id(btf, type->type);
		if (!proto || btf_kind(proto) != BTF_KIND_FUNC_PROTO) {
			ret = -EINVAL;
			break;
		}
	}
	if (ret) {
		kvfree(krecord);
		return ret;
	}
	prog->aux->func_info = krecord;
	prog->aux->func_info_cnt = nfuncs;
	return 0;
}

/* Without function records a subprogram may not need what only BTF can describe. */
int check_abnormal_return(const struct bpf_subprog_info *subprogs, u32 subprog_cnt,
			  struct bpf_verifier_log *log)
{
	for (u32 i = 1; i < subprog_cnt; i++) {
		if (subprogs[i].has_tail_call) {
			bpf_log(log, "tail_call is not allowed in subprogs without BTF\n");
			return -EINVAL;
		}
	}
	return 0;
}

/* An integer of at most 8 bytes or an enumeration, modifiers skipped. */
bool returns_scalar(const struct btf *btf, const struct btf_type *func)
{
	const struct btf_type *proto = btf_type_by_id(btf, func->type);
	if (!proto || !proto->type)
		return false;
	const struct btf_type *ret = btf_type_skip_modifiers(btf, proto->type, nullptr);
	if (!ret)
		return false;
	u8 kind = btf_kind(ret);
	return (kind == BTF_KIND_INT && ret->size <= 8) || kind == BTF_KIND_ENUM ||
	       kind == BTF_KIND_ENUM64;
}

int check_btf_func(struct bpf_prog *prog, struct bpf_subprog_info *subprogs, u32 subprog_cnt,
		   struct bpf_verifier_log *log)
{
	struct bpf_prog_aux *aux = prog->aux;
	u32 nfuncs = aux->func_info_cnt;
	if (!nfuncs)
		return check_abnormal_return(subprogs, subprog_cnt, log);
	if (nfuncs != subprog_cnt) {
		bpf_log(log, "number of funcs in func_info doesn't match number of subprogs\n");
		return -EINVAL;
	}
	auto *info_aux = (struct bpf_func_info_aux *)kcalloc(nfuncs, sizeof(struct bpf_func_info_aux),
							     GFP_KERNEL | __GFP_NOWARN);
	if (!info_aux)
		return -ENOMEM;
	for (u32 i = 0; i < nfuncs; i++) {
		if (aux->func_info[i].insn_off != subprogs[i].start) {
			bpf_log(log, "func_info BTF section doesn't match subprog layout in BPF program\n");
			kfree(info_aux);
			return -EINVAL;
		}
		const struct btf_type *type = btf_type_by_id(aux->btf, aux->func_info[i].type_id);
		info_aux[i].linkage = btf_vlen(type);
		if (i && !returns_scalar(aux->btf, type) && subprogs[i].has_tail_call) {
			bpf_log(log, "tail_call is only allowed in functions that return 'int'.\n");
			kfree(info_aux);
			return -EINVAL;
		}
	}
	aux->func_info_aux = info_aux;
	return 0;
}

int check_btf_line(struct bpf_prog *prog, const struct bpf_prog_btf_src *src,
		   struct bpf_subprog_info *subprogs, u32 subprog_cnt, struct bpf_verifier_log *log)
{
	const union bpf_attr *attr = src->attr;
	u32 nr_linfo = attr->line_info_cnt;
	if (!nr_linfo)
		return 0;
	if (nr_linfo >= MAX_LINE_INFO_CNT)
		return -EINVAL;
	u32 rec_size = attr->line_info_rec_size;
	if (rec_size < MIN_BPF_LINEINFO_SIZE || rec_size > MAX_LINEINFO_REC_SIZE || rec_size % sizeof(u32))
		return -EINVAL;
	auto *linfo = (struct bpf_line_info *)kvcalloc(nr_linfo, sizeof(struct bpf_line_info),
						       GFP_KERNEL | __GFP_NOWARN);
	if (!linfo)
		return -ENOMEM;
	const struct btf *btf = prog->aux->btf;
	u32 s = 0;
	u32 ncur = subprog_cnt ? subprogs[0].start : 0;
	int ret = 0;
	for (u32 i = 0; i < nr_linfo; i++) {
		ret = read_record(attr->line_info, i, rec_size, &linfo[i], sizeof(linfo[i]));
		if (ret == 1) {
			bpf_log(log, "nonzero tailing record in line_info");
			ret = put_rec_size(src, offsetof(union bpf_attr, line_info_rec_size),
					   (u32)sizeof(struct bpf_line_info));
			if (!ret)
				ret = -E2BIG;
		}
		if (ret)
			break;
		/* Offsets rise strictly and stay inside the program. */
		if ((i && linfo[i].insn_off <= linfo[i - 1].insn_off) || linfo[i].insn_off >= prog->len) {
			bpf_log(log, "Invalid line_info[%u].insn_off:%u (prev_offset:%u prog->len:%u)\n", i,
				linfo[i].insn_off, i ? linfo[i - 1].insn_off : 0, prog->len);
			ret = -EINVAL;
			break;
		}
		if (!prog->insnsi[linfo[i].insn_off].code) {
			bpf_log(log, "Invalid insn code at line_info[%u].insn_off\n", i);
			ret = -EINVAL;
			break;
		}
		if (!btf_name_by_offset(btf, linfo[i].line_off) ||
		    !btf_name_by_offset(btf, linfo[i].file_name_off)) {
			bpf_log(log, "Invalid line_info[%u].line_off or .file_name_off\n", i);
			ret = -EINVAL;
			break;
		}
		/* Each subprogram's first instruction has a line of its own. */
		if (s != subprog_cnt) {
			if (linfo[i].insn_off == ncur) {
				subprogs[s].linfo_idx = i;
				s++;
			} else if (linfo[i].insn_off > ncur) {
				bpf_log(log, "missing bpf_line_info for func#%u\n", s);
				ret = -EINVAL;
				break;
			}
			if (s != subprog_cnt)
				ncur = subprogs[s].start;
		}
	}
	if (!ret && s != subprog_cnt) {
		bpf_log(log, "missing bpf_line_info for %u funcs starting from func#%u\n", subprog_cnt - s,
			s);
		ret = -EINVAL;
	}
	if (ret) {
		kvfree(linfo);
		return ret;
	}
	prog->aux->linfo = linfo;
	prog->aux->nr_linfo = nr_linfo;
	return 0;
}

/* Argument tags the compiler attaches as "arg:" declaration tags. */
enum btf_arg_tag {
	ARG_TAG_CTX = 1,
	ARG_TAG_NONNULL = 2,
	ARG_TAG_TRUSTED = 4,
	ARG_TAG_NULLABLE = 8,
	ARG_TAG_ARENA = 16,
};

constexpr struct {
	const char *text;
	u32 tag;
} arg_tags[] = {
	{ "ctx", ARG_TAG_CTX },		  { "nonnull", ARG_TAG_NONNULL }, { "trusted", ARG_TAG_TRUSTED },
	{ "nullable", ARG_TAG_NULLABLE }, { "arena", ARG_TAG_ARENA },
};

/* Modifiers, typedefs and type tags skipped. */
const struct btf_type *skip_all(const struct btf *btf, u32 id, u32 *res_id)
{
	const struct btf_type *t = btf_type_by_id(btf, id);
	while (t && (btf_kind(t) == BTF_KIND_TYPEDEF || btf_kind(t) == BTF_KIND_VOLATILE ||
		     btf_kind(t) == BTF_KIND_CONST || btf_kind(t) == BTF_KIND_RESTRICT ||
		     btf_kind(t) == BTF_KIND_TYPE_TAG)) {
		id = t->type;
		t = btf_type_by_id(btf, id);
	}
	if (res_id)
		*res_id = id;
	return t;
}

bool is_scalar_kind(const struct btf_type *t)
{
	return t && (btf_kind(t) == BTF_KIND_INT || btf_kind(t) == BTF_KIND_ENUM ||
		     btf_kind(t) == BTF_KIND_ENUM64);
}

/*
 * A context pointer tagged "ctx". Only syscall programs are checked by
 * this verifier, and their context may be any type.
 */
int check_ctx_arg(const struct bpf_prog *prog, const struct btf *btf, const struct btf_type *t,
		  int arg, struct bpf_verifier_log *log)
{
	if (prog->type == BPF_PROG_TYPE_SYSCALL || prog->type == BPF_PROG_TYPE_TRACEPOINT ||
	    prog->type == BPF_PROG_TYPE_EXT)
		return 0;
	const struct btf_type *target = skip_all(btf, t->type, nullptr);
	if (!target || btf_kind(target) == BTF_KIND_UNKN)
		return 0;
	/* Other program types compare against the kernel's context types, which need kernel BTF. */
	bpf_log(log, "arg#%d should be void pointer\n", arg);
	return -EINVAL;
}

} // namespace

const char *bpf_subprog_name(const struct bpf_prog *prog, u32 subprog)
{
	const struct bpf_prog_aux *aux = prog->aux;
	if (!aux->func_info || subprog >= aux->func_info_cnt)
		return "";
	const struct btf_type *t = btf_type_by_id(aux->btf, aux->func_info[subprog].type_id);
	return t ? btf_name_by_offset(aux->btf, t->name_off) : "";
}

int bpf_check_btf_info_early(struct bpf_prog *prog, const struct bpf_prog_btf_src *src,
			     struct bpf_verifier_log *log)
{
	if (!src || (!src->attr->func_info_cnt && !src->attr->line_info_cnt))
		return 0;
	if (IS_ERR_OR_NULL(src->btf))
		return src->btf ? (int)PTR_ERR(src->btf) : -EINVAL;
	if (src->btf->kernel_btf)
		return -EACCES;
	/* The loader's reference goes to the program, which drops it when it goes. */
	prog->aux->btf = src->btf;
	return check_btf_func_early(prog, src, log);
}

int bpf_check_btf_info(struct bpf_prog *prog, const struct bpf_prog_btf_src *src,
		       struct bpf_subprog_info *subprogs, u32 subprog_cnt, struct bpf_verifier_log *log)
{
	if (!src || (!src->attr->func_info_cnt && !src->attr->line_info_cnt))
		return check_abnormal_return(subprogs, subprog_cnt, log);
	int err = check_btf_func(prog, subprogs, subprog_cnt, log);
	if (!err)
		err = check_btf_line(prog, src, subprogs, subprog_cnt, log);
	/* Relocations against the running kernel's types need its BTF, which is not built. */
	if (!err && src->attr->core_relo_cnt) {
		bpf_log(log, "CO-RE relocations are not supported: the kernel has no BTF of its own\n");
		err = -EOPNOTSUPP;
	}
	return err;
}

int btf_prepare_func_args(struct bpf_prog *prog, struct bpf_subprog_info *subprogs, u32 subprog,
			  struct bpf_verifier_log *log)
{
	struct bpf_subprog_info *sub = &subprogs[subprog];
	struct bpf_prog_aux *aux = prog->aux;
	if (sub->args_cached)
		return 0;
	if (!aux->func_info) {
		bpf_log(log, "Verifier bug\n");
		return -EFAULT;
	}
	bool is_global = aux->func_info_aux[subprog].linkage == BTF_FUNC_GLOBAL;
	u32 btf_id = aux->func_info[subprog].type_id;
	const struct btf *btf = aux->btf;
	if (!btf_id) {
		if (!is_global)
			return -EINVAL;
		bpf_log(log, "Global functions need valid BTF\n");
		return -EFAULT;
	}
	const struct btf_type *fn = btf_type_by_id(btf, btf_id);
	if (!fn || btf_kind(fn) != BTF_KIND_FUNC) {
		bpf_log(log, "BTF of func#%d doesn't point to KIND_FUNC\n", subprog);
		return -EFAULT;
	}
	const char *name = btf_name_by_offset(btf, fn->name_off);
	if (aux->func_info_aux[subprog].unreliable) {
		bpf_log(log, "Verifier bug in function %s()\n", name);
		return -EFAULT;
	}
	const struct btf_type *proto = btf_type_by_id(btf, fn->type);
	if (!proto || btf_kind(proto) != BTF_KIND_FUNC_PROTO) {
		bpf_log(log, "Invalid type of function %s()\n", name);
		return -EFAULT;
	}
	const struct btf_param *params = btf_params(proto);
	u32 nargs = btf_vlen(proto);
	if (nargs > MAX_BPF_FUNC_REG_ARGS) {
		if (!is_global)
			return -EINVAL;
		bpf_log(log, "Global function %s() with %d > %d args. Buggy compiler.\n", name, nargs,
			MAX_BPF_FUNC_REG_ARGS);
		return -EINVAL;
	}
	if (!is_scalar_kind(proto->type ? btf_type_skip_modifiers(btf, proto->type, nullptr) : nullptr)) {
		if (!is_global)
			return -EINVAL;
		bpf_log(log, "Global function %s() doesn't return scalar. Only those are supported.\n",
			name);
		return -EINVAL;
	}
	for (u32 i = 0; i < nargs; i++) {
		u32 tags = 0;
		for (int id = btf_find_next_decl_tag(btf, fn, (int)i, "arg:", 0); id != -ENOENT;
		     id = btf_find_next_decl_tag(btf, fn, (int)i, "arg:", id)) {
			if (id < 0) {
				bpf_log(log, "arg#%d type tag fetching failure: %d\n", i, id);
				return id;
			}
			if (!is_global) {
				bpf_log(log, "arg#%d type tag is not supported in static functions\n", i);
				return -EOPNOTSUPP;
			}
			const char *text = btf_name_by_offset(btf, btf_type_by_id(btf, (u32)id)->name_off) + 4;
			u32 tag = 0;
			for (const auto &a : arg_tags)
				if (!strcmp(text, a.text))
					tag = a.tag;
			if (!tag) {
				bpf_log(log, "arg#%d has unsupported set of tags\n", i);
				return -EOPNOTSUPP;
			}
			tags |= tag;
		}
		u32 ref_id;
		const struct btf_type *t = skip_all(btf, params[i].type, &ref_id);
		bool is_ptr = t && btf_kind(t) == BTF_KIND_PTR;
		struct bpf_subprog_arg_info *arg = &sub->args[i];
		if (is_ptr && (tags & ARG_TAG_CTX)) {
			if (tags & ~ARG_TAG_CTX) {
				bpf_log(log, "arg#%d has invalid combination of tags\n", i);
				return -EINVAL;
			}
			if (check_ctx_arg(prog, btf, t, (int)i, log))
				return -EINVAL;
			arg->arg_type = ARG_PTR_TO_CTX;
			continue;
		}
		if (is_ptr) {
			const struct btf_type *target = skip_all(btf, t->type, nullptr);
			if (target && (btf_kind(target) == BTF_KIND_STRUCT || btf_kind(target) == BTF_KIND_UNION ||
				       (btf_kind(target) == BTF_KIND_FWD && !btf_kflag(target))) &&
			    !strcmp(btf_name_by_offset(btf, target->name_off), "bpf_dynptr")) {
				/* Dynamic pointers are not built in this verifier. */
				bpf_log(log, "arg#%d: dynamic pointer arguments are not supported\n", i);
				return -EOPNOTSUPP;
			}
		}
		if (is_ptr && (tags & ARG_TAG_TRUSTED)) {
			if (tags & ARG_TAG_NONNULL) {
				bpf_log(log, "arg#%d has invalid combination of tags\n", i);
				return -EINVAL;
			}
			/* The kernel's types are not available: nothing can match. */
			const struct btf_type *target = skip_all(btf, t->type, nullptr);
			bpf_log(log, "arg#%d reference type('%s %s') %s\n", i,
				target ? btf_type_str(target) : "UNKNOWN",
				target ? btf_name_by_offset(btf, target->name_off) : "", "has no matches");
			return -ENOENT;
		}
		if (is_ptr && (tags & ARG_TAG_ARENA)) {
			if (tags & ~ARG_TAG_ARENA) {
				bpf_log(log, "arg#%d arena cannot be combined with any other tags\n", i);
				return -EINVAL;
			}
			arg->arg_type = ARG_PTR_TO_ARENA;
			continue;
		}
		if (is_ptr && is_global) {
			if (tags & ARG_TAG_NULLABLE) {
				bpf_log(log, "arg#%d has invalid combination of tags\n", i);
				return -EINVAL;
			}
			const struct btf_type *target = skip_all(btf, t->type, nullptr);
			u32 size = 0;
			const struct btf_type *sized = target ? btf_resolve_size(btf, target, &size) : nullptr;
			if (IS_ERR_OR_NULL(sized)) {
				long err = sized ? PTR_ERR(sized) : -EINVAL;
				bpf_log(log, "arg#%d reference type('%s %s') size cannot be determined: %ld\n", i,
					target ? btf_type_str(target) : "UNKNOWN",
					target ? btf_name_by_offset(btf, target->name_off) : "", err);
				return -EINVAL;
			}
			arg->arg_type = ARG_PTR_TO_MEM | ((tags & ARG_TAG_NONNULL) ? 0 : PTR_MAYBE_NULL);
			arg->mem_size = size;
			continue;
		}
		if (tags) {
			bpf_log(log, "arg#%d has pointer tag, but is not a pointer type\n", i);
			return -EINVAL;
		}
		if (is_scalar_kind(t)) {
			arg->arg_type = ARG_ANYTHING;
			continue;
		}
		if (!is_global)
			return -EINVAL;
		bpf_log(log, "Arg#%d type %s in %s() is not supported yet.\n", i, btf_type_str(t), name);
		return -EINVAL;
	}
	sub->arg_cnt = (u8)nargs;
	sub->args_cached = true;
	return 0;
}

void bpf_prog_btf_free(struct bpf_prog_aux *aux)
{
	kvfree(aux->func_info);
	kfree(aux->func_info_aux);
	kvfree(aux->linfo);
	aux->func_info = nullptr;
	aux->func_info_aux = nullptr;
	aux->linfo = nullptr;
}
