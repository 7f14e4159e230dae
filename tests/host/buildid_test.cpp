#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kavro_host.h"

#include <kavro/buildid.h>
#include <kavro/errno.h>

// The image's notes section as the linker script bounds it: one build-ID
// note of 20 bytes (0x01 to 0x14).
__asm__(".pushsection .rodata\n"
	".balign 4\n"
	".globl __start_notes\n"
	"__start_notes:\n"
	".long 4, 20, 3\n"
	".asciz \"GNU\"\n"
	".byte 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20\n"
	".globl __stop_notes\n"
	"__stop_notes:\n"
	".popsection\n");

namespace {

// Appends one note: header, name padded to 4, description padded to 4.
void note(std::vector<uint8_t> &buf, uint32_t namesz, uint32_t descsz, uint32_t type,
	  const std::string &name, const std::vector<uint8_t> &desc)
{
	auto put32 = [&](uint32_t v) {
		for (int i = 0; i < 4; i++)
			buf.push_back(v >> (8 * i));
	};
	put32(namesz);
	put32(descsz);
	put32(type);
	for (char c : name)
		buf.push_back(c);
	while (buf.size() % 4)
		buf.push_back(0);
	buf.insert(buf.end(), desc.begin(), desc.end());
	while (buf.size() % 4)
		buf.push_back(0);
}

std::vector<uint8_t> bytes(int n, uint8_t first)
{
	std::vector<uint8_t> v(n);
	for (int i = 0; i < n; i++)
		v[i] = first + i;
	return v;
}

const std::string gnu("GNU\0", 4);

struct Result {
	int ret;
	std::vector<uint8_t> id;
};

Result parse(const std::vector<uint8_t> &buf, uint32_t size)
{
	Result r{};
	r.id.assign(BUILD_ID_SIZE_MAX, 0xee);
	r.ret = build_id_parse_buf(buf.data(), r.id.data(), size);
	return r;
}

std::vector<uint8_t> padded(std::vector<uint8_t> id)
{
	id.resize(BUILD_ID_SIZE_MAX, 0);
	return id;
}

TEST(BuildId, FindsTheGnuNoteAmongOthers)
{
	std::vector<uint8_t> buf;
	note(buf, 4, 4, 1, "XYZ", bytes(4, 0x40));       // another owner
	note(buf, 4, 21, 3, gnu, bytes(21, 0x50));       // too long: skipped
	note(buf, 4, 0, 3, gnu, {});                     // empty: skipped
	note(buf, 5, 8, 3, std::string("GNU\0\0", 5), bytes(8, 0x60)); // name size 5
	note(buf, 4, 8, 2, gnu, bytes(8, 0x70));         // other type
	note(buf, 4, 8, 3, gnu, bytes(8, 0x80));         // the build ID
	Result r = parse(buf, buf.size());
	EXPECT_EQ(r.ret, 0);
	EXPECT_EQ(r.id, padded(bytes(8, 0x80))) << "8 bytes and 12 zeros";

	std::vector<uint8_t> full;
	note(full, 4, 20, 3, gnu, bytes(20, 1));
	r = parse(full, full.size());
	EXPECT_EQ(r.ret, 0);
	EXPECT_EQ(r.id, bytes(20, 1));
}

TEST(BuildId, MalformedNotesAreRejected)
{
	struct Case {
		const char *what;
		std::vector<uint8_t> buf;
		int64_t size; // -1: the whole buffer
		int ret;
	};
	std::vector<Case> cases;
	{
		Case c{"no notes", {}, -1, -EINVAL};
		cases.push_back(c);
	}
	{
		Case c{"only a 21-byte description", {}, -1, -EINVAL};
		note(c.buf, 4, 21, 3, gnu, bytes(21, 1));
		cases.push_back(c);
	}
	{
		Case c{"description runs past the end", {}, -1, -EINVAL};
		note(c.buf, 4, 8, 3, gnu, bytes(8, 1));
		c.size = c.buf.size() - 4;
		cases.push_back(c);
	}
	{
		Case c{"name size that wraps when aligned", {}, -1, -EINVAL};
		note(c.buf, 0xfffffffd, 8, 1, gnu, bytes(8, 1));
		note(c.buf, 4, 8, 3, gnu, bytes(8, 1));
		cases.push_back(c);
	}
	{
		Case c{"description size that wraps when aligned", {}, -1, -EINVAL};
		note(c.buf, 4, 0xfffffffe, 1, gnu, {});
		note(c.buf, 4, 8, 3, gnu, bytes(8, 1));
		cases.push_back(c);
	}
	{
		Case c{"header alone, no room for the name", {}, 16, -EINVAL};
		note(c.buf, 4, 8, 3, gnu, bytes(8, 1));
		cases.push_back(c);
	}
	for (auto &c : cases) {
		uint32_t size = c.size < 0 ? c.buf.size() : (uint32_t)c.size;
		c.buf.resize(c.buf.size() + 64, 0); // readable slack must not be used
		Result r = parse(c.buf, size);
		EXPECT_EQ(r.ret, c.ret) << c.what;
		EXPECT_EQ(r.id, std::vector<uint8_t>(BUILD_ID_SIZE_MAX, 0xee))
			<< c.what << ": the output is untouched on failure";
	}
}

TEST(BuildId, KernelNotesAtBoot)
{
	init_kavrocore_build_id();
	EXPECT_EQ(std::vector<uint8_t>(kavrocore_build_id, kavrocore_build_id + 20), bytes(20, 1));
}

} // namespace
