/*
 * Lock entry points. Every spinlock and rwlock acquisition of the kernel
 * comes through here, paired with its preemption, interrupt or bottom-half
 * change. All of them sit in the lock text so that in_lock_functions can
 * recognise a return address inside a lock routine.
 */
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/spinlock.h>

#define __lockfunc __section(".spinlock.text") noinline

/* Bounds of the lock text, placed by the linker script. */
extern "C" char __lock_text_start[] __attribute__((weak));
extern "C" char __lock_text_end[] __attribute__((weak));

extern "C" bool in_lock_functions(unsigned long addr)
{
	return addr >= (unsigned long)__lock_text_start && addr < (unsigned long)__lock_text_end;
}

static int __init parse_nopvspin(char *arg)
{
	nopvspin = true;
	return 0;
}
early_param("nopvspin", parse_nopvspin);

#define __preempt_add(v) (*preempt_count_ptr() += (v))

extern "C" {

__lockfunc void _raw_spin_lock(raw_spinlock_t *lock)
{
	preempt_disable();
	queued_spin_lock(&lock->raw_lock);
}

__lockfunc unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock)
{
	unsigned long flags;
	local_irq_save(flags);
	preempt_disable();
	queued_spin_lock(&lock->raw_lock);
	return flags;
}

__lockfunc void _raw_spin_lock_irq(raw_spinlock_t *lock)
{
	local_irq_disable();
	preempt_disable();
	queued_spin_lock(&lock->raw_lock);
}

__lockfunc void _raw_spin_lock_bh(raw_spinlock_t *lock)
{
	__preempt_add(SOFTIRQ_LOCK_OFFSET);
	barrier();
	queued_spin_lock(&lock->raw_lock);
}

__lockfunc int _raw_spin_trylock(raw_spinlock_t *lock)
{
	preempt_disable();
	if (queued_spin_trylock(&lock->raw_lock))
		return 1;
	preempt_enable();
	return 0;
}

__lockfunc int _raw_spin_trylock_bh(raw_spinlock_t *lock)
{
	__preempt_add(SOFTIRQ_LOCK_OFFSET);
	barrier();
	if (queued_spin_trylock(&lock->raw_lock))
		return 1;
	__local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_LOCK_OFFSET);
	return 0;
}

__lockfunc void _raw_spin_unlock(raw_spinlock_t *lock)
{
	queued_spin_unlock(&lock->raw_lock);
	preempt_enable();
}

__lockfunc void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
	queued_spin_unlock(&lock->raw_lock);
	local_irq_restore(flags);
	preempt_enable();
}

__lockfunc void _raw_spin_unlock_irq(raw_spinlock_t *lock)
{
	queued_spin_unlock(&lock->raw_lock);
	local_irq_enable();
	preempt_enable();
}

__lockfunc void _raw_spin_unlock_bh(raw_spinlock_t *lock)
{
	queued_spin_unlock(&lock->raw_lock);
	__local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_LOCK_OFFSET);
}

__lockfunc void _raw_read_lock(rwlock_t *lock)
{
	preempt_disable();
	queued_read_lock(&lock->raw_lock);
}

__lockfunc unsigned long _raw_read_lock_irqsave(rwlock_t *lock)
{
	unsigned long flags;
	local_irq_save(flags);
	preempt_disable();
	queued_read_lock(&lock->raw_lock);
	return flags;
}

__lockfunc void _raw_read_lock_irq(rwlock_t *lock)
{
	local_irq_disable();
	preempt_disable();
	queued_read_lock(&lock->raw_lock);
}

__lockfunc void _raw_read_lock_bh(rwlock_t *lock)
{
	__preempt_add(SOFTIRQ_LOCK_OFFSET);
	barrier();
	queued_read_lock(&lock->raw_lock);
}

__lockfunc int _raw_read_trylock(rwlock_t *lock)
{
	preempt_disable();
	if (queued_read_trylock(&lock->raw_lock))
		return 1;
	preempt_enable();
	return 0;
}

__lockfunc void _raw_read_unlock(rwlock_t *lock)
{
	queued_read_unlock(&lock->raw_lock);
	preempt_enable();
}

__lockfunc void _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
	queued_read_unlock(&lock->raw_lock);
	local_irq_restore(flags);
	preempt_enable();
}

__lockfunc void _raw_read_unlock_irq(rwlock_t *lock)
{
	queued_read_unlock(&lock->raw_lock);
	local_irq_enable();
	preempt_enable();
}

__lockfunc void _raw_read_unlock_bh(rwlock_t *lock)
{
	queued_read_unlock(&lock->raw_lock);
	__local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_LOCK_OFFSET);
}

__lockfunc void _raw_write_lock(rwlock_t *lock)
{
	preempt_disable();
	queued_write_lock(&lock->raw_lock);
}

__lockfunc void _raw_write_lock_nested(rwlock_t *lock, int subclass)
{
	preempt_disable();
	queued_write_lock(&lock->raw_lock);
}

__lockfunc unsigned long _raw_write_lock_irqsave(rwlock_t *lock)
{
	unsigned long flags;
	local_irq_save(flags);
	preempt_disable();
	queued_write_lock(&lock->raw_lock);
	return flags;
}

__lockfunc void _raw_write_lock_irq(rwlock_t *lock)
{
	local_irq_disable();
	preempt_disable();
	queued_write_lock(&lock->raw_lock);
}

__lockfunc void _raw_write_lock_bh(rwlock_t *lock)
{
	__preempt_add(SOFTIRQ_LOCK_OFFSET);
	barrier();
	queued_write_lock(&lock->raw_lock);
}

__lockfunc int _raw_write_trylock(rwlock_t *lock)
{
	preempt_disable();
	if (queued_write_trylock(&lock->raw_lock))
		return 1;
	preempt_enable();
	return 0;
}

__lockfunc void _raw_write_unlock(rwlock_t *lock)
{
	queued_write_unlock(&lock->raw_lock);
	preempt_enable();
}

__lockfunc void _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
	queued_write_unlock(&lock->raw_lock);
	local_irq_restore(flags);
	preempt_enable();
}

__lockfunc void _raw_write_unlock_irq(rwlock_t *lock)
{
	queued_write_unlock(&lock->raw_lock);
	local_irq_enable();
	preempt_enable();
}

__lockfunc void _raw_write_unlock_bh(rwlock_t *lock)
{
	queued_write_unlock(&lock->raw_lock);
	__local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_LOCK_OFFSET);
}

} // extern "C"
