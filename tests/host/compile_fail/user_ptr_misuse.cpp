// Ways kernel code could reach user memory without the user-copy
// routines. Built once per MISUSE_* macro: every misuse must fail to
// compile. MISUSE_NONE is the control: with only the permitted operations
// the file compiles, so a failure below is the misuse, not the build line.
#include <kavro/uaccess.h>

struct record {
	int field;
};

// Everything a user address may do: arithmetic, implicit widening to a
// const or void target, comparison, its number, and the copy routines.
[[maybe_unused]] static long permitted(UserPtr<struct record> rec, UserPtr<char> buf, char *dst)
{
	UserPtr<const void> any = buf + 3;
	UserPtr<const char> text = buf;
	UserPtr<const struct record> next = rec + 1;
	int v;
	long r = get_user(v, user_ptr_cast<const int>(next));
	r += put_user(v, user_ptr_cast<int>(rec));
	r += (long)copy_from_user(dst, any, 4);
	r += strncpy_from_user(dst, text, 4);
	r += (long)copy_to_user(buf, dst, 4);
	return r + (long)(text == buf) + (long)any.addr() + (bool)rec;
}

#if defined(MISUSE_NONE)
#elif defined(MISUSE_DEREFERENCE)
int misuse(UserPtr<int> p) { return *p; }
#elif defined(MISUSE_MEMBER_ACCESS)
int misuse(UserPtr<struct record> p) { return p->field; }
#elif defined(MISUSE_INDEXING)
char misuse(UserPtr<char> p) { return p[0]; }
#elif defined(MISUSE_IMPLICIT_KERNEL_POINTER)
const char *misuse(UserPtr<const char> p) { return p; }
#elif defined(MISUSE_CAST_TO_KERNEL_POINTER)
const char *misuse(UserPtr<const char> p) { return (const char *)p; }
#elif defined(MISUSE_REINTERPRET_AS_KERNEL_POINTER)
const char *misuse(UserPtr<const char> p) { return reinterpret_cast<const char *>(p); }
#elif defined(MISUSE_KERNEL_POINTER_AS_USER)
UserPtr<char> misuse(char *k) { return k; }
#elif defined(MISUSE_NUMBER_AS_USER)
UserPtr<char> misuse(unsigned long a) { return a; }
#elif defined(MISUSE_DROPPING_CONST)
UserPtr<char> misuse(UserPtr<const char> p) { return p; }
#elif defined(MISUSE_KERNEL_POINTER_TO_COPY)
unsigned long misuse(char *dst, const char *k) { return copy_from_user(dst, k, 4); }
#elif defined(MISUSE_MEMCPY)
void misuse(char *dst, UserPtr<const char> p) { __builtin_memcpy(dst, p, 4); }
#elif defined(MISUSE_VOID_ARITHMETIC)
UserPtr<void> misuse(UserPtr<void> p) { return p + 1; }
#elif defined(MISUSE_PUT_USER_TO_CONST)
int misuse(UserPtr<const int> p) { return put_user(1, p); }
#else
#error "no MISUSE_* case selected"
#endif
