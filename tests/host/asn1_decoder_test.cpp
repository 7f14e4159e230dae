// BER decoder: a hand-assembled grammar over DER and indefinite-length
// encodings of the same value, optional and repeated elements, the
// malformed and truncated inputs that must fail cleanly, and a bounded
// random-mutation loop run under the sanitizers.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kavro_host.h"

#include <kavro/asn1_decoder.h>
#include <kavro/errno.h>

namespace {

using bytes = std::vector<unsigned char>;

struct call {
	int action;
	size_t hdr;
	unsigned char tag;
	bytes value;
};

std::vector<call> calls;
int fail_action = -1;

template <int N>
int record(void *, size_t hdr, unsigned char tag, const void *value, size_t vlen)
{
	const unsigned char *v = static_cast<const unsigned char *>(value);
	calls.push_back({N, hdr, tag, bytes(v, v + vlen)});
	return N == fail_action ? -EKEYREJECTED : 0;
}

const asn1_action_t actions[] = {record<0>, record<1>, record<2>, record<3>};

// SEQUENCE { INTEGER, OBJECT IDENTIFIER, [0] IMPLICIT OCTET STRING OPTIONAL,
//            SET OF INTEGER }
const unsigned char grammar[] = {
	ASN1_OP_MATCH, 0x30,
	ASN1_OP_MATCH_ACT, ASN1_INT, 0,
	ASN1_OP_MATCH_ACT, ASN1_OID, 1,
	ASN1_OP_MATCH_ACT_OR_SKIP, 0x80, 2,
	ASN1_OP_MATCH, 0x31,
	ASN1_OP_MATCH_ACT, ASN1_INT, 0, // pc 13
	ASN1_OP_END_SET_OF_ACT, 13, 3,
	ASN1_OP_END_SEQ,
	ASN1_OP_COMPLETE,
};

int decode(const unsigned char *prog, size_t proglen, const bytes &data)
{
	const asn1_decoder dec = {prog, proglen, actions};
	calls.clear();
	// An exact-size heap copy lets the sanitizer see any over-read.
	std::vector<unsigned char> copy(data);
	return asn1_ber_decoder(&dec, nullptr, copy.data(), copy.size());
}

int decode(const bytes &data)
{
	return decode(grammar, sizeof(grammar), data);
}

const bytes der = {0x30, 0x13, 0x02, 0x01, 0x05, 0x06, 0x03, 0x55, 0x04, 0x03, 0x31, 0x09,
		   0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01, 0x03};

TEST(Asn1Decoder, DecodesDerWithRepeatedElements)
{
	fail_action = -1;
	ASSERT_EQ(decode(der), 0);
	ASSERT_EQ(calls.size(), 6u);
	EXPECT_EQ(calls[0].action, 0);
	EXPECT_EQ(calls[0].tag, ASN1_INT);
	EXPECT_EQ(calls[0].value, bytes{0x05});
	EXPECT_EQ(calls[1].action, 1);
	EXPECT_EQ(calls[1].value, (bytes{0x55, 0x04, 0x03}));
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(calls[2 + i].action, 0);
		EXPECT_EQ(calls[2 + i].value, bytes{static_cast<unsigned char>(i + 1)});
	}
	// The end action sees the whole SET OF value once, with tag 0.
	EXPECT_EQ(calls[5].action, 3);
	EXPECT_EQ(calls[5].tag, 0);
	EXPECT_EQ(calls[5].hdr, 2u);
	EXPECT_EQ(calls[5].value, bytes(der.begin() + 12, der.end()));
}

TEST(Asn1Decoder, DecodesOptionalAndIndefiniteForms)
{
	fail_action = -1;
	// The optional [0] present, and lengths in the long form.
	const bytes with_opt = {0x30, 0x81, 0x19, 0x02, 0x01, 0x05, 0x06, 0x03, 0x55, 0x04, 0x03,
				0x80, 0x02, 0xaa, 0xbb, 0x31, 0x82, 0x00, 0x09, 0x02, 0x01, 0x01,
				0x02, 0x01, 0x02, 0x02, 0x01, 0x03};
	ASSERT_EQ(decode(with_opt), 0);
	ASSERT_EQ(calls.size(), 7u);
	EXPECT_EQ(calls[2].action, 2);
	EXPECT_EQ(calls[2].value, (bytes{0xaa, 0xbb}));
	EXPECT_EQ(calls[6].hdr, 4u);

	// Indefinite lengths for both constructed elements.
	const bytes indef = {0x30, 0x80, 0x02, 0x01, 0x05, 0x06, 0x03, 0x55, 0x04, 0x03,
			     0x31, 0x80, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x01,
			     0x03, 0x00, 0x00, 0x00, 0x00};
	ASSERT_EQ(decode(indef), 0);
	ASSERT_EQ(calls.size(), 6u);
	EXPECT_EQ(calls[5].value, bytes(indef.begin() + 12, indef.begin() + 21));

	// An optional element at the very end of its SEQUENCE: skipped
	// without reading past the end.
	const unsigned char prog[] = {ASN1_OP_MATCH, 0x30, ASN1_OP_MATCH_ACT, ASN1_INT, 0,
				      ASN1_OP_MATCH_ACT_OR_SKIP, ASN1_OTS, 1, ASN1_OP_END_SEQ,
				      ASN1_OP_COMPLETE};
	EXPECT_EQ(decode(prog, sizeof(prog), {0x30, 0x03, 0x02, 0x01, 0x07}), 0);
	EXPECT_EQ(calls.size(), 1u);
}

TEST(Asn1Decoder, IndefiniteScanMeasuresSkippedElements)
{
	fail_action = -1;
	const unsigned char any[] = {ASN1_OP_MATCH_ANY_ACT, 0, ASN1_OP_COMPLETE};
	// A three-byte length is accepted inside a scanned element...
	const bytes scanned = {0x30, 0x80, 0x04, 0x83, 0x00, 0x00, 0x01, 0xaa, 0x00, 0x00};
	ASSERT_EQ(decode(any, sizeof(any), scanned), 0);
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].value.size(), 8u);
	// ...but not as the length of an element the program matches.
	EXPECT_EQ(decode(any, sizeof(any), {0x30, 0x83, 0x00, 0x00, 0x01, 0xaa}), -EBADMSG);
	EXPECT_TRUE(calls.empty());
	// Nested indefinite elements and a missing end-of-contents.
	EXPECT_EQ(decode(any, sizeof(any), {0x30, 0x80, 0x30, 0x80, 0x00, 0x00, 0x00, 0x00}), 0);
	EXPECT_EQ(decode(any, sizeof(any), {0x30, 0x80, 0x30, 0x80, 0x00, 0x00}), -EBADMSG);
	EXPECT_EQ(decode(any, sizeof(any), {0x30, 0x80, 0x00, 0x01}), -EBADMSG);
}

TEST(Asn1Decoder, RejectsMalformedInput)
{
	fail_action = -1;
	const unsigned char ots[] = {ASN1_OP_MATCH_ACT, ASN1_OTS, 0, ASN1_OP_COMPLETE};
	const unsigned char no_complete[] = {ASN1_OP_MATCH_ACT, ASN1_OTS, 0};
	const unsigned char reserved[] = {6, ASN1_OP_COMPLETE};
	const unsigned char high[] = {0xff};
	const unsigned char ret_empty[] = {ASN1_OP_RETURN};
	const unsigned char end_empty[] = {ASN1_OP_END_SEQ};
	const unsigned char cons_ots[] = {ASN1_OP_MATCH, 0x24, ASN1_OP_END_SEQ, ASN1_OP_COMPLETE};
	struct {
		const char *what;
		const unsigned char *prog;
		size_t len;
		bytes data;
		int ret;
	} cases[] = {
		{"ok", ots, sizeof(ots), {0x04, 0x01, 0x00}, 0},
		{"constructed form accepted", ots, sizeof(ots), {0x24, 0x00}, 0},
		{"primitive where constructed needed", cons_ots, sizeof(cons_ots), {0x04, 0x00},
		 -EBADMSG},
		{"unexpected tag", ots, sizeof(ots), {0x02, 0x01, 0x00}, -EBADMSG},
		{"long tag", ots, sizeof(ots), {0x1f, 0x81, 0x01, 0x00}, -EBADMSG},
		{"indefinite primitive", ots, sizeof(ots), {0x04, 0x80, 0x00, 0x00}, -EBADMSG},
		{"length beyond data", ots, sizeof(ots), {0x04, 0x05, 0x00}, -EBADMSG},
		{"length bytes beyond data", ots, sizeof(ots), {0x04, 0x82, 0x00}, -EBADMSG},
		{"one byte", ots, sizeof(ots), {0x04}, -EBADMSG},
		{"no complete", no_complete, sizeof(no_complete), {0x04, 0x00}, -EBADMSG},
		{"reserved opcode", reserved, sizeof(reserved), {}, -EBADMSG},
		{"opcode above range", high, sizeof(high), {}, -EBADMSG},
		{"jump stack underflow", ret_empty, sizeof(ret_empty), {}, -EBADMSG},
		{"cons stack underflow", end_empty, sizeof(end_empty), {}, -EBADMSG},
		{"trailing data in sequence", grammar, sizeof(grammar),
		 {0x30, 0x07, 0x02, 0x01, 0x05, 0x06, 0x00, 0x31, 0x00, 0xff, 0xff}, -EBADMSG},
	};
	for (auto &c : cases)
		EXPECT_EQ(decode(c.prog, c.len, c.data), c.ret) << c.what;

	// Every truncation of the valid encoding fails cleanly.
	for (size_t n = 0; n < der.size(); n++)
		EXPECT_EQ(decode(bytes(der.begin(), der.begin() + n)), -EBADMSG) << n;

	// Oversized input is refused before any action runs.
	bytes big(65536, 0);
	big[0] = 0x04;
	EXPECT_EQ(decode(ots, sizeof(ots), big), -EMSGSIZE);
	EXPECT_TRUE(calls.empty());
}

TEST(Asn1Decoder, BoundsNestingAndPropagatesActionErrors)
{
	// Ten nested SEQUENCEs fit the constructed stack, eleven do not.
	for (int depth : {10, 11}) {
		std::vector<unsigned char> prog;
		bytes data;
		for (int i = 0; i < depth; i++) {
			prog.insert(prog.end(), {ASN1_OP_MATCH, 0x30});
			data.insert(data.end(), {0x30, static_cast<unsigned char>(2 * (depth - 1 - i))});
		}
		for (int i = 0; i < depth; i++)
			prog.push_back(ASN1_OP_END_SEQ);
		prog.push_back(ASN1_OP_COMPLETE);
		EXPECT_EQ(decode(prog.data(), prog.size(), data), depth == 10 ? 0 : -EBADMSG);
	}

	// Sub-programs: a jump, a return, and a full jump stack.
	const unsigned char sub[] = {ASN1_OP_MATCH_JUMP, 0x30, 4, ASN1_OP_COMPLETE,
				     ASN1_OP_MATCH_ACT, ASN1_INT, 0, ASN1_OP_END_SEQ, ASN1_OP_RETURN};
	EXPECT_EQ(decode(sub, sizeof(sub), {0x30, 0x03, 0x02, 0x01, 0x09}), 0);
	EXPECT_EQ(calls.size(), 1u);
	const unsigned char loop[] = {ASN1_OP_MATCH_JUMP, 0x30, 0};
	bytes deep;
	for (int i = 0; i < 11; i++)
		deep.insert(deep.end(), {0x30, 0x80});
	EXPECT_EQ(decode(loop, sizeof(loop), deep), -EBADMSG);

	// A negative action result is returned as it is.
	fail_action = 1;
	EXPECT_EQ(decode(der), -EKEYREJECTED);
	EXPECT_EQ(calls.size(), 2u);
	fail_action = -1;
}

TEST(Asn1Decoder, SurvivesRandomMutations)
{
	fail_action = -1;
	const bytes seeds[] = {
		der,
		{0x30, 0x80, 0x02, 0x01, 0x05, 0x06, 0x03, 0x55, 0x04, 0x03, 0x31, 0x80, 0x02, 0x01,
		 0x01, 0x00, 0x00, 0x00, 0x00},
	};
	const unsigned char any[] = {ASN1_OP_MATCH_ANY_ACT, 0, ASN1_OP_COMPLETE};
	std::mt19937 rng(12345);
	for (int iter = 0; iter < 20000; iter++) {
		bytes d = seeds[iter % 2];
		const int edits = 1 + rng() % 4;
		for (int e = 0; e < edits; e++) {
			switch (rng() % 4) {
			case 0:
				d[rng() % d.size()] = rng();
				break;
			case 1:
				d[rng() % d.size()] ^= 1u << (rng() % 8);
				break;
			case 2:
				if (d.size() > 1)
					d.resize(rng() % d.size());
				break;
			default:
				d.insert(d.begin() + rng() % (d.size() + 1), rng());
				break;
			}
			if (d.empty())
				d.push_back(0);
		}
		const int r1 = decode(d);
		const int r2 = decode(any, sizeof(any), d);
		ASSERT_TRUE(r1 == 0 || r1 == -EBADMSG) << iter;
		ASSERT_TRUE(r2 == 0 || r2 == -EBADMSG) << iter;
	}
}

} // namespace
