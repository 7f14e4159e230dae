// The proc root: the static root entry, the file system with one super
// block per mount, the root directory's lookup and listing, and the
// start-up that creates the fixed directories.

#include "internal.h"
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/fs_context.h>
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/err.h>
#include <kavro/kstrtox.h>
#include <kavro/lock_guard.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/sched/signal.h>

#define PROC_SUPER_MAGIC 0x9fa0

static struct dentry *proc_root_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct dentry *res = proc_pid_lookup(dentry, flags);
	if (!IS_ERR(res))
		return res;
	if (proc_sb_info(dir->i_sb)->pidonly == PROC_PIDONLY_ON)
		return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
	return proc_lookup(dir, dentry, flags);
}

// Thread-group leaders in the system.
static unsigned int nr_processes(void)
{
	unsigned int n = 0;
	struct task_struct *p;
	ReadLockIrqSaveGuard g(&tasklist_lock);
	for_each_process(p)
		n++;
	return n;
}

static int proc_root_getattr(struct mnt_idmap *, const struct path *path, struct kstat *stat,
			     u32 request_mask, unsigned int)
{
	generic_fillattr(&nop_mnt_idmap, request_mask, d_inode(path->dentry), stat);
	stat->nlink = proc_root.nlink + nr_processes();
	return 0;
}

static int proc_root_readdir(struct file *file, struct dir_context *ctx)
{
	if (ctx->pos < FIRST_PROCESS_ENTRY) {
		int error = proc_sb_info(file_inode(file)->i_sb)->pidonly == PROC_PIDONLY_ON
				    ? 1
				    : proc_readdir(file, ctx);
		if (unlikely(error <= 0))
			return error;
		ctx->pos = FIRST_PROCESS_ENTRY;
	}
	return proc_pid_readdir(file, ctx);
}

extern "C" const struct file_operations proc_root_operations = {
	.llseek = generic_file_llseek,
	.iterate_shared = proc_root_readdir,
};

extern "C" const struct inode_operations proc_root_inode_operations = {
	.lookup = proc_root_lookup,
	.getattr = proc_root_getattr,
};

extern "C" {
struct proc_dir_entry proc_root = {
	.in_use = ATOMIC_INIT(0),
	.refcnt = REFCOUNT_INIT(1),
	.pde_openers = LIST_HEAD_INIT(proc_root.pde_openers),
	.pde_unload_lock = __SPIN_LOCK_UNLOCKED(proc_root.pde_unload_lock),
	.proc_iops = &proc_root_inode_operations,
	.proc_dir_ops = &proc_root_operations,
	.low_ino = PROC_ROOT_INO,
	.nlink = 2,
	.parent = &proc_root,
	.subdir = RB_ROOT,
	.name = const_cast<char *>("/proc"),
	.mode = S_IFDIR | S_IRUGO | S_IXUGO,
	.namelen = 5,
};
}

static int proc_dentry_delete(const struct dentry *) { return 1; }

static const struct dentry_operations proc_root_dentry_operations = {
	.d_delete = proc_dentry_delete,
};

// The options of one mount request, applied to the super block when it
// is filled or reconfigured.
struct proc_fs_context {
	struct pid_namespace *pid_ns;
	u32 mask;
	enum proc_hidepid hidepid;
	int gid;
	enum proc_pidonly pidonly;
};

enum proc_param { Opt_gid, Opt_hidepid, Opt_subset };

static const struct fs_parameter_spec proc_fs_parameters[] = {
	fsparam_u32("gid", Opt_gid),
	fsparam_string("hidepid", Opt_hidepid),
	fsparam_string("subset", Opt_subset),
	{},
};

static bool valid_hidepid(unsigned int value)
{
	return value == HIDEPID_OFF || value == HIDEPID_NO_ACCESS || value == HIDEPID_INVISIBLE ||
	       value == HIDEPID_NOT_PTRACEABLE;
}

static int proc_parse_hidepid_param(struct fs_context *fc, struct fs_parameter *param)
{
	auto *ctx = static_cast<struct proc_fs_context *>(fc->fs_private);
	static constexpr struct {
		const char *name;
		enum proc_hidepid value;
	} words[] = {
		{"off", HIDEPID_OFF},
		{"noaccess", HIDEPID_NO_ACCESS},
		{"invisible", HIDEPID_INVISIBLE},
		{"ptraceable", HIDEPID_NOT_PTRACEABLE},
	};
	if (param->type != fs_value_is_string || !param->string) {
		logfc(fc, 'e', "proc: unexpected type of hidepid value\n");
		return -EINVAL;
	}
	unsigned int base = 0;
	if (!kstrtouint(param->string, base, &base)) {
		if (!valid_hidepid(base)) {
			logfc(fc, 'e', "proc: unknown value of hidepid - %s\n", param->string);
			return -EINVAL;
		}
		ctx->hidepid = static_cast<enum proc_hidepid>(base);
		return 0;
	}
	for (const auto &w : words) {
		if (!strcmp(param->string, w.name)) {
			ctx->hidepid = w.value;
			return 0;
		}
	}
	logfc(fc, 'e', "proc: unknown value of hidepid - %s\n", param->string);
	return -EINVAL;
}

static int proc_parse_subset_param(struct fs_context *fc, char *value)
{
	auto *ctx = static_cast<struct proc_fs_context *>(fc->fs_private);
	while (value) {
		char *ptr = strchr(value, ',');
		if (ptr)
			*ptr++ = '\0';
		if (*value != '\0') {
			if (!strcmp(value, "pid")) {
				ctx->pidonly = PROC_PIDONLY_ON;
			} else {
				logfc(fc, 'e', "proc: unsupported subset option - %s\n", value);
				return -EINVAL;
			}
		}
		value = ptr;
	}
	return 0;
}

static int proc_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	auto *ctx = static_cast<struct proc_fs_context *>(fc->fs_private);
	struct fs_parse_result result;
	int opt = fs_parse(fc, proc_fs_parameters, param, &result);
	if (opt == -ENOPARAM) {
		opt = vfs_parse_fs_param_source(fc, param);
		if (opt != -ENOPARAM)
			return opt;
		return -EINVAL;
	}
	if (opt < 0)
		return opt;
	switch (opt) {
	case Opt_gid:
		ctx->gid = (int)result.uint_32;
		break;
	case Opt_hidepid:
		if (proc_parse_hidepid_param(fc, param))
			return -EINVAL;
		break;
	case Opt_subset:
		if (!param->string || proc_parse_subset_param(fc, param->string) < 0)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	ctx->mask |= 1U << opt;
	return 0;
}

static void proc_apply_options(struct proc_fs_info *fs_info, struct fs_context *fc)
{
	auto *ctx = static_cast<struct proc_fs_context *>(fc->fs_private);
	if (ctx->mask & (1U << Opt_gid))
		fs_info->pid_gid = KGIDT_INIT((gid_t)ctx->gid);
	if (ctx->mask & (1U << Opt_hidepid))
		fs_info->hide_pid = ctx->hidepid;
	if (ctx->mask & (1U << Opt_subset))
		fs_info->pidonly = ctx->pidonly;
}

static int proc_fill_super(struct super_block *s, struct fs_context *fc)
{
	auto *ctx = static_cast<struct proc_fs_context *>(fc->fs_private);
	auto *fs_info = static_cast<struct proc_fs_info *>(kzalloc(sizeof(struct proc_fs_info),
								   GFP_KERNEL));
	if (!fs_info)
		return -ENOMEM;
	fs_info->pid_ns = ctx->pid_ns;
	proc_apply_options(fs_info, fc);

	s->s_flags |= SB_NODEV | SB_NOEXEC;
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = PROC_SUPER_MAGIC;
	s->s_op = &proc_sops;
	s->s_time_gran = 1;
	s->s_fs_info = fs_info;
	// Entries come and go with their owners, processes with their tasks:
	// no name is kept past its last user, so every lookup asks again.
	s->s_d_op = &proc_root_dentry_operations;

	pde_get(&proc_root);
	struct inode *root_inode = proc_get_inode(s, &proc_root);
	if (!root_inode) {
		pr_err("proc_fill_super: get root inode failed\n");
		return -ENOMEM;
	}
	s->s_root = d_make_root(root_inode);
	if (!s->s_root) {
		pr_err("proc_fill_super: allocate dentry failed\n");
		return -ENOMEM;
	}
	int ret = proc_setup_self(s);
	if (ret)
		return ret;
	return proc_setup_thread_self(s);
}

static int proc_get_tree(struct fs_context *fc)
{
	return get_tree_nodev(fc, proc_fill_super);
}

static int proc_reconfigure(struct fs_context *fc)
{
	struct super_block *sb = fc->root->d_sb;
	proc_apply_options(proc_sb_info(sb), fc);
	return 0;
}

static void proc_fs_context_free(struct fs_context *fc)
{
	kfree(fc->fs_private);
	fc->fs_private = nullptr;
}

static const struct fs_context_operations proc_fs_context_ops = {
	.free = proc_fs_context_free,
	.parse_param = proc_parse_param,
	.get_tree = proc_get_tree,
	.reconfigure = proc_reconfigure,
};

static int proc_init_fs_context(struct fs_context *fc)
{
	auto *ctx = static_cast<struct proc_fs_context *>(kzalloc(sizeof(struct proc_fs_context),
								 GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	// There is one pid namespace, the initial one, which is not counted.
	ctx->pid_ns = nullptr;
	fc->fs_private = ctx;
	fc->ops = &proc_fs_context_ops;
	return 0;
}

static void proc_kill_sb(struct super_block *sb)
{
	struct proc_fs_info *fs_info = proc_sb_info(sb);
	if (!fs_info) {
		kill_anon_super(sb);
		return;
	}
	dput(fs_info->proc_self);
	dput(fs_info->proc_thread_self);
	kill_anon_super(sb);
	kfree_rcu(fs_info, rcu);
}

static struct file_system_type proc_fs_type = {
	.name = "proc",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = proc_init_fs_context,
	.kill_sb = proc_kill_sb,
};

extern "C" void __init proc_root_init(void)
{
	proc_init_kmemcache();
	set_proc_pid_nlink();
	proc_self_init();
	proc_thread_self_init();
	proc_symlink("mounts", nullptr, "self/mounts");
	proc_net_init();
	proc_mkdir("fs", nullptr);
	proc_mkdir("driver", nullptr);
	proc_create_mount_point("fs/nfsd");
	proc_tty_init();
	proc_mkdir("bus", nullptr);
	proc_sys_init();
	register_filesystem(&proc_fs_type);
}
