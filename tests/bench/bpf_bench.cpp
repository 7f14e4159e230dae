// BPF runtime speed: interpreter instructions per second on a loop-heavy
// program, verifier time and processed instructions on programs of a few
// thousand instructions, and hash-map lookups against std::unordered_map
// on the same keys.
//
// Run: make bench && build/bench/bpf_bench
#include <benchmark/benchmark.h>

#include <random>
#include <unordered_map>
#include <vector>

#include "kavro_host.h"

#include <kavro/bpf_verifier.h>
#include <kavro/cpumask.h>

namespace {

using Prog = std::vector<bpf_insn>;

void set_cpus()
{
	for (int cpu = 0; cpu < 4; cpu++)
		set_cpu_possible(cpu, true);
}

bpf_prog *load(const Prog &p, bpf_map *const *maps, u32 nr, bool privileged, u32 *processed)
{
	bpf_prog *prog = bpf_prog_alloc_kernel(p.size());
	prog->type = BPF_PROG_TYPE_SYSCALL;
	__builtin_memcpy(prog->insnsi, p.data(), p.size() * sizeof(bpf_insn));
	bpf_verifier_log log = {};
	bpf_verifier_caps caps = { privileged, privileged, privileged };
	if (bpf_check_prog(&prog, maps, nr, &caps, &log)) {
		bpf_prog_free_kernel(prog);
		return nullptr;
	}
	if (processed)
		*processed = prog->aux->verified_insns;
	return prog;
}

// A counted loop of 8 ALU instructions and a compare: 10 instructions per round.
void BM_interpreter_loop(benchmark::State &state)
{
	const int rounds = 100000;
	Prog p = { BPF_MOV64_IMM(0, 0), BPF_MOV64_IMM(1, 0), BPF_MOV64_IMM(2, 3),
		   BPF_ALU64_IMM(BPF_ADD, 1, 1), BPF_ALU64_REG(BPF_ADD, 0, 1), BPF_ALU64_IMM(BPF_XOR, 0, 0x55),
		   BPF_ALU64_REG(BPF_MUL, 2, 1), BPF_ALU64_IMM(BPF_RSH, 2, 3), BPF_ALU64_REG(BPF_SUB, 0, 2),
		   BPF_ALU64_IMM(BPF_AND, 0, 0xffff), BPF_ALU32_IMM(BPF_LSH, 2, 1),
		   BPF_JMP_IMM(BPF_JLT, 1, rounds, -9), BPF_EXIT_INSN() };
	u32 processed;
	bpf_prog *prog = load(p, nullptr, 0, true, &processed);
	if (!prog) {
		state.SkipWithError("not accepted");
		return;
	}
	char ctx[8];
	for (auto _ : state)
		benchmark::DoNotOptimize(prog->bpf_func(ctx, prog->insnsi));
	state.counters["insns/s"] = benchmark::Counter(double(rounds) * 9 * state.iterations(),
						       benchmark::Counter::kIsRate);
	bpf_prog_free_kernel(prog);
}
BENCHMARK(BM_interpreter_loop)->Unit(benchmark::kMillisecond);

// n straight-line blocks of lookups, null checks and value arithmetic.
Prog big_program(int blocks)
{
	Prog p = { BPF_MOV64_IMM(6, 0) };
	for (int i = 0; i < blocks; i++) {
		Prog b = { BPF_ST_MEM(BPF_DW, 10, -8, i), BPF_MOV64_REG(2, 10), BPF_ALU64_IMM(BPF_ADD, 2, -8),
			   BPF_LD_IMM64_RAW(1, BPF_PSEUDO_MAP_IDX, 0), BPF_EMIT_CALL(BPF_FUNC_map_lookup_elem),
			   BPF_JMP_IMM(BPF_JEQ, 0, 0, 4), BPF_LDX_MEM(BPF_DW, 3, 0, 0),
			   BPF_ALU64_IMM(BPF_AND, 3, 7), BPF_ALU64_REG(BPF_ADD, 0, 3),
			   BPF_LDX_MEM(BPF_B, 4, 0, 0), BPF_ALU64_IMM(BPF_ADD, 6, 1) };
		p.insert(p.end(), b.begin(), b.end());
	}
	p.push_back(BPF_MOV64_REG(0, 6));
	p.push_back(BPF_EXIT_INSN());
	return p;
}

void BM_verifier(benchmark::State &state)
{
	set_cpus();
	bpf_attr attr = {};
	attr.map_type = BPF_MAP_TYPE_HASH;
	attr.key_size = 8;
	attr.value_size = 16;
	attr.max_entries = 64;
	bpf_map *map = bpf_map_create_kernel(&attr);
	Prog p = big_program(state.range(0));
	u32 processed = 0;
	for (auto _ : state) {
		bpf_prog *prog = load(p, &map, 1, false, &processed);
		if (!prog) {
			state.SkipWithError("not accepted");
			break;
		}
		bpf_prog_free_kernel(prog);
	}
	state.counters["insns"] = p.size();
	state.counters["processed"] = processed;
	bpf_map_free_kernel(map);
}
BENCHMARK(BM_verifier)->Arg(100)->Arg(300)->Arg(900)->Unit(benchmark::kMillisecond);

std::vector<u64> keys(size_t n, u64 seed)
{
	std::mt19937_64 rng(seed);
	std::vector<u64> k(n);
	for (auto &x : k)
		x = rng();
	return k;
}

void BM_hash_map_lookup(benchmark::State &state)
{
	set_cpus();
	const u32 n = state.range(0);
	bpf_attr attr = {};
	attr.map_type = BPF_MAP_TYPE_HASH;
	attr.key_size = 8;
	attr.value_size = 8;
	attr.max_entries = n;
	bpf_map *map = bpf_map_create_kernel(&attr);
	auto k = keys(n, 1);
	for (u64 &x : k)
		map->ops->map_update_elem(map, &x, &x, 0);
	size_t i = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(map->ops->map_lookup_elem(map, &k[i]));
		i = i + 1 == n ? 0 : i + 1;
	}
	bpf_map_free_kernel(map);
}
BENCHMARK(BM_hash_map_lookup)->Arg(1024)->Arg(65536);

void BM_unordered_map_lookup(benchmark::State &state)
{
	const u32 n = state.range(0);
	std::unordered_map<u64, u64> m;
	auto k = keys(n, 1);
	for (u64 x : k)
		m[x] = x;
	size_t i = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(m.find(k[i]));
		i = i + 1 == n ? 0 : i + 1;
	}
}
BENCHMARK(BM_unordered_map_lookup)->Arg(1024)->Arg(65536);

} // namespace
