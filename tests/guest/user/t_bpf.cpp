/*
 * The bpf() call from user space: maps created, filled, read, iterated and
 * frozen through their descriptors, one by one and in batches; a program
 * that uses a map loaded, test-run and described; a program the verifier
 * refuses, with its log in the caller's buffer; type information loaded,
 * described and given to a map; a program with its own BTF calling a global
 * function; and the errors for bad attribute blocks,
 * flags and sizes.
 */
#include "rt/rt.h"
#include <uapi/kavro/bpf.h>
#include <uapi/kavro/btf.h>

#define ENOTSUPP 524

typedef __u8 u8;
typedef __s16 s16;
typedef __s32 s32;
typedef __u32 u32;
typedef __u64 u64;

static long bpf(int cmd, union bpf_attr *attr, unsigned int size = sizeof(union bpf_attr))
{
	return sys(__NR_bpf, cmd, attr, size);
}

static u64 ptr(const void *p)
{
	return (u64)(unsigned long)p;
}

static struct bpf_insn insn(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
	struct bpf_insn i = {};
	i.code = code;
	i.dst_reg = dst;
	i.src_reg = src;
	i.off = off;
	i.imm = imm;
	return i;
}

static int map_create(u32 type, u32 key_size, u32 value_size, u32 max_entries, u32 flags = 0,
		      const char *name = "")
{
	union bpf_attr a = {};
	a.map_type = type;
	a.key_size = key_size;
	a.value_size = value_size;
	a.max_entries = max_entries;
	a.map_flags = flags;
	strcpy(a.map_name, name);
	return (int)bpf(BPF_MAP_CREATE, &a);
}

static long elem(int cmd, int fd, const void *key, void *value, u64 flags = 0)
{
	union bpf_attr a = {};
	a.map_fd = (u32)fd;
	a.key = ptr(key);
	a.value = ptr(value);
	a.flags = flags;
	return bpf(cmd, &a);
}

static long by_fd_cmd(int cmd, int fd)
{
	union bpf_attr a = {};
	a.map_fd = (u32)fd;
	return bpf(cmd, &a);
}

// Elements of a hash map one at a time, with the update modes and flags.
static void hash_elements(void)
{
	int fd = map_create(BPF_MAP_TYPE_HASH, 4, 8, 16, 0, "t_hash");
	CHECK(fd >= 0, "hash map: %d", fd);
	u32 k = 1, next = 0;
	u64 v = 42, out = 0;
	CHECK_RET(elem(BPF_MAP_UPDATE_ELEM, fd, &k, &v, BPF_ANY), 0);
	CHECK_RET(elem(BPF_MAP_UPDATE_ELEM, fd, &k, &v, BPF_NOEXIST), -EEXIST);
	CHECK_RET(elem(BPF_MAP_UPDATE_ELEM, fd, &k, &v, 8), -EINVAL);
	CHECK_RET(elem(BPF_MAP_UPDATE_ELEM, fd, &k, &v, BPF_F_LOCK), -EINVAL);
	CHECK_RET(elem(BPF_MAP_LOOKUP_ELEM, fd, &k, &out, BPF_NOEXIST), -EINVAL);
	CHECK_RET(elem(BPF_MAP_LOOKUP_ELEM, fd, &k, &out), 0);
	CHECK(out == 42, "looked up %lu", (unsigned long)out);
	CHECK_RET(elem(BPF_MAP_GET_NEXT_KEY, fd, nullptr, &next), 0);
	CHECK(next == 1, "first key %u", next);
	CHECK_RET(elem(BPF_MAP_GET_NEXT_KEY, fd, &k, &next), -ENOENT);
	CHECK_RET(elem(BPF_MAP_DELETE_ELEM, fd, &k, nullptr), 0);
	CHECK_RET(elem(BPF_MAP_DELETE_ELEM, fd, &k, nullptr), -ENOENT);
	CHECK_RET(elem(BPF_MAP_LOOKUP_ELEM, fd, &k, &out), -ENOENT);
	CHECK_RET(elem(BPF_MAP_LOOKUP_ELEM, fd, (void *)8, &out), -EFAULT);
	CHECK_RET(elem(BPF_MAP_LOOKUP_ELEM, 999, &k, &out), -EBADF);
	CHECK_RET(elem(BPF_MAP_LOOKUP_ELEM, 1, &k, &out), -EINVAL); /* a file, not a map */

	// The hash family gives elements back and takes them out in one step.
	CHECK_RET(elem(BPF_MAP_UPDATE_ELEM, fd, &k, &v), 0);
	out = 0;
	CHECK_RET(elem(BPF_MAP_LOOKUP_AND_DELETE_ELEM, fd, &k, &out), 0);
	CHECK(out == 42, "took out %lu", (unsigned long)out);
	CHECK_RET(elem(BPF_MAP_LOOKUP_ELEM, fd, &k, &out), -ENOENT);
	sys(__NR_close, fd);
}

// Queues take no key; arrays cannot take elements out.
static void queue_and_array(void)
{
	int q = map_create(BPF_MAP_TYPE_QUEUE, 0, 8, 4);
	CHECK(q >= 0, "queue: %d", q);
	u64 v = 5, out = 0;
	u32 k = 0;
	CHECK_RET(elem(BPF_MAP_UPDATE_ELEM, q, nullptr, &v), 0);
	v = 6;
	CHECK_RET(elem(BPF_MAP_UPDATE_ELEM, q, nullptr, &v), 0);
	CHECK_RET(elem(BPF_MAP_LOOKUP_ELEM, q, &k, &out), -EINVAL);
	CHECK_RET(elem(BPF_MAP_LOOKUP_ELEM, q, nullptr, &out), 0);
	CHECK(out == 5, "queue head %lu", (unsigned long)out);
	CHECK_RET(elem(BPF_MAP_LOOKUP_AND_DELETE_ELEM, q, nullptr, &out, BPF_F_LOCK), -EINVAL);
	CHECK_RET(elem(BPF_MAP_LOOKUP_AND_DELETE_ELEM, q, nullptr, &out), 0);
	CHECK_RET(elem(BPF_MAP_LOOKUP_AND_DELETE_ELEM, q, nullptr, &out), 0);
	CHECK(out == 6, "second out %lu", (unsigned long)out);
	CHECK_RET(elem(BPF_MAP_LOOKUP_AND_DELETE_ELEM, q, nullptr, &out), -ENOENT);
	sys(__NR_close, q);

	int a = map_create(BPF_MAP_TYPE_ARRAY, 4, 8, 4);
	CHECK(a >= 0, "array: %d", a);
	CHECK_RET(elem(BPF_MAP_LOOKUP_AND_DELETE_ELEM, a, &k, &out), -ENOTSUPP);
	sys(__NR_close, a);
}

// Batches: update three, read them back past the end, and delete them.
static void batches(void)
{
	int fd = map_create(BPF_MAP_TYPE_HASH, 4, 8, 16);
	u32 keys[3] = {10, 20, 30}, okeys[10] = {};
	u64 vals[3] = {100, 200, 300}, ovals[10] = {};
	union bpf_attr a = {};
	a.batch.map_fd = (u32)fd;
	a.batch.keys = ptr(keys);
	a.batch.values = ptr(vals);
	a.batch.count = 3;
	CHECK_RET(bpf(BPF_MAP_UPDATE_BATCH, &a), 0);
	CHECK(a.batch.count == 3, "updated %u", a.batch.count);

	u32 out_batch = 0;
	a = {};
	a.batch.map_fd = (u32)fd;
	a.batch.keys = ptr(okeys);
	a.batch.values = ptr(ovals);
	a.batch.out_batch = ptr(&out_batch);
	a.batch.count = 0;
	CHECK_RET(bpf(BPF_MAP_LOOKUP_BATCH, &a), 0);
	a.batch.count = 10;
	CHECK_RET(bpf(BPF_MAP_LOOKUP_BATCH, &a), -ENOENT);
	CHECK(a.batch.count == 3, "looked up %u", a.batch.count);
	u64 sum = 0;
	for (int i = 0; i < 3; i++)
		sum += ovals[i] * 1000 + okeys[i];
	CHECK(sum == 600060, "keys and values read back: %lu", (unsigned long)sum);
	// Going on from where the batch stopped finds nothing more.
	u32 in_batch = out_batch;
	a.batch.in_batch = ptr(&in_batch);
	CHECK_RET(bpf(BPF_MAP_LOOKUP_BATCH, &a), -ENOENT);
	CHECK(a.batch.count == 0, "looked up %u after the end", a.batch.count);
	a.batch.in_batch = 0;
	a.batch.elem_flags = 8;
	CHECK_RET(bpf(BPF_MAP_LOOKUP_BATCH, &a), -EINVAL);

	a = {};
	a.batch.map_fd = (u32)fd;
	a.batch.keys = ptr(keys);
	a.batch.count = 3;
	CHECK_RET(bpf(BPF_MAP_DELETE_BATCH, &a), 0);
	CHECK_RET(elem(BPF_MAP_GET_NEXT_KEY, fd, nullptr, okeys), -ENOENT);
	sys(__NR_close, fd);
}

// A frozen map and a read-only descriptor refuse writes.
static void rights(void)
{
	int fd = map_create(BPF_MAP_TYPE_ARRAY, 4, 8, 4);
	u32 k = 1;
	u64 v = 3;
	union bpf_attr info = {};
	struct bpf_map_info mi = {};
	info.info.bpf_fd = (u32)fd;
	info.info.info_len = sizeof(mi);
	info.info.info = ptr(&mi);
	CHECK_RET(bpf(BPF_OBJ_GET_INFO_BY_FD, &info), 0);
	CHECK(mi.type == BPF_MAP_TYPE_ARRAY && mi.key_size == 4 && mi.value_size == 8 &&
		      mi.max_entries == 4 && mi.id != 0,
	      "map info type %u key %u value %u max %u id %u", mi.type, mi.key_size, mi.value_size,
	      mi.max_entries, mi.id);

	union bpf_attr a = {};
	a.map_id = mi.id;
	a.open_flags = BPF_F_RDONLY;
	long ro = bpf(BPF_MAP_GET_FD_BY_ID, &a);
	CHECK(ro >= 0, "map by id: %ld", ro);
	CHECK_RET(elem(BPF_MAP_UPDATE_ELEM, (int)ro, &k, &v), -EPERM);
	CHECK_RET(elem(BPF_MAP_LOOKUP_ELEM, (int)ro, &k, &v), 0);
	CHECK_RET(by_fd_cmd(BPF_MAP_FREEZE, (int)ro), -EPERM);
	a.open_flags = BPF_F_RDONLY | BPF_F_WRONLY;
	CHECK_RET(bpf(BPF_MAP_GET_FD_BY_ID, &a), -EINVAL);
	sys(__NR_close, ro);

	v = 3;
	CHECK_RET(elem(BPF_MAP_UPDATE_ELEM, fd, &k, &v), 0);
	CHECK_RET(by_fd_cmd(BPF_MAP_FREEZE, fd), 0);
	CHECK_RET(elem(BPF_MAP_UPDATE_ELEM, fd, &k, &v), -EPERM);
	CHECK_RET(by_fd_cmd(BPF_MAP_FREEZE, fd), -EPERM);
	v = 0;
	CHECK_RET(elem(BPF_MAP_LOOKUP_ELEM, fd, &k, &v), 0);
	CHECK(v == 3, "frozen value %lu", (unsigned long)v);
	sys(__NR_close, fd);
}

// The attribute block's size rules and the fields a command does not know.
static void attribute_rules(void)
{
	static unsigned char big[4200];
	union bpf_attr *a = (union bpf_attr *)big;
	a->map_type = BPF_MAP_TYPE_ARRAY;
	a->key_size = 4;
	a->value_size = 4;
	a->max_entries = 1;
	CHECK_RET(bpf(BPF_MAP_CREATE, a, 4097), -E2BIG);
	long fd = bpf(BPF_MAP_CREATE, a, 4096); /* a larger block with a zero tail */
	CHECK(fd >= 0, "map from a 4096-byte block: %ld", fd);
	sys(__NR_close, fd);
	big[160] = 1;
	CHECK_RET(bpf(BPF_MAP_CREATE, a, 200), -E2BIG);
	big[160] = 0;

	union bpf_attr z = {};
	z.__bytes[100] = 1;
	CHECK_RET(bpf(BPF_MAP_FREEZE, &z), -EINVAL);
	z = {};
	z.__bytes[90] = 1; /* past map_token_fd */
	CHECK_RET(bpf(BPF_MAP_CREATE, &z), -EINVAL);
	CHECK_RET(bpf(99, &z), -EINVAL);
	z = {};
	CHECK_RET(bpf(BPF_MAP_CREATE, &z, 0), -EINVAL); /* an all-zero block: no type */

	CHECK_RET(map_create(BPF_MAP_TYPE_HASH, 4, 8, 4, BPF_F_RDONLY | BPF_F_WRONLY), -EINVAL);
	CHECK_RET(map_create(BPF_MAP_TYPE_HASH, 0, 8, 4), -EINVAL);
	CHECK_RET(map_create(BPF_MAP_TYPE_HASH, 4, 8, 4, 0, "has-hyphen"), -EINVAL);
	z = {};
	z.map_type = BPF_MAP_TYPE_HASH;
	z.key_size = 4;
	z.value_size = 8;
	z.max_entries = 4;
	z.map_extra = 1;
	CHECK_RET(bpf(BPF_MAP_CREATE, &z), -EINVAL);
	fd = map_create(BPF_MAP_TYPE_HASH, 4, 8, 4, 0, "name_of_15_char");
	CHECK(fd >= 0, "a 15-character name: %ld", fd);
	sys(__NR_close, fd);
}

#define LD_MAP_FD(dst, fd)                                                                         \
	insn(BPF_LD | BPF_DW | BPF_IMM, dst, BPF_PSEUDO_MAP_FD, 0, fd), insn(0, 0, 0, 0, 0)

static long prog_load(const struct bpf_insn *insns, u32 cnt, char *log, u32 log_size,
		      union bpf_attr *out = nullptr, const char *name = "t_prog")
{
	union bpf_attr a = {};
	a.prog_type = BPF_PROG_TYPE_SYSCALL;
	a.insns = ptr(insns);
	a.insn_cnt = cnt;
	a.log_level = log ? 1 : 0;
	a.log_buf = ptr(log);
	a.log_size = log_size;
	strcpy(a.prog_name, name);
	long r = bpf(BPF_PROG_LOAD, &a);
	if (out)
		*out = a;
	return r;
}

static long test_run(int prog_fd, void *ctx, u32 ctx_size, u32 *retval)
{
	union bpf_attr a = {};
	a.test.prog_fd = (u32)prog_fd;
	a.test.ctx_in = ptr(ctx);
	a.test.ctx_size_in = ctx_size;
	long r = bpf(BPF_PROG_TEST_RUN, &a);
	*retval = a.test.retval;
	return r;
}

// A program that looks key 1 up in a map and writes the value into its context.
static void programs(void)
{
	int map = map_create(BPF_MAP_TYPE_HASH, 4, 8, 4);
	u32 k = 1;
	u64 v = 0x1234;
	CHECK_RET(elem(BPF_MAP_UPDATE_ELEM, map, &k, &v), 0);
	const struct bpf_insn good[] = {
		insn(BPF_ALU64 | BPF_MOV | BPF_X, 6, 1, 0, 0),
		insn(BPF_ST | BPF_MEM | BPF_W, 10, 0, -4, 1),
		LD_MAP_FD(1, map),
		insn(BPF_ALU64 | BPF_MOV | BPF_X, 2, 10, 0, 0),
		insn(BPF_ALU64 | BPF_ADD | BPF_K, 2, 0, 0, -4),
		insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_lookup_elem),
		insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 4, 0),
		insn(BPF_LDX | BPF_MEM | BPF_DW, 1, 0, 0, 0),
		insn(BPF_STX | BPF_MEM | BPF_DW, 6, 1, 0, 0),
		insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 7),
		insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
		insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0),
		insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
	};
	const u32 good_cnt = sizeof(good) / sizeof(good[0]);
	static char log[4096];
	union bpf_attr sa = {};
	sa.enable_stats.type = BPF_STATS_RUN_TIME;
	long stats = bpf(BPF_ENABLE_STATS, &sa);
	CHECK(stats >= 0, "statistics on: %ld", stats);
	long prog = prog_load(good, good_cnt, log, sizeof(log));
	CHECK(prog >= 0, "valid program refused: %ld, log: %s", prog, log);

	u64 ctx[2] = {0, 0};
	u32 retval = 0;
	CHECK_RET(test_run((int)prog, ctx, sizeof(ctx), &retval), 0);
	CHECK(retval == 7 && ctx[0] == 0x1234, "run: retval %u ctx[0] %#lx", retval,
	      (unsigned long)ctx[0]);
	CHECK_RET(elem(BPF_MAP_DELETE_ELEM, map, &k, nullptr), 0);
	CHECK_RET(test_run((int)prog, ctx, sizeof(ctx), &retval), 0);
	CHECK(retval == 0, "run without the element: retval %u", retval);
	CHECK_RET(test_run((int)prog, ctx, 4, &retval), -EINVAL); /* reads 8 bytes of it */
	union bpf_attr t = {};
	t.test.prog_fd = (u32)prog;
	t.test.ctx_in = ptr(ctx);
	CHECK_RET(bpf(BPF_PROG_TEST_RUN, &t), -EINVAL); /* ctx_in without its size */

	// What the program is: its type, name, map and run statistics.
	struct bpf_prog_info pi = {};
	u32 map_ids[4] = {};
	struct bpf_insn xlated[32];
	pi.nr_map_ids = 4;
	pi.map_ids = ptr(map_ids);
	pi.xlated_prog_len = sizeof(xlated);
	pi.xlated_prog_insns = ptr(xlated);
	union bpf_attr ia = {};
	ia.info.bpf_fd = (u32)prog;
	ia.info.info_len = sizeof(pi);
	ia.info.info = ptr(&pi);
	CHECK_RET(bpf(BPF_OBJ_GET_INFO_BY_FD, &ia), 0);
	struct bpf_map_info mi = {};
	union bpf_attr ma = {};
	ma.info.bpf_fd = (u32)map;
	ma.info.info_len = sizeof(mi);
	ma.info.info = ptr(&mi);
	CHECK_RET(bpf(BPF_OBJ_GET_INFO_BY_FD, &ma), 0);
	CHECK(pi.type == BPF_PROG_TYPE_SYSCALL && !strcmp(pi.name, "t_prog") && pi.id != 0,
	      "prog info type %u name %s id %u", pi.type, pi.name, pi.id);
	CHECK(pi.nr_map_ids == 1 && map_ids[0] == mi.id, "map ids %u: %u, map id %u", pi.nr_map_ids,
	      map_ids[0], mi.id);
	CHECK(pi.run_cnt == 2 && pi.verified_insns > 0, "run_cnt %lu verified %u",
	      (unsigned long)pi.run_cnt, pi.verified_insns);
	CHECK(pi.xlated_prog_len >= good_cnt * 8, "xlated length %u", pi.xlated_prog_len);
	CHECK(xlated[2].src_reg == BPF_PSEUDO_MAP_FD && xlated[2].imm == (s32)mi.id,
	      "the map load shows the map id: src %u imm %d", xlated[2].src_reg, xlated[2].imm);
	ia.info.info_len = 0;
	CHECK_RET(bpf(BPF_OBJ_GET_INFO_BY_FD, &ia), 0);
	CHECK(ia.info.info_len == 0, "info_len %u", ia.info.info_len);
	ia.info.bpf_fd = 999;
	CHECK_RET(bpf(BPF_OBJ_GET_INFO_BY_FD, &ia), -EBADFD);

	// Ids: the program is found by id until its last descriptor goes.
	union bpf_attr ida = {};
	bool found = false;
	while (bpf(BPF_PROG_GET_NEXT_ID, &ida) == 0) {
		found |= ida.next_id == pi.id;
		ida.start_id = ida.next_id;
	}
	CHECK(found, "program id %u not listed", pi.id);
	ida = {};
	ida.start_id = 0x7fffffff;
	CHECK_RET(bpf(BPF_MAP_GET_NEXT_ID, &ida), -EINVAL);
	ida = {};
	ida.prog_id = pi.id;
	long again = bpf(BPF_PROG_GET_FD_BY_ID, &ida);
	CHECK(again >= 0, "program by id: %ld", again);
	sys(__NR_close, again);
	sys(__NR_close, prog);
	CHECK_RET(bpf(BPF_PROG_GET_FD_BY_ID, &ida), -ENOENT);
	sys(__NR_close, stats);
	sys(__NR_close, map);
}

// Programs refused: by the verifier with its log, and for bad attributes.
static void refused_programs(void)
{
	static char log[4096];
	const struct bpf_insn uninit[] = {
		insn(BPF_ALU64 | BPF_MOV | BPF_X, 0, 2, 0, 0),
		insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
	};
	union bpf_attr a;
	memset(log, 'x', sizeof(log));
	CHECK_RET(prog_load(uninit, 2, log, sizeof(log), &a), -EACCES);
	const char *want = "R2 !read_ok\n";
	bool has = false;
	for (const char *p = log; *p && !has; p++)
		has = !strncmp(p, want, strlen(want));
	CHECK(has, "log: %s", log);
	CHECK(a.log_true_size == strlen(log) + 1, "log_true_size %u, log length %lu",
	      a.log_true_size, (unsigned long)strlen(log));
	// A buffer too small for the log: the fixed mode says so.
	memset(log, 'x', sizeof(log));
	union bpf_attr s = {};
	s.prog_type = BPF_PROG_TYPE_SYSCALL;
	s.insns = ptr(uninit);
	s.insn_cnt = 2;
	s.log_level = 1 | BPF_LOG_FIXED;
	s.log_buf = ptr(log);
	s.log_size = 8;
	CHECK_RET(bpf(BPF_PROG_LOAD, &s), -ENOSPC);
	CHECK(s.log_true_size > 8 && log[7] == 0, "true size %u, byte 7 %d", s.log_true_size, log[7]);

	const struct bpf_insn bad_map[] = {
		LD_MAP_FD(1, 999),
		insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0),
		insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
	};
	CHECK_RET(prog_load(bad_map, 4, log, sizeof(log)), -EBADF);
	CHECK(!strncmp(log, "fd 999 is not pointing to valid bpf_map\n", 40), "log: %s", log);

	const struct bpf_insn ok[] = {
		insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0),
		insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
	};
	CHECK_RET(prog_load(ok, 0, nullptr, 0), -E2BIG);
	CHECK_RET(prog_load(ok, 2, nullptr, 0, nullptr, "bad-name"), -EINVAL);
	CHECK_RET(prog_load(ok, 2, nullptr, 0, nullptr, "sixteen_chars_xx"), -EINVAL);
	CHECK_RET(prog_load((const struct bpf_insn *)8, 2, nullptr, 0), -EFAULT);
	s = {};
	s.prog_type = BPF_PROG_TYPE_SYSCALL;
	s.insns = ptr(ok);
	s.insn_cnt = 2;
	s.prog_flags = 0x100;
	CHECK_RET(bpf(BPF_PROG_LOAD, &s), -EINVAL);
	s.prog_flags = 0;
	s.expected_attach_type = 1; /* a syscall program attaches nowhere */
	CHECK_RET(bpf(BPF_PROG_LOAD, &s), -EINVAL);
	s.expected_attach_type = 0;
	s.__bytes[150] = 1;
	CHECK_RET(bpf(BPF_PROG_LOAD, &s), -EINVAL);
	s.__bytes[150] = 0;
	s.prog_type = 99;
	CHECK_RET(bpf(BPF_PROG_LOAD, &s), -EINVAL);
	s.prog_type = BPF_PROG_TYPE_SYSCALL;
	long fd = bpf(BPF_PROG_LOAD, &s);
	CHECK(fd >= 0, "the same program with its fields right: %ld", fd);
	// Only the syscall type has a test runner so far.
	u32 retval = 1;
	CHECK_RET(test_run((int)fd, nullptr, 0, &retval), 0);
	CHECK(retval == 0, "retval %u", retval);
	sys(__NR_close, fd);
}

// A blob: 1 int (4 bytes), 2 long (8 bytes); strings "\0int\0long\0".
struct TwoInts {
	struct btf_header h;
	u32 types[8];
	char strs[10];
} __attribute__((packed));

static long btf_load(const void *blob, u32 size, char *log, u32 log_size, u32 *true_size)
{
	union bpf_attr a = {};
	a.btf = ptr(blob);
	a.btf_size = size;
	a.btf_log_buf = ptr(log);
	a.btf_log_size = log_size;
	a.btf_log_level = log ? 1 : 0;
	long r = bpf(BPF_BTF_LOAD, &a);
	if (true_size)
		*true_size = a.btf_log_true_size;
	return r;
}

// A value with a spin lock: the map keeps a record of it, which only a
// privileged creator of a fitting map type may have.
struct LockBlob {
	struct btf_header h;
	u32 types[19];
	char strs[29];
} __attribute__((packed));

static bool log_has(const char *log, const char *want)
{
	for (const char *p = log; *p; p++)
		if (!strncmp(p, want, strlen(want)))
			return true;
	return false;
}

// The value {lock, x}: the lock word is the kernel's. A value whose lock word
// says "held" is stored without it (else the locked lookup after it would
// spin for ever), copies handed out read it as 0, BPF_F_LOCK works in every
// element command, such a map does not freeze, and programs cannot touch it.
static void locked_values(int map, bool hash)
{
	u32 k = 1, v[2] = {1, 5}, out[2] = {7, 7};
	CHECK_RET(elem(BPF_MAP_UPDATE_ELEM, map, &k, v), 0);
	CHECK_RET(elem(BPF_MAP_LOOKUP_ELEM, map, &k, out, BPF_F_LOCK), 0);
	CHECK(out[0] == 0 && out[1] == 5, "locked lookup read lock %u x %u", out[0], out[1]);
	v[1] = 6;
	CHECK_RET(elem(BPF_MAP_UPDATE_ELEM, map, &k, v, BPF_F_LOCK), 0);
	CHECK_RET(elem(BPF_MAP_UPDATE_ELEM, map, &k, v, BPF_F_LOCK | BPF_NOEXIST), -EEXIST);
	CHECK_RET(elem(BPF_MAP_LOOKUP_ELEM, map, &k, out), 0);
	CHECK(out[0] == 0 && out[1] == 6, "lookup after a locked update: lock %u x %u", out[0], out[1]);
	CHECK_RET(by_fd_cmd(BPF_MAP_FREEZE, map), -ENOTSUPP);

	u32 keys[4] = {}, vals[8] = {}, out_batch = 0;
	union bpf_attr a = {};
	a.batch.map_fd = (u32)map;
	a.batch.keys = ptr(keys);
	a.batch.values = ptr(vals);
	a.batch.out_batch = ptr(&out_batch);
	a.batch.count = 4;
	a.batch.elem_flags = BPF_F_LOCK;
	long r = bpf(BPF_MAP_LOOKUP_BATCH, &a);
	CHECK(r == 0 || r == -ENOENT, "locked batch lookup: %ld", r);
	bool found = false;
	for (u32 i = 0; i < a.batch.count; i++)
		if (keys[i] == 1)
			found = vals[2 * i] == 0 && vals[2 * i + 1] == 6;
	CHECK(found, "locked batch lookup of %u elements missed key 1", a.batch.count);
	if (hash) {
		CHECK_RET(elem(BPF_MAP_LOOKUP_AND_DELETE_ELEM, map, &k, out, BPF_F_LOCK), 0);
		CHECK(out[0] == 0 && out[1] == 6, "locked lookup-and-delete: lock %u x %u", out[0],
		      out[1]);
	}

	// A program that reads the lock word is refused, one that reads x is not.
	static char log[4096];
	for (int off = 0; off <= 4; off += 4) {
		const struct bpf_insn p[] = {
			insn(BPF_ST | BPF_MEM | BPF_W, 10, 0, -4, 1),
			insn(BPF_ALU64 | BPF_MOV | BPF_X, 2, 10, 0, 0),
			insn(BPF_ALU64 | BPF_ADD | BPF_K, 2, 0, 0, -4),
			LD_MAP_FD(1, map),
			insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_map_lookup_elem),
			insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1, 0),
			insn(BPF_LDX | BPF_MEM | BPF_W, 0, 0, (s16)off, 0),
			insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0),
			insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
		};
		memset(log, 0, sizeof(log));
		long fd = prog_load(p, sizeof(p) / sizeof(p[0]), log, sizeof(log));
		if (off == 0) {
			CHECK(fd == -EACCES &&
				      log_has(log, "bpf_spin_lock cannot be accessed directly by load/store\n"),
			      "program reading the lock word: %ld, log: %s", fd, log);
		} else {
			CHECK(fd >= 0, "program reading x: %ld, log: %s", fd, log);
			sys(__NR_close, fd);
		}
	}
}

static void special_fields(void)
{
	static LockBlob blob = {
		{BTF_MAGIC, BTF_VERSION, 0, sizeof(struct btf_header), 0, 76, 76, 29},
		{1, BTF_KIND_INT << 24, 4, (BTF_INT_SIGNED << 24) | 32,
		 5, (BTF_KIND_STRUCT << 24) | 1, 4, 19, 1, 0,
		 23, (BTF_KIND_STRUCT << 24) | 2, 8, 25, 2, 0, 27, 1, 32},
		"\0int\0bpf_spin_lock\0val\0v\0l\0x",
	};
	static char log[4096];
	long fd = btf_load(&blob, sizeof(blob), log, sizeof(log), nullptr);
	CHECK(fd >= 0, "BTF with a lock refused: %ld, log: %s", fd, log);
	union bpf_attr m = {};
	m.map_type = BPF_MAP_TYPE_HASH;
	m.key_size = 4;
	m.value_size = 8;
	m.max_entries = 4;
	m.btf_fd = (u32)fd;
	m.btf_key_type_id = 1;
	m.btf_value_type_id = 3;
	long map = bpf(BPF_MAP_CREATE, &m);
	CHECK(map >= 0, "hash map with a locked value: %ld", map);
	locked_values((int)map, true);
	sys(__NR_close, map);
	m.map_type = BPF_MAP_TYPE_ARRAY;
	map = bpf(BPF_MAP_CREATE, &m);
	CHECK(map >= 0, "array map with a locked value: %ld", map);
	locked_values((int)map, false);
	sys(__NR_close, map);
	m.map_type = BPF_MAP_TYPE_HASH;
	m.map_flags = BPF_F_RDONLY_PROG;
	CHECK_RET(bpf(BPF_MAP_CREATE, &m), -EACCES);
	m.map_flags = 0;
	m.map_type = BPF_MAP_TYPE_PERCPU_ARRAY;
	CHECK_RET(bpf(BPF_MAP_CREATE, &m), -EOPNOTSUPP);
	sys(__NR_close, fd);
}

// Type information: loaded, refused with its log, described, found by id, given to a map.
static void type_information(void)
{
	static TwoInts blob = {
		{BTF_MAGIC, BTF_VERSION, 0, sizeof(struct btf_header), 0, 32, 32, 10},
		{1, BTF_KIND_INT << 24, 4, (BTF_INT_SIGNED << 24) | 32,
		 5, BTF_KIND_INT << 24, 8, (BTF_INT_SIGNED << 24) | 64},
		"\0int\0long",
	};
	static char log[4096];
	u32 true_size = 0;
	long fd = btf_load(&blob, sizeof(blob), log, sizeof(log), &true_size);
	CHECK(fd >= 0, "valid BTF refused: %ld, log: %s", fd, log);
	CHECK(true_size == strlen(log) + 1, "true size %u, log %lu", true_size,
	      (unsigned long)strlen(log));

	struct bpf_btf_info bi = {};
	static unsigned char raw[sizeof(blob)];
	bi.btf = ptr(raw);
	bi.btf_size = sizeof(raw);
	union bpf_attr ia = {};
	ia.info.bpf_fd = (u32)fd;
	ia.info.info_len = sizeof(bi);
	ia.info.info = ptr(&bi);
	CHECK_RET(bpf(BPF_OBJ_GET_INFO_BY_FD, &ia), 0);
	CHECK(bi.id != 0 && bi.btf_size == sizeof(blob) && !memcmp(raw, &blob, sizeof(blob)) &&
		      !bi.kernel_btf,
	      "btf info id %u size %u", bi.id, bi.btf_size);
	union bpf_attr ida = {};
	ida.btf_id = bi.id;
	long again = bpf(BPF_BTF_GET_FD_BY_ID, &ida);
	CHECK(again >= 0, "BTF by id: %ld", again);
	sys(__NR_close, again);
	ida = {};
	ida.start_id = bi.id - 1;
	CHECK_RET(bpf(BPF_BTF_GET_NEXT_ID, &ida), 0);
	CHECK(ida.next_id == bi.id, "next BTF id %u", ida.next_id);

	// A map whose key is the int and whose value is the long.
	union bpf_attr m = {};
	m.map_type = BPF_MAP_TYPE_HASH;
	m.key_size = 4;
	m.value_size = 8;
	m.max_entries = 4;
	m.btf_fd = (u32)fd;
	m.btf_key_type_id = 1;
	m.btf_value_type_id = 2;
	long map = bpf(BPF_MAP_CREATE, &m);
	CHECK(map >= 0, "map with BTF: %ld", map);
	struct bpf_map_info mi = {};
	ia.info.bpf_fd = (u32)map;
	ia.info.info_len = sizeof(mi);
	ia.info.info = ptr(&mi);
	CHECK_RET(bpf(BPF_OBJ_GET_INFO_BY_FD, &ia), 0);
	CHECK(mi.btf_id == bi.id && mi.btf_key_type_id == 1 && mi.btf_value_type_id == 2,
	      "map btf %u key %u value %u", mi.btf_id, mi.btf_key_type_id, mi.btf_value_type_id);
	sys(__NR_close, map);
	m.btf_value_type_id = 1; /* 4 bytes for an 8-byte value */
	CHECK_RET(bpf(BPF_MAP_CREATE, &m), -EINVAL);
	m.btf_fd = 0;
	m.btf_value_type_id = 2;
	CHECK_RET(bpf(BPF_MAP_CREATE, &m), -EINVAL); /* descriptor 0 is no BTF */
	sys(__NR_close, fd);

	// A blob with 33 value bits in a 4-byte integer.
	static TwoInts bad;
	bad = blob;
	bad.types[3] = (BTF_INT_SIGNED << 24) | 33;
	memset(log, 0, sizeof(log));
	CHECK_RET(btf_load(&bad, sizeof(bad), log, sizeof(log), nullptr), -EINVAL);
	const char *want = "[1] INT int size=4 bits_offset=0 nr_bits=33 encoding=SIGNED nr_bits exceeds type_size\n";
	bool has = false;
	for (const char *p = log; *p && !has; p++)
		has = !strncmp(p, want, strlen(want));
	CHECK(has, "log: %s", log);
	CHECK_RET(btf_load(&blob, (16u << 20) + 1, nullptr, 0, nullptr), -E2BIG);
	union bpf_attr fl = {};
	fl.btf = ptr(&blob);
	fl.btf_size = sizeof(blob);
	fl.btf_flags = 1;
	CHECK_RET(bpf(BPF_BTF_LOAD, &fl), -EINVAL);
}

// A program in two subprograms: the callee doubles its argument and adds
// what the caller keeps on its own stack, read through a pointer.
static void subprograms(void)
{
	const struct bpf_insn calls[] = {
		insn(BPF_ST | BPF_MEM | BPF_DW, 10, 0, -8, 5),
		insn(BPF_ALU64 | BPF_MOV | BPF_K, 1, 0, 0, 16),
		insn(BPF_ALU64 | BPF_MOV | BPF_X, 2, 10, 0, 0),
		insn(BPF_ALU64 | BPF_ADD | BPF_K, 2, 0, 0, -8),
		insn(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, 1),
		insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
		insn(BPF_LDX | BPF_MEM | BPF_DW, 0, 2, 0, 0),
		insn(BPF_ALU64 | BPF_LSH | BPF_K, 1, 0, 0, 1),
		insn(BPF_ALU64 | BPF_ADD | BPF_X, 0, 1, 0, 0),
		insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
	};
	static char log[4096];
	long prog = prog_load(calls, sizeof(calls) / sizeof(calls[0]), log, sizeof(log));
	CHECK(prog >= 0, "program with a subprogram refused: %ld, log: %s", prog, log);
	u64 ctx[2] = {};
	u32 retval = 0;
	CHECK_RET(test_run((int)prog, ctx, sizeof(ctx), &retval), 0);
	CHECK(retval == 37, "subprogram run: retval %u", retval);
	sys(__NR_close, prog);

	// A callee that hands back a pointer to its own stack is refused.
	const struct bpf_insn dangling[] = {
		insn(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, 1),
		insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
		insn(BPF_ALU64 | BPF_MOV | BPF_X, 0, 10, 0, 0),
		insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
	};
	log[0] = 0;
	CHECK_RET(prog_load(dangling, 4, log, sizeof(log)), -EINVAL);
	CHECK(log_has(log, "cannot return stack pointer to the caller\n"), "log: %s", log);
}

// A program with its own BTF: main and a global function f(int a), each
// described by a function record. f is checked once for any int and then
// trusted; a call that passes it a pointer is refused.
struct FuncBlob {
	struct btf_header h;
	u32 types[23];
	char strs[18];
} __attribute__((packed));

static long prog_load_btf(const struct bpf_insn *insns, u32 cnt, int btf_fd, const void *funcs,
			  u32 rec_size, u32 nfuncs, char *log, u32 log_size, union bpf_attr *out = nullptr)
{
	union bpf_attr a = {};
	a.prog_type = BPF_PROG_TYPE_SYSCALL;
	a.insns = ptr(insns);
	a.insn_cnt = cnt;
	a.log_level = 1;
	a.log_buf = ptr(log);
	a.log_size = log_size;
	a.prog_btf_fd = (u32)btf_fd;
	a.func_info = ptr(funcs);
	a.func_info_rec_size = rec_size;
	a.func_info_cnt = nfuncs;
	long r = bpf(BPF_PROG_LOAD, &a);
	if (out)
		*out = a;
	return r;
}

static void global_functions(void)
{
	static FuncBlob blob = {
		{BTF_MAGIC, BTF_VERSION, 0, sizeof(struct btf_header), 0, 92, 92, 18},
		{1, BTF_KIND_INT << 24, 4, (BTF_INT_SIGNED << 24) | 32,  /* [1] int */
		 0, BTF_KIND_PTR << 24, 0,                               /* [2] void * */
		 0, (BTF_KIND_FUNC_PROTO << 24) | 1, 1, 5, 2,            /* [3] int (void *ctx) */
		 9, (BTF_KIND_FUNC << 24) | BTF_FUNC_GLOBAL, 3,          /* [4] main */
		 0, (BTF_KIND_FUNC_PROTO << 24) | 1, 1, 14, 1,           /* [5] int (int a) */
		 16, (BTF_KIND_FUNC << 24) | BTF_FUNC_GLOBAL, 5},        /* [6] f */
		"\0int\0ctx\0main\0a\0f",
	};
	static char log[4096];
	long btf = btf_load(&blob, sizeof(blob), log, sizeof(log), nullptr);
	CHECK(btf >= 0, "BTF with functions refused: %ld, log: %s", btf, log);
	const struct bpf_insn p[] = {
		insn(BPF_ALU64 | BPF_MOV | BPF_K, 1, 0, 0, 21),
		insn(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_CALL, 0, 1),
		insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
		insn(BPF_ALU64 | BPF_MOV | BPF_X, 0, 1, 0, 0),
		insn(BPF_ALU64 | BPF_ADD | BPF_X, 0, 1, 0, 0),
		insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
	};
	const u32 funcs[] = {0, 4, 3, 6};
	memset(log, 0, sizeof(log));
	long prog = prog_load_btf(p, 6, (int)btf, funcs, 8, 2, log, sizeof(log));
	CHECK(prog >= 0, "program with a global function refused: %ld, log: %s", prog, log);
	u64 ctx[2] = {};
	u32 retval = 0;
	CHECK_RET(test_run((int)prog, ctx, sizeof(ctx), &retval), 0);
	CHECK(retval == 42, "global function run: retval %u", retval);

	// The program describes its BTF and gives its function records back.
	struct bpf_btf_info bi = {};
	union bpf_attr ia = {};
	ia.info.bpf_fd = (u32)btf;
	ia.info.info_len = sizeof(bi);
	ia.info.info = ptr(&bi);
	CHECK_RET(bpf(BPF_OBJ_GET_INFO_BY_FD, &ia), 0);
	struct bpf_prog_info pi = {};
	u32 back[4] = {};
	pi.nr_func_info = 2;
	pi.func_info_rec_size = 8;
	pi.func_info = ptr(back);
	ia.info.bpf_fd = (u32)prog;
	ia.info.info_len = sizeof(pi);
	ia.info.info = ptr(&pi);
	CHECK_RET(bpf(BPF_OBJ_GET_INFO_BY_FD, &ia), 0);
	CHECK(pi.btf_id == bi.id && pi.nr_func_info == 2 && pi.nr_line_info == 0 &&
		      !memcmp(back, funcs, sizeof(back)),
	      "program info: btf %u (want %u), %u function records {%u %u %u %u}", pi.btf_id, bi.id,
	      pi.nr_func_info, back[0], back[1], back[2], back[3]);
	sys(__NR_close, prog);

	struct bpf_insn bad[6];
	memcpy(bad, p, sizeof(p));
	bad[0] = insn(BPF_ALU64 | BPF_MOV | BPF_X, 1, 10, 0, 0);
	memset(log, 0, sizeof(log));
	CHECK_RET(prog_load_btf(bad, 6, (int)btf, funcs, 8, 2, log, sizeof(log)), -EINVAL);
	CHECK(log_has(log, "Caller passes invalid args into func#1 ('f')\n"), "log: %s", log);

	// Records longer than the kernel's must end in zeros; the kernel's size comes back.
	const u32 wide[] = {0, 4, 0, 3, 6, 1};
	union bpf_attr out = {};
	CHECK_RET(prog_load_btf(p, 6, (int)btf, wide, 12, 2, log, sizeof(log), &out), -E2BIG);
	CHECK(out.func_info_rec_size == 8, "record size read back %u", out.func_info_rec_size);
	CHECK_RET(prog_load_btf(p, 6, -1, funcs, 8, 2, log, sizeof(log)), -EBADF);
	sys(__NR_close, btf);
}

// The clock and task helpers read the caller's world: the ids of the task
// that runs the program, and the monotonic clock within a millisecond of
// two readings taken around the run.
static u64 monotonic_ns(void)
{
	struct {
		long sec, nsec;
	} t = {};
	sys(__NR_clock_gettime, 1 /* CLOCK_MONOTONIC */, &t);
	return (u64)t.sec * 1000000000ULL + (u64)t.nsec;
}

static void clock_and_task_helpers(void)
{
	const struct bpf_insn p[] = {
		insn(BPF_ALU64 | BPF_MOV | BPF_X, 6, 1, 0, 0),
		insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_get_current_pid_tgid),
		insn(BPF_STX | BPF_MEM | BPF_DW, 6, 0, 0, 0),
		insn(BPF_JMP | BPF_CALL, 0, 0, 0, BPF_FUNC_ktime_get_ns),
		insn(BPF_STX | BPF_MEM | BPF_DW, 6, 0, 8, 0),
		insn(BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 0),
		insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0),
	};
	static char log[4096];
	long prog = prog_load(p, sizeof(p) / sizeof(p[0]), log, sizeof(log));
	CHECK(prog >= 0, "program reading the clock and ids refused: %ld, log: %s", prog, log);
	u64 ctx[2] = {};
	u32 retval = 1;
	u64 before = monotonic_ns();
	CHECK_RET(test_run((int)prog, ctx, sizeof(ctx), &retval), 0);
	u64 after = monotonic_ns();
	u64 ids = (u64)sys(__NR_getpid) << 32 | (u32)sys(__NR_gettid);
	CHECK(retval == 0 && ctx[0] == ids, "pid_tgid %#lx, wanted %#lx", (unsigned long)ctx[0],
	      (unsigned long)ids);
	/* The helper's lock-free reader may trail the system call's by a hair. */
	before -= 1000000;
	after += 1000000;
	CHECK(before <= ctx[1] && ctx[1] <= after, "ktime_get_ns %lu not within [%lu, %lu]",
	      (unsigned long)ctx[1], (unsigned long)before, (unsigned long)after);
	sys(__NR_close, prog);
}

int main(int argc, char **argv, char **envp)
{
	hash_elements();
	queue_and_array();
	batches();
	rights();
	attribute_rules();
	programs();
	subprograms();
	refused_programs();
	type_information();
	special_fields();
	global_functions();
	clock_and_task_helpers();
	return rt_report();
}
