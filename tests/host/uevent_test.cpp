#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hosted_api.h"
#include "hosted_skbuff.h"
#include "hosted_sysfs.h"
#include "kavro_host.h"

#include <kavro/errno.h>
#include <kavro/kobject.h>
#include <kavro/slab.h>
#include <kavro/string.h>

namespace {

int fake_sock_storage;
struct sock *const fake_sock = (struct sock *)&fake_sock_storage;

void plain_release(struct kobject *kobj)
{
	delete kobj;
}
const struct kobj_type plain_ktype = {.release = plain_release};

struct kobject *new_obj(struct kobject *parent, const char *name, struct kset *kset = nullptr)
{
	auto *k = new kobject{};
	kobject_init(k, &plain_ktype);
	k->kset = kset;
	EXPECT_EQ(kobject_add(k, parent, "%s", name), 0);
	return k;
}

// The variables of a payload after "action@path\0".
std::vector<std::string> split(const std::string &payload)
{
	std::vector<std::string> parts;
	size_t pos = 0;
	while (pos < payload.size()) {
		size_t end = payload.find('\0', pos);
		parts.push_back(payload.substr(pos, end - pos));
		pos = end + 1;
	}
	return parts;
}

std::string seqnum_var()
{
	return "SEQNUM=" + std::to_string(uevent_seqnum);
}

class UeventTest : public ::testing::Test {
protected:
	struct uevent_sock ue = {};
	struct kset *mem = nullptr;
	struct kobject *devices = nullptr, *virt = nullptr;

	void SetUp() override
	{
		hosted_sysfs_reset();
		ue.sk = fake_sock;
		list_add_tail(&ue.list, &uevent_sock_list);
		hosted_netlink_set_listeners(fake_sock, true, 0);
		devices = new_obj(nullptr, "devices");
		virt = new_obj(devices, "virtual");
		mem = kset_create_and_add("mem", nullptr, virt);
		hosted_netlink_take_sent();
		hosted_take_log();
	}

	void TearDown() override
	{
		kset_unregister(mem);
		kobject_put(virt);
		kobject_put(devices);
		list_del(&ue.list);
		hosted_netlink_take_sent();
	}
};

TEST_F(UeventTest, add_event_payload_is_exact)
{
	struct kobject *null = new_obj(nullptr, "null", mem);
	ASSERT_EQ(kobject_uevent(null, KOBJ_ADD), 0);
	auto sent = hosted_netlink_take_sent();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].group, 1u);
	EXPECT_EQ(sent[0].portid, 0u);
	std::string want = std::string("add@/devices/virtual/mem/null") + '\0' +
			   "ACTION=add" + '\0' + "DEVPATH=/devices/virtual/mem/null" + '\0' +
			   "SUBSYSTEM=mem" + '\0' + seqnum_var() + '\0';
	EXPECT_EQ(sent[0].payload, want);

	// The last put of an announced object announces its removal.
	kobject_put(null);
	sent = hosted_netlink_take_sent();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(split(sent[0].payload)[0], "remove@/devices/virtual/mem/null");
	EXPECT_EQ(hosted_skb_live(), 0);
}

TEST_F(UeventTest, sequence_numbers_increase_and_delivery_errors_are_not_failures)
{
	struct kobject *k = new_obj(nullptr, "k", mem);
	u64 before = uevent_seqnum;
	hosted_netlink_set_listeners(fake_sock, true, -ENOBUFS);
	EXPECT_EQ(kobject_uevent(k, KOBJ_CHANGE), 0);
	hosted_netlink_set_listeners(fake_sock, true, -EPERM);
	EXPECT_EQ(kobject_uevent(k, KOBJ_CHANGE), -EPERM);
	EXPECT_EQ(uevent_seqnum, before + 2);

	hosted_netlink_set_listeners(fake_sock, false);
	EXPECT_EQ(kobject_uevent(k, KOBJ_CHANGE), 0);
	EXPECT_EQ(hosted_netlink_take_sent().size(), 2u) << "no listener, no message";
	hosted_netlink_set_listeners(fake_sock, true, 0);

	k->uevent_suppress = 1;
	EXPECT_EQ(kobject_uevent(k, KOBJ_CHANGE), 0);
	EXPECT_TRUE(hosted_netlink_take_sent().empty());
	kobject_put(k);
}

TEST_F(UeventTest, objects_without_kset_cannot_send)
{
	struct kobject *lone = new_obj(nullptr, "lone");
	EXPECT_EQ(kobject_uevent(lone, KOBJ_ADD), -EINVAL);
	kobject_put(lone);
}

TEST_F(UeventTest, environment_limits)
{
	auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
	for (int i = 0; i < UEVENT_NUM_ENVP; i++)
		ASSERT_EQ(add_uevent_var(env, "K%d=v", i), 0);
	hosted_take_log();
	EXPECT_EQ(add_uevent_var(env, "ONE=more"), -ENOMEM);
	EXPECT_NE(hosted_take_log().find("add_uevent_var: too many keys"), std::string::npos);
	EXPECT_EQ(env->envp_idx, UEVENT_NUM_ENVP);
	kfree(env);

	env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
	std::string big(UEVENT_BUFFER_SIZE - 10, 'x');
	ASSERT_EQ(add_uevent_var(env, "%s", big.c_str()), 0);
	// 9 bytes remain: 8 characters and a terminator fit, 9 do not.
	EXPECT_EQ(add_uevent_var(env, "%s", "123456789"), -ENOMEM);
	EXPECT_NE(hosted_take_log().find("add_uevent_var: buffer size too small"), std::string::npos);
	EXPECT_EQ(add_uevent_var(env, "%s", "12345678"), 0);
	EXPECT_EQ(env->buflen, UEVENT_BUFFER_SIZE);
	kfree(env);
}

int add_three(const struct kobject *, struct kobj_uevent_env *env)
{
	return add_uevent_var(env, "FIRST=1") ?: add_uevent_var(env, "MODALIAS=x") ?:
	       add_uevent_var(env, "THIRD=3");
}

TEST_F(UeventTest, unbind_drops_modalias)
{
	static const struct kset_uevent_ops ops = {.uevent = add_three};
	struct kset *bus = kset_create_and_add("bus", &ops, nullptr);
	ASSERT_NE(bus, nullptr);
	hosted_netlink_take_sent();
	struct kobject *dev = new_obj(nullptr, "dev0", bus);

	ASSERT_EQ(kobject_uevent(dev, KOBJ_UNBIND), 0);
	auto sent = hosted_netlink_take_sent();
	ASSERT_EQ(sent.size(), 1u);
	std::vector<std::string> want = {"unbind@/bus/dev0", "ACTION=unbind", "DEVPATH=/bus/dev0",
					 "SUBSYSTEM=bus", "FIRST=1", "THIRD=3", seqnum_var()};
	EXPECT_EQ(split(sent[0].payload), want);

	ASSERT_EQ(kobject_uevent(dev, KOBJ_BIND), 0);
	sent = hosted_netlink_take_sent();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_NE(sent[0].payload.find(std::string("MODALIAS=x") + '\0'), std::string::npos);

	kobject_put(dev);
	kset_unregister(bus);
}

TEST_F(UeventTest, synthetic_uevents_follow_their_grammar)
{
	struct kobject *k = new_obj(nullptr, "null", mem);
	const char *uuid = "00112233-4455-6677-8899-aabbccddeeff";

	struct {
		std::string written;
		int result;
		std::vector<std::string> extra; // after SUBSYSTEM, before SEQNUM
		const char *reason;
	} cases[] = {
		{"add", 0, {"SYNTH_UUID=0"}, nullptr},
		{"add\n", 0, {"SYNTH_UUID=0"}, nullptr},
		{"ad", -EINVAL, {}, "unknown uevent action string"},
		{"ADD", -EINVAL, {}, "unknown uevent action string"},
		{"", -EINVAL, {}, "unknown uevent action string"},
		{std::string("change ") + uuid + " A=1", 0,
		 {std::string("SYNTH_UUID=") + uuid, "SYNTH_ARG_A=1"}, nullptr},
		{std::string("change ") + uuid + " A=1 B2=xy\n", 0,
		 {std::string("SYNTH_UUID=") + uuid, "SYNTH_ARG_A=1", "SYNTH_ARG_B2=xy"}, nullptr},
		{std::string("change ") + uuid + " A=1 ", -EINVAL, {}, "incorrect uevent action arguments"},
		{std::string("change ") + uuid + " A_B=1", -EINVAL, {}, "incorrect uevent action arguments"},
		{std::string("change ") + uuid + "  A=1", -EINVAL, {}, "incorrect uevent action arguments"},
		{std::string("change ") + uuid + " A=", -EINVAL, {}, "incorrect uevent action arguments"},
		{std::string("change ") + uuid + " A", -EINVAL, {}, "incorrect uevent action arguments"},
		{"change 00112233-4455", -EINVAL, {}, "incorrect uevent action arguments"},
		{"change ", -EINVAL, {}, "incorrect uevent action arguments"},
	};

	for (auto &c : cases) {
		hosted_take_log();
		EXPECT_EQ(kobject_synth_uevent(k, c.written.data(), c.written.size()), c.result)
			<< c.written;
		auto sent = hosted_netlink_take_sent();
		if (c.result) {
			EXPECT_TRUE(sent.empty()) << c.written;
			EXPECT_NE(hosted_take_log().find(std::string("synth uevent: /devices/virtual/mem/null: ") +
							 c.reason),
				  std::string::npos)
				<< c.written;
			continue;
		}
		ASSERT_EQ(sent.size(), 1u) << c.written;
		auto parts = split(sent[0].payload);
		ASSERT_EQ(parts.size(), 5 + c.extra.size()) << c.written;
		for (size_t i = 0; i < c.extra.size(); i++)
			EXPECT_EQ(parts[4 + i], c.extra[i]) << c.written;
		EXPECT_EQ(parts.back(), seqnum_var());
	}
	kobject_put(k);
}

} // namespace
