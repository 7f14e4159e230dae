/* Concatenation of two NULL-terminated pointer arrays. */
#include <kavro/memcat_p.h>
#include <kavro/slab.h>
#include <kavro/string.h>

extern "C" void **__memcat_p(void **a, void **b)
{
	size_t na = 0, nb = 0, nr;

	while (a[na])
		na++;
	while (b[nb])
		nb++;
	/* Both arrays and the terminating NULL. */
	if (__builtin_add_overflow(na, nb, &nr) || __builtin_add_overflow(nr, 1, &nr))
		return nullptr;

	void **new_ = (void **)kmalloc_array(nr, sizeof(void *), GFP_KERNEL);
	if (!new_)
		return nullptr;

	memcpy(new_, a, na * sizeof(void *));
	memcpy(new_ + na, b, nb * sizeof(void *));
	new_[na + nb] = nullptr;
	return new_;
}
