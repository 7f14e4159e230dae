/*
 * The script loader: a file starting with "#!" names an interpreter and
 * at most one argument on its first line. The interpreter runs with the
 * argument vector [interpreter, optional argument, script path, the
 * original arguments after the first].
 */
#include <kavro/binfmts.h>
#include <kavro/compiler.h>
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/string.h>

static inline bool spacetab(char c)
{
	return c == ' ' || c == '\t';
}

static inline const char *next_non_spacetab(const char *first, const char *last)
{
	for (; first <= last; first++)
		if (!spacetab(*first))
			return first;
	return nullptr;
}

static inline const char *next_terminator(const char *first, const char *last)
{
	for (; first <= last; first++)
		if (spacetab(*first) || !*first)
			return first;
	return nullptr;
}

static int load_script(struct kavro_binprm *bprm)
{
	const char *i_name, *i_sep, *i_arg, *i_end, *buf_end;
	int retval;

	if (bprm->buf[0] != '#' || bprm->buf[1] != '!')
		return -ENOEXEC;

	// The first line, without its newline, ends the interpreter line;
	// a line that fills the whole buffer is only accepted when its
	// interpreter name ends inside it.
	buf_end = bprm->buf + sizeof(bprm->buf) - 1;
	i_end = (const char *)memchr(bprm->buf, '\n', sizeof(bprm->buf));
	if (!i_end) {
		i_end = next_non_spacetab(bprm->buf + 2, buf_end);
		if (!i_end)
			return -ENOEXEC;
		if (!next_terminator(i_end, buf_end))
			return -ENOEXEC;
		i_end = buf_end;
	}
	// Trailing blanks do not belong to the argument.
	while (spacetab(i_end[-1]))
		i_end--;

	i_name = next_non_spacetab(bprm->buf + 2, i_end);
	if (!i_name || i_name == i_end)
		return -ENOEXEC;

	i_arg = nullptr;
	i_sep = next_terminator(i_name, i_end);
	if (i_sep && *i_sep)
		i_arg = next_non_spacetab(i_sep, i_end);

	// The interpreter could not open the script by its path.
	if (bprm->interp_flags & BINPRM_FLAGS_PATH_INACCESSIBLE)
		return -ENOENT;

	// The script replaces argv[0]; the interpreter gets the script's
	// path, which may be needed to find it.
	retval = remove_arg_zero(bprm);
	if (retval)
		return retval;
	// Terminate the name and the argument inside the buffer.
	*const_cast<char *>(i_end) = '\0';
	if (i_sep)
		*const_cast<char *>(i_sep) = '\0';

	retval = copy_string_kernel(bprm->interp, bprm);
	if (retval < 0)
		return retval;
	bprm->argc++;
	if (i_arg) {
		retval = copy_string_kernel(i_arg, bprm);
		if (retval < 0)
			return retval;
		bprm->argc++;
	}
	retval = copy_string_kernel(i_name, bprm);
	if (retval)
		return retval;
	bprm->argc++;
	retval = bprm_change_interp(i_name, bprm);
	if (retval < 0)
		return retval;

	struct file *file = open_exec(i_name);
	if (IS_ERR(file))
		return PTR_ERR(file);
	bprm->interpreter = file;
	return 0;
}

static struct kavro_binfmt script_format = {
	.lh = LIST_HEAD_INIT(script_format.lh),
	.module = nullptr,
	.load_binary = load_script,
	.load_shlib = nullptr,
	.core_dump = nullptr,
	.min_coredump = 0,
};

static int __init init_script_binfmt(void)
{
	register_binfmt(&script_format);
	return 0;
}
core_initcall(init_script_binfmt);
