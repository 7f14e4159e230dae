/*
 * The ELF program loader: accepts a 64-bit x86 ELF executable (and its
 * program interpreter), maps its segments, places the brk heap, builds
 * the initial stack with the argument and environment pointers and the
 * auxiliary vector, and starts the thread at the entry point.
 *
 * Segments are mapped anonymous and filled from the file: there is no
 * page cache to map file pages from yet, and a private mapping of a file
 * reads the same to the program. The file part of each segment is read in,
 * the rest up to p_memsz stays zero, and the protection is set last.
 */
#include <kavro/binfmts.h>
#include <kavro/compiler.h>
#include <kavro/coredump.h>
#include <kavro/cred.h>
#include <kavro/entry-common.h>
#include <kavro/sched/signal.h>
#include <kavro/elf.h>
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/printk.h>
#include <kavro/process.h>
#include <kavro/sched.h>
#include <kavro/sched/signal.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <asm/ptrace.h>
#include <asm/tsc.h>

#define ELF_MIN_ALIGN PAGE_SIZE
#define ELF_PAGESTART(v) ((v) & ~(unsigned long)(ELF_MIN_ALIGN - 1))
#define ELF_PAGEOFFSET(v) ((v) & (ELF_MIN_ALIGN - 1))
#define ELF_PAGEALIGN(v) (((v) + ELF_MIN_ALIGN - 1) & ~(ELF_MIN_ALIGN - 1))

/* The first address a mapping may not reach, for a 64-bit task. */
#define USER_SPACE_END 0x7ffffffff000UL
/* Two thirds of the 47-bit space: where position-independent programs go. */
#define PIE_LOAD_BASE 0x555555554aaaUL
#define ELF_PLATFORM "x86_64"
#define ELF_HWCAP_FALLBACK 0UL

static int load_elf_binary(struct kavro_binprm *bprm);

static struct kavro_binfmt elf_format = {
	.lh = LIST_HEAD_INIT(elf_format.lh),
	.module = nullptr,
	.load_binary = load_elf_binary,
	.load_shlib = nullptr,
	.core_dump = elf_core_dump,
	.min_coredump = ELF_EXEC_PAGESIZE,
};

static inline bool bad_addr(unsigned long v)
{
	return v >= USER_SPACE_END;
}

static int elf_read(struct file *file, void *buf, size_t len, loff_t pos)
{
	ssize_t r = kernel_read(file, buf, len, &pos);
	if (unlikely(r != (ssize_t)len))
		return r < 0 ? (int)r : -EIO;
	return 0;
}

static unsigned long make_prot(u32 p_flags)
{
	unsigned long prot = 0;
	if (p_flags & PF_R)
		prot |= PROT_READ;
	if (p_flags & PF_W)
		prot |= PROT_WRITE;
	if (p_flags & PF_X)
		prot |= PROT_EXEC;
	return prot;
}

extern "C" struct elf64_phdr *load_elf_phdrs(const struct elf64_hdr *elf_ex, struct file *elf_file)
{
	if (elf_ex->e_phentsize != sizeof(struct elf64_phdr))
		return nullptr;
	unsigned int size = sizeof(struct elf64_phdr) * elf_ex->e_phnum;
	if (size == 0 || size > 65536 || size > ELF_MIN_ALIGN)
		return nullptr;
	struct elf64_phdr *phdata = (struct elf64_phdr *)kmalloc(size, GFP_KERNEL);
	if (!phdata)
		return nullptr;
	if (elf_read(elf_file, phdata, size, elf_ex->e_phoff)) {
		kfree(phdata);
		return nullptr;
	}
	return phdata;
}

// Copies [off, off + len) of the file into user memory at addr.
static int read_into_user(struct file *file, unsigned long addr, unsigned long len, loff_t off)
{
	void *page = (void *)__get_free_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	int err = 0;
	while (len) {
		size_t n = len > PAGE_SIZE ? PAGE_SIZE : len;
		err = elf_read(file, page, n, off);
		if (err)
			break;
		if (copy_to_user(UserPtr<void>::from_addr(addr), page, n)) {
			err = -EFAULT;
			break;
		}
		addr += n;
		off += n;
		len -= n;
	}
	free_page((unsigned long)page);
	return err;
}

/*
 * Maps one PT_LOAD segment at addr (a page offset like p_vaddr's):
 * total_size, when non-zero, reserves the whole image so later segments
 * land inside it. Returns the mapped address or an error value.
 */
extern "C" unsigned long elf_load(struct file *filep, unsigned long addr, const struct elf64_phdr *eppnt,
				  int prot, int type, unsigned long total_size)
{
	struct mm_struct *mm = current->mm;
	unsigned long size = ELF_PAGEALIGN(eppnt->p_memsz + ELF_PAGEOFFSET(eppnt->p_vaddr));
	unsigned long map_start = ELF_PAGESTART(addr);
	if (!size)
		return map_start;

	// A segment may begin in the last page of the one before it. That
	// page stays, writable while this segment's bytes go in, and ends up
	// with the protections of both.
	unsigned long shared = 0;
	int shared_prot = 0;
	if ((type & MAP_FIXED) && !(type & MAP_FIXED_NOREPLACE)) {
		mmap_read_lock(mm);
		struct vm_area_struct *vma = vma_lookup(mm, map_start);
		if (vma)
			shared_prot = (int)(vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC));
		mmap_read_unlock(mm);
		if (vma) {
			shared = ELF_MIN_ALIGN;
			int err = do_mprotect_pkey(map_start, shared, shared_prot | PROT_READ | PROT_WRITE, -1);
			if (err)
				return (unsigned long)err;
		}
	}

	unsigned long map_addr = map_start;
	if (size > shared) {
		unsigned long want = map_start + shared;
		unsigned long map_len = total_size ? ELF_PAGEALIGN(total_size) : size - shared;
		map_addr = vm_mmap(nullptr, want, map_len, PROT_READ | PROT_WRITE, type | MAP_ANONYMOUS, 0);
		if (IS_ERR_VALUE(map_addr)) {
			if (map_addr == (unsigned long)-EEXIST)
				pr_info("%d (%s): Uhuuh, elf segment at %px requested but the memory is mapped already\n",
					task_pid_nr(current), current->comm, (void *)want);
			return map_addr;
		}
		if (total_size && map_len > size)
			vm_munmap(map_addr + size, map_len - size);
		map_addr -= shared;
	}

	// Exactly the segment's file bytes; the rest of its pages stay zero.
	unsigned long seg = map_addr + ELF_PAGEOFFSET(eppnt->p_vaddr);
	if (eppnt->p_filesz) {
		int err = read_into_user(filep, seg, eppnt->p_filesz, eppnt->p_offset);
		if (err) {
			if (size > shared)
				vm_munmap(map_addr + shared, size - shared);
			return (unsigned long)err;
		}
	}
	if (shared) {
		int err = do_mprotect_pkey(map_addr, shared, shared_prot | prot, -1);
		if (err)
			return (unsigned long)err;
	}
	if (size > shared && prot != (PROT_READ | PROT_WRITE)) {
		int err = do_mprotect_pkey(map_addr + shared, size - shared, prot, -1);
		if (err) {
			vm_munmap(map_addr + shared, size - shared);
			return (unsigned long)err;
		}
	}
	return map_addr;
}

static unsigned long total_mapping_size(const struct elf64_phdr *phdr, int nr)
{
	unsigned long min_addr = ~0UL, max_addr = 0;
	bool found = false;

	for (int i = 0; i < nr; i++) {
		if (phdr[i].p_type != PT_LOAD)
			continue;
		found = true;
		if (ELF_PAGESTART(phdr[i].p_vaddr) < min_addr)
			min_addr = ELF_PAGESTART(phdr[i].p_vaddr);
		if (phdr[i].p_vaddr + phdr[i].p_memsz > max_addr)
			max_addr = phdr[i].p_vaddr + phdr[i].p_memsz;
	}
	return found ? max_addr - min_addr : 0;
}

static unsigned long maximum_alignment(const struct elf64_phdr *phdr, int nr)
{
	unsigned long alignment = 0;

	for (int i = 0; i < nr; i++) {
		if (phdr[i].p_type != PT_LOAD)
			continue;
		unsigned long a = phdr[i].p_align;
		// Zero and values that are not a power of two are ignored.
		if (!a || (a & (a - 1)))
			continue;
		if (a > alignment)
			alignment = a;
	}
	return alignment ? ELF_PAGEALIGN(alignment) : 0;
}

/* Maps the program interpreter; returns its load address or an error. */
static unsigned long load_elf_interp(const struct elf64_hdr *interp_elf_ex, struct file *interpreter,
				     unsigned long no_base, const struct elf64_phdr *interp_elf_phdata)
{
	unsigned long load_addr = 0;
	bool load_addr_set = false;
	unsigned long error = ~0UL;

	if (interp_elf_ex->e_type != ET_EXEC && interp_elf_ex->e_type != ET_DYN)
		return error;
	if (interp_elf_ex->e_machine != EM_X86_64)
		return error;

	unsigned long total_size = total_mapping_size(interp_elf_phdata, interp_elf_ex->e_phnum);
	if (!total_size)
		return (unsigned long)-EINVAL;

	const struct elf64_phdr *eppnt = interp_elf_phdata;
	for (int i = 0; i < interp_elf_ex->e_phnum; i++, eppnt++) {
		if (eppnt->p_type != PT_LOAD)
			continue;
		int elf_type = MAP_PRIVATE;
		int elf_prot = (int)make_prot(eppnt->p_flags);
		unsigned long vaddr = eppnt->p_vaddr;
		if (interp_elf_ex->e_type == ET_EXEC || load_addr_set)
			elf_type |= MAP_FIXED;
		else if (no_base && interp_elf_ex->e_type == ET_DYN)
			load_addr = -vaddr;

		unsigned long map_addr =
			elf_load(interpreter, load_addr + vaddr, eppnt, elf_prot, elf_type, total_size);
		total_size = 0;
		if (bad_addr(map_addr))
			return map_addr;
		if (!load_addr_set && interp_elf_ex->e_type == ET_DYN) {
			load_addr = map_addr - ELF_PAGESTART(vaddr);
			load_addr_set = true;
		}
		unsigned long k = load_addr + eppnt->p_vaddr;
		if (bad_addr(k) || eppnt->p_filesz > eppnt->p_memsz || eppnt->p_memsz > USER_SPACE_END ||
		    USER_SPACE_END - eppnt->p_memsz < k)
			return (unsigned long)-ENOMEM;
	}
	return load_addr;
}

/* ---- The initial stack ---- */

static int push_word(UserPtr<unsigned long> *sp, unsigned long v)
{
	if (put_user(v, *sp))
		return -EFAULT;
	*sp = *sp + 1;
	return 0;
}

// The 16 bytes a program seeds its stack guard from. There is no entropy
// pool yet: the time-stamp counter, mixed, is the best source there is.
static void fill_at_random(unsigned char *buf, size_t len)
{
	static u64 state = 0x9e3779b97f4a7c15ULL;
	for (size_t i = 0; i < len; i += 8) {
		u64 x = state ^ rdtsc() ^ ((u64)(unsigned long)buf << 17);
		x ^= x >> 33;
		x *= 0xff51afd7ed558ccdULL;
		x ^= x >> 33;
		x *= 0xc4ceb9fe1a85ec53ULL;
		x ^= x >> 33;
		state += x | 1;
		for (size_t j = 0; j < 8 && i + j < len; j++)
			buf[i + j] = (unsigned char)(x >> (8 * j));
	}
}

static int create_elf_tables(struct kavro_binprm *bprm, const struct elf64_hdr *exec,
			     unsigned long interp_load_addr, unsigned long e_entry,
			     unsigned long phdr_addr)
{
	struct mm_struct *mm = current->mm;
	unsigned long p = bprm->p;
	int argc = bprm->argc;
	int envc = bprm->envc;

	p = arch_align_stack(p);

	// The platform string and 16 random bytes sit above the vectors.
	size_t len = sizeof(ELF_PLATFORM);
	UserPtr<char> u_platform = UserPtr<char>::from_addr(p - len);
	if (copy_to_user(u_platform, ELF_PLATFORM, len))
		return -EFAULT;
	p -= len;

	unsigned char k_rand_bytes[16];
	fill_at_random(k_rand_bytes, sizeof(k_rand_bytes));
	UserPtr<unsigned char> u_rand_bytes = UserPtr<unsigned char>::from_addr(p - 16);
	if (copy_to_user(u_rand_bytes, k_rand_bytes, sizeof(k_rand_bytes)))
		return -EFAULT;
	p -= 16;

	unsigned long *elf_info = mm->saved_auxv;
	int ei_index = 0;
	memset(elf_info, 0, sizeof(mm->saved_auxv));
#define NEW_AUX_ENT(id, val)                                                   \
	do {                                                                   \
		elf_info[ei_index++] = (id);                                   \
		elf_info[ei_index++] = (val);                                  \
	} while (0)

	if (current->mm->context.vdso)
		NEW_AUX_ENT(AT_SYSINFO_EHDR, (unsigned long)current->mm->context.vdso);
	NEW_AUX_ENT(AT_MINSIGSTKSZ, get_sigframe_size());
	NEW_AUX_ENT(AT_HWCAP, elf_hwcap());
	NEW_AUX_ENT(AT_PAGESZ, ELF_EXEC_PAGESIZE);
	NEW_AUX_ENT(AT_CLKTCK, 100);
	NEW_AUX_ENT(AT_PHDR, phdr_addr);
	NEW_AUX_ENT(AT_PHENT, sizeof(struct elf64_phdr));
	NEW_AUX_ENT(AT_PHNUM, exec->e_phnum);
	NEW_AUX_ENT(AT_BASE, interp_load_addr);
	NEW_AUX_ENT(AT_FLAGS, (bprm->interp_flags & BINPRM_FLAGS_PRESERVE_ARGV0) ? 1 : 0);
	NEW_AUX_ENT(AT_ENTRY, e_entry);
	const struct cred *cred = current_cred();
	NEW_AUX_ENT(AT_UID, cred->uid.val);
	NEW_AUX_ENT(AT_EUID, cred->euid.val);
	NEW_AUX_ENT(AT_GID, cred->gid.val);
	NEW_AUX_ENT(AT_EGID, cred->egid.val);
	NEW_AUX_ENT(AT_SECURE, bprm->secureexec);
	NEW_AUX_ENT(AT_RANDOM, u_rand_bytes.addr());
	NEW_AUX_ENT(AT_HWCAP2, 0);
	NEW_AUX_ENT(AT_EXECFN, bprm->exec);
	NEW_AUX_ENT(AT_PLATFORM, u_platform.addr());
	if (bprm->have_execfd)
		NEW_AUX_ENT(AT_EXECFD, bprm->execfd);
	NEW_AUX_ENT(AT_RSEQ_FEATURE_SIZE, 28);
	NEW_AUX_ENT(AT_RSEQ_ALIGN, 32);
#undef NEW_AUX_ENT
	elf_info[ei_index++] = AT_NULL;
	elf_info[ei_index++] = 0;

	unsigned long sp = p - ei_index * sizeof(unsigned long);
	int items = (argc + 1) + (envc + 1) + 1;
	bprm->p = (sp - items * sizeof(unsigned long)) & ~15UL;
	sp = bprm->p;

	if (mmap_write_lock_killable(mm))
		return -EINTR;
	struct vm_area_struct *vma = find_extend_vma_locked(mm, bprm->p);
	mmap_write_unlock(mm);
	if (!vma)
		return -EFAULT;

	UserPtr<unsigned long> stack = UserPtr<unsigned long>::from_addr(sp);
	if (push_word(&stack, (unsigned long)argc))
		return -EFAULT;

	p = mm->arg_end = mm->arg_start;
	while (argc-- > 0) {
		if (push_word(&stack, p))
			return -EFAULT;
		long n = strnlen_user(UserPtr<const char>::from_addr(p), MAX_ARG_STRLEN);
		if (!n || n > MAX_ARG_STRLEN)
			return -EINVAL;
		p += n;
	}
	if (push_word(&stack, 0UL))
		return -EFAULT;
	mm->arg_end = p;

	mm->env_end = mm->env_start = p;
	while (envc-- > 0) {
		if (push_word(&stack, p))
			return -EFAULT;
		long n = strnlen_user(UserPtr<const char>::from_addr(p), MAX_ARG_STRLEN);
		if (!n || n > MAX_ARG_STRLEN)
			return -EINVAL;
		p += n;
	}
	if (push_word(&stack, 0UL))
		return -EFAULT;
	mm->env_end = p;

	if (copy_to_user(user_ptr_cast<void>(stack), mm->saved_auxv, ei_index * sizeof(unsigned long)))
		return -EFAULT;
	return 0;
}

/* ---- The loader ---- */

static bool elf_check_arch(const struct elf64_hdr *ex)
{
	return ex->e_machine == EM_X86_64;
}

static int load_elf_binary(struct kavro_binprm *bprm)
{
	struct elf64_hdr *elf_ex = (struct elf64_hdr *)bprm->buf;
	struct elf64_phdr *elf_phdata = nullptr, *elf_ppnt;
	struct elf64_phdr *interp_elf_phdata = nullptr;
	struct elf64_hdr *interp_elf_ex = nullptr;
	struct file *interpreter = nullptr;
	unsigned long load_bias = 0, phdr_addr = 0;
	unsigned long start_code, end_code, start_data, end_data;
	unsigned long elf_brk, elf_entry, e_entry;
	unsigned long interp_load_addr = 0;
	int executable_stack = EXEC_STACK_DEFAULT;
	bool has_interp = false;
	struct pt_regs *regs;
	bool first_pt_load = true;
	int retval, i;

	retval = -ENOEXEC;
	if (memcmp(elf_ex->e_ident, ELFMAG, SELFMAG) != 0)
		goto out;
	if (elf_ex->e_type != ET_EXEC && elf_ex->e_type != ET_DYN)
		goto out;
	if (!elf_check_arch(elf_ex))
		goto out;
	if (!bprm->file->f_op)
		goto out;

	elf_phdata = load_elf_phdrs(elf_ex, bprm->file);
	if (!elf_phdata)
		goto out;

	elf_ppnt = elf_phdata;
	for (i = 0; i < elf_ex->e_phnum; i++, elf_ppnt++) {
		if (elf_ppnt->p_type != PT_INTERP)
			continue;

		retval = -ENOEXEC;
		if (elf_ppnt->p_filesz > PATH_MAX || elf_ppnt->p_filesz < 2)
			goto out_free_ph;

		retval = -ENOMEM;
		char *elf_interpreter = (char *)kmalloc(elf_ppnt->p_filesz, GFP_KERNEL);
		if (!elf_interpreter)
			goto out_free_ph;
		retval = elf_read(bprm->file, elf_interpreter, elf_ppnt->p_filesz, elf_ppnt->p_offset);
		if (retval < 0) {
			kfree(elf_interpreter);
			goto out_free_ph;
		}
		retval = -ENOEXEC;
		if (elf_interpreter[elf_ppnt->p_filesz - 1] != '\0') {
			kfree(elf_interpreter);
			goto out_free_ph;
		}
		interpreter = open_exec(elf_interpreter);
		kfree(elf_interpreter);
		retval = PTR_ERR(interpreter);
		if (IS_ERR(interpreter)) {
			interpreter = nullptr;
			goto out_free_ph;
		}
		would_dump(bprm, interpreter);
		has_interp = true;

		interp_elf_ex = (struct elf64_hdr *)kmalloc(sizeof(*interp_elf_ex), GFP_KERNEL);
		retval = -ENOMEM;
		if (!interp_elf_ex)
			goto out_free_file;
		retval = elf_read(interpreter, interp_elf_ex, sizeof(*interp_elf_ex), 0);
		if (retval < 0)
			goto out_free_dentry;
		break;
	}

	elf_ppnt = elf_phdata;
	for (i = 0; i < elf_ex->e_phnum; i++, elf_ppnt++)
		if (elf_ppnt->p_type == PT_GNU_STACK)
			executable_stack = (elf_ppnt->p_flags & PF_X) ? EXEC_STACK_ON : EXEC_STACK_OFF;

	if (interpreter) {
		retval = -ELIBBAD;
		if (memcmp(interp_elf_ex->e_ident, ELFMAG, SELFMAG) != 0)
			goto out_free_dentry;
		if (!elf_check_arch(interp_elf_ex))
			goto out_free_dentry;
		interp_elf_phdata = load_elf_phdrs(interp_elf_ex, interpreter);
		if (!interp_elf_phdata)
			goto out_free_dentry;
	}

	// Past here the old program is gone.
	retval = begin_new_exec(bprm);
	if (retval)
		goto out_free_dentry;

	set_personality_64bit();
	setup_new_exec(bprm);

	retval = setup_arg_pages(bprm, EXEC_STACK_TOP, executable_stack);
	if (retval < 0)
		goto out_free_dentry;

	elf_brk = 0;
	start_code = ~0UL;
	end_code = 0;
	start_data = 0;
	end_data = 0;

	for (i = 0, elf_ppnt = elf_phdata; i < elf_ex->e_phnum; i++, elf_ppnt++) {
		if (elf_ppnt->p_type != PT_LOAD)
			continue;

		int elf_prot = (int)make_prot(elf_ppnt->p_flags);
		int elf_flags = MAP_PRIVATE;
		unsigned long vaddr = elf_ppnt->p_vaddr;
		unsigned long total_size = 0;

		if (!first_pt_load) {
			elf_flags |= MAP_FIXED;
		} else if (elf_ex->e_type == ET_EXEC) {
			elf_flags |= MAP_FIXED_NOREPLACE;
		} else {
			total_size = total_mapping_size(elf_phdata, elf_ex->e_phnum);
			if (!total_size) {
				retval = -EINVAL;
				goto out_free_dentry;
			}
			unsigned long alignment = maximum_alignment(elf_phdata, elf_ex->e_phnum);
			if (interpreter) {
				load_bias = PIE_LOAD_BASE;
				if (alignment)
					load_bias &= ~(alignment - 1);
				elf_flags |= MAP_FIXED_NOREPLACE;
			} else if (alignment > ELF_MIN_ALIGN) {
				unsigned long a = vm_mmap(nullptr, 0, total_size + alignment, PROT_NONE,
							  MAP_PRIVATE | MAP_ANONYMOUS, 0);
				if (IS_ERR_VALUE(a)) {
					retval = (int)a;
					goto out_free_dentry;
				}
				vm_munmap(a, total_size + alignment);
				load_bias = (a + alignment - 1) & ~(alignment - 1);
				elf_flags |= MAP_FIXED_NOREPLACE;
			} else {
				load_bias = 0;
			}
			load_bias = ELF_PAGESTART(load_bias - vaddr);
		}

		unsigned long error =
			elf_load(bprm->file, load_bias + vaddr, elf_ppnt, elf_prot, elf_flags, total_size);
		if (bad_addr(error)) {
			retval = IS_ERR_VALUE(error) ? (int)error : -EINVAL;
			goto out_free_dentry;
		}

		if (first_pt_load) {
			first_pt_load = false;
			if (elf_ex->e_type == ET_DYN)
				load_bias += error - ELF_PAGESTART(load_bias + vaddr);
		}

		if (elf_ppnt->p_offset <= elf_ex->e_phoff &&
		    elf_ex->e_phoff < elf_ppnt->p_offset + elf_ppnt->p_filesz)
			phdr_addr = elf_ex->e_phoff - elf_ppnt->p_offset + elf_ppnt->p_vaddr;

		unsigned long k = elf_ppnt->p_vaddr;
		if ((elf_ppnt->p_flags & PF_X) && k < start_code)
			start_code = k;
		if (start_data < k)
			start_data = k;

		if (bad_addr(k) || elf_ppnt->p_filesz > elf_ppnt->p_memsz ||
		    elf_ppnt->p_memsz > USER_SPACE_END || USER_SPACE_END - elf_ppnt->p_memsz < k) {
			retval = -EINVAL;
			goto out_free_dentry;
		}

		k = elf_ppnt->p_vaddr + elf_ppnt->p_filesz;
		if ((elf_ppnt->p_flags & PF_X) && end_code < k)
			end_code = k;
		if (end_data < k)
			end_data = k;
		k = elf_ppnt->p_vaddr + elf_ppnt->p_memsz;
		if (k > elf_brk)
			elf_brk = k;
	}

	e_entry = elf_ex->e_entry + load_bias;
	phdr_addr += load_bias;
	elf_brk += load_bias;
	start_code += load_bias;
	end_code += load_bias;
	start_data += load_bias;
	end_data += load_bias;

	if (interpreter) {
		elf_entry = load_elf_interp(interp_elf_ex, interpreter, load_bias, interp_elf_phdata);
		if (!IS_ERR_VALUE(elf_entry)) {
			interp_load_addr = elf_entry;
			elf_entry += interp_elf_ex->e_entry;
		}
		if (bad_addr(elf_entry)) {
			retval = IS_ERR_VALUE(elf_entry) ? (int)elf_entry : -EINVAL;
			goto out_free_dentry;
		}
		exe_file_allow_write_access(interpreter);
		fput(interpreter);
		interpreter = nullptr;
		kfree(interp_elf_ex);
		interp_elf_ex = nullptr;
		kfree(interp_elf_phdata);
		interp_elf_phdata = nullptr;
	} else {
		elf_entry = e_entry;
		if (bad_addr(elf_entry)) {
			retval = -EINVAL;
			goto out_free_dentry;
		}
	}

	kfree(elf_phdata);
	elf_phdata = nullptr;

	set_binfmt(&elf_format);

	retval = arch_setup_additional_pages(bprm, has_interp);
	if (retval < 0)
		goto out;

	retval = create_elf_tables(bprm, elf_ex, interp_load_addr, e_entry, phdr_addr);
	if (retval < 0)
		goto out;

	{
		struct mm_struct *mm = current->mm;
		mm->end_code = end_code;
		mm->start_code = start_code;
		mm->start_data = start_data;
		mm->end_data = end_data;
		mm->start_stack = bprm->p;

		if (elf_ex->e_type == ET_DYN && !has_interp)
			mm->brk = mm->start_brk = ELF_PAGEALIGN(PIE_LOAD_BASE);
		else
			mm->brk = mm->start_brk = ELF_PAGEALIGN(elf_brk);
	}

	regs = current_pt_regs();
	// The new program starts with clean registers; ax carries the
	// exec result, 0.
	memset(regs, 0, offsetof(struct pt_regs, orig_ax));
	current->thread.fsbase = 0;
	current->thread.gsbase = 0;
	current->thread.fsindex = 0;
	current->thread.gsindex = 0;
	current->thread.ds = 0;
	current->thread.es = 0;

	finalize_exec(bprm);
	start_thread(regs, elf_entry, bprm->p);
	retval = 0;
out:
	return retval;

out_free_dentry:
	kfree(interp_elf_ex);
	kfree(interp_elf_phdata);
out_free_file:
	if (interpreter) {
		exe_file_allow_write_access(interpreter);
		fput(interpreter);
	}
out_free_ph:
	kfree(elf_phdata);
	goto out;
}

static int __init init_elf_binfmt(void)
{
	register_binfmt(&elf_format);
	return 0;
}
core_initcall(init_elf_binfmt);
