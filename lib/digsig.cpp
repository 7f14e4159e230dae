/*
 * RSA signature checking against public keys held as "user" keys: the
 * signed digest is SHA-1 over the data followed by the signature header,
 * packed in an EMSA-PKCS1-v1_5 style block without a DigestInfo.
 */
#include <kavro/crypto/hash.h>
#include <kavro/crypto/sha1.h>
#include <kavro/crypto/utils.h>
#include <kavro/digsig.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/key.h>
#include <kavro/keys/user-type.h>
#include <kavro/mpi.h>
#include <kavro/printk.h>
#include <kavro/rwsem.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

#define SHA1_DIGEST_SIZE 20

namespace {

/* Shared by every verification; set once at start-up. */
struct crypto_shash *shash;

/* Reads the key's semaphore for the scope. */
class KeyReadGuard {
public:
	explicit KeyReadGuard(struct key *key) : sem_(&key->sem) { down_read(sem_); }
	~KeyReadGuard() { up_read(sem_); }
	KeyReadGuard(const KeyReadGuard &) = delete;
	KeyReadGuard &operator=(const KeyReadGuard &) = delete;

private:
	struct rw_semaphore *sem_;
};

/*
 * 00 01 ff .. ff 00 payload, in at most the modulus length. The caller
 * then insists on an exact payload length, which pins the count of 0xff
 * bytes to the modulus length.
 */
const u8 *pkcs_1_v1_5_decode_emsa(const u8 *msg, unsigned long msglen, unsigned long modulus_bitlen,
				  unsigned long *outlen)
{
	unsigned long modulus_len = DIV_ROUND_UP(modulus_bitlen, 8);
	unsigned long i;

	if (modulus_len < 11 || msglen > modulus_len)
		return nullptr;
	if (msg[0] != 0x00 || msg[1] != 0x01)
		return nullptr;
	for (i = 2; i < modulus_len - 1; i++)
		if (msg[i] != 0xff)
			break;
	if (msg[i] != 0x00)
		return nullptr;
	*outlen = modulus_len - (i + 1);
	return msg + i + 1;
}

int digsig_verify_rsa(struct key *key, const char *sig, int siglen, const u8 *h, int hlen)
{
	int err = -EINVAL;
	MPI pkey[2] = {nullptr, nullptr};
	MPI in = nullptr, res = nullptr;
	u8 *out1 = nullptr;
	unsigned long mblen, mlen;
	KeyReadGuard guard(key);

	const struct user_key_payload *ukp = user_key_payload_locked(key);
	if (!ukp) /* revoked */
		return -EINVAL;
	if (ukp->datalen < sizeof(struct pubkey_hdr))
		return -EINVAL;

	const struct pubkey_hdr *pkh = (const struct pubkey_hdr *)ukp->data;
	if (pkh->version != 1 || pkh->algo != PUBKEY_ALGO_RSA || pkh->nmpi != 2)
		return -EINVAL;

	const char *datap = pkh->mpi;
	const char *endp = ukp->data + ukp->datalen;
	for (int i = 0; i < 2; i++) {
		unsigned remaining = (unsigned)(endp - datap);
		MPI v = mpi_read_from_buffer(datap, &remaining);
		if (IS_ERR(v))
			goto out;
		pkey[i] = v;
		datap += remaining;
	}

	mblen = mpi_get_nbits(pkey[0]);
	mlen = DIV_ROUND_UP(mblen, 8);
	if (!mlen)
		goto out;

	out1 = (u8 *)kzalloc(mlen, GFP_KERNEL);
	if (!out1)
		goto out;

	{
		unsigned nret = (unsigned)siglen;
		MPI v = mpi_read_from_buffer(sig, &nret);
		if (IS_ERR(v))
			goto out;
		in = v;
	}

	/* Only the canonical representative below the modulus is a signature. */
	if (mpi_cmp(in, pkey[0]) >= 0)
		goto out;

	res = mpi_alloc((unsigned)in->nlimbs * 2);
	if (!res)
		goto out;
	if (mpi_powm(res, in, pkey[1], pkey[0]))
		goto out;

	{
		unsigned l;
		u8 *p = (u8 *)mpi_get_buffer(res, &l, nullptr);
		if (!p)
			goto out;
		/*
		 * Measured in bytes, not whole limbs: a modulus whose length is
		 * not a multiple of eight bytes still takes every value below it.
		 */
		if (l > mlen) {
			kfree(p);
			goto out;
		}
		/* Right-aligned in the modulus length, zero bytes in front. */
		memcpy(out1 + (mlen - l), p, l);
		kfree(p);
	}

	{
		unsigned long len = 0;
		const u8 *m = pkcs_1_v1_5_decode_emsa(out1, mlen, mblen, &len);
		if (m && len == (unsigned long)hlen && !crypto_memneq(m, h, (size_t)hlen))
			err = 0;
	}

out:
	mpi_free(in);
	mpi_free(res);
	kfree(out1);
	mpi_free(pkey[0]);
	mpi_free(pkey[1]);
	return err;
}

/* SHA-1 over the data and then the signature header. */
int digest_signed_bytes(const char *data, int datalen, const char *sig, u8 *hash)
{
	struct shash_desc *desc = (struct shash_desc *)kzalloc(
		sizeof(*desc) + crypto_shash_descsize(shash), GFP_KERNEL);
	if (!desc)
		return -EINVAL;
	desc->tfm = shash;
	int err = crypto_shash_init(desc);
	if (!err)
		err = crypto_shash_update(desc, (const u8 *)data, (unsigned)datalen);
	if (!err)
		err = crypto_shash_update(desc, (const u8 *)sig, sizeof(struct signature_hdr));
	if (!err)
		err = crypto_shash_final(desc, hash);
	kfree(desc);
	return err ? -EINVAL : 0;
}

} // namespace

extern "C" {

int digsig_verify(struct key *keyring, const char *sig, int siglen, const char *data, int datalen)
{
	const struct signature_hdr *sh = (const struct signature_hdr *)sig;

	if (siglen < (int)sizeof(*sh) + 2)
		return -EINVAL;
	if (sh->algo != PUBKEY_ALGO_RSA)
		return -ENOTSUPP;
	/* Without the start-up transform nothing can be checked. */
	if (IS_ERR_OR_NULL(shash))
		return -EINVAL;

	u64 keyid = 0;
	for (int i = 0; i < 8; i++)
		keyid = keyid << 8 | sh->keyid[i];
	char name[20];
	snprintf(name, sizeof(name), "%llX", (unsigned long long)keyid);

	struct key *key;
	if (keyring) {
		key_ref_t kref = keyring_search(make_key_ref(keyring, true), &key_type_user, name, true);
		key = IS_ERR(kref) ? (struct key *)kref : key_ref_to_ptr(kref);
	} else {
		key = request_key(&key_type_user, name, nullptr);
	}
	if (IS_ERR(key)) {
		pr_err("digsig: key not found, id: %s\n", name);
		return (int)PTR_ERR(key);
	}

	u8 hash[SHA1_DIGEST_SIZE];
	int err = digest_signed_bytes(data, datalen, sig, hash);
	if (!err)
		err = digsig_verify_rsa(key, sig + sizeof(*sh), siglen - (int)sizeof(*sh), hash,
					sizeof(hash));
	key_put(key);
	return err ? -EINVAL : 0;
}

int digsig_init(void)
{
	struct crypto_shash *tfm = crypto_alloc_shash("sha1", 0, 0);
	if (IS_ERR(tfm)) {
		pr_err("digsig: shash allocation failed\n");
		return (int)PTR_ERR(tfm);
	}
	shash = tfm;
	return 0;
}
}

device_initcall(digsig_init);
