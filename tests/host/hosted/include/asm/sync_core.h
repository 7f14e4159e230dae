/* Hosted: code patched in host memory needs no serialising step (and an
 * interrupt return built on the stack would land in the red zone). */
#pragma once

static inline void sync_core(void)
{
	__sync_synchronize();
}
