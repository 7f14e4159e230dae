/*
 * The crypto API's core records: algorithm implementations registered by
 * name and priority, the transforms users allocate on them, and the
 * per-kind frontend tables through which allocation is sized and set up.
 */
#pragma once

#include <kavro/completion.h>
#include <kavro/errno.h>
#include <kavro/gfp_types.h>
#include <kavro/list.h>
#include <kavro/notifier.h>
#include <kavro/refcount.h>
#include <kavro/rwsem.h>
#include <kavro/types.h>
#include <kavro/workqueue.h>

#define CRYPTO_MAX_ALG_NAME 128

#define CRA_TYPE_MASK 0x0000000f
#define CRA_TYPE_CIPHER 0x00000001
#define CRA_TYPE_COMPRESS 0x00000002
#define CRA_TYPE_AEAD 0x00000003
#define CRA_TYPE_LSKCIPHER 0x00000004
#define CRA_TYPE_SKCIPHER 0x00000005
#define CRA_TYPE_AKCIPHER 0x00000006
#define CRA_TYPE_SIG 0x00000007
#define CRA_TYPE_KPP 0x00000008
#define CRA_TYPE_ACOMPRESS 0x0000000a
#define CRA_TYPE_SCOMPRESS 0x0000000b
#define CRA_TYPE_RNG 0x0000000c
#define CRA_TYPE_SHASH 0x0000000e
#define CRA_TYPE_AHASH 0x0000000f

#define CRA_LARVAL 0x00000010
#define CRA_DEAD 0x00000020
#define CRA_DYING 0x00000040
#define CRA_ASYNC 0x00000080
#define CRA_NEED_FALLBACK 0x00000100
#define CRA_TESTED 0x00000400
#define CRA_INSTANCE 0x00000800
#define CRA_INTERNAL 0x00002000
#define CRA_OPTIONAL_KEY 0x00004000
#define CRA_NOLOAD 0x00008000
#define CRA_ALLOCATES_MEMORY 0x00010000
#define CRA_FIPS_INTERNAL 0x00020000
#define CRA_INHERITED_MASK (CRA_ASYNC | CRA_NEED_FALLBACK | CRA_ALLOCATES_MEMORY)
static_assert(CRA_INHERITED_MASK == 0x00010180);

#define CRT_NEED_KEY 0x00000001
#define CRT_REQ_FORBID_WEAK_KEYS 0x00000100
#define CRT_REQ_MAY_SLEEP 0x00000200
#define CRT_REQ_MAY_BACKLOG 0x00000400
#define CRT_REQ_MASK 0x000fff00

enum {
	CRYPTO_MSG_ALG_REQUEST = 0,
	CRYPTO_MSG_ALG_REGISTER = 1,
	CRYPTO_MSG_ALG_LOADED = 2,
};

struct crypto_tfm;
struct crypto_type;
struct crypto_instance;
struct module;
struct seq_file;
struct sk_buff;

struct cipher_alg {
	unsigned int cia_min_keysize;
	unsigned int cia_max_keysize;
	int (*cia_setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	void (*cia_encrypt)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
	void (*cia_decrypt)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
};

struct compress_alg {
	int (*coa_compress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
			    unsigned int *dlen);
	int (*coa_decompress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
			      unsigned int *dlen);
};

struct crypto_alg {
	struct list_head cra_list;
	struct list_head cra_users;
	u32 cra_flags;
	unsigned int cra_blocksize;
	unsigned int cra_ctxsize;
	unsigned int cra_alignmask;
	int cra_priority;
	refcount_t cra_refcnt;
	char cra_name[CRYPTO_MAX_ALG_NAME];
	char cra_driver_name[CRYPTO_MAX_ALG_NAME];
	const struct crypto_type *cra_type;
	union {
		struct cipher_alg cipher;
		struct compress_alg compress;
	} cra_u;
	int (*cra_init)(struct crypto_tfm *tfm);
	void (*cra_exit)(struct crypto_tfm *tfm);
	void (*cra_destroy)(struct crypto_alg *alg);
	struct module *cra_module;
};

struct crypto_tfm {
	refcount_t refcnt;
	u32 crt_flags;
	int node;
	void (*exit)(struct crypto_tfm *tfm);
	struct crypto_alg *__crt_alg;
	void *__crt_ctx[] __attribute__((aligned(8)));
};

struct crypto_type {
	unsigned int (*ctxsize)(struct crypto_alg *alg, u32 type, u32 mask);
	unsigned int (*extsize)(struct crypto_alg *alg);
	int (*init_tfm)(struct crypto_tfm *tfm);
	void (*show)(struct seq_file *m, struct crypto_alg *alg);
	int (*report)(struct sk_buff *skb, struct crypto_alg *alg);
	void (*free)(struct crypto_instance *inst);
	unsigned int type;
	unsigned int maskclear;
	unsigned int maskset;
	unsigned int tfmsize;
};

struct crypto_larval {
	struct crypto_alg alg;
	struct crypto_alg *adult;
	struct completion completion;
	u32 mask;
	bool test_started;
};

struct crypto_async_request;
typedef void (*crypto_completion_t)(void *data, int err);

struct crypto_async_request {
	struct list_head list;
	crypto_completion_t complete;
	void *data;
	struct crypto_tfm *tfm;
	u32 flags;
};

struct crypto_queue {
	struct list_head list;
	struct list_head *backlog;
	unsigned int qlen;
	unsigned int max_qlen;
};

struct crypto_wait {
	struct completion completion;
	int err;
};

/* Templates: "hmac" applied to "sha256" builds the instance "hmac(sha256)". */
struct rtattr {
	u16 rta_len;
	u16 rta_type;
};

enum {
	CRYPTOA_UNSPEC = 0,
	CRYPTOA_ALG = 1,
	CRYPTOA_TYPE = 2,
};

struct crypto_attr_alg {
	char name[CRYPTO_MAX_ALG_NAME];
};

struct crypto_attr_type {
	u32 type;
	u32 mask;
};

#define CRYPTO_MAX_ATTRS 32

struct crypto_template {
	struct list_head list;
	struct list_head instances;
	struct module *module;
	int (*create)(struct crypto_template *tmpl, struct rtattr **tb);
	char name[CRYPTO_MAX_ALG_NAME];
};

struct crypto_spawn;

struct crypto_instance {
	struct crypto_alg alg;
	struct crypto_template *tmpl;
	union {
		struct list_head list;
		struct crypto_spawn *spawns;
	};
	struct work_struct free_work;
	void *__ctx[] __attribute__((aligned(8)));
};

struct crypto_spawn {
	struct list_head list;
	struct crypto_alg *alg;
	union {
		struct crypto_instance *inst;
		struct crypto_spawn *next;
	};
	const struct crypto_type *frontend;
	u32 mask;
	bool dead;
	bool registered;
};

extern "C" {
extern struct list_head crypto_alg_list;
extern struct rw_semaphore crypto_alg_sem;
extern struct blocking_notifier_head crypto_chain;
extern int fips_enabled;

int crypto_register_alg(struct crypto_alg *alg);
int crypto_check_alg(struct crypto_alg *alg);
void crypto_unregister_alg(struct crypto_alg *alg);
int crypto_register_algs(struct crypto_alg *algs, int count);
void crypto_unregister_algs(struct crypto_alg *algs, int count);
int crypto_register_notifier(struct notifier_block *nb);
int crypto_unregister_notifier(struct notifier_block *nb);
void crypto_alg_tested(const char *name, int err);
void crypto_shoot_alg(struct crypto_alg *alg);
void crypto_schedule_test(struct crypto_larval *larval);
void crypto_remove_spawns(struct crypto_alg *alg, struct list_head *list,
			  struct crypto_alg *nalg);
void crypto_remove_final(struct list_head *list);
int crypto_algapi_init(void);

struct crypto_alg *crypto_mod_get(struct crypto_alg *alg);
void crypto_mod_put(struct crypto_alg *alg);
struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask);
struct crypto_larval *crypto_larval_alloc(const char *name, u32 type, u32 mask);
void crypto_larval_kill(struct crypto_larval *larval);
int crypto_probing_notify(unsigned long val, void *v);

void *crypto_alloc_tfm_node(const char *alg_name, const struct crypto_type *frontend, u32 type,
			    u32 mask, int node);
void *crypto_create_tfm_node(struct crypto_alg *alg, const struct crypto_type *frontend,
			     int node);
struct crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask);
struct crypto_tfm *__crypto_alloc_tfmgfp(struct crypto_alg *alg, u32 type, u32 mask,
					 gfp_t gfp);
struct crypto_tfm *__crypto_alloc_tfm(struct crypto_alg *alg, u32 type, u32 mask);
void *crypto_clone_tfm(const struct crypto_type *frontend, struct crypto_tfm *otfm);
void crypto_destroy_tfm(void *mem, struct crypto_tfm *tfm);
struct crypto_alg *crypto_find_alg(const char *alg_name, const struct crypto_type *frontend,
				   u32 type, u32 mask);
int crypto_has_alg(const char *name, u32 type, u32 mask);
int crypto_type_has_alg(const char *name, const struct crypto_type *frontend, u32 type,
			u32 mask);
unsigned int crypto_alg_extsize(struct crypto_alg *alg);
void crypto_req_done(void *data, int err);

void crypto_init_queue(struct crypto_queue *queue, unsigned int max_qlen);
int crypto_enqueue_request(struct crypto_queue *queue, struct crypto_async_request *request);
void crypto_enqueue_request_head(struct crypto_queue *queue,
				 struct crypto_async_request *request);
struct crypto_async_request *crypto_dequeue_request(struct crypto_queue *queue);
void crypto_inc(u8 *a, unsigned int size);

int crypto_register_template(struct crypto_template *tmpl);
int crypto_register_templates(struct crypto_template *tmpls, int count);
void crypto_unregister_template(struct crypto_template *tmpl);
void crypto_unregister_templates(struct crypto_template *tmpls, int count);
struct crypto_template *crypto_lookup_template(const char *name);
int crypto_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst);
void crypto_unregister_instance(struct crypto_instance *inst);
int crypto_grab_spawn(struct crypto_spawn *spawn, struct crypto_instance *inst,
		      const char *name, u32 type, u32 mask);
void crypto_drop_spawn(struct crypto_spawn *spawn);
struct crypto_tfm *crypto_spawn_tfm(struct crypto_spawn *spawn, u32 type, u32 mask);
void *crypto_spawn_tfm2(struct crypto_spawn *spawn);
struct crypto_attr_type *crypto_get_attr_type(struct rtattr **tb);
int crypto_check_attr_type(struct rtattr **tb, u32 type, u32 *mask_ret);
const char *crypto_attr_alg_name(struct rtattr *rta);
int crypto_inst_setname(struct crypto_instance *inst, const char *name,
			struct crypto_alg *alg);

int alg_test(const char *driver, const char *alg, u32 type, u32 mask);
}

static inline void *crypto_tfm_ctx(struct crypto_tfm *tfm)
{
	return tfm->__crt_ctx;
}

static inline const char *crypto_tfm_alg_driver_name(struct crypto_tfm *tfm)
{
	return tfm->__crt_alg->cra_driver_name;
}

static inline void *crypto_instance_ctx(struct crypto_instance *inst)
{
	return inst->__ctx;
}

static inline bool crypto_is_larval(const struct crypto_alg *alg)
{
	return alg->cra_flags & CRA_LARVAL;
}

static inline bool crypto_is_test_larval(const struct crypto_larval *larval)
{
	return larval->alg.cra_driver_name[0] != '\0';
}

static inline void crypto_init_wait(struct crypto_wait *wait)
{
	init_completion(&wait->completion);
	wait->err = 0;
}

/* Waits for a request that was queued or is still running to complete. */
static inline int crypto_wait_req(int err, struct crypto_wait *wait)
{
	if (err == -EINPROGRESS || err == -EBUSY) {
		wait_for_completion(&wait->completion);
		reinit_completion(&wait->completion);
		err = wait->err;
	}
	return err;
}

/* Fills the names of a statically built record at compile time. */
static constexpr void crypto_alg_set_names(struct crypto_alg &alg, const char *name,
					   const char *driver)
{
	unsigned int i = 0;
	for (; name[i] && i < CRYPTO_MAX_ALG_NAME - 1; i++)
		alg.cra_name[i] = name[i];
	alg.cra_name[i] = '\0';
	for (i = 0; driver[i] && i < CRYPTO_MAX_ALG_NAME - 1; i++)
		alg.cra_driver_name[i] = driver[i];
	alg.cra_driver_name[i] = '\0';
}
