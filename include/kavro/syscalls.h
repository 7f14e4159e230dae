/*
 * System-call wrappers.
 *
 * SYSCALL_DEFINEn(name, type1, arg1, ...) defines the body of a call
 * taking n arguments, `__do_sys_name`, and the 64-bit wrapper the dispatch
 * table calls, `__x64_sys_name(const struct pt_regs *)`, which takes the
 * arguments from the registers of the 64-bit convention (rdi, rsi, rdx,
 * r10, r8, r9). Each register is converted to the argument's declared
 * type the way a C call would truncate or sign-extend it; an address in
 * user memory is declared `UserPtr<T>` and arrives as one, so the body
 * cannot dereference it.
 *
 * The dispatch tables refer to every wrapper of their rows weakly: a call
 * whose wrapper no subsystem defines yet returns -ENOSYS, and defining the
 * wrapper with this macro is all it takes to make the number work.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/types.h>
#include <kavro/user_ptr.h>
#include <asm/ptrace.h>

namespace syscall_detail {
template <typename T> struct is_user_ptr {
	static constexpr bool value = false;
};
template <typename T> struct is_user_ptr<UserPtr<T>> {
	static constexpr bool value = true;
};

/* One register converted to an argument of type T. */
template <typename T> struct is_pointer {
	static constexpr bool value = false;
};
template <typename T> struct is_pointer<T *> {
	static constexpr bool value = true;
};

template <typename T> static inline T arg(unsigned long reg)
{
	if constexpr (is_user_ptr<T>::value) {
		return T::from_addr(reg);
	} else {
		static_assert(!is_pointer<T>::value,
			      "a system-call argument that is an address is a UserPtr");
		return (T)reg;
	}
}
} // namespace syscall_detail

#define __SC_REGS1 regs->di
#define __SC_REGS2 __SC_REGS1, regs->si
#define __SC_REGS3 __SC_REGS2, regs->dx
#define __SC_REGS4 __SC_REGS3, regs->r10
#define __SC_REGS5 __SC_REGS4, regs->r8
#define __SC_REGS6 __SC_REGS5, regs->r9

#define __SC_DECL(t, a) t a
#define __SC_LONG(t, a) unsigned long a
#define __SC_CAST(t, a) syscall_detail::arg<t>(a)

#define __MAP1(m, t, a) m(t, a)
#define __MAP2(m, t, a, ...) m(t, a), __MAP1(m, __VA_ARGS__)
#define __MAP3(m, t, a, ...) m(t, a), __MAP2(m, __VA_ARGS__)
#define __MAP4(m, t, a, ...) m(t, a), __MAP3(m, __VA_ARGS__)
#define __MAP5(m, t, a, ...) m(t, a), __MAP4(m, __VA_ARGS__)
#define __MAP6(m, t, a, ...) m(t, a), __MAP5(m, __VA_ARGS__)
#define __MAP(n, ...) __MAP##n(__VA_ARGS__)

#define SYSCALL_DEFINE0(sname)                                                 \
	static long __do_sys_##sname(void);                                    \
	extern "C" long __x64_sys_##sname(const struct pt_regs *regs)          \
	{                                                                      \
		(void)regs;                                                    \
		return __do_sys_##sname();                                     \
	}                                                                      \
	static long __do_sys_##sname(void)

#define __SYSCALL_DEFINEx(n, sname, ...)                                       \
	static long __do_sys_##sname(__MAP(n, __SC_DECL, __VA_ARGS__));        \
	static inline long __se_sys_##sname(__MAP(n, __SC_LONG, __VA_ARGS__))  \
	{                                                                      \
		return __do_sys_##sname(__MAP(n, __SC_CAST, __VA_ARGS__));     \
	}                                                                      \
	extern "C" long __x64_sys_##sname(const struct pt_regs *regs)          \
	{                                                                      \
		return __se_sys_##sname(__SC_REGS##n);                         \
	}                                                                      \
	static long __do_sys_##sname(__MAP(n, __SC_DECL, __VA_ARGS__))

#define SYSCALL_DEFINE1(name, ...) __SYSCALL_DEFINEx(1, name, __VA_ARGS__)
#define SYSCALL_DEFINE2(name, ...) __SYSCALL_DEFINEx(2, name, __VA_ARGS__)
#define SYSCALL_DEFINE3(name, ...) __SYSCALL_DEFINEx(3, name, __VA_ARGS__)
#define SYSCALL_DEFINE4(name, ...) __SYSCALL_DEFINEx(4, name, __VA_ARGS__)
#define SYSCALL_DEFINE5(name, ...) __SYSCALL_DEFINEx(5, name, __VA_ARGS__)
#define SYSCALL_DEFINE6(name, ...) __SYSCALL_DEFINEx(6, name, __VA_ARGS__)

extern "C" {
/* The wrapper of every number without a call. */
long __x64_sys_ni_syscall(const struct pt_regs *regs);

/* The dispatch switches; only called with numbers inside their table. */
long x64_sys_call(const struct pt_regs *regs, unsigned int nr);
long x32_sys_call(const struct pt_regs *regs, unsigned int nr);

/* The wrapper of a 64-bit number, for tracing set-up; NULL out of range. */
void *arch_syscall_addr(int nr);
}

#define NR_syscalls 463
#define X32_NR_syscalls 548
#define __X32_SYSCALL_BIT 0x40000000
