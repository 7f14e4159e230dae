// Object identifier registry: lookups of known and near-miss encodings,
// element parsing, and dotted-text formatting including malformed input
// and short buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kavro_host.h"

#include <kavro/errno.h>
#include <kavro/oid_registry.h>
#include <kavro/string.h>

namespace {

using bytes = std::vector<unsigned char>;

TEST(OidRegistry, LooksUpKnownAndUnknownEncodings)
{
	bytes rsa = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
	EXPECT_EQ(look_up_OID(rsa.data(), rsa.size()), OID_rsaEncryption);
	rsa.back() = 0x02;
	EXPECT_EQ(look_up_OID(rsa.data(), rsa.size()), OID__NR);
	// A proper prefix of a known identifier is not that identifier.
	EXPECT_EQ(look_up_OID(rsa.data(), rsa.size() - 1), OID__NR);
	EXPECT_EQ(look_up_OID(rsa.data(), 0), OID__NR);

	const bytes cn = {0x55, 0x04, 0x03};
	EXPECT_EQ(look_up_OID(cn.data(), cn.size()), OID_commonName);
}

// Every registry entry must be found again from its own text: this checks
// the generated table order against the search, entry by entry.
TEST(OidRegistry, EveryEntryRoundTrips)
{
	for (int i = 0; i < OID__NR; i++) {
		char text[64];
		ASSERT_GT(sprint_OID(static_cast<OID>(i), text, sizeof(text)), 0) << i;
		// Re-encode the dotted text and look it up.
		std::vector<unsigned long> arcs;
		for (const char *p = text; *p;) {
			arcs.push_back(strtoul(p, const_cast<char **>(&p), 10));
			if (*p == '.')
				p++;
		}
		ASSERT_GE(arcs.size(), 2u);
		bytes enc = {static_cast<unsigned char>(arcs[0] * 40 + arcs[1])};
		for (size_t a = 2; a < arcs.size(); a++) {
			unsigned char grp[10];
			int n = 0;
			unsigned long v = arcs[a];
			grp[n++] = v & 0x7f;
			while (v >>= 7)
				grp[n++] = (v & 0x7f) | 0x80;
			while (n)
				enc.push_back(grp[--n]);
		}
		EXPECT_EQ(look_up_OID(enc.data(), enc.size()), i) << text;
	}
}

TEST(OidRegistry, ParsesOnlyCompleteShortFormElements)
{
	struct {
		bytes in;
		int ret;
		OID oid;
	} cases[] = {
		{{0x06, 0x03, 0x55, 0x04, 0x03}, 0, OID_commonName},
		{{0x06, 0x03, 0x55, 0x04, 0x7f}, 0, OID__NR},
		{{0x06, 0x04, 0x55, 0x04, 0x03}, -EBADMSG, OID_data},
		{{0x04, 0x03, 0x55, 0x04, 0x03}, -EBADMSG, OID_data},
		{{0x06, 0x00}, -EBADMSG, OID_data},
		{{0x06, 0x81, 0x03, 0x55, 0x04, 0x03}, -EBADMSG, OID_data},
	};
	for (auto &c : cases) {
		OID oid = OID_data;
		EXPECT_EQ(parse_OID(c.in.data(), c.in.size(), &oid), c.ret);
		EXPECT_EQ(oid, c.oid);
	}
}

TEST(OidRegistry, FormatsDottedText)
{
	struct {
		bytes in;
		size_t bufsize;
		int ret;
		const char *text;
	} cases[] = {
		{{0x55, 0x04, 0x03}, 64, 7, "2.5.4.3"},
		{{0x55, 0x04, 0x03}, 8, 7, "2.5.4.3"},
		{{0x55, 0x04, 0x03}, 7, -ENOBUFS, nullptr},
		{{0x55, 0x04, 0x03}, 3, -ENOBUFS, nullptr},
		{{0x2a, 0x86}, 64, -EBADMSG, "1.2(bad)"},
		{{0x2a, 0x86, 0x48, 0x86}, 64, -EBADMSG, "1.2.840(bad)"},
		{{}, 64, -EBADMSG, "(bad)"},
		// A first byte above 119 still splits by 40, as encoders do not.
		{{0x88, 0x37, 0x01}, 64, 9, "3.16.55.1"},
		// Arcs wider than 32 bits are kept in an unsigned long.
		{{0x2a, 0x90, 0x80, 0x80, 0x80, 0x00}, 64, 14, "1.2.4294967296"},
	};
	for (auto &c : cases) {
		char buf[65];
		memset(buf, 'x', sizeof(buf));
		EXPECT_EQ(sprint_oid(c.in.data(), c.in.size(), buf, c.bufsize), c.ret);
		if (c.text)
			EXPECT_STREQ(buf, c.text);
		// Never a byte beyond the given size.
		EXPECT_EQ(buf[c.bufsize], 'x');
	}
}

TEST(OidRegistry, FormatsRegistryValues)
{
	char buf[64];
	EXPECT_EQ(sprint_OID(OID_sha256, buf, sizeof(buf)), 22);
	EXPECT_STREQ(buf, "2.16.840.1.101.3.4.2.1");
	EXPECT_EQ(sprint_OID(OID_sm3WithRSAEncryption, buf, sizeof(buf)), 19);
	EXPECT_STREQ(buf, "1.2.156.10197.1.504");
	EXPECT_EQ(sprint_OID(OID_sha256, buf, 10), -ENOBUFS);
}

TEST(OidRegistryDeathTest, OutOfRangeValueIsFatal)
{
	char buf[64];
	EXPECT_DEATH(sprint_OID(OID__NR, buf, sizeof(buf)), "");
}

} // namespace
