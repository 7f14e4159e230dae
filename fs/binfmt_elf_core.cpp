/*
 * The ELF core file of a 64-bit process: the ELF header, a PT_NOTE
 * program header and one PT_LOAD per mapped area, the notes (process
 * status and registers of every thread, process information, the signal,
 * the auxiliary vector, the mapped files, the FPU and extended register
 * images), then the contents of the areas on page boundaries. Debuggers
 * read this layout, so every size and order here is fixed.
 */
#include <kavro/binfmts.h>
#include <kavro/compiler.h>
#include <kavro/coredump.h>
#include <kavro/cred.h>
#include <kavro/elf.h>
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/mmap.h>
#include <kavro/namei.h>
#include <kavro/printk.h>
#include <kavro/process.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/sched/signal.h>
#include <kavro/signal.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/time64.h>
#include <kavro/uaccess.h>
#include <asm/fsgsbase.h>
#include <asm/ptrace.h>
#include <asm/segment.h>

extern "C" struct pt_regs *task_pt_regs(struct task_struct *p);

namespace {

#define NT_PRSTATUS 1
#define NT_PRFPREG 2
#define NT_PRPSINFO 3
#define NT_AUXV 6
#define NT_X86_XSTATE 0x202
#define NT_SIGINFO 0x53494749
#define NT_FILE 0x46494c45
#define PN_XNUM 0xffff
#define ELF_CORE_EFLAGS 0
#define ELF_NGREG 27
#define ELF_PRARGSZ 80

struct elf_siginfo {
	int si_signo;
	int si_code;
	int si_errno;
};

struct elf_prstatus {
	struct elf_siginfo pr_info;
	short pr_cursig;
	unsigned long pr_sigpend;
	unsigned long pr_sighold;
	int pr_pid, pr_ppid, pr_pgrp, pr_sid;
	struct __kernel_old_timeval pr_utime, pr_stime, pr_cutime, pr_cstime;
	unsigned long pr_reg[ELF_NGREG];
	int pr_fpvalid;
};
static_assert(sizeof(struct elf_prstatus) == 336);
static_assert(offsetof(struct elf_prstatus, pr_reg) == 112);

struct elf_prpsinfo {
	char pr_state;
	char pr_sname;
	char pr_zomb;
	char pr_nice;
	unsigned long pr_flag;
	unsigned int pr_uid, pr_gid;
	int pr_pid, pr_ppid, pr_pgrp, pr_sid;
	char pr_fname[16];
	char pr_psargs[ELF_PRARGSZ];
};
static_assert(sizeof(struct elf_prpsinfo) == 136);

struct elf64_note {
	u32 n_namesz;
	u32 n_descsz;
	u32 n_type;
};

struct elf64_shdr {
	u32 sh_name;
	u32 sh_type;
	u64 sh_flags;
	u64 sh_addr;
	u64 sh_offset;
	u64 sh_size;
	u32 sh_link;
	u32 sh_info;
	u64 sh_addralign;
	u64 sh_entsize;
};
static_assert(sizeof(struct elf64_shdr) == 64);

struct memelfnote {
	const char *name;
	u32 type;
	unsigned int datasz;
	void *data;
};

// A thread's notes: its status, then its register images.
enum { NOTE_PRSTATUS, NOTE_FPREG, NOTE_XSTATE, THREAD_NOTES };

struct elf_thread_core_info {
	struct elf_thread_core_info *next;
	struct task_struct *task;
	struct elf_prstatus prstatus;
	struct memelfnote notes[THREAD_NOTES];
	void *fpbuf;
	void *xbuf;
};

struct elf_note_info {
	struct elf_thread_core_info *thread;
	struct memelfnote psinfo;
	struct memelfnote signote;
	struct memelfnote auxv;
	struct memelfnote files;
	u8 csigdata[128];
	size_t size;
};

size_t notesize(const struct memelfnote *en)
{
	size_t sz = sizeof(struct elf64_note);
	sz += round_up((size_t)strlen(en->name) + 1, (size_t)4);
	sz += round_up((size_t)en->datasz, (size_t)4);
	return sz;
}

bool writenote(const struct memelfnote *men, struct coredump_params *cprm)
{
	struct elf64_note en;
	en.n_namesz = (u32)strlen(men->name) + 1;
	en.n_descsz = men->datasz;
	en.n_type = men->type;
	return dump_emit(cprm, &en, sizeof(en)) && dump_emit(cprm, men->name, (int)en.n_namesz) &&
	       dump_align(cprm, 4) && dump_emit(cprm, men->data, (int)men->datasz) &&
	       dump_align(cprm, 4);
}

void fillnote(struct memelfnote *note, const char *name, u32 type, unsigned int sz, void *data)
{
	note->name = name;
	note->type = type;
	note->datasz = sz;
	note->data = data;
}

void fill_elf_header(struct elf64_hdr *elf, int segs)
{
	memset(elf, 0, sizeof(*elf));
	memcpy(elf->e_ident, ELFMAG, SELFMAG);
	elf->e_ident[4] = ELFCLASS64;
	elf->e_ident[5] = ELFDATA2LSB;
	elf->e_ident[6] = EV_CURRENT;
	elf->e_type = ET_CORE;
	elf->e_machine = EM_X86_64;
	elf->e_version = EV_CURRENT;
	elf->e_phoff = sizeof(struct elf64_hdr);
	elf->e_flags = ELF_CORE_EFLAGS;
	elf->e_ehsize = sizeof(struct elf64_hdr);
	elf->e_phentsize = sizeof(struct elf64_phdr);
	elf->e_phnum = (u16)segs;
}

void fill_elf_note_phdr(struct elf64_phdr *phdr, size_t sz, loff_t offset)
{
	memset(phdr, 0, sizeof(*phdr));
	phdr->p_type = PT_NOTE;
	phdr->p_offset = (u64)offset;
	phdr->p_filesz = sz;
	phdr->p_align = 4;
}

struct __kernel_old_timeval to_timeval(u64 ns)
{
	return ns_to_kernel_old_timeval((s64)ns);
}

// The general registers in the order of the user register record: the
// saved frame, then the FS/GS bases and the data selectors.
void fill_gregs(struct task_struct *t, unsigned long *r)
{
	const struct pt_regs *regs = task_pt_regs(t);
	static_assert(sizeof(struct pt_regs) == 21 * sizeof(unsigned long));
	memcpy(r, regs, sizeof(*regs));
	r[21] = x86_fsbase_read_task(t);
	r[22] = x86_gsbase_read_task(t);
	if (t == current) {
		unsigned int ds, es, fs, gs;
		savesegment(ds, ds);
		savesegment(es, es);
		savesegment(fs, fs);
		savesegment(gs, gs);
		r[23] = ds;
		r[24] = es;
		r[25] = fs;
		r[26] = gs;
	} else {
		r[23] = t->thread.ds;
		r[24] = t->thread.es;
		r[25] = t->thread.fsindex;
		r[26] = t->thread.gsindex;
	}
}

void fill_prstatus(struct elf_prstatus *prs, struct task_struct *p, int signr)
{
	prs->pr_info.si_signo = signr;
	prs->pr_cursig = (short)signr;
	prs->pr_sigpend = p->pending.signal.sig[0];
	prs->pr_sighold = p->blocked.sig[0];
	rcu_read_lock();
	prs->pr_ppid = task_pid_vnr(rcu_dereference(p->real_parent));
	rcu_read_unlock();
	prs->pr_pid = task_pid_vnr(p);
	prs->pr_pgrp = pid_vnr(task_pgrp(p));
	prs->pr_sid = pid_vnr(task_session(p));
	if (thread_group_leader(p)) {
		// The leader speaks for the whole process, dead threads included.
		u64 utime = p->signal->utime, stime = p->signal->stime;
		struct task_struct *t;
		spin_lock_irq(&p->sighand->siglock);
		for_each_thread(p, t) {
			utime += t->utime;
			stime += t->stime;
		}
		spin_unlock_irq(&p->sighand->siglock);
		prs->pr_utime = to_timeval(utime);
		prs->pr_stime = to_timeval(stime);
	} else {
		prs->pr_utime = to_timeval(p->utime);
		prs->pr_stime = to_timeval(p->stime);
	}
	prs->pr_cutime = to_timeval(p->signal->cutime);
	prs->pr_cstime = to_timeval(p->signal->cstime);
}

void fill_psinfo(struct elf_prpsinfo *psinfo, struct task_struct *p, struct mm_struct *mm)
{
	memset(psinfo, 0, sizeof(*psinfo));
	unsigned long len = mm->arg_end - mm->arg_start;
	if (len >= ELF_PRARGSZ)
		len = ELF_PRARGSZ - 1;
	if (copy_from_user(psinfo->pr_psargs, UserPtr<const void>::from_addr(mm->arg_start), len))
		return;
	for (unsigned long i = 0; i < len; i++)
		if (psinfo->pr_psargs[i] == 0)
			psinfo->pr_psargs[i] = ' ';
	psinfo->pr_psargs[len] = 0;

	rcu_read_lock();
	psinfo->pr_ppid = task_pid_vnr(rcu_dereference(p->real_parent));
	rcu_read_unlock();
	psinfo->pr_pid = task_pid_vnr(p);
	psinfo->pr_pgrp = pid_vnr(task_pgrp(p));
	psinfo->pr_sid = pid_vnr(task_session(p));

	unsigned int state = READ_ONCE(p->__state);
	int i = state ? __builtin_ctz(state) + 1 : 0;
	psinfo->pr_state = (char)i;
	psinfo->pr_sname = (i > 5) ? '.' : "RSDTZW"[i];
	psinfo->pr_zomb = psinfo->pr_sname == 'Z';
	psinfo->pr_nice = (char)task_nice(p);
	psinfo->pr_flag = p->flags;
	const struct cred *cred = get_task_cred(p);
	psinfo->pr_uid = __kuid_val(cred->uid);
	psinfo->pr_gid = __kgid_val(cred->gid);
	put_cred(cred);
	strscpy(psinfo->pr_fname, p->comm, sizeof(psinfo->pr_fname));
}

// The table of mapped files: count, page size, {start, end, page offset}
// per file, then the paths in the same order.
int fill_files_note(struct memelfnote *note, struct coredump_params *cprm)
{
	static bool warned;
	unsigned int count = (unsigned int)cprm->vma_count;
	if (count > UINT_MAX / 64)
		return -EINVAL;
	size_t size = (size_t)count * 64;
	size_t names_ofs = (2 + 3 * (size_t)count) * sizeof(unsigned long);

	for (;;) {
		if (size >= core_file_note_size_limit) {
			if (!warned) {
				warned = true;
				pr_warn("coredump Note size too large: %zu (does kernel.core_file_note_size_limit sysctl need adjustment?\n",
					size);
			}
			return -EINVAL;
		}
		size = round_up(size, PAGE_SIZE);
		if (!size)
			return -EINVAL;
		unsigned long *data = static_cast<unsigned long *>(kvmalloc(size, GFP_KERNEL));
		if (!data)
			return -ENOMEM;

		unsigned long *start_end_ofs = data + 2;
		char *name_base = reinterpret_cast<char *>(data) + names_ofs;
		char *name_curpos = name_base;
		size_t remaining = size - names_ofs;
		unsigned int nfiles = 0;
		bool again = false;
		for (int i = 0; i < cprm->vma_count; i++) {
			const struct core_vma_metadata *m = &cprm->vma_meta[i];
			if (!m->file)
				continue;
			char *filename = d_path(&m->file->f_path, name_curpos, (int)remaining);
			if (IS_ERR(filename)) {
				if (PTR_ERR(filename) == -ENAMETOOLONG) {
					again = true;
					break;
				}
				continue;
			}
			// d_path writes at the end of the buffer it is given.
			size_t n = strlen(filename) + 1;
			memmove(name_curpos, filename, n);
			name_curpos += n;
			remaining -= n;
			*start_end_ofs++ = m->start;
			*start_end_ofs++ = m->end;
			*start_end_ofs++ = m->pgoff;
			nfiles++;
		}
		if (again) {
			kvfree(data);
			size = size * 5 / 4;
			continue;
		}
		data[0] = nfiles;
		data[1] = PAGE_SIZE;
		// Fewer files than areas: the names move down behind the triples.
		unsigned int n = count - nfiles;
		if (n) {
			size_t shift_bytes = (size_t)n * 3 * sizeof(data[0]);
			memmove(name_base - shift_bytes, name_base, (size_t)(name_curpos - name_base));
			name_curpos -= shift_bytes;
		}
		fillnote(note, "CORE", NT_FILE, (unsigned int)(name_curpos - reinterpret_cast<char *>(data)),
			 data);
		return 0;
	}
}

bool fill_thread_core_info(struct elf_thread_core_info *t, long signr, struct elf_note_info *info)
{
	fill_prstatus(&t->prstatus, t->task, (int)signr);
	fill_gregs(t->task, t->prstatus.pr_reg);
	fillnote(&t->notes[NOTE_PRSTATUS], "CORE", NT_PRSTATUS, sizeof(t->prstatus), &t->prstatus);
	info->size += notesize(&t->notes[NOTE_PRSTATUS]);

	t->fpbuf = kzalloc(FXSAVE_SIZE, GFP_KERNEL);
	if (!t->fpbuf)
		return false;
	fpu_core_image(t->task, t->fpbuf, FXSAVE_SIZE);
	fillnote(&t->notes[NOTE_FPREG], "CORE", NT_PRFPREG, FXSAVE_SIZE, t->fpbuf);
	info->size += notesize(&t->notes[NOTE_FPREG]);
	t->prstatus.pr_fpvalid = 1;

	unsigned int xsize = fpu_core_xstate_size();
	if (xsize) {
		t->xbuf = kzalloc(xsize, GFP_KERNEL);
		if (!t->xbuf)
			return false;
		fpu_core_image(t->task, t->xbuf, xsize);
		fillnote(&t->notes[NOTE_XSTATE], "KAVRO", NT_X86_XSTATE, xsize, t->xbuf);
		info->size += notesize(&t->notes[NOTE_XSTATE]);
	}
	return true;
}

bool fill_note_info(struct elf64_hdr *elf, int phdrs, struct elf_note_info *info,
		    struct coredump_params *cprm)
{
	struct task_struct *dump_task = current;
	struct elf_prpsinfo *psinfo = static_cast<struct elf_prpsinfo *>(kmalloc(sizeof(*psinfo), GFP_KERNEL));
	if (!psinfo)
		return false;
	fillnote(&info->psinfo, "CORE", NT_PRPSINFO, sizeof(*psinfo), psinfo);

	fill_elf_header(elf, phdrs);

	// The dumper first; each thread of the rendezvous list goes right
	// behind it, which puts them in the order they arrived.
	struct core_thread *ct = dump_task->signal->core_state ? &dump_task->signal->core_state->dumper
							       : nullptr;
	struct core_thread dumper_only = {dump_task, nullptr};
	if (!ct)
		ct = &dumper_only;
	for (; ct; ct = ct->next) {
		struct elf_thread_core_info *t =
			static_cast<struct elf_thread_core_info *>(kzalloc(sizeof(*t), GFP_KERNEL));
		if (!t)
			return false;
		t->task = ct->task;
		if (t->task == dump_task || !info->thread) {
			t->next = info->thread;
			info->thread = t;
		} else {
			t->next = info->thread->next;
			info->thread->next = t;
		}
	}
	for (struct elf_thread_core_info *t = info->thread; t; t = t->next)
		if (!fill_thread_core_info(t, cprm->siginfo->si_signo, info))
			return false;

	fill_psinfo(psinfo, dump_task->group_leader, dump_task->mm);
	info->size += notesize(&info->psinfo);

	// The signal in the layout a program's handler would have seen.
	memset(info->csigdata, 0, sizeof(info->csigdata));
	memcpy(info->csigdata, cprm->siginfo, min(sizeof(*cprm->siginfo), sizeof(info->csigdata)));
	fillnote(&info->signote, "CORE", NT_SIGINFO, sizeof(info->csigdata), info->csigdata);
	info->size += notesize(&info->signote);

	unsigned long *auxv = dump_task->mm->saved_auxv;
	unsigned int i = 0;
	do
		i += 2;
	while (auxv[i - 2] != AT_NULL && i < AT_VECTOR_SIZE);
	fillnote(&info->auxv, "CORE", NT_AUXV, i * sizeof(unsigned long), auxv);
	info->size += notesize(&info->auxv);

	if (fill_files_note(&info->files, cprm) == 0)
		info->size += notesize(&info->files);
	return true;
}

bool write_note_info(struct elf_note_info *info, struct coredump_params *cprm)
{
	bool first = true;
	for (struct elf_thread_core_info *t = info->thread; t; t = t->next, first = false) {
		if (!writenote(&t->notes[NOTE_PRSTATUS], cprm))
			return false;
		if (first) {
			if (!writenote(&info->psinfo, cprm) || !writenote(&info->signote, cprm) ||
			    !writenote(&info->auxv, cprm))
				return false;
			if (info->files.data && !writenote(&info->files, cprm))
				return false;
		}
		for (int i = NOTE_FPREG; i < THREAD_NOTES; i++)
			if (t->notes[i].data && !writenote(&t->notes[i], cprm))
				return false;
	}
	return true;
}

void free_note_info(struct elf_note_info *info)
{
	struct elf_thread_core_info *t = info->thread;
	while (t) {
		struct elf_thread_core_info *next = t->next;
		kfree(t->fpbuf);
		kfree(t->xbuf);
		kfree(t);
		t = next;
	}
	kfree(info->psinfo.data);
	kvfree(info->files.data);
}

} // namespace

extern "C" int elf_core_dump(struct coredump_params *cprm)
{
	struct elf64_hdr elf;
	struct elf64_phdr phdr4note;
	struct elf64_shdr shdr4extnum;
	struct elf_note_info info = {};
	int has_dumped = 0;

	int segs = cprm->vma_count + 1;
	int e_phnum = segs > PN_XNUM ? PN_XNUM : segs;

	if (!fill_note_info(&elf, e_phnum, &info, cprm))
		goto end_coredump;
	has_dumped = 1;

	{
		loff_t offset = sizeof(elf) + (loff_t)segs * sizeof(struct elf64_phdr);
		size_t note_size = info.size + elf_coredump_extra_notes_size();
		fill_elf_note_phdr(&phdr4note, note_size, offset);
		offset += (loff_t)note_size;
		loff_t dataoff = offset = round_up(offset, (loff_t)PAGE_SIZE);

		if (e_phnum == PN_XNUM) {
			// More areas than the header can count: the section
			// header holds the real number.
			memset(&shdr4extnum, 0, sizeof(shdr4extnum));
			shdr4extnum.sh_size = 1;
			shdr4extnum.sh_info = (u32)segs;
			elf.e_shoff = (u64)offset + cprm->vma_data_size;
			elf.e_shentsize = sizeof(struct elf64_shdr);
			elf.e_shnum = 1;
		}
		if (!dump_emit(cprm, &elf, sizeof(elf)) || !dump_emit(cprm, &phdr4note, sizeof(phdr4note)))
			goto end_coredump;

		for (int i = 0; i < cprm->vma_count; i++) {
			const struct core_vma_metadata *meta = &cprm->vma_meta[i];
			struct elf64_phdr phdr = {};
			phdr.p_type = PT_LOAD;
			phdr.p_offset = (u64)offset;
			phdr.p_vaddr = meta->start;
			phdr.p_filesz = meta->dump_size;
			phdr.p_memsz = meta->end - meta->start;
			offset += (loff_t)phdr.p_filesz;
			phdr.p_flags = (meta->flags & VM_READ ? PF_R : 0) | (meta->flags & VM_WRITE ? PF_W : 0) |
				       (meta->flags & VM_EXEC ? PF_X : 0);
			phdr.p_align = PAGE_SIZE;
			if (!dump_emit(cprm, &phdr, sizeof(phdr)))
				goto end_coredump;
		}

		if (!write_note_info(&info, cprm))
			goto end_coredump;
		if (elf_coredump_extra_notes_write(cprm))
			goto end_coredump;

		dump_skip_to(cprm, (unsigned long)dataoff);
		for (int i = 0; i < cprm->vma_count; i++) {
			const struct core_vma_metadata *meta = &cprm->vma_meta[i];
			if (!dump_user_range(cprm, meta->start, meta->dump_size))
				goto end_coredump;
		}
		if (e_phnum == PN_XNUM)
			(void)dump_emit(cprm, &shdr4extnum, sizeof(shdr4extnum));
	}

end_coredump:
	free_note_info(&info);
	return has_dumped;
}
