// Uevents: the messages that tell user space a kernel object appeared,
// went away or changed. Each is built as a block of KEY=value variables,
// numbered with the global sequence number and multicast on the
// kernel-object netlink protocol.

#define pr_fmt(fmt) "kobject: " fmt

#include <kavro/atomic.h>
#include <kavro/bug.h>
#include <kavro/ctype.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/kobject.h>
#include <kavro/netlink.h>
#include <kavro/printk.h>
#include <kavro/skbuff.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/uuid.h>

extern "C" {

u64 uevent_seqnum;
LIST_HEAD(uevent_sock_list);
// Guards uevent_sock_list; held across a whole broadcast.
DEFINE_MUTEX(uevent_sock_mutex);

const char *const kobject_actions[] = {
	[KOBJ_ADD] = "add",
	[KOBJ_REMOVE] = "remove",
	[KOBJ_CHANGE] = "change",
	[KOBJ_MOVE] = "move",
	[KOBJ_ONLINE] = "online",
	[KOBJ_OFFLINE] = "offline",
	[KOBJ_BIND] = "bind",
	[KOBJ_UNBIND] = "unbind",
};

} // extern "C"

namespace {

u64 next_seqnum(void)
{
	return __atomic_add_fetch(&uevent_seqnum, 1, __ATOMIC_SEQ_CST);
}

int kobject_action_type(const char *buf, size_t count, enum kobject_action *type,
			const char **args)
{
	enum kobject_action action;
	size_t count_first;
	const char *args_start;

	if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
		count--;
	if (!count)
		return -EINVAL;

	args_start = strnchr(buf, count, ' ');
	if (args_start) {
		count_first = args_start - buf;
		args_start = args_start + 1;
	} else {
		count_first = count;
	}

	for (action = KOBJ_ADD; action <= KOBJ_UNBIND; action = (enum kobject_action)(action + 1)) {
		if (strncmp(kobject_actions[action], buf, count_first) != 0)
			continue;
		if (kobject_actions[action][count_first] != '\0')
			continue;
		if (args)
			*args = args_start;
		*type = action;
		return 0;
	}
	return -EINVAL;
}

const char *action_arg_word_end(const char *buf, const char *buf_end, char delim)
{
	const char *next = buf;

	while (next <= buf_end && *next != delim)
		if (!isalnum(*next++))
			return nullptr;

	if (next == buf)
		return nullptr;
	return next;
}

int kobject_action_args(const char *buf, size_t count, struct kobj_uevent_env **ret_env)
{
	struct kobj_uevent_env *env = nullptr;
	const char *next, *buf_end, *key;
	int key_len;
	int r = -EINVAL;

	if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
		count--;
	if (!count)
		return -EINVAL;

	env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(*env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;

	// The first argument is the UUID: exactly 36 characters.
	if (count < UUID_STRING_LEN || !uuid_is_valid(buf) ||
	    add_uevent_var(env, "SYNTH_UUID=%.*s", UUID_STRING_LEN, buf))
		goto out;

	// The rest are " KEY=VALUE" pairs of letters and digits, one blank
	// before each and none after the last.
	buf_end = buf + count - 1;
	next = buf + UUID_STRING_LEN;

	while (next <= buf_end) {
		if (*next != ' ')
			goto out;

		key = ++next;
		if (key > buf_end)
			goto out;

		buf = next;
		next = action_arg_word_end(buf, buf_end, '=');
		if (!next || next > buf_end || *next != '=')
			goto out;
		key_len = next - buf;

		buf = ++next;
		if (buf > buf_end)
			goto out;

		next = action_arg_word_end(buf, buf_end, ' ');
		if (!next)
			goto out;

		if (add_uevent_var(env, "SYNTH_ARG_%.*s=%.*s", key_len, key, (int)(next - buf),
				   buf))
			goto out;
	}

	r = 0;
out:
	if (r)
		kfree(env);
	else
		*ret_env = env;
	return r;
}

// Unbind events must not carry the module alias: a listener would load
// the driver again for the device it just let go.
void zap_modalias_env(struct kobj_uevent_env *env)
{
	static const char modalias_prefix[] = "MODALIAS=";
	size_t len;
	int i, j;

	for (i = 0; i < env->envp_idx;) {
		if (strncmp(env->envp[i], modalias_prefix, sizeof(modalias_prefix) - 1)) {
			i++;
			continue;
		}

		len = strlen(env->envp[i]) + 1;

		if (i != env->envp_idx - 1) {
			memmove(env->envp[i], env->envp[i + 1],
				env->buflen - (env->envp[i + 1] - env->envp[0]));
			for (j = i; j < env->envp_idx - 1; j++)
				env->envp[j] = env->envp[j + 1] - len;
		}

		env->envp_idx--;
		env->buflen -= len;
	}
}

struct sk_buff *alloc_uevent_skb(struct kobj_uevent_env *env, const char *action_string,
				 const char *devpath)
{
	struct sk_buff *skb;
	char *scratch;
	size_t len;

	// "action@devpath" and its NUL, then the variables as they stand.
	len = strlen(action_string) + strlen(devpath) + 2;
	skb = alloc_skb(len + env->buflen, GFP_KERNEL);
	if (!skb)
		return nullptr;

	scratch = static_cast<char *>(skb_put(skb, len));
	sprintf(scratch, "%s@%s", action_string, devpath);
	memcpy(skb_put(skb, env->buflen), env->buf, env->buflen);
	return skb;
}

int uevent_net_broadcast_untagged(struct kobj_uevent_env *env, const char *action_string,
				  const char *devpath)
{
	struct sk_buff *skb = nullptr;
	struct uevent_sock *ue_sk;
	int retval = 0;

	list_for_each_entry(ue_sk, &uevent_sock_list, list) {
		struct sock *uevent_sock = ue_sk->sk;

		if (!netlink_has_listeners(uevent_sock, UEVENT_MCAST_GROUP))
			continue;

		// One buffer serves every namespace; a failed allocation is
		// tried again at the next socket with listeners.
		if (!skb) {
			retval = -ENOMEM;
			skb = alloc_uevent_skb(env, action_string, devpath);
			if (!skb)
				continue;
		}

		retval = netlink_broadcast(uevent_sock, skb_get(skb), 0, UEVENT_MCAST_GROUP,
					   GFP_KERNEL);
		// A full queue or no listener is not the sender's failure:
		// listeners find gaps through SEQNUM.
		if (retval == -ENOBUFS || retval == -ESRCH)
			retval = 0;
	}
	consume_skb(skb);
	return retval;
}

int kobject_uevent_net_broadcast(struct kobject *kobj, struct kobj_uevent_env *env,
				 const char *action_string, const char *devpath)
{
	int ret;

	// Events tagged with a network namespace go to that namespace's own
	// socket; without network namespaces every event is untagged.
	mutex_lock(&uevent_sock_mutex);
	ret = uevent_net_broadcast_untagged(env, action_string, devpath);
	mutex_unlock(&uevent_sock_mutex);
	return ret;
}

} // namespace

extern "C" {

int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...)
{
	va_list args;
	int len;

	if (env->envp_idx >= (int)ARRAY_SIZE(env->envp)) {
		WARN(1, KERN_ERR "add_uevent_var: too many keys\n");
		return -ENOMEM;
	}

	va_start(args, format);
	len = vsnprintf(&env->buf[env->buflen], sizeof(env->buf) - env->buflen, format, args);
	va_end(args);

	if (len >= (int)(sizeof(env->buf) - env->buflen)) {
		WARN(1, KERN_ERR "add_uevent_var: buffer size too small\n");
		return -ENOMEM;
	}

	env->envp[env->envp_idx++] = &env->buf[env->buflen];
	env->buflen += len + 1;
	return 0;
}

int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp_ext[])
{
	struct kobj_uevent_env *env;
	const char *action_string = kobject_actions[action];
	const char *devpath = nullptr;
	const char *subsystem;
	struct kobject *top_kobj;
	struct kset *kset;
	const struct kset_uevent_ops *uevent_ops;
	int i = 0;
	int retval = 0;

	// Marked before any check, so that the automatic "remove" of the
	// last put never follows an explicit one, even a dropped one.
	if (action == KOBJ_REMOVE)
		kobj->state_remove_uevent_sent = 1;

	pr_debug("'%s' (%p): %s\n", kobject_name(kobj), kobj, __func__);

	top_kobj = kobj;
	while (!top_kobj->kset && top_kobj->parent)
		top_kobj = top_kobj->parent;

	if (!top_kobj->kset) {
		pr_debug("'%s' (%p): %s: attempted to send uevent without kset!\n",
			 kobject_name(kobj), kobj, __func__);
		return -EINVAL;
	}

	kset = top_kobj->kset;
	uevent_ops = kset->uevent_ops;

	if (kobj->uevent_suppress) {
		pr_debug("'%s' (%p): %s: uevent_suppress caused the event to drop!\n",
			 kobject_name(kobj), kobj, __func__);
		return 0;
	}
	if (uevent_ops && uevent_ops->filter)
		if (!uevent_ops->filter(kobj)) {
			pr_debug("'%s' (%p): %s: filter function caused the event to drop!\n",
				 kobject_name(kobj), kobj, __func__);
			return 0;
		}

	if (uevent_ops && uevent_ops->name)
		subsystem = uevent_ops->name(kobj);
	else
		subsystem = kobject_name(&kset->kobj);
	if (!subsystem) {
		pr_debug("'%s' (%p): %s: unset subsystem caused the event to drop!\n",
			 kobject_name(kobj), kobj, __func__);
		return 0;
	}

	env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(*env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;

	devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath) {
		retval = -ENOENT;
		goto exit;
	}

	retval = add_uevent_var(env, "ACTION=%s", action_string);
	if (retval)
		goto exit;
	retval = add_uevent_var(env, "DEVPATH=%s", devpath);
	if (retval)
		goto exit;
	retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
	if (retval)
		goto exit;

	if (envp_ext) {
		for (i = 0; envp_ext[i]; i++) {
			retval = add_uevent_var(env, "%s", envp_ext[i]);
			if (retval)
				goto exit;
		}
	}

	if (uevent_ops && uevent_ops->uevent) {
		retval = uevent_ops->uevent(kobj, env);
		if (retval) {
			pr_debug("'%s' (%p): %s: uevent() returned %d\n", kobject_name(kobj), kobj,
				 __func__, retval);
			goto exit;
		}
	}

	switch (action) {
	case KOBJ_ADD:
		// Only an event that was really built makes the last put
		// announce the removal.
		kobj->state_add_uevent_sent = 1;
		break;
	case KOBJ_UNBIND:
		zap_modalias_env(env);
		break;
	default:
		break;
	}

	retval = add_uevent_var(env, "SEQNUM=%llu", (unsigned long long)next_seqnum());
	if (retval)
		goto exit;

	retval = kobject_uevent_net_broadcast(kobj, env, action_string, devpath);

exit:
	kfree(devpath);
	kfree(env);
	return retval;
}

int kobject_uevent(struct kobject *kobj, enum kobject_action action)
{
	return kobject_uevent_env(kobj, action, nullptr);
}

int kobject_synth_uevent(struct kobject *kobj, const char *buf, size_t count)
{
	const char *action_args;
	enum kobject_action action;
	const char *msg = nullptr, *devpath;
	int r;

	r = kobject_action_type(buf, count, &action, &action_args);
	if (r) {
		msg = "unknown uevent action string";
		goto out;
	}

	if (!action_args) {
		char synth_uuid_zero[] = "SYNTH_UUID=0";
		char *no_uuid_envp[] = {synth_uuid_zero, nullptr};

		r = kobject_uevent_env(kobj, action, no_uuid_envp);
		goto out;
	}

	{
		struct kobj_uevent_env *env = nullptr;

		r = kobject_action_args(action_args, count - (action_args - buf), &env);
		if (r == -EINVAL) {
			msg = "incorrect uevent action arguments";
			goto out;
		}
		if (!env)
			goto out;

		// The variables go on as a NULL-terminated list; a full
		// environment has no slot left for the terminator.
		char **envp = static_cast<char **>(
			kmalloc_array(env->envp_idx + 1, sizeof(char *), GFP_KERNEL));
		if (envp) {
			memcpy(envp, env->envp, env->envp_idx * sizeof(char *));
			envp[env->envp_idx] = nullptr;
			r = kobject_uevent_env(kobj, action, envp);
			kfree(envp);
		} else {
			r = -ENOMEM;
		}
		kfree(env);
	}

out:
	if (r) {
		devpath = kobject_get_path(kobj, GFP_KERNEL);
		printk(KERN_WARNING "synth uevent: %s: %s\n", devpath ?: "unknown device",
			msg ?: "failed to send uevent");
		kfree(devpath);
	}
	return r;
}

} // extern "C"
