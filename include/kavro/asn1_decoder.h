/* Running a compiled ASN.1 grammar over BER-encoded data. */
#pragma once

#include <kavro/asn1_ber_bytecode.h>
#include <kavro/types.h>

extern "C" int asn1_ber_decoder(const struct asn1_decoder *decoder, void *context,
				const unsigned char *data, size_t datalen);
