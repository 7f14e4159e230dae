/*
 * The kernel's inflate interface on top of the zlib library.
 *
 * The library's stream record and every allocation it makes (its state
 * and its 32 KiB window) are carved out of the caller's workspace by a
 * bump allocator, so inflation never calls the kernel allocator and can
 * run wherever the caller can.
 */
#include <kavro/kernel.h>
#include <kavro/zlib.h>

extern "C" {
#include "zutil.h"
#include "inftrees.h"
#include "inflate.h"
}

namespace {

constexpr size_t ARENA_ALIGN = 16;

struct Workspace {
	z_stream strm;
	size_t used;
	size_t size;
	alignas(ARENA_ALIGN) unsigned char arena[];
};

constexpr size_t arena_size()
{
	/* The inflate state, the largest window, and alignment slack for each. */
	return ALIGN(sizeof(struct inflate_state), ARENA_ALIGN) + (1U << MAX_WBITS) +
	       2 * ARENA_ALIGN;
}

voidpf arena_alloc(voidpf opaque, uInt items, uInt size)
{
	Workspace *ws = static_cast<Workspace *>(opaque);
	size_t bytes;
	if (__builtin_mul_overflow((size_t)items, (size_t)size, &bytes))
		return Z_NULL;
	bytes = ALIGN(bytes, ARENA_ALIGN);
	if (bytes > ws->size - ws->used)
		return Z_NULL;
	void *p = ws->arena + ws->used;
	ws->used += bytes;
	return p;
}

/* The arena is released as a whole with the workspace. */
void arena_free(voidpf, voidpf) {}

Workspace *workspace_of(zlib_streamp s)
{
	return static_cast<Workspace *>(s->workspace);
}

/* Copy the caller's cursor into the library's record and back. */
void load(zlib_streamp s, z_stream *z)
{
	z->next_in = const_cast<Bytef *>(s->next_in);
	z->avail_in = s->avail_in;
	z->total_in = s->total_in;
	z->next_out = s->next_out;
	z->avail_out = s->avail_out;
	z->total_out = s->total_out;
}

void store(zlib_streamp s, const z_stream *z)
{
	s->next_in = z->next_in;
	s->avail_in = z->avail_in;
	s->total_in = z->total_in;
	s->next_out = z->next_out;
	s->avail_out = z->avail_out;
	s->total_out = z->total_out;
	s->msg = z->msg;
}

} // namespace

extern "C" {

int zlib_inflate_workspacesize(void)
{
	return (int)(sizeof(Workspace) + arena_size());
}

int zlib_inflateInit2(zlib_streamp strm, int window_bits)
{
	if (!strm || !strm->workspace)
		return Z_STREAM_ERROR;
	Workspace *ws = workspace_of(strm);
	__builtin_memset(&ws->strm, 0, sizeof(ws->strm));
	ws->used = 0;
	ws->size = arena_size();
	ws->strm.zalloc = arena_alloc;
	ws->strm.zfree = arena_free;
	ws->strm.opaque = ws;
	strm->total_in = strm->total_out = 0;
	strm->msg = nullptr;
	load(strm, &ws->strm);
	int ret = inflateInit2(&ws->strm, window_bits);
	store(strm, &ws->strm);
	return ret;
}

int zlib_inflate(zlib_streamp strm, int flush)
{
	if (!strm || !strm->workspace)
		return Z_STREAM_ERROR;
	Workspace *ws = workspace_of(strm);
	load(strm, &ws->strm);
	int ret = inflate(&ws->strm, flush);
	store(strm, &ws->strm);
	return ret;
}

int zlib_inflateReset(zlib_streamp strm)
{
	if (!strm || !strm->workspace)
		return Z_STREAM_ERROR;
	Workspace *ws = workspace_of(strm);
	load(strm, &ws->strm);
	int ret = inflateReset(&ws->strm);
	store(strm, &ws->strm);
	return ret;
}

int zlib_inflateEnd(zlib_streamp strm)
{
	if (!strm || !strm->workspace)
		return Z_STREAM_ERROR;
	Workspace *ws = workspace_of(strm);
	int ret = inflateEnd(&ws->strm);
	ws->used = 0;
	return ret;
}

} // extern "C"
