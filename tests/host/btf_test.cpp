// BTF blobs checked: valid ones accepted with their log listing, malformed
// ones (headers, sections, strings, records, counts, references and loops)
// refused with the log line that names the fault; mutated blobs never make
// the checker read out of bounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kavro_host.h"

#include <kavro/bpf_verifier.h>
#include <kavro/btf.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>

namespace {

// A blob built record by record: a string table and the type words.
struct Blob {
	std::vector<uint32_t> words;
	std::string strs = std::string(1, '\0');

	uint32_t str(const char *s)
	{
		if (!*s)
			return 0;
		uint32_t off = (uint32_t)strs.size();
		strs += s;
		strs += '\0';
		return off;
	}
	Blob &rec(uint32_t name, uint32_t kind, uint32_t vlen, uint32_t size_or_type, bool kflag = false)
	{
		words.push_back(name);
		words.push_back((kind << 24) | vlen | (kflag ? 1u << 31 : 0));
		words.push_back(size_or_type);
		return *this;
	}
	Blob &w(uint32_t v)
	{
		words.push_back(v);
		return *this;
	}
	Blob &named_int(const char *name, uint32_t size, uint32_t bits, uint32_t enc = 0,
			uint32_t off = 0)
	{
		return rec(str(name), BTF_KIND_INT, 0, size).w((enc << 24) | (off << 16) | bits);
	}
	std::vector<uint8_t> bytes() const
	{
		btf_header h = {};
		h.magic = BTF_MAGIC;
		h.version = BTF_VERSION;
		h.hdr_len = sizeof(h);
		h.type_off = 0;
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

btf_header *hdr(std::vector<uint8_t> &b)
{
	return reinterpret_cast<btf_header *>(b.data());
}

struct Parsed {
	int err;
	std::string log;
};

Parsed parse(const std::vector<uint8_t> &blob, uint32_t level = 1)
{
	void *data = kvmalloc(blob.size() ? blob.size() : 1, GFP_KERNEL);
	memcpy(data, blob.data(), blob.size());
	std::vector<char> buf(1 << 16);
	bpf_verifier_log log = {};
	EXPECT_EQ(bpf_vlog_init(&log, level,
				UserPtr<char>::from_addr(level ? (unsigned long)buf.data() : 0),
				level ? buf.size() : 0),
		  0);
	btf *b = btf_parse_blob(data, (uint32_t)blob.size(), &log);
	uint32_t true_size;
	bpf_vlog_finalize(&log, &true_size);
	int err = 0;
	if (IS_ERR(b)) {
		err = (int)PTR_ERR(b);
		kvfree(data);
	} else {
		btf_free(b);
	}
	return { err, std::string(buf.data()) };
}

TEST(Btf, valid_blob_is_listed_in_the_log)
{
	Blob b;
	b.named_int("int", 4, 32, BTF_INT_SIGNED);
	b.rec(b.str("s"), BTF_KIND_STRUCT, 1, 4).w(b.str("a")).w(1).w(0);
	Parsed p = parse(b.bytes());
	ASSERT_EQ(p.err, 0) << p.log;
	EXPECT_NE(p.log.find("magic: 0xeb9f\nversion: 1\nflags: 0x0\nhdr_len: 24\n"), std::string::npos)
		<< p.log;
	EXPECT_NE(p.log.find("[1] INT int size=4 bits_offset=0 nr_bits=32 encoding=SIGNED\n"
			     "[2] STRUCT s size=4 vlen=1\n\ta type_id=1 bits_offset=0\n"),
		  std::string::npos)
		<< p.log;
	EXPECT_EQ(parse(b.bytes(), 0).err, 0);
}

TEST(Btf, richer_blob_resolves_and_answers_lookups)
{
	Blob b;
	b.named_int("int", 4, 32, BTF_INT_SIGNED);                        // 1
	b.rec(0, BTF_KIND_PTR, 0, 3);                                      // 2: struct node *
	b.rec(b.str("node"), BTF_KIND_STRUCT, 2, 16)                       // 3: points to itself
		.w(b.str("next")).w(2).w(0).w(b.str("v")).w(1).w(64);
	b.rec(0, BTF_KIND_ARRAY, 0, 0).w(1).w(1).w(4);                     // 4: int[4]
	b.rec(b.str("arr_t"), BTF_KIND_TYPEDEF, 0, 4);                     // 5
	b.rec(0, BTF_KIND_CONST, 0, 5);                                    // 6
	b.rec(0, BTF_KIND_FUNC_PROTO, 2, 1).w(b.str("a")).w(1).w(0).w(0); // 7: int (int a, ...)
	b.rec(b.str("f"), BTF_KIND_FUNC, BTF_FUNC_GLOBAL, 7);              // 8
	b.rec(b.str("e"), BTF_KIND_ENUM, 1, 4).w(b.str("E1")).w(5);        // 9
	b.rec(b.str("g"), BTF_KIND_VAR, 0, 6).w(BTF_VAR_GLOBAL_ALLOCATED); // 10
	b.rec(b.str(".data"), BTF_KIND_DATASEC, 1, 16).w(10).w(0).w(16);   // 11
	b.rec(0, BTF_KIND_PTR, 0, 0);                                      // 12: void *
	std::vector<uint8_t> bytes = b.bytes();
	Parsed p = parse(bytes);
	ASSERT_EQ(p.err, 0) << p.log;
	EXPECT_NE(p.log.find("[7] FUNC_PROTO (anon) return=1 args=(1 a, vararg)\n"), std::string::npos)
		<< p.log;
	EXPECT_NE(p.log.find("\tE1 val=5\n"), std::string::npos) << p.log;

	void *data = kvmalloc(bytes.size(), GFP_KERNEL);
	memcpy(data, bytes.data(), bytes.size());
	bpf_verifier_log log = {};
	btf *obj = btf_parse_blob(data, (uint32_t)bytes.size(), &log);
	ASSERT_FALSE(IS_ERR(obj));
	uint32_t id = 6, size = 0;
	const btf_type *t = btf_type_id_size(obj, &id, &size);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(id, 4u); // const -> typedef -> the array
	EXPECT_EQ(size, 16u);
	EXPECT_EQ(btf_find_by_name_kind(obj, "node", BTF_KIND_STRUCT), 3);
	EXPECT_EQ(btf_find_by_name_kind(obj, "node", BTF_KIND_TYPEDEF), -ENOENT);
	EXPECT_STREQ(__btf_name_by_offset(obj, 0), "(anon)");
	EXPECT_STREQ(__btf_name_by_offset(obj, 100000), "(invalid-name-offset)");
	EXPECT_EQ(btf_nr_types(obj), 13u);
	btf_free(obj);
}

struct Bad {
	const char *name;
	std::vector<uint8_t> blob;
	int err;
	const char *message;
};

TEST(Btf, malformed_headers_and_sections)
{
	Blob ok;
	ok.named_int("int", 4, 32);
	std::vector<Bad> cases;
	auto add = [&](const char *name, std::vector<uint8_t> b, int err, const char *msg) {
		cases.push_back({ name, std::move(b), err, msg });
	};
	add("shorter than a header length", std::vector<uint8_t>(6), -EINVAL, "hdr_len not found");
	{
		std::vector<uint8_t> b(8);
		btf_header h = { BTF_MAGIC, 1, 0, 8, 0, 0, 0, 0 };
		memcpy(b.data(), &h, 8);
		add("header only", b, -EINVAL, "No data");
	}
	{
		auto b = ok.bytes();
		hdr(b)->hdr_len = 4096;
		add("header longer than the blob", b, -EINVAL, "btf_header not found");
	}
	{
		auto b = ok.bytes();
		b.insert(b.begin() + 24, 8, 0);
		hdr(b)->hdr_len = 32;
		add("longer header with a zero tail", b, 0, nullptr);
		b[30] = 1;
		add("longer header with a non-zero tail", b, -E2BIG, "Unsupported btf_header");
	}
	{
		auto b = ok.bytes();
		std::swap(b[0], b[1]);
		add("other byte order", b, -EINVAL, "Invalid magic");
	}
	{
		auto b = ok.bytes();
		hdr(b)->version = 2;
		add("version 2", b, -ENOTSUPP, "Unsupported version");
		hdr(b)->version = 1;
		hdr(b)->flags = 1;
		add("flags", b, -ENOTSUPP, "Unsupported flags");
	}
	{
		auto b = ok.bytes();
		hdr(b)->str_off += 1;
		hdr(b)->str_len -= 1;
		add("gap between the sections", b, -EINVAL, "Unsupported section found");
		b = ok.bytes();
		hdr(b)->type_len += 1;
		add("overlapping sections", b, -EINVAL, "Section overlap found");
		b = ok.bytes();
		hdr(b)->str_off = 1000;
		add("section past the blob", b, -EINVAL, "Invalid section offset");
		b = ok.bytes();
		hdr(b)->str_len = 1000;
		add("string section too long", b, -EINVAL, "Total section length too long");
	}
	{
		// Strings first, then types: the layout tiles but strings must end the blob.
		auto b = ok.bytes();
		btf_header *h = hdr(b);
		std::vector<uint8_t> types(b.begin() + 24, b.begin() + 24 + h->type_len);
		std::vector<uint8_t> strs(b.begin() + 24 + h->type_len, b.end());
		std::vector<uint8_t> nb(b.begin(), b.begin() + 24);
		nb.insert(nb.end(), strs.begin(), strs.end());
		nb.insert(nb.end(), types.begin(), types.end());
		hdr(nb)->str_off = 0;
		hdr(nb)->type_off = (uint32_t)strs.size();
		add("strings before types", nb, -EINVAL, "String section is not at the end");
	}
	{
		auto b = ok.bytes();
		b.back() = 'x';
		add("string section without its end", b, -EINVAL, "Invalid string section");
		b = ok.bytes();
		b[24 + hdr(b)->str_off] = 'x';
		add("string section not starting empty", b, -EINVAL, "Invalid string section");
	}
	{
		Blob none;
		add("no types", none.bytes(), -EINVAL, "No type found");
	}
	for (const Bad &c : cases) {
		SCOPED_TRACE(c.name);
		Parsed p = parse(c.blob);
		EXPECT_EQ(p.err, c.err) << p.log;
		if (c.message)
			EXPECT_NE(p.log.find(c.message), std::string::npos) << p.log;
	}
}

TEST(Btf, malformed_records_and_references)
{
	std::vector<Bad> cases;
	auto add = [&](const char *name, const Blob &b, int err, const char *msg) {
		cases.push_back({ name, b.bytes(), err, msg });
	};
	{
		Blob b;
		b.named_int("int", 4, 32).rec(0, 25, 0, 0);
		add("unknown kind", b, -EINVAL, "[2] Invalid kind:25");
	}
	{
		Blob b;
		b.rec(5000, BTF_KIND_INT, 0, 4).w(32);
		add("name offset past the strings", b, -EINVAL, "[1] Invalid name_offset:5000");
	}
	{
		Blob b;
		b.named_int("int", 4, 33);
		add("more bits than the size", b, -EINVAL,
		    "[1] INT int size=4 bits_offset=0 nr_bits=33 encoding=(none) nr_bits exceeds type_size\n");
	}
	{
		Blob b;
		b.named_int("int", 16, 120, 0, 9);
		add("more than 128 bits", b, -EINVAL, "nr_bits exceeds 128");
	}
	{
		Blob b;
		b.named_int("int", 4, 32, 3);
		add("signed char encoding", b, -ENOTSUPP, "Unsupported encoding");
	}
	{
		Blob b;
		b.named_int("int", 4, 32).rec(b.str("p"), BTF_KIND_PTR, 0, 1);
		add("named pointer", b, -EINVAL, "Invalid name");
	}
	{
		Blob b;
		b.named_int("int", 4, 32).rec(0, BTF_KIND_TYPEDEF, 0, 1);
		add("anonymous typedef", b, -EINVAL, "Invalid name");
	}
	{
		Blob b;
		b.named_int("int", 4, 32);
		b.rec(b.str("u"), BTF_KIND_UNION, 2, 4).w(b.str("a")).w(1).w(0).w(b.str("b")).w(1).w(8);
		add("union member at an offset", b, -EINVAL, "\tb type_id=1 bits_offset=8 Invalid member bits_offset\n");
	}
	{
		Blob b;
		b.named_int("int", 4, 32).rec(b.str("s"), BTF_KIND_STRUCT, 1000, 4).w(0).w(1).w(0);
		add("member count past the section", b, -EINVAL, "meta_left:12 meta_needed:12000");
	}
	{
		Blob b;
		b.named_int("int", 4, 32);
		b.words.push_back(0);
		add("record cut short", b, -EINVAL, "[2] meta_left:4 meta_needed:12");
	}
	{
		Blob b;
		b.rec(0, BTF_KIND_FUNC_PROTO, 0, 0).rec(b.str("f"), BTF_KIND_FUNC, 2, 1);
		add("extern function", b, -EINVAL, "Invalid func linkage");
	}
	{
		Blob b;
		b.rec(b.str("s"), BTF_KIND_STRUCT, 1, 4).w(b.str("a")).w(1).w(0);
		add("struct containing itself", b, -EEXIST, "[1] STRUCT s size=4 vlen=1 Loop detected\n");
	}
	{
		Blob b;
		b.rec(b.str("t"), BTF_KIND_TYPEDEF, 0, 1);
		add("typedef of itself", b, -EEXIST, "Loop detected");
	}
	{
		Blob b;
		for (uint32_t i = 1; i <= 33; i++)
			b.rec(b.str("t"), BTF_KIND_TYPEDEF, 0, i + 1);
		b.named_int("int", 4, 32);
		add("33 typedefs deep", b, -E2BIG, "[1] TYPEDEF t type_id=2 Exceeded max resolving depth:32\n");
	}
	{
		Blob b;
		b.named_int("int", 4, 3).named_int("idx", 4, 32).rec(0, BTF_KIND_ARRAY, 0, 0).w(1).w(2).w(4);
		add("array of a 3-bit integer", b, -EINVAL, "Invalid array of int");
	}
	{
		Blob b;
		b.named_int("int", 4, 32).rec(b.str("e"), BTF_KIND_ENUM, 0, 4);
		b.rec(0, BTF_KIND_ARRAY, 0, 0).w(1).w(2).w(4);
		add("array indexed by an enum", b, -EINVAL, "Invalid index");
	}
	{
		Blob b;
		b.named_int("int", 4, 32).rec(0, BTF_KIND_ARRAY, 0, 0).w(1).w(1).w(0x80000000u);
		add("array larger than 4 GiB", b, -EINVAL, "Array size overflows U32_MAX");
	}
	{
		Blob b;
		b.rec(0, BTF_KIND_ARRAY, 0, 0).w(0).w(1).w(4);
		add("array of nothing", b, -EINVAL, "[1] ARRAY (anon) type_id=0 index_type_id=1 nr_elems=4 Invalid elem\n");
	}
	{
		Blob b;
		b.rec(0, BTF_KIND_CONST, 0, 0).rec(b.str("v"), BTF_KIND_VAR, 0, 1).w(0);
		add("variable of void", b, -EINVAL, "Invalid type_id");
	}
	{
		Blob b;
		b.named_int("int", 4, 32).rec(0, BTF_KIND_CONST, 0, 3).rec(b.str("tag"), BTF_KIND_TYPE_TAG, 0, 1);
		add("type tag after a qualifier", b, -EINVAL, "Type tags don't precede modifiers");
	}
	{
		Blob b;
		b.named_int("int", 4, 32).rec(0, BTF_KIND_FUNC_PROTO, 2, 1).w(0).w(0).w(b.str("b")).w(1);
		add("void parameter before the last", b, -EINVAL, "Invalid arg#1");
	}
	{
		Blob b;
		b.named_int("int", 4, 32).rec(b.str(".data"), BTF_KIND_DATASEC, 1, 4).w(1).w(0).w(4);
		add("section entry that is no variable", b, -EINVAL, "Not a VAR kind member");
	}
	{
		Blob b;
		b.named_int("int", 4, 32).rec(b.str("s"), BTF_KIND_STRUCT, 1, 4, true).w(b.str("a")).w(1).w((3u << 24) | 30);
		add("bitfield past the struct", b, -EINVAL, "Member exceeds struct_size");
	}
	{
		Blob b;
		b.named_int("int", 4, 32);
		b.rec(b.str("s"), BTF_KIND_STRUCT, 1, 4).w(b.str("a")).w(1).w(0);
		b.rec(b.str("tag"), BTF_KIND_DECL_TAG, 0, 2).w(1);
		add("tag on a member that does not exist", b, -EINVAL, "Invalid component_idx");
	}
	for (const Bad &c : cases) {
		SCOPED_TRACE(c.name);
		Parsed p = parse(c.blob);
		EXPECT_EQ(p.err, c.err) << p.log;
		EXPECT_NE(p.log.find(c.message), std::string::npos) << p.log;
	}
}

// Random byte and word changes to a valid blob: the checker accepts or
// refuses each, but never reads outside it (ASan) and never loops.
TEST(Btf, mutated_blobs_are_checked_safely)
{
	Blob b;
	b.named_int("int", 4, 32, BTF_INT_SIGNED);
	b.rec(0, BTF_KIND_PTR, 0, 3);
	b.rec(b.str("node"), BTF_KIND_STRUCT, 2, 16).w(b.str("next")).w(2).w(0).w(b.str("v")).w(1).w(64);
	b.rec(0, BTF_KIND_ARRAY, 0, 0).w(1).w(1).w(4);
	b.rec(b.str("arr_t"), BTF_KIND_TYPEDEF, 0, 4);
	b.rec(0, BTF_KIND_FUNC_PROTO, 1, 1).w(b.str("a")).w(1);
	b.rec(b.str("f"), BTF_KIND_FUNC, 0, 6);
	const std::vector<uint8_t> base = b.bytes();
	std::mt19937 rng(1234);
	int accepted = 0;
	for (int round = 0; round < 3000; round++) {
		std::vector<uint8_t> m = base;
		int changes = 1 + (int)(rng() % 4);
		for (int i = 0; i < changes; i++) {
			size_t at = 24 + rng() % (m.size() - 24);
			if (rng() % 2)
				m[at] = (uint8_t)rng();
			else
				m[at] ^= (uint8_t)(1u << (rng() % 8));
		}
		if (rng() % 8 == 0)
			m.resize(24 + rng() % (m.size() - 24));
		Parsed p = parse(m, rng() % 2);
		accepted += p.err == 0;
	}
	EXPECT_GT(accepted, 0);
}

// ---- values shown by their type ----

// Types: 1 int, 2 char, 3 char[8], 4 struct inner { int x; },
// 5 struct s { int a; char name[8]; struct inner in; unsigned bits:3; },
// 6 union u { int i; unsigned j; }, 7 unsigned int, 8 enum64 big (unsigned),
// 9 enum64 sbig (signed), 10 typedef int myint, 11 int *, 12 struct p { myint m; int *q; }.
struct Shown {
	std::vector<uint8_t> blob;
	btf *b;
	Shown()
	{
		Blob t;
		t.named_int("int", 4, 32, BTF_INT_SIGNED);
		t.named_int("char", 1, 8, BTF_INT_CHAR);
		t.rec(0, BTF_KIND_ARRAY, 0, 0).w(2).w(1).w(8);
		t.rec(t.str("inner"), BTF_KIND_STRUCT, 1, 4).w(t.str("x")).w(1).w(0);
		t.rec(t.str("s"), BTF_KIND_STRUCT, 4, 20, true)
			.w(t.str("a")).w(1).w(0)
			.w(t.str("name")).w(3).w(32)
			.w(t.str("in")).w(4).w(96)
			.w(t.str("bits")).w(7).w((3u << 24) | 128);
		t.rec(t.str("u"), BTF_KIND_UNION, 2, 4).w(t.str("i")).w(1).w(0).w(t.str("j")).w(7).w(0);
		t.named_int("unsigned int", 4, 32);
		t.rec(t.str("big"), BTF_KIND_ENUM64, 1, 8).w(t.str("ONE")).w(1).w(0);
		t.rec(t.str("sbig"), BTF_KIND_ENUM64, 1, 8, true).w(t.str("MINUS_ONE")).w(~0u).w(~0u);
		t.rec(t.str("myint"), BTF_KIND_TYPEDEF, 0, 1);
		t.rec(0, BTF_KIND_PTR, 0, 1);
		t.rec(t.str("p"), BTF_KIND_STRUCT, 2, 16).w(t.str("m")).w(10).w(0).w(t.str("q")).w(11).w(64);
		blob = t.bytes();
		void *data = kvmalloc(blob.size(), GFP_KERNEL);
		memcpy(data, blob.data(), blob.size());
		bpf_verifier_log log = {};
		b = btf_parse_blob(data, (uint32_t)blob.size(), &log);
	}
	~Shown()
	{
		if (!IS_ERR(b))
			btf_free(b);
	}
	std::string show(uint32_t id, const void *value, uint64_t flags, int *ret = nullptr)
	{
		char buf[512];
		int n = btf_type_snprintf_show(b, id, const_cast<void *>(value), buf, sizeof(buf), flags);
		if (ret)
			*ret = n;
		EXPECT_TRUE(n < 0 || n == (int)strlen(buf)) << n << " " << buf;
		return buf;
	}
};

struct __attribute__((packed)) S {
	int32_t a;
	char name[8];
	int32_t x;
	uint32_t bits;
};
static_assert(sizeof(S) == 20);

TEST(BtfShow, structs_arrays_bitfields_and_zeros)
{
	Shown t;
	ASSERT_FALSE(IS_ERR(t.b));
	S v = {};
	v.a = -5;
	memcpy(v.name, "ab\0zz", 5); // the bytes after the NUL are never shown
	v.bits = 5 | (1u << 3);	     // the field is three bits wide
	EXPECT_EQ(t.show(5, &v, 0),
		  "(struct s){\n"
		  " .a = (int)-5,\n"
		  " .name = (char[])[\n"
		  "  'a',\n"
		  "  'b',\n"
		  " ],\n"
		  " .bits = (unsigned int)0x5,\n"
		  "}\n");
	// The all-zero nested struct appears when zeros are asked for.
	EXPECT_EQ(t.show(5, &v, BTF_F_COMPACT | BTF_F_ZERO),
		  "(struct s){.a = (int)-5,.name = (char[])['a','b',],"
		  ".in = (struct inner){.x = (int)0,},.bits = (unsigned int)0x5,}");
	EXPECT_EQ(t.show(5, &v, BTF_F_COMPACT | BTF_F_NONAME),
		  "{-5,['a','b',],0x5,}");
	v.x = 3;
	EXPECT_EQ(t.show(5, &v, BTF_F_COMPACT | BTF_F_NONAME), "{-5,['a','b',],{3,},0x5,}");
	// At the top a zero value is shown all the same.
	S zero = {};
	EXPECT_EQ(t.show(4, &zero, BTF_F_COMPACT), "(struct inner){}");
	int32_t i = 0;
	EXPECT_EQ(t.show(1, &i, 0), "(int)0\n");
}

TEST(BtfShow, unions_enums_typedefs_and_pointers)
{
	Shown t;
	ASSERT_FALSE(IS_ERR(t.b));
	int32_t u = 7;
	EXPECT_EQ(t.show(6, &u, BTF_F_COMPACT), "(union u){.i = (int)7|.j = (unsigned int)7|}");
	uint64_t e = 1;
	EXPECT_EQ(t.show(8, &e, 0), "(enum big)ONE\n");
	e = 2;
	EXPECT_EQ(t.show(8, &e, 0), "(enum big)2\n");
	e = ~0ULL;
	EXPECT_EQ(t.show(8, &e, 0), "(enum big)18446744073709551615\n");
	EXPECT_EQ(t.show(9, &e, 0), "(enum sbig)MINUS_ONE\n");
	e = ~1ULL;
	EXPECT_EQ(t.show(9, &e, 0), "(enum sbig)-2\n");
	struct {
		int32_t m;
		int32_t pad;
		void *q;
	} p = { 9, 0, (void *)0x1234 };
	EXPECT_EQ(t.show(12, &p, BTF_F_COMPACT | BTF_F_PTR_RAW),
		  "(struct p){.m = (myint)9,.q = (int *)0x0000000000001234,}");
}

TEST(BtfShow, short_buffers_and_unreadable_values)
{
	Shown t;
	ASSERT_FALSE(IS_ERR(t.b));
	int32_t i = 123456;
	char buf[8];
	int n = btf_type_snprintf_show(t.b, 1, &i, buf, sizeof(buf), 0);
	EXPECT_EQ(n, (int)strlen("(int)123456\n"));
	EXPECT_STREQ(buf, "(int)12");
	// A value in unmapped memory: an error, and nothing shown for it.
	int ret;
	EXPECT_EQ(t.show(1, (void *)8, 0, &ret), "");
	EXPECT_EQ(ret, -EFAULT);
	// The caller's own object is read in place.
	EXPECT_EQ(t.show(1, &i, BTF_F_COMPACT | BTF_SHOW_UNSAFE), "(int)123456");
}

// ---- special fields ----

struct Loaded {
	int err;
	btf *b;
	explicit Loaded(const std::vector<uint8_t> &blob)
	{
		void *data = kvmalloc(blob.size(), GFP_KERNEL);
		memcpy(data, blob.data(), blob.size());
		bpf_verifier_log log = {};
		b = btf_parse_blob(data, (uint32_t)blob.size(), &log);
		err = IS_ERR(b) ? (int)PTR_ERR(b) : 0;
		if (err) {
			kvfree(data);
			b = nullptr;
		}
	}
	~Loaded() { btf_free(b); }
};

// 1 int, 2 struct bpf_spin_lock, 3 struct bpf_list_head, 4 struct bpf_list_node,
// 5 struct elem { int v; struct bpf_list_node node; }, 6 struct bpf_list_head[heads],
// 7 struct owner { [struct bpf_spin_lock lock;] struct bpf_list_head h[heads]; },
// 8 the tag on owner.h.
std::vector<uint8_t> list_blob(const char *tag, uint32_t heads, bool lock = true)
{
	Blob t;
	t.named_int("int", 4, 32, BTF_INT_SIGNED);
	t.rec(t.str("bpf_spin_lock"), BTF_KIND_STRUCT, 1, 4).w(t.str("val")).w(1).w(0);
	t.rec(t.str("bpf_list_head"), BTF_KIND_STRUCT, 0, 16);
	t.rec(t.str("bpf_list_node"), BTF_KIND_STRUCT, 0, 24);
	t.rec(t.str("elem"), BTF_KIND_STRUCT, 2, 32).w(t.str("v")).w(1).w(0).w(t.str("node")).w(4).w(64);
	t.rec(0, BTF_KIND_ARRAY, 0, 0).w(3).w(1).w(heads);
	if (lock)
		t.rec(t.str("owner"), BTF_KIND_STRUCT, 2, 8 + 16 * heads)
			.w(t.str("lock")).w(2).w(0).w(t.str("h")).w(6).w(64);
	else
		t.rec(t.str("owner"), BTF_KIND_STRUCT, 1, 16 * heads).w(t.str("h")).w(6).w(0);
	t.rec(t.str(tag), BTF_KIND_DECL_TAG, 0, 7).w(lock ? 1 : 0);
	return t.bytes();
}

TEST(BtfFields, list_heads_with_their_element_type)
{
	Loaded l(list_blob("contains:elem:node", 2));
	ASSERT_EQ(l.err, 0);
	const btf_struct_meta *owner = btf_find_struct_meta(l.b, 7);
	const btf_struct_meta *elem = btf_find_struct_meta(l.b, 5);
	ASSERT_TRUE(owner && elem);
	EXPECT_EQ(btf_find_struct_meta(l.b, 1), nullptr);
	const btf_record *r = owner->record;
	ASSERT_EQ(r->cnt, 3u);
	EXPECT_EQ(r->field_mask, (u32)(BPF_SPIN_LOCK | BPF_LIST_HEAD));
	EXPECT_EQ(r->spin_lock_off, 0);
	EXPECT_EQ(r->timer_off, -EINVAL);
	const uint32_t offs[] = { 0, 8, 24 };
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(r->fields[i].offset, offs[i]);
	EXPECT_EQ(r->fields[1].size, 16u);
	EXPECT_EQ(r->fields[2].graph_root.value_btf_id, 5u);
	EXPECT_EQ(r->fields[2].graph_root.node_offset, 8u);
	EXPECT_EQ(r->fields[2].graph_root.value_rec, elem->record);
	EXPECT_EQ(elem->record->field_mask, (u32)BPF_LIST_NODE);

	// The map layer asks for the same kinds but the nodes.
	btf_record *m = btf_parse_fields(l.b, btf_type_by_id(l.b, 7), 0x6bf, 40);
	ASSERT_FALSE(IS_ERR_OR_NULL(m));
	EXPECT_EQ(m->cnt, 3u);
	// Fields by offset and kind; records compare by layout.
	EXPECT_EQ(btf_record_find(m, 24, BPF_LIST_HEAD), &m->fields[2]);
	EXPECT_EQ(btf_record_find(m, 24, BPF_SPIN_LOCK), nullptr);
	EXPECT_EQ(btf_record_find(m, 16, BPF_LIST_HEAD), nullptr);
	EXPECT_EQ(btf_record_find(m, 0, BPF_TIMER), nullptr);
	EXPECT_EQ(btf_record_find(nullptr, 0, BPF_SPIN_LOCK), nullptr);
	btf_record *d = btf_record_dup(m);
	ASSERT_FALSE(IS_ERR_OR_NULL(d));
	EXPECT_TRUE(btf_record_equal(m, d));
	EXPECT_FALSE(btf_record_equal(m, owner->record)) << "the meta record also links its element";
	EXPECT_FALSE(btf_record_equal(m, nullptr));
	EXPECT_TRUE(btf_record_equal(nullptr, (btf_record *)ERR_PTR(-EINVAL)));
	btf_record_free(d);
	btf_record_free(m);
	// A value too small for its fields is an internal fault.
	m = btf_parse_fields(l.b, btf_type_by_id(l.b, 7), 0x6bf, 30);
	EXPECT_EQ(PTR_ERR(m), -EFAULT);
}

TEST(BtfFields, faults_in_lists_refuse_the_blob)
{
	const struct {
		const char *tag;
		uint32_t heads;
		bool lock;
		int err;
	} cases[] = {
		{ "contains:elem", 1, true, -EINVAL },	   // no node member named
		{ "contains:elem:", 1, true, -EINVAL },	   // an empty node member name
		{ "contains:elem:nod", 1, true, -ENOENT }, // no such member
		{ "contains:nothere:node", 1, true, -ENOENT },
		{ "contains:elem:v", 1, true, -EINVAL }, // the member is no list node
		{ "contains:elem:node", 10, true, 0 },	     // eleven fields fit
		{ "contains:elem:node", 11, true, -E2BIG },  // twelve do not
	};
	for (const auto &c : cases) {
		Loaded l(list_blob(c.tag, c.heads, c.lock));
		EXPECT_EQ(l.err, c.err) << c.tag << " " << c.heads << " " << c.lock;
	}
	// Without a lock the owner has no direct special member, so the blob
	// loads; a map value of that type is refused.
	Loaded l(list_blob("contains:elem:node", 1, false));
	ASSERT_EQ(l.err, 0);
	EXPECT_EQ(PTR_ERR(btf_parse_fields(l.b, btf_type_by_id(l.b, 7), 0x6bf, 16)), -EINVAL);
}

TEST(BtfFields, what_is_and_is_not_a_special_field)
{
	Blob t;
	t.named_int("int", 4, 32, BTF_INT_SIGNED);					   // 1
	t.rec(t.str("bpf_timer"), BTF_KIND_STRUCT, 0, 16);				   // 2
	t.rec(0, BTF_KIND_ARRAY, 0, 0).w(2).w(1).w(2);					   // 3 timer[2]
	t.rec(t.str("two_timers"), BTF_KIND_STRUCT, 1, 32).w(t.str("t")).w(3).w(0);	   // 4
	t.rec(t.str("bpf_spin_lock"), BTF_KIND_STRUCT, 0, 8);				   // 5 wrong size
	t.rec(t.str("lk"), BTF_KIND_VAR, 0, 5).w(1);					   // 6
	t.rec(t.str(".data"), BTF_KIND_DATASEC, 1, 8).w(6).w(0).w(8);			   // 7
	t.rec(t.str("u"), BTF_KIND_UNION, 1, 16).w(t.str("t")).w(2).w(0);		   // 8
	t.rec(t.str("in_union"), BTF_KIND_STRUCT, 1, 16).w(t.str("u")).w(8).w(0);	   // 9
	t.rec(t.str("bits"), BTF_KIND_STRUCT, 2, 24, true)				   // 10
		.w(t.str("t")).w(2).w(0).w(t.str("a")).w(1).w((3u << 24) | 131);
	t.rec(t.str("timer2"), BTF_KIND_STRUCT, 2, 32).w(t.str("a")).w(2).w(0).w(t.str("b")).w(2).w(128); // 11
	Loaded l(t.bytes());
	ASSERT_EQ(l.err, 0) << parse(t.bytes()).log;
	auto fields = [&](uint32_t id, uint32_t size) {
		return btf_parse_fields(l.b, btf_type_by_id(l.b, id), 0x6bf, size);
	};
	EXPECT_EQ(PTR_ERR(fields(4, 32)), -EINVAL) << "timers do not repeat";
	EXPECT_EQ(PTR_ERR(fields(11, 32)), -E2BIG) << "one timer per struct";
	EXPECT_EQ(fields(7, 8), nullptr) << "a lock of the wrong size is plain data";
	EXPECT_EQ(fields(9, 16), nullptr) << "unions are not searched";
	EXPECT_EQ(PTR_ERR(fields(10, 16)), -EINVAL) << "a member off a byte boundary";
	btf_record *r = fields(2, 16);
	EXPECT_EQ(r, nullptr) << "a struct is not its own field";
}

TEST(BtfFields, kernel_pointers_need_kernel_type_information)
{
	Blob t;
	t.named_int("int", 4, 32, BTF_INT_SIGNED);				// 1
	t.rec(t.str("task"), BTF_KIND_STRUCT, 1, 4).w(t.str("x")).w(1).w(0); // 2
	t.rec(t.str("kptr"), BTF_KIND_TYPE_TAG, 0, 2);			// 3
	t.rec(0, BTF_KIND_PTR, 0, 3);					// 4
	t.rec(t.str("v"), BTF_KIND_STRUCT, 1, 8).w(t.str("p")).w(4).w(0);	// 5
	Loaded l(t.bytes());
	EXPECT_EQ(l.err, -EINVAL);
}

} // namespace
