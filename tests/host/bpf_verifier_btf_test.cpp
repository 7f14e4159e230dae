// Programs that come with their own BTF: function and line records read
// from the loader and checked against the program, and global functions,
// each checked once against its prototype and then trusted at every call.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kavro_host.h"

#include <kavro/bpf_verifier.h>
#include <kavro/btf.h>
#include <kavro/cpumask.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>

namespace {

using Prog = std::vector<bpf_insn>;

// A blob built record by record: a string table and the type words.
struct Blob {
	std::vector<uint32_t> words;
	std::string strs = std::string(1, '\0');
	uint32_t next_id = 1;

	uint32_t str(const char *s)
	{
		if (!*s)
			return 0;
		uint32_t off = (uint32_t)strs.size();
		strs += s;
		strs += '\0';
		return off;
	}
	uint32_t rec(const char *name, uint32_t kind, uint32_t vlen, uint32_t size_or_type,
		     std::initializer_list<uint32_t> extra = {})
	{
		words.push_back(str(name));
		words.push_back((kind << 24) | vlen);
		words.push_back(size_or_type);
		words.insert(words.end(), extra);
		return next_id++;
	}
	// A prototype returning ret with one parameter per entry of params.
	uint32_t proto(uint32_t ret, std::initializer_list<uint32_t> params)
	{
		std::vector<uint32_t> w;
		for (uint32_t p : params) {
			w.push_back(str("a"));
			w.push_back(p);
		}
		words.push_back(0);
		words.push_back((BTF_KIND_FUNC_PROTO << 24) | (uint32_t)params.size());
		words.push_back(ret);
		words.insert(words.end(), w.begin(), w.end());
		return next_id++;
	}
	std::vector<uint8_t> bytes() const
	{
		btf_header h = {};
		h.magic = BTF_MAGIC;
		h.version = BTF_VERSION;
		h.hdr_len = sizeof(h);
		h.type_len = (uint32_t)(words.size() * 4);
		h.str_off = h.type_len;
		h.str_len = (uint32_t)strs.size();
		std::vector<uint8_t> b(sizeof(h) + h.type_len + h.str_len);
		memcpy(b.data(), &h, sizeof(h));
		memcpy(b.data() + sizeof(h), words.data(), h.type_len);
		memcpy(b.data() + sizeof(h) + h.type_len, strs.data(), h.str_len);
		return b;
	}
};

// The types every case here uses, by name.
struct Types {
	Blob b;
	uint32_t int_t, void_ptr, int_ptr, main_fn, f, s, g, v, six, c, st, f2, unused, file, line;
	btf *obj = nullptr;

	Types()
	{
		int_t = b.rec("int", BTF_KIND_INT, 0, 4, { (1u << 24) | 32 });
		void_ptr = b.rec("", BTF_KIND_PTR, 0, 0);
		int_ptr = b.rec("", BTF_KIND_PTR, 0, int_t);
		uint32_t ctx_proto = b.proto(int_t, { void_ptr });
		uint32_t int_proto = b.proto(int_t, { int_t });
		main_fn = b.rec("main", BTF_KIND_FUNC, BTF_FUNC_GLOBAL, ctx_proto);
		f = b.rec("f", BTF_KIND_FUNC, BTF_FUNC_GLOBAL, int_proto);
		s = b.rec("s", BTF_KIND_FUNC, BTF_FUNC_STATIC, int_proto);
		g = b.rec("g", BTF_KIND_FUNC, BTF_FUNC_GLOBAL, b.proto(int_t, { int_ptr }));
		v = b.rec("v", BTF_KIND_FUNC, BTF_FUNC_GLOBAL, b.proto(0, { int_t }));
		six = b.rec("six", BTF_KIND_FUNC, BTF_FUNC_GLOBAL,
			    b.proto(int_t, { int_t, int_t, int_t, int_t, int_t, int_t }));
		c = b.rec("c", BTF_KIND_FUNC, BTF_FUNC_GLOBAL, ctx_proto);
		b.rec("arg:ctx", BTF_KIND_DECL_TAG, 0, c, { 0 });
		st = b.rec("st", BTF_KIND_FUNC, BTF_FUNC_STATIC, ctx_proto);
		b.rec("arg:ctx", BTF_KIND_DECL_TAG, 0, st, { 0 });
		f2 = b.rec("f2", BTF_KIND_FUNC, BTF_FUNC_GLOBAL, int_proto);
		unused = b.rec("unused", BTF_KIND_FUNC, BTF_FUNC_GLOBAL, int_proto);
		file = b.str("prog.c");
		line = b.str("return f(21);");
		std::vector<uint8_t> bytes = b.bytes();
		void *data = kvmalloc(bytes.size(), GFP_KERNEL);
		memcpy(data, bytes.data(), bytes.size());
		bpf_verifier_log log = {};
		obj = btf_parse_blob(data, (uint32_t)bytes.size(), &log);
		EXPECT_FALSE(IS_ERR(obj));
	}
	~Types() { btf_free(obj); }
};

struct Result {
	int err;
	std::string log;
	bpf_prog *prog;
};

// What the loader hands over besides the instructions.
struct Load {
	std::vector<uint32_t> func_info; // records of func_rec_size bytes, as words
	uint32_t func_rec_size = 8;
	std::vector<uint32_t> line_info;
	uint32_t line_rec_size = 16;
	uint32_t core_relo_cnt = 0;
	union bpf_attr attr = {};
};

Result verify(const Prog &p, Types &t, Load &l, uint32_t level = BPF_LOG_LEVEL1)
{
	bpf_prog *prog = bpf_prog_alloc_kernel(p.size());
	prog->type = BPF_PROG_TYPE_SYSCALL;
	memcpy(prog->insnsi, p.data(), p.size() * sizeof(bpf_insn));
	std::vector<char> buf(1 << 16);
	bpf_verifier_log log = {};
	// Level 0: no log at all (the fuzz runs many programs).
	EXPECT_EQ(bpf_vlog_init(&log, level, UserPtr<char>::from_addr(level ? (unsigned long)buf.data() : 0),
				level ? buf.size() : 0),
		  0);
	union bpf_attr &a = l.attr;
	a.func_info_rec_size = l.func_rec_size;
	a.func_info = (uint64_t)(unsigned long)l.func_info.data();
	a.func_info_cnt = l.func_info.size() * 4 / l.func_rec_size;
	a.line_info_rec_size = l.line_rec_size;
	a.line_info = (uint64_t)(unsigned long)l.line_info.data();
	a.line_info_cnt = l.line_info.size() * 4 / l.line_rec_size;
	a.core_relo_cnt = l.core_relo_cnt;
	bpf_prog_btf_src src = { t.obj, &a, UserPtr<union bpf_attr>::from_addr((unsigned long)&a) };
	bpf_verifier_caps caps = { true, true, true };
	int err = bpf_check_prog(&prog, nullptr, 0, &caps, &log, &src);
	u32 true_size;
	bpf_vlog_finalize(&log, &true_size);
	return { err, std::string(buf.data()), prog };
}

// Function records for subprograms starting at the given instructions.
std::vector<uint32_t> funcs(std::initializer_list<std::pair<uint32_t, uint32_t>> starts_and_types)
{
	std::vector<uint32_t> w;
	for (auto &[start, type] : starts_and_types) {
		w.push_back(start);
		w.push_back(type);
	}
	return w;
}

// main: r1 = 21, call the subprogram right after main, exit.
Prog calls_one(std::initializer_list<bpf_insn> callee, std::initializer_list<bpf_insn> arg = { BPF_MOV64_IMM(1, 21) })
{
	Prog p(arg);
	p.push_back(BPF_CALL_REL(1));
	p.push_back(BPF_EXIT_INSN());
	p.insert(p.end(), callee);
	return p;
}

uint32_t callee_start(const Prog &p)
{
	for (uint32_t i = 0; i < p.size(); i++)
		if (p[i].code == (BPF_JMP | BPF_EXIT))
			return i + 1;
	return 0;
}

struct FourCpus : testing::Environment {
	void SetUp() override
	{
		for (int cpu = 0; cpu < 4; cpu++) {
			set_cpu_possible(cpu, true);
			set_cpu_online(cpu, true);
		}
	}
};
testing::Environment *const four_cpus = testing::AddGlobalTestEnvironment(new FourCpus);

TEST(BpfProgBtf, function_and_line_records_are_checked_against_the_program)
{
	Types t;
	Prog two = calls_one({ BPF_MOV64_REG(0, 1), BPF_EXIT_INSN() });
	Prog wide = { BPF_LD_IMM64_RAW(0, 0, 1), BPF_EXIT_INSN() };
	auto line = [&](uint32_t off) { return std::vector<uint32_t>{ off, t.file, t.line, (7u << 10) | 3 }; };
	auto lines = [&](std::initializer_list<uint32_t> offs) {
		std::vector<uint32_t> w;
		for (uint32_t o : offs) {
			auto l = line(o);
			w.insert(w.end(), l.begin(), l.end());
		}
		return w;
	};
	struct {
		const char *name;
		Prog prog;
		Load load;
		int err;
		const char *message; // in the log, or null
	} cases[] = {
		{ "records for both subprograms", two, { funcs({ { 0, t.main_fn }, { 3, t.f } }), 8, lines({ 0, 3 }) }, 0,
		  nullptr },
		{ "12-byte records with a zero tail",
		  two, { { 0, t.main_fn, 0, 3, t.f, 0 }, 12 }, 0, nullptr },
		{ "12-byte records with a non-zero tail",
		  two, { { 0, t.main_fn, 0, 3, t.f, 1 }, 12 }, -E2BIG, "nonzero tailing record in func info" },
		{ "a record size below 8", two, { { 0, t.main_fn, 3 }, 6 }, -EINVAL, "invalid func info rec size 6\n" },
		{ "a record size not a multiple of 4", two, { { 0, t.main_fn, 3, t.f }, 10 }, -EINVAL,
		  "invalid func info rec size 10\n" },
		{ "the first record not at 0", two, { funcs({ { 1, t.main_fn }, { 3, t.f } }) }, -EINVAL,
		  "nonzero insn_off 1 for the first func info record" },
		{ "records not rising", two, { funcs({ { 0, t.main_fn }, { 0, t.f } }) }, -EINVAL,
		  "same or smaller insn offset (0) than previous func info record (0)" },
		{ "a record naming no function", two, { funcs({ { 0, t.main_fn }, { 3, t.int_t } }) }, -EINVAL,
		  "invalid type id 1 in func info" },
		{ "a record naming a type past the end", two, { funcs({ { 0, t.main_fn }, { 3, 999 } }) }, -EINVAL,
		  "invalid type id 999 in func info" },
		{ "fewer records than subprograms", two, { funcs({ { 0, t.main_fn } }) }, -EINVAL,
		  "number of funcs in func_info doesn't match number of subprogs\n" },
		{ "a record off a subprogram's start", two, { funcs({ { 0, t.main_fn }, { 2, t.f } }) }, -EINVAL,
		  "func_info BTF section doesn't match subprog layout in BPF program\n" },
		{ "a line on the second half of a wide load", wide, { funcs({ { 0, t.main_fn } }), 8, lines({ 0, 1 }) },
		  -EINVAL, "Invalid insn code at line_info[1].insn_off\n" },
		{ "lines not rising", two, { funcs({ { 0, t.main_fn }, { 3, t.f } }), 8, lines({ 0, 0, 3 }) }, -EINVAL,
		  "Invalid line_info[1].insn_off:0 (prev_offset:0 prog->len:5)\n" },
		{ "a line past the end", two, { funcs({ { 0, t.main_fn }, { 3, t.f } }), 8, lines({ 0, 3, 5 }) }, -EINVAL,
		  "Invalid line_info[2].insn_off:5 (prev_offset:3 prog->len:5)\n" },
		{ "lines only for the first function", two, { funcs({ { 0, t.main_fn }, { 3, t.f } }), 8, lines({ 0, 1 }) },
		  -EINVAL, "missing bpf_line_info for 1 funcs starting from func#1\n" },
		{ "a function's first instruction without a line", two,
		  { funcs({ { 0, t.main_fn }, { 3, t.f } }), 8, lines({ 0, 4 }) }, -EINVAL,
		  "missing bpf_line_info for func#1\n" },
		{ "a line whose text is not a string", two,
		  { funcs({ { 0, t.main_fn }, { 3, t.f } }), 8, { 0, t.file, 100000, 0, 3, t.file, t.line, 0 } },
		  -EINVAL, "Invalid line_info[0].line_off or .file_name_off\n" },
		{ "lines without function records", two, { {}, 8, lines({ 0, 3 }) }, 0, nullptr },
		{ "relocations against the kernel's types", two, { funcs({ { 0, t.main_fn }, { 3, t.f } }), 8, {}, 16, 1 },
		  -EOPNOTSUPP, "CO-RE relocations are not supported" },
	};
	for (auto &c : cases) {
		Result r = verify(c.prog, t, c.load);
		EXPECT_EQ(r.err, c.err) << c.name << "\nlog:\n" << r.log;
		if (c.message)
			EXPECT_NE(r.log.find(c.message), std::string::npos)
				<< c.name << ": wanted \"" << c.message << "\" in:\n" << r.log;
		if (!c.err && !c.load.func_info.empty()) {
			ASSERT_EQ(r.prog->aux->func_info_cnt, 2u) << c.name;
			EXPECT_EQ(r.prog->aux->func_info[1].type_id, t.f) << c.name;
		}
		bpf_prog_free_kernel(r.prog);
	}
	// A refused tail reports the size the kernel reads.
	Load tail = { { 0, t.main_fn, 0, 3, t.f, 1 }, 12 };
	Result r = verify(two, t, tail);
	EXPECT_EQ(r.err, -E2BIG) << r.log;
	EXPECT_EQ(tail.attr.func_info_rec_size, 8u);
	bpf_prog_free_kernel(r.prog);
	Load line_tail = { funcs({ { 0, t.main_fn }, { 3, t.f } }), 8, { 0, t.file, t.line, 0, 1, 3, t.file, t.line, 0, 0 }, 20 };
	r = verify(two, t, line_tail);
	EXPECT_EQ(r.err, -E2BIG) << r.log;
	EXPECT_EQ(line_tail.attr.line_info_rec_size, 16u);
	bpf_prog_free_kernel(r.prog);

	// The program's own BTF must not be the kernel's.
	t.obj->kernel_btf = true;
	Load ok = { funcs({ { 0, t.main_fn }, { 3, t.f } }) };
	r = verify(two, t, ok);
	EXPECT_EQ(r.err, -EACCES);
	EXPECT_EQ(r.prog->aux->btf, nullptr);
	bpf_prog_free_kernel(r.prog);
	t.obj->kernel_btf = false;
}

} // namespace

namespace {

// Records for main at 0 and one callee after it.
Load records(const Prog &p, uint32_t main_type, uint32_t callee_type)
{
	return { funcs({ { 0, main_type }, { callee_start(p), callee_type } }) };
}

TEST(BpfProgBtf, global_functions_are_checked_once_against_their_prototype)
{
	Types t;
	uint8_t ctx[64] = {};
	// Doubles its argument.
	Prog twice = calls_one({ BPF_MOV64_REG(0, 1), BPF_ALU64_REG(BPF_ADD, 0, 1), BPF_EXIT_INSN() });
	Load l = records(twice, t.main_fn, t.f);
	Result r = verify(twice, t, l, BPF_LOG_LEVEL2);
	ASSERT_EQ(r.err, 0) << r.log;
	for (const char *want : { "Func#1 ('f') is global and assumed valid.\n", "Validating f() func#1...\n",
				  "Func#1 ('f') is safe for any args that match its prototype\n" })
		EXPECT_NE(r.log.find(want), std::string::npos) << want << "\nin:\n" << r.log;
	EXPECT_EQ(r.prog->bpf_func(ctx, r.prog->insnsi), 42u);
	bpf_prog_free_kernel(r.prog);

	// A 4-byte value at fp-8 lent to g(int *p), which reads it back.
	auto lend = [](std::initializer_list<bpf_insn> body, std::initializer_list<bpf_insn> before = {
								 BPF_ST_MEM(BPF_W, 10, -8, 21) }) {
		Prog p(before);
		p.insert(p.end(), { BPF_MOV64_REG(1, 10), BPF_ALU64_IMM(BPF_ADD, 1, -8), BPF_CALL_REL(1), BPF_EXIT_INSN() });
		p.insert(p.end(), body);
		return p;
	};
	Prog reads = lend({ BPF_MOV64_IMM(0, 0), BPF_JMP_IMM(BPF_JEQ, 1, 0, 2), BPF_LDX_MEM(BPF_W, 0, 1, 0),
			    BPF_ALU64_IMM(BPF_MUL, 0, 2), BPF_EXIT_INSN() });
	l = records(reads, t.main_fn, t.g);
	r = verify(reads, t, l);
	ASSERT_EQ(r.err, 0) << r.log;
	EXPECT_EQ(r.prog->bpf_func(ctx, r.prog->insnsi), 42u);
	bpf_prog_free_kernel(r.prog);

	struct {
		const char *name;
		Prog prog;
		uint32_t callee;
		int err;
		const char *message;
	} bad[] = {
		{ "a pointer where the prototype has an int", calls_one({ BPF_MOV64_REG(0, 1), BPF_EXIT_INSN() },
									 { BPF_MOV64_REG(1, 10) }),
		  t.f, -EINVAL, "R1 is not a scalar\nCaller passes invalid args into func#1 ('f')\n" },
		// Its own pass knows only that x is some int: the caller's
		// constant does not make the access safe.
		{ "an argument used as an offset, whatever the caller passed",
		  calls_one({ BPF_MOV64_REG(2, 10), BPF_ALU64_REG(BPF_ADD, 2, 1), BPF_LDX_MEM(BPF_B, 0, 2, -1),
			      BPF_EXIT_INSN() },
			    { BPF_MOV64_IMM(1, -8), BPF_ST_MEM(BPF_DW, 10, -8, 0) }),
		  t.f, -EACCES, "math between fp pointer and register with unbounded min value is not allowed\n" },
		{ "memory read without a NULL check",
		  lend({ BPF_LDX_MEM(BPF_W, 0, 1, 0), BPF_EXIT_INSN() }), t.g, -EACCES,
		  "R1 invalid mem access 'mem_or_null'\n" },
		{ "memory read past its size",
		  lend({ BPF_MOV64_IMM(0, 0), BPF_JMP_IMM(BPF_JEQ, 1, 0, 1), BPF_LDX_MEM(BPF_W, 0, 1, 4),
			 BPF_EXIT_INSN() }),
		  t.g, -EACCES, "invalid access to memory, mem_size=4 off=4 size=4\n" },
		{ "memory lent with less stack behind it than its size",
		  { BPF_MOV64_REG(1, 10), BPF_ALU64_IMM(BPF_ADD, 1, -2), BPF_CALL_REL(1), BPF_EXIT_INSN(),
		    BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() },
		  t.g, -EINVAL, "invalid indirect access to stack R1 off=-2 size=4\n"
				"Caller passes invalid args into func#1 ('g')\n" },
		{ "a result that is not a scalar", calls_one({ BPF_MOV64_REG(0, 10), BPF_EXIT_INSN() }), t.f, -EINVAL,
		  "At subprogram exit the register R0 is not a scalar value (fp)\n" },
		{ "a global function returning void", calls_one({ BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() }), t.v,
		  -EINVAL, "Global function v() doesn't return scalar. Only those are supported.\n" },
		{ "a global function of six arguments", calls_one({ BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() }), t.six,
		  -EINVAL, "Global function six() with 6 > 5 args. Buggy compiler.\n" },
		{ "an untagged void pointer", calls_one({ BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() }, {}), t.main_fn,
		  -EINVAL, "arg#0 reference type('UNKNOWN ') size cannot be determined: -22\n" },
		{ "a context argument given the stack", calls_one({ BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() },
								   { BPF_MOV64_REG(1, 10) }),
		  t.c, -EINVAL, "arg#0 expects pointer to ctx\n" },
	};
	for (auto &c : bad) {
		Load lb = records(c.prog, t.main_fn, c.callee);
		Result rb = verify(c.prog, t, lb);
		EXPECT_EQ(rb.err, c.err) << c.name << "\nlog:\n" << rb.log;
		EXPECT_NE(rb.log.find(c.message), std::string::npos)
			<< c.name << ": wanted \"" << c.message << "\" in:\n" << rb.log;
		bpf_prog_free_kernel(rb.prog);
	}

	// The same body as a static function is checked with the caller's
	// registers, so the constant offset is safe; a context tagged "ctx"
	// takes the context.
	Prog as_static = bad[1].prog;
	l = records(as_static, t.main_fn, t.s);
	r = verify(as_static, t, l);
	EXPECT_EQ(r.err, 0) << r.log;
	bpf_prog_free_kernel(r.prog);
	Prog ctx_arg = calls_one({ BPF_LDX_MEM(BPF_W, 0, 1, 0), BPF_EXIT_INSN() }, {});
	l = records(ctx_arg, t.main_fn, t.c);
	r = verify(ctx_arg, t, l);
	EXPECT_EQ(r.err, 0) << r.log;
	bpf_prog_free_kernel(r.prog);
	// A tag on a static function's argument makes its prototype useless,
	// which for a static callee only means its arguments are checked by use.
	l = records(ctx_arg, t.main_fn, t.st);
	r = verify(ctx_arg, t, l, BPF_LOG_LEVEL2);
	EXPECT_EQ(r.err, 0) << r.log;
	EXPECT_NE(r.log.find("arg#0 type tag is not supported in static functions\n"), std::string::npos) << r.log;
	EXPECT_TRUE(r.prog->aux->func_info_aux[1].unreliable);
	bpf_prog_free_kernel(r.prog);
}

TEST(BpfProgBtf, function_addresses_need_a_static_callee_and_a_jit)
{
	Types t;
	// r2 = the address of the function at 4; the program returns 0.
	Prog p = { BPF_LD_IMM64_RAW(2, BPF_PSEUDO_FUNC, 3), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN(),
		   BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() };
	struct {
		uint32_t callee;
		const char *message;
	} cases[] = {
		{ t.s, "callbacks are not allowed in non-JITed programs\n" },
		{ t.f, "callback function not static\n" },
	};
	for (auto &c : cases) {
		Load l = records(p, t.main_fn, c.callee);
		Result r = verify(p, t, l);
		EXPECT_EQ(r.err, -EINVAL) << r.log;
		EXPECT_NE(r.log.find(c.message), std::string::npos) << c.message << "\nin:\n" << r.log;
		bpf_prog_free_kernel(r.prog);
	}
}

// The verifier's promise for global functions, fuzzed: a function checked
// once for any argument its prototype allows must be safe for whatever a
// checked caller passes. main lends g(int *p) four bytes at the top of its
// stack (so a stray access leaves the interpreter's stack and ASan sees it),
// NULL, or a bad argument; f(int x) gets a random scalar. Their bodies are
// random accesses, null checks and offset arithmetic; every accepted
// program runs on many inputs.
TEST(BpfProgBtf, fuzz_global_functions_are_safe_for_any_caller)
{
	Types t;
	std::mt19937_64 rng(20261218);
	auto pick = [&](uint32_t n) { return (uint32_t)(rng() % n); };
	static const uint8_t sizes[] = { BPF_B, BPF_H, BPF_W, BPF_DW };
	int accepted = 0, tried = 0;
	std::vector<uint8_t> ctx(64);
	for (int round = 0; round < 20000; round++) {
		bool mem = pick(2);
		Prog p = { BPF_LDX_MEM(BPF_W, 6, 1, 0), BPF_ST_MEM(BPF_W, 10, -4, (int32_t)pick(100)) };
		switch (pick(mem ? 4 : 3)) {
		case 0: p.push_back(BPF_MOV64_REG(1, 6)); break;           // a context word
		case 1: p.push_back(BPF_MOV64_IMM(1, (int32_t)rng())); break; // a constant
		case 2: p.push_back(BPF_MOV64_IMM(1, 0)); break;              // NULL or zero
		default: p.insert(p.end(), { BPF_MOV64_REG(1, 10), BPF_ALU64_IMM(BPF_ADD, 1, -(int32_t)(1 + pick(8))) });
		}
		if (mem && pick(4) == 0)
			p.back() = BPF_MOV64_REG(1, 10); // the frame pointer itself: nothing behind it
		p.push_back(BPF_CALL_REL(1));
		p.push_back(BPF_EXIT_INSN());
		uint32_t start = (uint32_t)p.size();
		p.push_back(BPF_MOV64_IMM(0, 0));
		int n = 2 + (int)pick(8);
		for (int i = 0; i < n; i++) {
			int remaining = n - i;
			switch (pick(7)) {
			case 0: p.push_back(BPF_LDX_MEM(sizes[pick(4)], 0, 1, (int16_t)(pick(10) - 2))); break;
			case 1: p.push_back(BPF_ST_MEM(sizes[pick(4)], 1, (int16_t)(pick(10) - 2), (int32_t)pick(9))); break;
			case 2: p.push_back(BPF_JMP_IMM(pick(2) ? BPF_JEQ : BPF_JNE, 1, 0, (int16_t)pick(remaining))); break;
			case 3: p.push_back(BPF_ALU64_IMM(BPF_ADD, 1, (int32_t)pick(9) - 4)); break;
			case 4: p.push_back(BPF_ALU64_IMM(BPF_AND, 1, (int32_t)pick(16))); break;
			case 5: p.insert(p.end(), { BPF_MOV64_REG(2, 10), BPF_ALU64_REG(BPF_ADD, 2, 1),
						    BPF_LDX_MEM(BPF_B, 0, 2, -1) }); break;
			default: p.push_back(BPF_JMP_IMM(BPF_JGT, 1, (int32_t)pick(16), (int16_t)pick(remaining))); break;
			}
		}
		p.push_back(BPF_EXIT_INSN());
		Load l = { funcs({ { 0, t.main_fn }, { start, mem ? t.g : t.f } }) };
		Result r = verify(p, t, l, 0);
		tried++;
		if (!r.err) {
			accepted++;
			for (int run = 0; run < 8; run++) {
				for (auto &b : ctx)
					b = (uint8_t)rng();
				r.prog->bpf_func(ctx.data(), r.prog->insnsi);
			}
		}
		bpf_prog_free_kernel(r.prog);
	}
	RecordProperty("accepted", accepted);
	EXPECT_GT(accepted * 40, tried) << "the generator should produce valid programs (" << accepted << " of "
					<< tried << " accepted)";
	EXPECT_LT(accepted, tried) << "and invalid ones";
}

TEST(BpfProgBtf, global_functions_reached_through_others_and_never)
{
	Types t;
	uint8_t ctx[64] = {};
	// main calls f, f calls f2; the call of unused is on a branch never taken.
	// After the dead code goes, main keeps four instructions.
	Prog p = { BPF_MOV64_IMM(6, 0), BPF_JMP_IMM(BPF_JEQ, 6, 0, 1), BPF_CALL_REL(9), BPF_MOV64_IMM(1, 20),
		   BPF_CALL_REL(1), BPF_EXIT_INSN(),
		   /* f, 6 */ BPF_CALL_REL(2), BPF_ALU64_IMM(BPF_ADD, 0, 1), BPF_EXIT_INSN(),
		   /* f2, 9 */ BPF_MOV64_REG(0, 1), BPF_ALU64_IMM(BPF_ADD, 0, 1), BPF_EXIT_INSN(),
		   /* unused, 12 */ BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() };
	Load l = { funcs({ { 0, t.main_fn }, { 6, t.f }, { 9, t.f2 }, { 12, t.unused } }) };
	for (uint32_t off : { 0, 2, 3, 6, 9, 12 })
		l.line_info.insert(l.line_info.end(), { off, t.file, t.line, off << 10 });
	Result r = verify(p, t, l, BPF_LOG_LEVEL2);
	ASSERT_EQ(r.err, 0) << r.log;
	size_t f = r.log.find("Validating f() func#1...\n"), f2 = r.log.find("Validating f2() func#2...\n");
	EXPECT_NE(f, std::string::npos) << r.log;
	EXPECT_NE(f2, std::string::npos) << r.log;
	EXPECT_LT(f, f2) << "f2 is found through f's own pass";
	EXPECT_EQ(r.log.find("Validating unused()"), std::string::npos) << r.log;
	// The never-called one goes with its record and the dead jump and call;
	// the others keep theirs at their new starts.
	ASSERT_EQ(r.prog->aux->func_info_cnt, 3u);
	EXPECT_EQ(r.prog->aux->func_info[2].type_id, t.f2);
	EXPECT_EQ(r.prog->aux->func_info[1].insn_off, 4u);
	EXPECT_EQ(r.prog->aux->func_info[2].insn_off, 7u);
	// Lines of removed instructions go, the rest move with theirs.
	std::vector<std::pair<uint32_t, uint32_t>> lines;
	for (uint32_t i = 0; i < r.prog->aux->nr_linfo; i++)
		lines.push_back({ r.prog->aux->linfo[i].insn_off, r.prog->aux->linfo[i].line_col >> 10 });
	EXPECT_EQ(lines, (std::vector<std::pair<uint32_t, uint32_t>>{ { 0, 0 }, { 1, 3 }, { 4, 6 }, { 7, 9 } }));
	EXPECT_EQ(r.prog->bpf_func(ctx, r.prog->insnsi), 22u);
	bpf_prog_free_kernel(r.prog);
}

} // namespace
