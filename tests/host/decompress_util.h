// Helpers for the decompressor tests: archives made at test time by the
// distribution's own compression tools, and the callbacks of the boot
// decompressor calling convention.
#pragma once

#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

using Bytes = std::vector<unsigned char>;

// Runs "cmd" with data on its standard input; returns its standard output.
inline Bytes run_tool(const std::string &cmd, const Bytes &data)
{
	char in_path[] = "/tmp/kavro-dec-in-XXXXXX";
	int fd = mkstemp(in_path);
	EXPECT_GE(fd, 0);
	if (!data.empty())
		EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
	close(fd);
	std::string full = cmd + " < " + in_path;
	FILE *p = popen(full.c_str(), "r");
	Bytes out;
	unsigned char buf[65536];
	size_t n;
	while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.insert(out.end(), buf, buf + n);
	int status = p ? pclose(p) : -1;
	EXPECT_EQ(status, 0) << cmd;
	unlink(in_path);
	return out;
}

// Compressible but not trivial: text-like runs mixed with noise.
inline Bytes sample_data(size_t n, unsigned seed = 1)
{
	std::mt19937 rng(seed);
	Bytes v(n);
	static const char words[] = "the quick brown fox jumps over the lazy dog kernel ";
	for (size_t i = 0; i < n; i++)
		v[i] = (rng() % 8) ? (unsigned char)words[(i / 3 + rng() % 4) % (sizeof(words) - 1)]
				   : (unsigned char)rng();
	return v;
}

// The callbacks see the test's state through these thread-locals.
struct DecState {
	const Bytes *input = nullptr;
	size_t input_pos = 0;
	size_t fill_chunk = 4096;
	Bytes output;
	long flush_short_after = -1;
	std::vector<std::string> errors;
};

inline thread_local DecState *dec_state;

inline long dec_fill(void *buf, unsigned long size)
{
	DecState *s = dec_state;
	size_t n = std::min<size_t>({size, s->fill_chunk, s->input->size() - s->input_pos});
	std::copy_n(s->input->data() + s->input_pos, n, static_cast<unsigned char *>(buf));
	s->input_pos += n;
	return (long)n;
}

inline long dec_flush(void *buf, unsigned long count)
{
	DecState *s = dec_state;
	if (s->flush_short_after >= 0 && s->output.size() + count > (size_t)s->flush_short_after)
		return (long)count - 1;
	auto *p = static_cast<unsigned char *>(buf);
	s->output.insert(s->output.end(), p, p + count);
	return (long)count;
}

inline void dec_error(const char *msg)
{
	dec_state->errors.push_back(msg);
}

// A bounded random-mutation fuzz loop: flips, truncations and splices of
// a valid archive, fed through fill/flush so no caller buffer can overrun.
template <typename Fn> void fuzz_decompressor(Fn fn, const Bytes &valid, int rounds, unsigned seed)
{
	std::mt19937 rng(seed);
	for (int r = 0; r < rounds; r++) {
		Bytes m = valid;
		int kind = r % 4;
		if (kind == 0 || kind == 3) {
			int flips = 1 + rng() % 8;
			for (int k = 0; k < flips; k++)
				m[rng() % m.size()] ^= (unsigned char)(1u << (rng() % 8));
		}
		if (kind == 1 || kind == 3)
			m.resize(rng() % (m.size() + 1));
		if (kind == 2) {
			size_t at = rng() % m.size();
			for (size_t k = at; k < m.size() && k < at + 16; k++)
				m[k] = (unsigned char)rng();
		}
		DecState st;
		st.input = &m;
		st.fill_chunk = 1 + rng() % 5000;
		dec_state = &st;
		fn(m, st);
		dec_state = nullptr;
	}
}
