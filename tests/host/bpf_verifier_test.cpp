// The verifier: a table of programs it must accept and programs it must
// reject with their log message; its promise fuzzed (every accepted
// program runs in the interpreter without a bad access or an endless
// loop); tristate numbers and the log's size rules.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kavro_host.h"

#include <kavro/bpf_verifier.h>
#include <kavro/btf.h>
#include <kavro/cpumask.h>
#include <kavro/jiffies.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>

namespace {

using Prog = std::vector<bpf_insn>;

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

bpf_map *create(uint32_t type, uint32_t key_size, uint32_t value_size, uint32_t max_entries,
		uint32_t flags = 0)
{
	bpf_attr attr = {};
	attr.map_type = type;
	attr.key_size = key_size;
	attr.value_size = value_size;
	attr.max_entries = max_entries;
	attr.map_flags = flags;
	return bpf_map_create_kernel(&attr);
}

// Map 0: hash 8 -> 16; map 1: array 4 -> 48; map 2: queue of 8-byte values.
struct Maps {
	bpf_map *m[3];
	Maps()
	{
		m[0] = create(BPF_MAP_TYPE_HASH, 8, 16, 64);
		m[1] = create(BPF_MAP_TYPE_ARRAY, 4, 48, 4);
		m[2] = create(BPF_MAP_TYPE_QUEUE, 0, 8, 8);
	}
	~Maps()
	{
		for (bpf_map *x : m)
			bpf_map_free_kernel(x);
		rcu_barrier();
	}
};

struct Result {
	int err;
	std::string log;
	bpf_prog *prog;
};

Result verify(const Prog &p, bpf_map *const *maps, bool privileged, uint32_t level = 1)
{
	bpf_prog *prog = bpf_prog_alloc_kernel(p.size());
	prog->type = BPF_PROG_TYPE_SYSCALL;
	__builtin_memcpy(prog->insnsi, p.data(), p.size() * sizeof(bpf_insn));
	std::vector<char> buf(1 << 16);
	bpf_verifier_log log = {};
	EXPECT_EQ(bpf_vlog_init(&log, level, UserPtr<char>::from_addr((unsigned long)buf.data()),
				buf.size()),
		  0);
	bpf_verifier_caps caps = { privileged, privileged, privileged };
	int err = bpf_check_prog(&prog, maps, 3, &caps, &log);
	u32 true_size;
	bpf_vlog_finalize(&log, &true_size);
	return { err, std::string(buf.data()), prog };
}

// The 8-byte key at fp-8 = 1, r2 = fp-8, r1 = map 0, lookup.
#define LOOKUP_MAP(idx)                                                                            \
	BPF_ST_MEM(BPF_DW, 10, -8, 1), BPF_MOV64_REG(2, 10), BPF_ALU64_IMM(BPF_ADD, 2, -8),           \
		BPF_LD_IMM64_RAW(1, BPF_PSEUDO_MAP_IDX, idx),                                         \
		BPF_EMIT_CALL(BPF_FUNC_map_lookup_elem)

struct Case {
	const char *name;
	Prog prog;
	bool privileged;
	int err;		 // 0: accepted
	const char *message; // must appear in the log of a rejection
};

TEST(BpfVerifier, accept_and_reject_table)
{
	Maps maps;
	std::vector<Case> cases = {
		{ "return a constant", { BPF_MOV64_IMM(0, 7), BPF_EXIT_INSN() }, false, 0, nullptr },
		{ "map lookup with null check and in-bounds read",
		  { LOOKUP_MAP(0), BPF_JMP_IMM(BPF_JEQ, 0, 0, 1), BPF_LDX_MEM(BPF_DW, 0, 0, 8),
		    BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() },
		  false, 0, nullptr },
		{ "bounded variable offset into a map value",
		  { BPF_ST_MEM(BPF_W, 10, -4, 0), BPF_MOV64_REG(2, 10), BPF_ALU64_IMM(BPF_ADD, 2, -4),
		    BPF_LD_IMM64_RAW(1, BPF_PSEUDO_MAP_IDX, 1), BPF_EMIT_CALL(BPF_FUNC_map_lookup_elem),
		    BPF_JMP_IMM(BPF_JEQ, 0, 0, 6), BPF_LDX_MEM(BPF_DW, 3, 1 - 1, 0),
		    BPF_ALU64_IMM(BPF_AND, 3, 31), BPF_ALU64_REG(BPF_ADD, 0, 3),
		    BPF_LDX_MEM(BPF_DW, 0, 0, 8), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN(),
		    BPF_MOV64_IMM(0, 1), BPF_EXIT_INSN() },
		  false, 0, nullptr },
		{ "stack write then read", { BPF_ST_MEM(BPF_DW, 10, -16, 5), BPF_LDX_MEM(BPF_DW, 0, 10, -16), BPF_EXIT_INSN() },
		  false, 0, nullptr },
		{ "context read", { BPF_LDX_MEM(BPF_W, 0, 1, 8), BPF_EXIT_INSN() }, false, 0, nullptr },
		{ "bounded loop, privileged",
		  { BPF_MOV64_IMM(0, 0), BPF_ALU64_IMM(BPF_ADD, 0, 1), BPF_JMP_IMM(BPF_JLT, 0, 10, -2),
		    BPF_EXIT_INSN() },
		  true, 0, nullptr },
		{ "out-of-bounds map value read",
		  { LOOKUP_MAP(0), BPF_JMP_IMM(BPF_JEQ, 0, 0, 1), BPF_LDX_MEM(BPF_B, 0, 0, 16),
		    BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() },
		  false, -EACCES, "invalid access to map value, value_size=16 off=16 size=1\n" },
		{ "unbounded variable offset into a map value",
		  { LOOKUP_MAP(0), BPF_JMP_IMM(BPF_JEQ, 0, 0, 4), BPF_LDX_MEM(BPF_DW, 3, 0, 0),
		    BPF_ALU64_IMM(BPF_RSH, 3, 1), BPF_ALU64_REG(BPF_ADD, 0, 3),
		    BPF_LDX_MEM(BPF_B, 0, 0, 0), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() },
		  false, -EACCES, "R0 unbounded memory access, make sure to bounds check any such access\n" },
		{ "negative variable offset into a map value",
		  { LOOKUP_MAP(0), BPF_JMP_IMM(BPF_JEQ, 0, 0, 5), BPF_LDX_MEM(BPF_DW, 3, 0, 0),
		    BPF_ALU64_IMM(BPF_AND, 3, 7), BPF_ALU64_IMM(BPF_SUB, 3, 4), BPF_ALU64_REG(BPF_ADD, 0, 3),
		    BPF_LDX_MEM(BPF_B, 0, 0, 0), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() },
		  false, -EACCES, "R0 min value is negative, either use unsigned index or do a if (index >=0) check.\n" },
		{ "uninitialised register read", { BPF_MOV64_REG(0, 3), BPF_EXIT_INSN() }, false, -EACCES,
		  "R3 !read_ok\n" },
		{ "exit without R0", { BPF_EXIT_INSN() }, false, -EACCES, "R0 !read_ok\n" },
		{ "uninitialised stack read", { BPF_LDX_MEM(BPF_DW, 0, 10, -8), BPF_EXIT_INSN() }, false,
		  -EACCES, "invalid read from stack R10 off=-8 size=8\n" },
		{ "partly written stack read",
		  { BPF_ST_MEM(BPF_W, 10, -8, 1), BPF_LDX_MEM(BPF_DW, 0, 10, -8), BPF_EXIT_INSN() }, false,
		  -EACCES, "invalid read from stack off -8+4 size 8\n" },
		{ "unreachable instruction", { BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN(), BPF_MOV64_IMM(0, 1), BPF_EXIT_INSN() },
		  false, -EINVAL, "unreachable insn 2\n" },
		{ "back-edge, unprivileged",
		  { BPF_MOV64_IMM(0, 0), BPF_ALU64_IMM(BPF_ADD, 0, 1), BPF_JMP_IMM(BPF_JLT, 0, 10, -2),
		    BPF_EXIT_INSN() },
		  false, -EINVAL, "back-edge from insn 2 to 1\n" },
		{ "endless loop, privileged", { BPF_MOV64_IMM(0, 0), BPF_JMP_A(-1) }, true,
		  -EINVAL, "infinite loop detected at insn 1\n" },
		{ "jump out of range", { BPF_MOV64_IMM(0, 0), BPF_JMP_A(5), BPF_EXIT_INSN() }, false,
		  -EINVAL, "jump out of range from insn 1 to 7\n" },
		{ "last instruction not an exit", { BPF_MOV64_IMM(0, 0) }, false, -EINVAL,
		  "last insn is not an exit or jmp\n" },
		{ "pointer stored into a map value, unprivileged",
		  { LOOKUP_MAP(0), BPF_JMP_IMM(BPF_JEQ, 0, 0, 1), BPF_STX_MEM(BPF_DW, 0, 10, 0),
		    BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() },
		  false, -EACCES, "R10 leaks addr into map\n" },
		{ "pointer returned, unprivileged", { BPF_MOV64_REG(0, 10), BPF_EXIT_INSN() }, false, -EACCES,
		  "R0 leaks addr as return value\n" },
		{ "missing NULL check after lookup",
		  { LOOKUP_MAP(0), BPF_LDX_MEM(BPF_DW, 0, 0, 0), BPF_EXIT_INSN() }, false, -EACCES,
		  "R0 invalid mem access 'map_value_or_null'\n" },
		{ "arithmetic before the NULL check",
		  { LOOKUP_MAP(0), BPF_ALU64_IMM(BPF_ADD, 0, 8), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() },
		  false, -EACCES, "R0 pointer arithmetic on map_value_or_null prohibited, null-check it first\n" },
		{ "misaligned stack access",
		  { BPF_ST_MEM(BPF_DW, 10, -12, 0), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() }, false, -EACCES,
		  "misaligned stack access off 0+0+-12 size 8\n" },
		{ "stack access past 512 bytes",
		  { BPF_ST_MEM(BPF_DW, 10, -520, 0), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() }, false, -EACCES,
		  "invalid write to stack R10 off=-520 size=8\n" },
		{ "stack access at the frame pointer",
		  { BPF_ST_MEM(BPF_DW, 10, 0, 0), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() }, false, -EACCES,
		  "invalid write to stack R10 off=0 size=8\n" },
		{ "write to the frame pointer", { BPF_MOV64_IMM(10, 0), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() },
		  false, -EACCES, "frame pointer is read only\n" },
		{ "partial overwrite of a spilled pointer",
		  { BPF_STX_MEM(BPF_DW, 10, 1, -8), BPF_ST_MEM(BPF_W, 10, -4, 0), BPF_MOV64_IMM(0, 0),
		    BPF_EXIT_INSN() },
		  false, -EACCES, "attempt to corrupt spilled pointer on stack\n" },
		{ "partial fill of a spilled pointer",
		  { BPF_STX_MEM(BPF_DW, 10, 1, -8), BPF_LDX_MEM(BPF_W, 0, 10, -8), BPF_EXIT_INSN() }, false,
		  -EACCES, "invalid size of register fill\n" },
		{ "division by constant zero",
		  { BPF_MOV64_IMM(0, 1), BPF_ALU64_IMM(BPF_DIV, 0, 0), BPF_EXIT_INSN() }, false, -EINVAL,
		  "div by zero\n" },
		{ "shift out of range", { BPF_MOV64_IMM(0, 1), BPF_ALU64_IMM(BPF_LSH, 0, 64), BPF_EXIT_INSN() },
		  false, -EINVAL, "invalid shift 64\n" },
		{ "pointer comparison, unprivileged",
		  { BPF_MOV64_IMM(0, 0), BPF_JMP_REG(BPF_JEQ, 10, 1, 0), BPF_EXIT_INSN() }, false, -EACCES,
		  "R10 pointer comparison prohibited\n" },
		{ "modified context pointer", { BPF_ALU64_IMM(BPF_ADD, 1, 8), BPF_LDX_MEM(BPF_W, 0, 1, 0), BPF_EXIT_INSN() },
		  false, -EACCES, "dereference of modified ctx ptr R1 off=8 disallowed\n" },
		{ "misaligned context access", { BPF_LDX_MEM(BPF_W, 0, 1, 2), BPF_EXIT_INSN() }, false,
		  -EACCES, "invalid bpf_context access off=2 size=4\n" },
		{ "key not initialised",
		  { BPF_MOV64_REG(2, 10), BPF_ALU64_IMM(BPF_ADD, 2, -8), BPF_LD_IMM64_RAW(1, BPF_PSEUDO_MAP_IDX, 0),
		    BPF_EMIT_CALL(BPF_FUNC_map_lookup_elem), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() },
		  false, -EACCES, "invalid indirect read from stack R2 off -8+0 size 8\n" },
		{ "queue map passed to lookup",
		  { LOOKUP_MAP(2), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() }, false, -EINVAL,
		  "cannot pass map_type 22 into func map_lookup_elem#1\n" },
		{ "not a map for the map argument",
		  { BPF_MOV64_IMM(1, 0), BPF_EMIT_CALL(BPF_FUNC_map_lookup_elem), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() },
		  false, -EACCES, "R1 type=scalar expected=map_ptr\n" },
		{ "unknown opcode", { BPF_RAW_INSN(0xf5, 0, 0, 0, 0), BPF_EXIT_INSN() }, false, -EINVAL,
		  "unknown opcode f5\n" },
		// An atomic add on a stack slot leaves an unknown value there, not a
		// constant: here the slot holds 8 at run time, past the value's end.
		{ "a stack slot after an atomic add, used as an offset",
		  { LOOKUP_MAP(0), BPF_JMP_IMM(BPF_JEQ, 0, 0, 7), BPF_ST_MEM(BPF_DW, 10, -16, 5),
		    BPF_MOV64_IMM(1, 3), BPF_ATOMIC_OP(BPF_DW, BPF_ADD, 10, 1, -16),
		    BPF_LDX_MEM(BPF_DW, 2, 10, -16), BPF_ALU64_REG(BPF_ADD, 0, 2),
		    BPF_LDX_MEM(BPF_DW, 0, 0, 0), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() },
		  true, -EACCES,
		  "math between map_value pointer and register with unbounded min value is not allowed\n" },
		{ "too large: a bounded loop of two million steps",
		  { BPF_MOV64_IMM(0, 0), BPF_ALU64_IMM(BPF_ADD, 0, 1), BPF_JMP_IMM(BPF_JLT, 0, 2000000, -2),
		    BPF_EXIT_INSN() },
		  true, -E2BIG, "BPF program is too large. Processed 1000001 insn\n" },
		// Every pass round the loop is new (R2 grows) and needs R4 exact:
		// long after the stored states run out, each need must not walk
		// the whole path back.
		{ "too large: an endless loop with a jump it decides each round",
		  { BPF_LDX_MEM(BPF_H, 3, 1, 0), BPF_MOV64_IMM(2, 0), BPF_MOV64_IMM(4, 0),
		    BPF_ALU64_REG(BPF_ADD, 2, 3), BPF_JMP_IMM(BPF_JNE, 4, 0, 0), BPF_JMP_IMM(BPF_JNE, 3, 7, -3),
		    BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() },
		  true, -E2BIG, "BPF program is too large. Processed 1000001 insn\n" },
	};
	for (auto &c : cases) {
		Result r = verify(c.prog, maps.m, c.privileged);
		EXPECT_EQ(r.err, c.err) << c.name << "\nlog:\n" << r.log;
		if (c.message)
			EXPECT_NE(r.log.find(c.message), std::string::npos)
				<< c.name << ": wanted \"" << c.message << "\" in:\n" << r.log;
		bpf_prog_free_kernel(r.prog);
	}
}

// Lookup in map 1 (4-byte key 0), a NULL check, then body on the value in R0.
Prog on_map1_value(std::initializer_list<bpf_insn> body)
{
	Prog p = { BPF_ST_MEM(BPF_W, 10, -4, 0), BPF_MOV64_REG(2, 10), BPF_ALU64_IMM(BPF_ADD, 2, -4),
		   BPF_LD_IMM64_RAW(1, BPF_PSEUDO_MAP_IDX, 1), BPF_EMIT_CALL(BPF_FUNC_map_lookup_elem),
		   BPF_JMP_IMM(BPF_JNE, 0, 0, 2), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() };
	p.insert(p.end(), body);
	p.push_back(BPF_MOV64_IMM(0, 0));
	p.push_back(BPF_EXIT_INSN());
	return p;
}

TEST(BpfVerifier, special_fields_of_map_values_are_out_of_reach)
{
	Maps maps;
	// An array of 48-byte values: a lock at 0, a timer at 8, a kernel pointer at 32.
	bpf_map *fields = create(BPF_MAP_TYPE_ARRAY, 4, 48, 1);
	auto *rec = (btf_record *)kzalloc(sizeof(btf_record) + 3 * sizeof(btf_field), GFP_KERNEL);
	rec->cnt = 3;
	rec->field_mask = BPF_SPIN_LOCK | BPF_TIMER | BPF_KPTR_REF;
	rec->spin_lock_off = 0;
	rec->timer_off = 8;
	rec->wq_off = rec->refcount_off = -1;
	rec->fields[0] = { .offset = 0, .size = 4, .type = BPF_SPIN_LOCK, .kptr = {} };
	rec->fields[1] = { .offset = 8, .size = 16, .type = BPF_TIMER, .kptr = {} };
	rec->fields[2] = { .offset = 32, .size = 8, .type = BPF_KPTR_REF, .kptr = {} };
	fields->record = rec;
	bpf_map *m[3] = { maps.m[0], fields, maps.m[2] };
	struct {
		const char *name;
		Prog prog;
		int err;
		const char *message;
	} cases[] = {
		{ "bytes between the lock and the timer", on_map1_value({ BPF_LDX_MEM(BPF_W, 1, 0, 4) }), 0,
		  nullptr },
		{ "bytes between the timer and the pointer",
		  on_map1_value({ BPF_ST_MEM(BPF_DW, 0, 24, 1), BPF_LDX_MEM(BPF_DW, 1, 0, 40) }), 0, nullptr },
		{ "a load of the lock word", on_map1_value({ BPF_LDX_MEM(BPF_W, 1, 0, 0) }), -EACCES,
		  "bpf_spin_lock cannot be accessed directly by load/store\n" },
		{ "a store into the timer", on_map1_value({ BPF_ST_MEM(BPF_DW, 0, 16, 0) }), -EACCES,
		  "bpf_timer cannot be accessed directly by load/store\n" },
		{ "a wide load over the lock's last byte", on_map1_value({ BPF_LDX_MEM(BPF_W, 1, 0, 3) }),
		  -EACCES, "bpf_spin_lock cannot be accessed directly by load/store\n" },
		{ "a value handed to a helper", on_map1_value({ BPF_MOV64_REG(3, 0), BPF_MOV64_REG(2, 10),
							       BPF_ALU64_IMM(BPF_ADD, 2, -4),
							       BPF_LD_IMM64_RAW(1, BPF_PSEUDO_MAP_IDX, 1),
							       BPF_MOV64_IMM(4, 0),
							       BPF_EMIT_CALL(BPF_FUNC_map_update_elem) }),
		  -EACCES, "bpf_spin_lock cannot be accessed directly by load/store\n" },
		{ "a load across the pointer's start", on_map1_value({ BPF_LDX_MEM(BPF_DW, 1, 0, 28) }),
		  -EACCES, "kptr access misaligned expected=32 off=28\n" },
		{ "a narrow load of the pointer", on_map1_value({ BPF_LDX_MEM(BPF_W, 1, 0, 32) }), -EACCES,
		  "kptr access size must be BPF_DW\n" },
		{ "a variable offset that may reach the pointer",
		  on_map1_value({ BPF_LDX_MEM(BPF_DW, 3, 0, 24), BPF_ALU64_IMM(BPF_AND, 3, 8),
				  BPF_ALU64_REG(BPF_ADD, 0, 3), BPF_LDX_MEM(BPF_B, 1, 0, 24) }),
		  -EACCES, "kptr access cannot have variable offset\n" },
	};
	for (auto &c : cases) {
		Result r = verify(c.prog, m, true);
		EXPECT_EQ(r.err, c.err) << c.name << "\nlog:\n" << r.log;
		if (c.message)
			EXPECT_NE(r.log.find(c.message), std::string::npos)
				<< c.name << ": wanted \"" << c.message << "\" in:\n" << r.log;
		bpf_prog_free_kernel(r.prog);
	}
	bpf_map_free_kernel(fields);
	btf_record_free(rec);
}

TEST(BpfVerifier, accepted_programs_run_with_their_rewrites)
{
	Maps maps;
	uint64_t key = 1;
	uint8_t value[16] = { 0 };
	value[8] = 42;
	ASSERT_EQ(maps.m[0]->ops->map_update_elem(maps.m[0], &key, value, 0), 0);
	// Lookup, read the second word; and a division by a register that is zero.
	Prog p = { LOOKUP_MAP(0), BPF_JMP_IMM(BPF_JEQ, 0, 0, 5), BPF_LDX_MEM(BPF_DW, 6, 0, 8),
		   BPF_MOV64_IMM(7, 0), BPF_ALU64_REG(BPF_DIV, 6, 7), BPF_LDX_MEM(BPF_DW, 0, 0, 8),
		   BPF_EXIT_INSN(), BPF_MOV64_IMM(0, 99), BPF_EXIT_INSN() };
	Result r = verify(p, maps.m, false);
	ASSERT_EQ(r.err, 0) << r.log;
	EXPECT_GT(r.prog->len, p.size()) << "the division got its guard";
	uint8_t ctx[64] = {};
	EXPECT_EQ(r.prog->bpf_func(ctx, r.prog->insnsi), 42u);
	bpf_prog_free_kernel(r.prog);

	// Signed 64-bit division of the most negative value by -1 in a register.
	p = { BPF_LD_IMM64(6, 0x8000000000000000ULL), BPF_MOV64_IMM(7, -1),
	      BPF_RAW_INSN(BPF_ALU64 | BPF_DIV | BPF_X, 6, 7, 1, 0), BPF_MOV64_REG(0, 6),
	      BPF_ALU64_IMM(BPF_RSH, 0, 32), BPF_EXIT_INSN() };
	r = verify(p, maps.m, false);
	ASSERT_EQ(r.err, 0) << r.log;
	EXPECT_EQ(r.prog->bpf_func(ctx, r.prog->insnsi), 0x80000000u);
	bpf_prog_free_kernel(r.prog);
}

// The clock, tick and task helpers: each reading (stored whole into map 1's
// value, since a run returns only 32 bits) lies between the test's own
// readings around the run; the tick count is offered only with CAP_BPF, the
// rest to every loader; the call clobbers the argument registers.
TEST(BpfVerifier, clock_tick_and_task_helpers_answer_from_the_caller)
{
	Maps maps;
	uint8_t ctx[64] = {};
	const uint32_t key0 = 0;
	const auto stored = [&] { return *(uint64_t *)maps.m[1]->ops->map_lookup_elem(maps.m[1], (void *)&key0); };
	struct Helper {
		const char *name;
		int id;
		bool needs_cap_bpf;
		std::function<uint64_t()> now; // a reading that never goes back
	};
	const auto mono = [] { return (uint64_t)ktime_get(); };
	const auto ticks = [] { return (uint64_t)jiffies; };
	const Helper helpers[] = {
		{ "ktime_get_ns", BPF_FUNC_ktime_get_ns, false, mono },
		{ "ktime_get_boot_ns", BPF_FUNC_ktime_get_boot_ns, false, mono },
		{ "ktime_get_tai_ns", BPF_FUNC_ktime_get_tai_ns, false, mono },
		{ "jiffies64", BPF_FUNC_jiffies64, true, ticks },
		{ "get_current_pid_tgid", BPF_FUNC_get_current_pid_tgid, false,
		  [] { return (uint64_t)(uint32_t)current->tgid << 32 | (uint32_t)current->pid; } },
	};
	// A thread-group id apart from the thread's own id, so that swapped halves show.
	const pid_t own_tgid = current->tgid;
	current->tgid = 0x4321;
	for (const Helper &h : helpers) {
		for (bool privileged : { false, true }) {
			SCOPED_TRACE(std::string(h.name) + (privileged ? " privileged" : " unprivileged"));
			Result r = verify(on_map1_value({ BPF_MOV64_REG(6, 0), BPF_EMIT_CALL(h.id),
							  BPF_STX_MEM(BPF_DW, 6, 0, 0) }),
					  maps.m, privileged);
			if (h.needs_cap_bpf && !privileged) {
				EXPECT_EQ(r.err, -EINVAL);
				EXPECT_NE(r.log.find("program of this type cannot use helper bpf_" +
						     std::string(h.name) + "#" + std::to_string(h.id) +
						     "\n"),
					  std::string::npos)
					<< r.log;
				bpf_prog_free_kernel(r.prog);
				continue;
			}
			ASSERT_EQ(r.err, 0) << r.log;
			uint64_t before = h.now();
			EXPECT_EQ(r.prog->bpf_func(ctx, r.prog->insnsi), 0u);
			uint64_t after = h.now();
			EXPECT_LE(before, stored());
			EXPECT_LE(stored(), after);
			bpf_prog_free_kernel(r.prog);

			// An argument register read after the call is uninitialised.
			r = verify({ BPF_MOV64_IMM(1, 5), BPF_EMIT_CALL(h.id), BPF_MOV64_REG(0, 1),
				     BPF_EXIT_INSN() },
				   maps.m, true);
			EXPECT_EQ(r.err, -EACCES);
			EXPECT_NE(r.log.find("R1 !read_ok"), std::string::npos) << r.log;
			bpf_prog_free_kernel(r.prog);
		}
	}
	EXPECT_EQ(stored(), 0x4321ull << 32 | (uint32_t)current->pid) << "the last run read the ids";
	current->tgid = own_tgid;

	// A helper not offered is refused by its name, whatever the rights.
	for (bool privileged : { false, true }) {
		Result r = verify({ BPF_EMIT_CALL(BPF_FUNC_trace_printk), BPF_EXIT_INSN() }, maps.m,
				  privileged);
		EXPECT_EQ(r.err, -EINVAL);
		EXPECT_NE(r.log.find("program of this type cannot use helper bpf_trace_printk#6\n"),
			  std::string::npos)
			<< r.log;
		bpf_prog_free_kernel(r.prog);
	}

	// Two readings of the monotonic clock in one run never go back, and a
	// run of a few instructions takes well under a minute between them.
	Result r = verify(on_map1_value({ BPF_MOV64_REG(7, 0), BPF_EMIT_CALL(BPF_FUNC_ktime_get_ns),
					  BPF_MOV64_REG(6, 0), BPF_EMIT_CALL(BPF_FUNC_ktime_get_ns),
					  BPF_ALU64_REG(BPF_SUB, 0, 6), BPF_STX_MEM(BPF_DW, 7, 0, 0) }),
			  maps.m, false);
	ASSERT_EQ(r.err, 0) << r.log;
	for (int i = 0; i < 100; i++) {
		EXPECT_EQ(r.prog->bpf_func(ctx, r.prog->insnsi), 0u);
		EXPECT_LT(stored(), 60ull * 1000 * 1000 * 1000);
	}
	bpf_prog_free_kernel(r.prog);
}

TEST(BpfVerifier, code_no_path_reaches_goes_or_jumps_to_itself)
{
	Maps maps;
	uint8_t ctx[64] = {};
	// r0 = 5; if r0 > 9 goto the dead tail; r0 += 1; exit; dead: r0 = 7; r0 *= 3; exit
	Prog p = { BPF_MOV64_IMM(0, 5),		  BPF_JMP_IMM(BPF_JGT, 0, 9, 2), BPF_ALU64_IMM(BPF_ADD, 0, 1),
		   BPF_EXIT_INSN(),		  BPF_MOV64_IMM(0, 7),		 BPF_ALU64_IMM(BPF_MUL, 0, 3),
		   BPF_EXIT_INSN() };

	// A privileged loader: the branch is hard-wired, its dead side and the
	// resulting no-op jump removed.
	Result r = verify(p, maps.m, true);
	ASSERT_EQ(r.err, 0) << r.log;
	Prog want = { BPF_MOV64_IMM(0, 5), BPF_ALU64_IMM(BPF_ADD, 0, 1), BPF_EXIT_INSN() };
	ASSERT_EQ(r.prog->len, want.size());
	EXPECT_EQ(memcmp(r.prog->insnsi, want.data(), want.size() * sizeof(bpf_insn)), 0);
	EXPECT_EQ(r.prog->bpf_func(ctx, r.prog->insnsi), 6u);
	bpf_prog_free_kernel(r.prog);

	// Anyone else keeps the instruction numbers; the dead ones jump to themselves.
	r = verify(p, maps.m, false);
	ASSERT_EQ(r.err, 0) << r.log;
	ASSERT_EQ(r.prog->len, p.size());
	const bpf_insn self = BPF_JMP_A(-1);
	for (size_t i = 0; i < p.size(); i++) {
		bool dead = i >= 4;
		EXPECT_EQ(memcmp(&r.prog->insnsi[i], dead ? &self : &p[i], sizeof(bpf_insn)), 0) << i;
	}
	EXPECT_EQ(r.prog->bpf_func(ctx, r.prog->insnsi), 6u);
	bpf_prog_free_kernel(r.prog);

	// A dead fall-through: the jump always goes, and jumps over the removed
	// run still land where they did (a 64-bit load in front, a backward
	// jump behind).
	p = { BPF_LD_IMM64(0, 0x100000000ULL), BPF_JMP_IMM(BPF_JNE, 0, 0, 2), BPF_MOV64_IMM(0, 1),
	      BPF_EXIT_INSN(), BPF_MOV64_IMM(1, 3), BPF_ALU64_IMM(BPF_SUB, 1, 1),
	      BPF_JMP_IMM(BPF_JNE, 1, 0, -2), BPF_ALU64_IMM(BPF_RSH, 0, 32), BPF_EXIT_INSN() };
	r = verify(p, maps.m, true);
	ASSERT_EQ(r.err, 0) << r.log;
	EXPECT_EQ(r.prog->len, p.size() - 3) << "the jump and the two dead instructions";
	EXPECT_EQ(r.prog->bpf_func(ctx, r.prog->insnsi), 1u);
	bpf_prog_free_kernel(r.prog);
}

// ---- subprograms: frames, calls and their stacks ----

// A chain of calls n deep: each subprogram calls the next, the last returns 0.
Prog call_chain(int n)
{
	Prog p;
	for (int i = 0; i < n; i++) {
		p.push_back(BPF_CALL_REL(1));
		p.push_back(BPF_EXIT_INSN());
	}
	p.push_back(BPF_MOV64_IMM(0, 0));
	p.push_back(BPF_EXIT_INSN());
	return p;
}

TEST(BpfVerifier, subprograms_run_in_their_own_frames)
{
	Maps maps;
	uint8_t ctx[64] = {};
	struct {
		const char *name;
		Prog prog;
		uint64_t ret;
	} good[] = {
		{ "arguments in R1..R5, the result in R0",
		  { BPF_MOV64_IMM(1, 3), BPF_MOV64_IMM(2, 4), BPF_CALL_REL(2), BPF_ALU64_IMM(BPF_MUL, 0, 2),
		    BPF_EXIT_INSN(), BPF_MOV64_REG(0, 1), BPF_ALU64_REG(BPF_ADD, 0, 2), BPF_EXIT_INSN() },
		  14 },
		{ "R6..R9 survive the call, whatever the callee does with its own",
		  { BPF_MOV64_IMM(6, 5), BPF_MOV64_IMM(1, 1), BPF_CALL_REL(2), BPF_ALU64_REG(BPF_ADD, 0, 6),
		    BPF_EXIT_INSN(), BPF_MOV64_IMM(6, 100), BPF_MOV64_REG(0, 1), BPF_EXIT_INSN() },
		  6 },
		{ "the callee reads and writes the caller's stack through a pointer",
		  { BPF_ST_MEM(BPF_DW, 10, -8, 7), BPF_MOV64_REG(1, 10), BPF_ALU64_IMM(BPF_ADD, 1, -8),
		    BPF_CALL_REL(2), BPF_LDX_MEM(BPF_DW, 0, 10, -8), BPF_EXIT_INSN(),
		    BPF_LDX_MEM(BPF_DW, 2, 1, 0), BPF_ALU64_IMM(BPF_ADD, 2, 1), BPF_STX_MEM(BPF_DW, 1, 2, 0),
		    BPF_ST_MEM(BPF_DW, 10, -64, 1), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() },
		  8 },
		{ "each frame has its own stack",
		  { BPF_ST_MEM(BPF_DW, 10, -8, 40), BPF_CALL_REL(3), BPF_LDX_MEM(BPF_DW, 1, 10, -8),
		    BPF_ALU64_REG(BPF_ADD, 0, 1), BPF_EXIT_INSN(), BPF_ST_MEM(BPF_DW, 10, -8, 2),
		    BPF_LDX_MEM(BPF_DW, 0, 10, -8), BPF_EXIT_INSN() },
		  42 },
		{ "main and seven nested calls", call_chain(7), 0 },
		{ "the same subprogram from two call sites",
		  { BPF_MOV64_IMM(1, 1), BPF_CALL_REL(5), BPF_MOV64_REG(6, 0), BPF_MOV64_IMM(1, 2),
		    BPF_CALL_REL(2), BPF_ALU64_REG(BPF_ADD, 0, 6), BPF_EXIT_INSN(), BPF_MOV64_REG(0, 1),
		    BPF_ALU64_IMM(BPF_MUL, 0, 10), BPF_EXIT_INSN() },
		  30 },
		{ "a call only on a branch never taken goes with its subprogram",
		  { BPF_MOV64_IMM(0, 0), BPF_JMP_IMM(BPF_JNE, 0, 0, 1), BPF_EXIT_INSN(), BPF_CALL_REL(1),
		    BPF_EXIT_INSN(), BPF_MOV64_IMM(0, 9), BPF_EXIT_INSN() },
		  0 },
	};
	for (auto &c : good) {
		Result r = verify(c.prog, maps.m, true);
		ASSERT_EQ(r.err, 0) << c.name << "\nlog:\n" << r.log;
		EXPECT_EQ(r.prog->bpf_func(ctx, r.prog->insnsi), c.ret) << c.name;
		bpf_prog_free_kernel(r.prog);
	}

	struct {
		const char *name;
		Prog prog;
		bool privileged;
		int err;
		const char *message;
	} bad[] = {
		{ "calls need the BPF right", { BPF_CALL_REL(1), BPF_EXIT_INSN(), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() },
		  false, -EPERM,
		  "loading/calling other bpf or kernel functions are allowed for CAP_BPF and CAP_SYS_ADMIN\n" },
		{ "a call outside the program", { BPF_CALL_REL(5), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() }, true,
		  -EINVAL, "call to invalid destination\n" },
		{ "a jump into another subprogram",
		  { BPF_JMP_A(3), BPF_CALL_REL(1), BPF_EXIT_INSN(), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() }, true,
		  -EINVAL, "jump out of range from insn 0 to 4\n" },
		{ "a subprogram that runs off its end",
		  { BPF_CALL_REL(1), BPF_EXIT_INSN(), BPF_MOV64_IMM(0, 0), BPF_CALL_REL(0), BPF_MOV64_IMM(0, 0),
		    BPF_EXIT_INSN() },
		  true, -EINVAL, "last insn is not an exit or jmp\n" },
		{ "the callee reads the caller's R6",
		  { BPF_MOV64_IMM(6, 1), BPF_CALL_REL(1), BPF_EXIT_INSN(), BPF_MOV64_REG(0, 6), BPF_EXIT_INSN() },
		  true, -EACCES, "R6 !read_ok\n" },
		{ "the caller reads R1 after the call",
		  { BPF_MOV64_IMM(1, 1), BPF_CALL_REL(2), BPF_MOV64_REG(0, 1), BPF_EXIT_INSN(), BPF_MOV64_IMM(0, 0),
		    BPF_EXIT_INSN() },
		  true, -EACCES, "R1 !read_ok\n" },
		{ "the callee returns a pointer to its stack",
		  { BPF_CALL_REL(2), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN(), BPF_MOV64_REG(0, 10),
		    BPF_ALU64_IMM(BPF_ADD, 0, -8), BPF_EXIT_INSN() },
		  true, -EINVAL, "cannot return stack pointer to the caller\n" },
		{ "the callee leaves a pointer to its stack in the caller's",
		  { BPF_MOV64_REG(1, 10), BPF_ALU64_IMM(BPF_ADD, 1, -8), BPF_CALL_REL(2), BPF_MOV64_IMM(0, 0),
		    BPF_EXIT_INSN(), BPF_STX_MEM(BPF_DW, 1, 10, 0), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() },
		  true, -EINVAL, "cannot spill pointers to stack into stack frame of the caller\n" },
		{ "main and eight nested calls", call_chain(8), true, -E2BIG,
		  "the call stack of 9 frames is too deep\n" },
		{ "a subprogram that calls itself", { BPF_CALL_REL(1), BPF_EXIT_INSN(), BPF_CALL_REL(-1), BPF_EXIT_INSN() },
		  true, -E2BIG, "the call stack of 9 frames is too deep\n" },
		{ "two frames over the combined stack limit",
		  { BPF_ST_MEM(BPF_DW, 10, -256, 0), BPF_CALL_REL(1), BPF_EXIT_INSN(),
		    BPF_ST_MEM(BPF_DW, 10, -264, 0), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() },
		  true, -EACCES, "combined stack size of 2 calls is 544. Too large\n" },
		// Each call site returns to its own place: the path after the
		// second call must be checked even though the callee starts the
		// same way both times.
		{ "a fault after the second of two identical calls",
		  { BPF_MOV64_IMM(1, 0), BPF_CALL_REL(4), BPF_MOV64_IMM(1, 0), BPF_CALL_REL(2),
		    BPF_MOV64_REG(0, 2), BPF_EXIT_INSN(), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() },
		  true, -EACCES, "R2 !read_ok\n" },
		// A callback needs its function record (with one, the interpreter
		// refuses it later: tests/host/bpf_verifier_btf_test.cpp).
		{ "a function address without function records",
		  { BPF_LD_IMM64_RAW(2, BPF_PSEUDO_FUNC, 3), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN(),
		    BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() },
		  true, -EINVAL, "missing btf func_info\n" },
		{ "a kernel function without kernel BTF",
		  { BPF_RAW_INSN(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_KFUNC_CALL, 0, 7), BPF_MOV64_IMM(0, 0),
		    BPF_EXIT_INSN() },
		  true, -ENOTSUPP, "calling kernel function is not supported without CONFIG_DEBUG_INFO_BTF\n" },
	};
	for (auto &c : bad) {
		Result r = verify(c.prog, maps.m, c.privileged);
		EXPECT_EQ(r.err, c.err) << c.name << "\nlog:\n" << r.log;
		EXPECT_NE(r.log.find(c.message), std::string::npos)
			<< c.name << ": wanted \"" << c.message << "\" in:\n" << r.log;
		bpf_prog_free_kernel(r.prog);
	}
}

TEST(BpfVerifier, call_trace_and_stack_depths_name_each_frame)
{
	Maps maps;
	// main: fp-8 = 1, r1 = fp-8, call f; f: fp-16 = 2, r0 = *(r1), exit.
	Prog p = { BPF_ST_MEM(BPF_DW, 10, -8, 1), BPF_MOV64_REG(1, 10), BPF_ALU64_IMM(BPF_ADD, 1, -8),
		   BPF_CALL_REL(1), BPF_EXIT_INSN(), BPF_ST_MEM(BPF_DW, 10, -16, 2),
		   BPF_LDX_MEM(BPF_DW, 0, 1, 0), BPF_EXIT_INSN() };
	Result r = verify(p, maps.m, true, BPF_LOG_LEVEL2 | BPF_LOG_STATS);
	ASSERT_EQ(r.err, 0) << r.log;
	for (const char *want : { "func#0 @0\nfunc#1 @5\n", "caller:\n R10=fp0 fp-8=", "callee:\n frame1: R1=fp[0]-8 R10=fp0\n",
				  "returning from callee:\n frame1:", "to caller at 4:\n", "stack depth 8+16\n" })
		EXPECT_NE(r.log.find(want), std::string::npos) << want << "\nin:\n" << r.log;
	bpf_prog_free_kernel(r.prog);
}

// ---- precision: which scalars must match for a path to be pruned ----

// Two paths meet at a join: the first (taken first) with R7 = 0, the second
// with R7 = other. R9 holds a pointer to a 48-byte map value. After the join,
// tail uses R7 (or the slot -16 holding it) however the case wants. Enough
// instructions and jumps go before the join for a checkpoint to be kept
// there on the first path, so the second path is compared against it.
Prog diamond(int other, std::initializer_list<bpf_insn> tail, bool spill = false)
{
	std::vector<bpf_insn> body = { BPF_MOV64_REG(9, 0), BPF_LDX_MEM(BPF_W, 6, 9, 0), BPF_MOV64_IMM(7, other) };
	if (spill)
		body.push_back(BPF_STX_MEM(BPF_DW, 10, 7, -16));
	body.insert(body.end(), { BPF_MOV64_IMM(8, 1), BPF_MOV64_IMM(8, 2),
				  BPF_JMP_IMM(BPF_JNE, 6, 0, spill ? 3 : 2), BPF_MOV64_IMM(7, 0) });
	if (spill)
		body.push_back(BPF_STX_MEM(BPF_DW, 10, 7, -16));
	body.push_back(BPF_JMP_A(0));
	body.insert(body.end(), tail);
	Prog p = on_map1_value({});
	p.insert(p.end() - 2, body.begin(), body.end());
	return p;
}

TEST(BpfVerifier, precise_scalars_keep_apart_the_paths_they_decide)
{
	Maps maps;
	// A callee that returns its first argument, appended after the program.
	auto with_identity_callee = [](Prog p) {
		for (size_t i = 0; i < p.size(); i++)
			if (p[i].code == (BPF_JMP | BPF_CALL) && p[i].src_reg == BPF_PSEUDO_CALL)
				p[i].imm = (int32_t)(p.size() - i - 1);
		p.push_back(BPF_MOV64_REG(0, 1));
		p.push_back(BPF_EXIT_INSN());
		return p;
	};
	struct {
		const char *name;
		std::function<Prog(int)> prog;
		bool privileged_only;
	} cases[] = {
		{ "used as an offset", [](int v) {
			  return diamond(v, { BPF_ALU64_REG(BPF_ADD, 9, 7), BPF_LDX_MEM(BPF_DW, 0, 9, 0) });
		  }, false },
		{ "moved, then used as an offset", [](int v) {
			  return diamond(v, { BPF_MOV64_REG(2, 7), BPF_ALU64_REG(BPF_ADD, 9, 2),
					      BPF_LDX_MEM(BPF_DW, 0, 9, 0) });
		  }, false },
		{ "moved in 32 bits, then used as an offset", [](int v) {
			  return diamond(v, { BPF_MOV32_REG(2, 7), BPF_ALU64_REG(BPF_ADD, 9, 2),
					      BPF_LDX_MEM(BPF_DW, 0, 9, 0) });
		  }, false },
		{ "added to another scalar first", [](int v) {
			  return diamond(v, { BPF_MOV64_IMM(2, 0), BPF_ALU64_REG(BPF_ADD, 2, 7),
					      BPF_ALU64_REG(BPF_ADD, 9, 2), BPF_LDX_MEM(BPF_DW, 0, 9, 0) });
		  }, false },
		{ "spilled before the join, filled after", [](int v) {
			  return diamond(v, { BPF_LDX_MEM(BPF_DW, 2, 10, -16), BPF_ALU64_REG(BPF_ADD, 9, 2),
					      BPF_LDX_MEM(BPF_DW, 0, 9, 0) }, true);
		  }, true },
		{ "a conditional jump it decides", [](int v) {
			  return diamond(v, { BPF_JMP_IMM(BPF_JLE, 7, 40, 1), BPF_ALU64_IMM(BPF_ADD, 9, 48),
					      BPF_LDX_MEM(BPF_DW, 0, 9, 0) });
		  }, false },
		{ "a jump against a register it decides", [](int v) {
			  return diamond(v, { BPF_MOV64_IMM(3, 40), BPF_JMP_REG(BPF_JLE, 7, 3, 1),
					      BPF_ALU64_IMM(BPF_ADD, 9, 48), BPF_LDX_MEM(BPF_DW, 0, 9, 0) });
		  }, false },
		{ "passed to a subprogram and returned", [&](int v) {
			  return with_identity_callee(diamond(v, { BPF_MOV64_REG(1, 7), BPF_CALL_REL(0),
								   BPF_ALU64_REG(BPF_ADD, 9, 0),
								   BPF_LDX_MEM(BPF_DW, 0, 9, 0) }));
		  }, true },
	};
	for (auto &c : cases) {
		for (bool privileged : { true, false }) {
			// Spilled scalars and subprogram calls need the BPF right.
			if (!privileged && c.privileged_only)
				continue;
			std::string name = std::string(c.name) + (privileged ? "" : ", unprivileged");
			Result good = verify(c.prog(40), maps.m, privileged, BPF_LOG_LEVEL2);
			EXPECT_EQ(good.err, 0) << name << "\nlog:\n" << good.log;
			bpf_prog_free_kernel(good.prog);
			Result bad = verify(c.prog(48), maps.m, privileged, BPF_LOG_LEVEL2);
			EXPECT_EQ(bad.err, -EACCES) << name << ": the second path was pruned\nlog:\n" << bad.log;
			EXPECT_NE(bad.log.find("invalid access to map value, value_size=48 off=48 size=8\n"),
				  std::string::npos)
				<< name << "\nlog:\n" << bad.log;
			// Only loaders with the BPF right track precision; for others
			// every scalar is exact from the start.
			EXPECT_EQ(bad.log.find("mark_precise: ") != std::string::npos, privileged) << name;
			bpf_prog_free_kernel(bad.prog);
		}
	}
}

TEST(BpfVerifier, imprecise_scalars_prune_and_the_walk_is_logged)
{
	Maps maps;
	// The second path's R7 differs but is never read after the join: it is
	// pruned there. For an unprivileged loader every scalar is exact.
	for (bool privileged : { true, false }) {
		Result r = verify(diamond(48, {}), maps.m, privileged, BPF_LOG_LEVEL2);
		ASSERT_EQ(r.err, 0) << r.log;
		EXPECT_EQ(r.log.find("from 14 to 17: safe\n") != std::string::npos, privileged) << r.log;
		// Unprivileged, the second path is compared with the one state kept
		// at the join and goes on; a hit is not counted.
		EXPECT_NE(r.log.find(privileged ? "max_states_per_insn 0 total_states "
						: "max_states_per_insn 1 total_states "),
			  std::string::npos)
			<< r.log;
		bpf_prog_free_kernel(r.prog);
	}
	// Twenty diamonds in a row over a value nobody reads: a path per
	// diamond, not one per combination.
	Prog many = on_map1_value({ BPF_LDX_MEM(BPF_W, 6, 0, 0) });
	many.resize(many.size() - 2);
	for (int i = 0; i < 20; i++)
		many.insert(many.end(), { BPF_MOV64_IMM(7, i), BPF_JMP_IMM(BPF_JSET, 6, 1 << i, 1),
					  BPF_MOV64_IMM(7, -i), BPF_MOV64_IMM(8, i), BPF_JMP_A(0) });
	many.insert(many.end(), { BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() });
	Result r = verify(many, maps.m, true, BPF_LOG_STATS);
	ASSERT_EQ(r.err, 0) << r.log;
	size_t stat = r.log.find("processed ");
	ASSERT_NE(stat, std::string::npos) << r.log;
	unsigned long processed = std::stoul(r.log.substr(stat + 10));
	EXPECT_LT(processed, 400ul) << r.log;
	bpf_prog_free_kernel(r.prog);

	// The walk from a fill back through the spill to the constant, each
	// step with the instruction it passes, the parent state it marks, and
	// the hand-over of the mark to a path pruned at the join.
	r = verify(diamond(0, { BPF_LDX_MEM(BPF_DW, 2, 10, -16), BPF_ALU64_REG(BPF_ADD, 9, 2),
				BPF_LDX_MEM(BPF_DW, 0, 9, 0) }, true),
		   maps.m, true, BPF_LOG_LEVEL2);
	ASSERT_EQ(r.err, 0) << r.log;
	size_t at = 0;
	for (const char *want : {
		     "mark_precise: frame0: last_idx 20 first_idx 19 subseq_idx -1 \n",
		     "mark_precise: frame0: regs=r2 stack= before 19: (79) r2 = *(u64 *)(r10 -16)\n",
		     "mark_precise: frame0: parent state regs= stack=-16:  R0=map_value(ks=4,vs=48) R6=0 R7=0 "
		     "R8=2 R9=map_value(ks=4,vs=48) R10=fp0 fp-8=0000???? fp-16=P0\n",
		     "mark_precise: frame0: last_idx 18 first_idx 9 subseq_idx 19 \n",
		     "mark_precise: frame0: regs= stack=-16 before 17: (7b) *(u64 *)(r10 -16) = r7\n",
		     "mark_precise: frame0: regs=r7 stack= before 16: (b7) r7 = 0\n",
		     "frame 0: propagating fp-16\n",
		     "mark_precise: frame0: regs= stack=-16 before 12: (7b) *(u64 *)(r10 -16) = r7\n",
		     "mark_precise: frame0: regs=r7 stack= before 11: (b7) r7 = 0\n",
		     "from 15 to 19: safe\n" }) {
		size_t pos = r.log.find(want, at);
		EXPECT_NE(pos, std::string::npos) << "wanted, in order: " << want << "\nlog:\n" << r.log;
		if (pos != std::string::npos)
			at = pos;
	}
	bpf_prog_free_kernel(r.prog);

	// A scalar that once was a stack pointer used as a store's base: the
	// walk cannot follow it and marks every scalar precise instead.
	r = verify(on_map1_value({ BPF_MOV64_REG(6, 10), BPF_ST_MEM(BPF_DW, 6, -16, 0),
				   BPF_ALU64_REG(BPF_SUB, 6, 10), BPF_ALU64_REG(BPF_ADD, 0, 6),
				   BPF_LDX_MEM(BPF_DW, 1, 0, 0) }),
		   maps.m, true, BPF_LOG_LEVEL2);
	EXPECT_EQ(r.err, -EACCES);
	EXPECT_NE(r.log.find("mark_precise: frame0: regs=r6 stack= before 10: (7a) *(u64 *)(r6 -16) = 0\n"
			     "mark_precise: frame0: falling back to forcing all scalars precise\n"),
		  std::string::npos)
		<< r.log;
	bpf_prog_free_kernel(r.prog);
}

// ---- the fuzz: random and mutated programs over the maps ----

struct Gen {
	std::mt19937_64 rng;
	explicit Gen(uint64_t seed) : rng(seed) {}
	uint32_t pick(uint32_t n) { return rng() % n; }
	int32_t imm()
	{
		static const int32_t edges[] = { 0, 1, -1, 2, 4, 7, 8, 15, 16, 31, 32, 47, 48, 63, 64, 255, -8, -16, INT32_MIN, INT32_MAX };
		return pick(2) ? edges[pick(sizeof(edges) / 4)] : (int32_t)rng();
	}
	uint8_t reg() { return pick(11); }
	uint8_t sz()
	{
		static const uint8_t s[] = { BPF_B, BPF_H, BPF_W, BPF_DW };
		return s[pick(4)];
	}
	int16_t stack_off() { return -(int16_t)(8 * (1 + pick(8))) + (pick(4) ? 0 : pick(8)); }

	bpf_insn alu()
	{
		static const uint8_t ops[] = { BPF_ADD, BPF_SUB, BPF_MUL, BPF_DIV, BPF_OR, BPF_AND, BPF_LSH,
					       BPF_RSH, BPF_MOD, BPF_XOR, BPF_MOV, BPF_ARSH, BPF_NEG };
		uint8_t op = ops[pick(13)];
		uint8_t cls = pick(2) ? BPF_ALU64 : BPF_ALU;
		if (op == BPF_NEG)
			return BPF_RAW_INSN(cls | op, reg(), 0, 0, 0);
		int16_t off = (op == BPF_DIV || op == BPF_MOD) ? pick(2) : 0;
		if (pick(2))
			return BPF_RAW_INSN(cls | op | BPF_X, pick(10), reg(), off, 0);
		int32_t i = imm();
		if (op == BPF_LSH || op == BPF_RSH || op == BPF_ARSH)
			i = pick(cls == BPF_ALU64 ? 64 : 32);
		return BPF_RAW_INSN(cls | op | BPF_K, pick(10), 0, off, i);
	}

	void emit(Prog &p, int remaining)
	{
		switch (pick(12)) {
		case 0: case 1: case 2:
			p.push_back(alu());
			break;
		case 3:
			p.push_back(BPF_STX_MEM(sz(), pick(2) ? 10 : reg(), reg(), stack_off()));
			break;
		case 4:
			p.push_back(BPF_LDX_MEM(sz(), pick(10), pick(2) ? 10 : reg(), stack_off()));
			break;
		case 5:
			p.push_back(BPF_ST_MEM(sz(), pick(2) ? 10 : reg(), stack_off(), imm()));
			break;
		case 6: {
			// A lookup in one of the maps with a key from the stack.
			uint32_t m = pick(2);
			int16_t off = -8 * (1 + pick(4));
			p.push_back(BPF_ST_MEM(BPF_DW, 10, off, pick(4)));
			p.push_back(BPF_MOV64_REG(2, 10));
			p.push_back(BPF_ALU64_IMM(BPF_ADD, 2, off));
			bpf_insn ld[] = { BPF_LD_IMM64_RAW(1, BPF_PSEUDO_MAP_IDX, m) };
			p.insert(p.end(), ld, ld + 2);
			p.push_back(BPF_EMIT_CALL(BPF_FUNC_map_lookup_elem));
			break;
		}
		case 7: {
			// Loads and stores through r0 as if it were a map value.
			int16_t off = pick(56) - 4;
			if (pick(2))
				p.push_back(BPF_LDX_MEM(sz(), pick(10), 0, off));
			else
				p.push_back(BPF_STX_MEM(sz(), 0, reg(), off));
			break;
		}
		case 8: {
			static const uint8_t ops[] = { BPF_JEQ, BPF_JGT, BPF_JGE, BPF_JSET, BPF_JNE, BPF_JSGT,
						       BPF_JSGE, BPF_JLT, BPF_JLE, BPF_JSLT, BPF_JSLE };
			uint8_t cls = pick(3) ? BPF_JMP : BPF_JMP32;
			int16_t off = pick(remaining > 1 ? remaining : 1) - (pick(8) == 0 ? 3 : 0);
			if (pick(2))
				p.push_back(BPF_RAW_INSN(cls | ops[pick(11)] | BPF_K, reg(), 0, off, imm()));
			else
				p.push_back(BPF_RAW_INSN(cls | ops[pick(11)] | BPF_X, reg(), reg(), off, 0));
			break;
		}
		case 9:
			p.push_back(BPF_LDX_MEM(sz(), pick(10), 1, pick(64)));
			break;
		case 10:
			p.push_back(BPF_ALU64_REG(pick(2) ? BPF_ADD : BPF_SUB, pick(10), reg()));
			break;
		default: {
			static const int32_t ops[] = { BPF_ADD, BPF_ADD | BPF_FETCH, BPF_XCHG, BPF_CMPXCHG,
						       BPF_OR | BPF_FETCH };
			int32_t op = ops[pick(5)];
			uint8_t size = pick(2) ? BPF_DW : BPF_W;
			uint8_t dst = pick(2) ? 10 : 0;
			p.push_back(BPF_ATOMIC_OP(size, op, dst, pick(10), stack_off()));
			break;
		}
		}
	}

	Prog program()
	{
		// Registers start written (constants and unknown context words) and
		// the stack filled, so that most mutations meet the interesting checks.
		Prog p = { BPF_MOV64_IMM(0, 0) };
		for (uint8_t r = 2; r <= 9; r++)
			p.push_back(pick(2) ? BPF_MOV64_IMM(r, imm()) : BPF_LDX_MEM(sz(), r, 1, 8 * pick(8)));
		for (int16_t off = -8; off >= -64; off -= 8)
			p.push_back(BPF_STX_MEM(BPF_DW, 10, 2 + pick(8), off));
		int n = 4 + pick(24);
		for (int i = 0; i < n; i++)
			emit(p, n - i);
		p.push_back(BPF_MOV64_IMM(0, 0));
		p.push_back(BPF_EXIT_INSN());
		return p;
	}

	void mutate(Prog &p)
	{
		int n = 1 + pick(3);
		for (int i = 0; i < n; i++) {
			bpf_insn &x = p[pick(p.size())];
			switch (pick(5)) {
			case 0: x.off += (int16_t)(pick(17) - 8); break;
			case 1: x.imm = imm(); break;
			case 2: x.dst_reg = reg(); break;
			case 3: x.src_reg = reg(); break;
			default: x.code ^= (uint8_t)(1 << pick(8)); break;
			}
		}
	}
};

// Loads that name maps by descriptor: each map is taken once however often
// it is named, the table holds at most 64, and malformed loads are refused
// with their messages. Descriptor n names maps[n % 3] here.
struct FdTable {
	static Maps *maps;
	static int gets, puts;
	static bpf_map *get(int fd)
	{
		if (fd < 0 || fd >= 1000)
			return (bpf_map *)ERR_PTR(-EBADF);
		gets++;
		return maps->m[fd % 3];
	}
	static void put(bpf_map *) { puts++; }
};
Maps *FdTable::maps;
int FdTable::gets, FdTable::puts;

Result verify_fds(const Prog &p, bpf_used_maps *used)
{
	bpf_prog *prog = bpf_prog_alloc_kernel(p.size());
	prog->type = BPF_PROG_TYPE_SYSCALL;
	__builtin_memcpy(prog->insnsi, p.data(), p.size() * sizeof(bpf_insn));
	std::vector<char> buf(1 << 14);
	bpf_verifier_log log = {};
	EXPECT_EQ(bpf_vlog_init(&log, 1, UserPtr<char>::from_addr((unsigned long)buf.data()),
				buf.size()),
		  0);
	bpf_verifier_caps caps = { true, true, true };
	int err = bpf_check_prog_used(&prog, used, &caps, &log);
	u32 true_size;
	bpf_vlog_finalize(&log, &true_size);
	return { err, std::string(buf.data()), prog };
}

TEST(BpfVerifier, loads_by_descriptor_take_each_map_once)
{
	Maps maps;
	FdTable::maps = &maps;
	auto used = std::make_unique<bpf_used_maps>();

	auto reset = [&] {
		*used = {};
		used->get = FdTable::get;
		used->put = FdTable::put;
		FdTable::gets = FdTable::puts = 0;
	};
	auto run_ok = [](const Result &r) {
		if (!r.err) {
			std::vector<uint64_t> ctx(8);
			r.prog->bpf_func(ctx.data(), r.prog->insnsi);
		}
		bpf_prog_free_kernel(r.prog);
	};

	// Descriptors 0 and 3 are the same map: one entry, one reference kept.
	reset();
	Prog p = { BPF_LD_IMM64_RAW(1, BPF_PSEUDO_MAP_FD, 0), BPF_LD_IMM64_RAW(2, BPF_PSEUDO_MAP_FD, 3),
		   BPF_LD_IMM64_RAW(3, BPF_PSEUDO_MAP_FD, 1), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() };
	Result r = verify_fds(p, used.get());
	EXPECT_EQ(r.err, 0) << r.log;
	EXPECT_EQ(used->cnt, 2u);
	EXPECT_EQ(FdTable::gets - FdTable::puts, 2);
	// Accepted: the loads are plain loads of the map addresses.
	EXPECT_EQ(r.prog->insnsi[0].src_reg, 0);
	EXPECT_EQ((uint64_t)(uint32_t)r.prog->insnsi[0].imm | ((uint64_t)(uint32_t)r.prog->insnsi[1].imm << 32),
		  (uint64_t)(uintptr_t)maps.m[0]);
	run_ok(r);

	struct Bad {
		const char *name;
		Prog prog;
		bool fd_array;
		int err;
		const char *message;
	};
	Prog second_imm = { BPF_LD_IMM64_RAW(1, BPF_PSEUDO_MAP_FD, 0), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() };
	second_imm[1].imm = 1;
	Prog far_value = { BPF_LD_IMM64_RAW(1, BPF_PSEUDO_MAP_VALUE, 1), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() };
	far_value[1].imm = 0x20000000;
	std::vector<Bad> bad = {
		{ "descriptor of no map",
		  { BPF_LD_IMM64_RAW(1, BPF_PSEUDO_MAP_FD, 1000), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() },
		  false, -EBADF, "fd 1000 is not pointing to valid bpf_map\n" },
		{ "map load with a second immediate", second_imm, false, -EINVAL,
		  "unrecognized bpf_ld_imm64 insn\n" },
		{ "value offset too far", far_value, false, -EINVAL,
		  "direct value offset of 536870912 is not allowed\n" },
		{ "index without a descriptor array",
		  { BPF_LD_IMM64_RAW(1, BPF_PSEUDO_MAP_IDX, 0), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() },
		  false, -EPROTO, "fd_idx without fd_array is invalid\n" },
		{ "wide load without its second half",
		  { BPF_MOV64_IMM(0, 0), BPF_RAW_INSN(BPF_LD | BPF_DW | BPF_IMM, 1, BPF_PSEUDO_MAP_FD, 0, 0),
		    BPF_EXIT_INSN() },
		  false, -EINVAL, "invalid bpf_ld_imm64 insn\n" },
		{ "wide load as the last instruction",
		  { BPF_MOV64_IMM(0, 0), BPF_RAW_INSN(BPF_LD | BPF_DW | BPF_IMM, 1, BPF_PSEUDO_MAP_FD, 0, 0) },
		  false, -EINVAL, "last insn is not an exit or jmp\n" },
		{ "unknown pseudo source",
		  { BPF_LD_IMM64_RAW(1, 7, 0), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() }, false, -EINVAL,
		  "unrecognized bpf_ld_imm64 insn\n" },
	};
	for (const Bad &c : bad) {
		SCOPED_TRACE(c.name);
		reset();
		r = verify_fds(c.prog, used.get());
		EXPECT_EQ(r.err, c.err) << r.log;
		EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
		bpf_prog_free_kernel(r.prog);
	}

	// By index through the caller's descriptor array: entry 1 is descriptor 5 (map 2).
	reset();
	int32_t fds[2] = { 0, 5 };
	used->fd_array = UserPtr<const s32>::from_addr((unsigned long)fds);
	r = verify_fds({ BPF_LD_IMM64_RAW(1, BPF_PSEUDO_MAP_IDX, 1), BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() },
		       used.get());
	EXPECT_EQ(r.err, 0) << r.log;
	ASSERT_EQ(used->cnt, 1u);
	EXPECT_EQ(used->maps[0], maps.m[2]);
	run_ok(r);

	// The table holds 64 maps; the 65th distinct one is refused. Distinct
	// maps are faked by descriptors whose lookups hand out distinct objects.
	static bpf_map fakes[65];
	struct Many {
		static bpf_map *get(int fd) { return &fakes[fd]; }
	};
	reset();
	used->get = Many::get;
	Prog many;
	for (int i = 0; i < 65; i++) {
		bpf_insn ld[2] = { BPF_LD_IMM64_RAW(1, BPF_PSEUDO_MAP_FD, i) };
		many.push_back(ld[0]);
		many.push_back(ld[1]);
	}
	many.push_back(BPF_MOV64_IMM(0, 0));
	many.push_back(BPF_EXIT_INSN());
	r = verify_fds(many, used.get());
	EXPECT_EQ(r.err, -E2BIG);
	EXPECT_NE(r.log.find("The total number of maps per program has reached the limit of 64\n"),
		  std::string::npos)
		<< r.log;
	EXPECT_EQ(used->cnt, 64u);
	bpf_prog_free_kernel(r.prog);
}

TEST(BpfVerifier, fuzz_accepted_programs_run_safely)
{
	Maps maps;
	uint8_t value[48] = {};
	for (uint32_t k = 0; k < 4; k++) {
		uint64_t key = k;
		maps.m[0]->ops->map_update_elem(maps.m[0], &key, value, 0);
	}
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
	Gen gen(20261217);
	int accepted = 0, tried = 0;
	// The context is the syscall program's plain buffer of up to 64 KiB.
	std::vector<uint8_t> ctx(65536 + 8);
	while (std::chrono::steady_clock::now() < deadline && tried < 200000) {
		Prog p = gen.program();
		for (int round = 0; round < 4; round++) {
			tried++;
			bool privileged = gen.pick(2);
			bpf_prog *prog = bpf_prog_alloc_kernel(p.size());
			prog->type = BPF_PROG_TYPE_SYSCALL;
			__builtin_memcpy(prog->insnsi, p.data(), p.size() * sizeof(bpf_insn));
			bpf_verifier_log log = {};
			bpf_verifier_caps caps = { privileged, privileged, privileged };
			int err = bpf_check_prog(&prog, maps.m, 3, &caps, &log);
			if (err == 0) {
				accepted++;
				// Runs on many inputs; ASan catches a bad access, the
				// instruction count bounds the run.
				for (int run = 0; run < 8; run++) {
					for (auto &b : ctx)
						b = (uint8_t)gen.rng();
					prog->bpf_func(ctx.data(), prog->insnsi);
				}
			}
			bpf_prog_free_kernel(prog);
			gen.mutate(p);
		}
	}
	RecordProperty("accepted", accepted);
	RecordProperty("tried", tried);
	// The run is bounded by time, so how many programs it tries depends on
	// the machine's load: judge the generator by its share of valid ones.
	EXPECT_GT(accepted, 0);
	EXPECT_GE(accepted * 1000, tried) << "the generator should produce some valid programs (" << accepted
					  << " of " << tried << " accepted)";
}

// ---- tristate numbers ----

TEST(BpfTnum, stated_cases_and_soundness)
{
	EXPECT_TRUE(tnum_equals_const(tnum_range(0, 0), 0));
	EXPECT_TRUE(tnum_is_unknown(tnum_range(0, ~0ULL)));
	tnum t = tnum_range(4, 7);
	EXPECT_EQ(t.value, 4u);
	EXPECT_EQ(t.mask, 3u);
	t = tnum_range(5, 8);
	EXPECT_EQ(t.value, 0u);
	EXPECT_EQ(t.mask, 15u);
	EXPECT_TRUE(tnum_equals_const(tnum_add(tnum_const(~0ULL), tnum_const(1)), 0));
	char buf[80];
	tnum_sbin(buf, sizeof(buf), TNUM(0x5, 0x2));
	EXPECT_EQ(std::string(buf), std::string(61, '0') + "1x1");

	// Soundness: every concrete result lies in the abstract result.
	std::mt19937_64 rng(5);
	auto member = [&](tnum a) {
		return a.value | (rng() & a.mask);
	};
	auto rand_tnum = [&]() {
		uint64_t m = rng() & rng();
		return TNUM(rng() & ~m, m);
	};
	for (int i = 0; i < 100000; i++) {
		tnum a = rand_tnum(), b = rand_tnum();
		uint64_t x = member(a), y = member(b);
		uint8_t s = rng() % 64;
		ASSERT_TRUE(tnum_in(tnum_add(a, b), tnum_const(x + y)));
		ASSERT_TRUE(tnum_in(tnum_sub(a, b), tnum_const(x - y)));
		ASSERT_TRUE(tnum_in(tnum_mul(a, b), tnum_const(x * y)));
		ASSERT_TRUE(tnum_in(tnum_and(a, b), tnum_const(x & y)));
		ASSERT_TRUE(tnum_in(tnum_or(a, b), tnum_const(x | y)));
		ASSERT_TRUE(tnum_in(tnum_xor(a, b), tnum_const(x ^ y)));
		ASSERT_TRUE(tnum_in(tnum_lshift(a, s), tnum_const(x << s)));
		ASSERT_TRUE(tnum_in(tnum_rshift(a, s), tnum_const(x >> s)));
		ASSERT_TRUE(tnum_in(tnum_arshift(a, s, 64), tnum_const((uint64_t)((int64_t)x >> s))));
		ASSERT_TRUE(tnum_in(tnum_arshift(a, s % 32, 32),
				    tnum_const((uint32_t)((int32_t)x >> (s % 32)))));
		uint64_t lo = x < y ? x : y, hi = x < y ? y : x;
		ASSERT_TRUE(tnum_in(tnum_range(lo, hi), tnum_const(lo + (rng() % (hi - lo + 1 ? hi - lo + 1 : 1)))));
		ASSERT_EQ(a.value & a.mask, 0u);
	}
}

// ---- the log ----

// The statistics bit adds the time and the stack depth before the count of
// processed instructions, on acceptance and on rejection alike.
TEST(BpfVerifierLog, statistics_lines)
{
	Maps maps;
	for (bool bad : { false, true }) {
		Prog p = { BPF_ST_MEM(BPF_DW, 10, -16, 5), BPF_LDX_MEM(BPF_DW, 0, 10, -16),
			   bad ? BPF_MOV64_REG(0, 3) : BPF_MOV64_IMM(0, 0), BPF_EXIT_INSN() };
		Result r = verify(p, maps.m, false, BPF_LOG_STATS);
		EXPECT_EQ(r.err, bad ? -EACCES : 0) << r.log;
		size_t time = r.log.find("verification time ");
		size_t depth = r.log.find(" usec\nstack depth 16\nprocessed ");
		EXPECT_NE(time, std::string::npos) << r.log;
		EXPECT_NE(depth, std::string::npos) << r.log;
		EXPECT_LT(time, depth) << r.log;
		bpf_prog_free_kernel(r.prog);
	}
}

TEST(BpfVerifierLog, fixed_and_rotating_modes_keep_their_ends)
{
	for (bool fixed : { true, false }) {
		char buf[10];
		memset(buf, 'X', sizeof(buf));
		bpf_verifier_log log = {};
		ASSERT_EQ(bpf_vlog_init(&log, 1 | (fixed ? BPF_LOG_FIXED : 0),
					UserPtr<char>::from_addr((unsigned long)buf), sizeof(buf)),
			  0);
		bpf_log(&log, "abcdefghijklmno\n");
		u32 true_size;
		EXPECT_EQ(bpf_vlog_finalize(&log, &true_size), -ENOSPC);
		EXPECT_EQ(true_size, 17u);
		if (fixed)
			EXPECT_EQ(std::string(buf, 10), std::string("abcdefghi\0", 10));
		else
			EXPECT_EQ(std::string(buf, 10), std::string("hijklmno\n\0", 10));
	}
	bpf_verifier_log log = {};
	char b[4];
	EXPECT_EQ(bpf_vlog_init(&log, 1, UserPtr<char>(), 0), 0);
	EXPECT_EQ(bpf_vlog_init(&log, 1, UserPtr<char>::from_addr((unsigned long)b), 0), -EINVAL);
	EXPECT_EQ(bpf_vlog_init(&log, 0, UserPtr<char>::from_addr((unsigned long)b), 4), -EINVAL);
	EXPECT_EQ(bpf_vlog_init(&log, BPF_LOG_KERNEL, UserPtr<char>::from_addr((unsigned long)b), 4),
		  -EINVAL);
}

TEST(BpfVerifierLog, rotating_log_across_many_messages)
{
	// Many messages through a small ring: the finalised buffer is the tail of the whole text.
	std::string all;
	char buf[37];
	bpf_verifier_log log = {};
	ASSERT_EQ(bpf_vlog_init(&log, 1, UserPtr<char>::from_addr((unsigned long)buf), sizeof(buf)), 0);
	for (int i = 0; i < 50; i++) {
		bpf_log(&log, "line %d\n", i);
		all += "line " + std::to_string(i) + "\n";
	}
	u32 true_size;
	EXPECT_EQ(bpf_vlog_finalize(&log, &true_size), -ENOSPC);
	EXPECT_EQ(true_size, all.size() + 1);
	EXPECT_EQ(std::string(buf), all.substr(all.size() - 36));
}

} // namespace
