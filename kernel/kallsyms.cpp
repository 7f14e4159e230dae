// The kernel's symbol table: addresses to names for oops reports, stack
// traces and %pS, names to addresses for the code that patches or probes.
//
// The table is generated at link time (scripts/kallsyms.py) and is
// read-only, so lookups take no lock. Names are token-compressed: each
// symbol is a length and that many token numbers, the first character of
// the expanded text being the symbol's type letter.

#include <kavro/errno.h>
#include <kavro/kallsyms.h>
#include <kavro/kernel.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <asm/sections.h>

extern "C" {
extern const int kallsyms_offsets[];
extern const u8 kallsyms_names[];
extern const unsigned int kallsyms_num_syms;
extern const unsigned long kallsyms_relative_base;
extern const char kallsyms_token_table[];
extern const u16 kallsyms_token_index[];
extern const unsigned int kallsyms_markers[];
extern const u8 kallsyms_seqs_of_names[];
}

namespace {

// A length below 0x80 takes one byte; longer ones take two, low 7 bits
// first with bit 7 set.
unsigned int read_len(unsigned int &off)
{
	unsigned int len = kallsyms_names[off++];
	if (len & 0x80)
		len = (len & 0x7f) | ((unsigned int)kallsyms_names[off++] << 7);
	return len;
}

// Expands the symbol at `off` into `result` without its type letter, cut
// to maxlen - 1 characters; returns the offset of the next symbol.
unsigned int kallsyms_expand_symbol(unsigned int off, char *result, size_t maxlen)
{
	unsigned int len = read_len(off);
	const u8 *data = &kallsyms_names[off];
	bool skipped_first = false;

	off += len;
	while (len) {
		const char *tptr = &kallsyms_token_table[kallsyms_token_index[*data]];
		data++;
		len--;
		while (*tptr) {
			if (skipped_first) {
				if (maxlen <= 1)
					goto tail;
				*result++ = *tptr;
				maxlen--;
			} else {
				skipped_first = true;
			}
			tptr++;
		}
	}
tail:
	if (maxlen)
		*result = '\0';
	return off;
}

char kallsyms_get_symbol_type(unsigned int off)
{
	unsigned int o = off;
	read_len(o);
	return kallsyms_token_table[kallsyms_token_index[kallsyms_names[o]]];
}

// Symbol i's names-table offset: the marker of its block of 256, then
// skip the entries before it.
unsigned int get_symbol_offset(unsigned long pos)
{
	unsigned int off = kallsyms_markers[pos >> 8];

	for (unsigned long i = 0; i < (pos & 0xff); i++) {
		unsigned int len = read_len(off);
		off += len;
	}
	return off;
}

unsigned int get_symbol_seq(unsigned int index)
{
	unsigned int seq = 0;
	for (int i = 0; i < 3; i++)
		seq = (seq << 8) | kallsyms_seqs_of_names[3 * index + i];
	return seq;
}

bool is_ksym_addr(unsigned long addr)
{
	auto r = ksym_image_ranges();
	return (addr >= r.text && addr < r.end) || (addr >= r.init_begin && addr < r.init_end);
}

unsigned long get_symbol_pos(unsigned long addr, unsigned long *symbolsize, unsigned long *offset)
{
	unsigned long symbol_start = 0, symbol_end = 0;
	unsigned long i, low = 0, high = kallsyms_num_syms, mid;

	// The last symbol at or below addr.
	while (high - low > 1) {
		mid = low + (high - low) / 2;
		if (kallsyms_sym_address(mid) <= addr)
			low = mid;
		else
			high = mid;
	}
	// Aliases: the first symbol at that address names it.
	while (low && kallsyms_sym_address(low - 1) == kallsyms_sym_address(low))
		--low;
	symbol_start = kallsyms_sym_address(low);

	for (i = low + 1; i < kallsyms_num_syms; i++) {
		if (kallsyms_sym_address(i) > symbol_start) {
			symbol_end = kallsyms_sym_address(i);
			break;
		}
	}
	if (!symbol_end) {
		auto r = ksym_image_ranges();
		if (addr >= r.inittext && addr < r.einittext)
			symbol_end = r.einittext;
		else
			symbol_end = r.end;
	}
	if (symbolsize)
		*symbolsize = symbol_end - symbol_start;
	if (offset)
		*offset = addr - symbol_start;
	return low;
}

int compare_symbol_name(const char *name, const char *namebuf)
{
	return strcmp(name, namebuf);
}

} // namespace

// The range of name-order positions that hold `name`.
extern "C" int kallsyms_lookup_names(const char *name, unsigned int *start, unsigned int *end)
{
	int ret;
	int low = 0, mid, high = (int)kallsyms_num_syms - 1;
	unsigned int seq, off;
	char namebuf[KSYM_NAME_LEN];

	while (low <= high) {
		mid = low + (high - low) / 2;
		seq = get_symbol_seq(mid);
		off = get_symbol_offset(seq);
		kallsyms_expand_symbol(off, namebuf, sizeof(namebuf));
		ret = compare_symbol_name(name, namebuf);
		if (ret > 0)
			low = mid + 1;
		else if (ret < 0)
			high = mid - 1;
		else
			break;
	}
	if (low > high)
		return -ESRCH;

	low = mid;
	while (low) {
		seq = get_symbol_seq(low - 1);
		off = get_symbol_offset(seq);
		kallsyms_expand_symbol(off, namebuf, sizeof(namebuf));
		if (compare_symbol_name(name, namebuf))
			break;
		low--;
	}
	*start = low;
	if (end) {
		high = mid;
		while (high < (int)kallsyms_num_syms - 1) {
			seq = get_symbol_seq(high + 1);
			off = get_symbol_offset(seq);
			kallsyms_expand_symbol(off, namebuf, sizeof(namebuf));
			if (compare_symbol_name(name, namebuf))
				break;
			high++;
		}
		*end = high;
	}
	return 0;
}

namespace {

int __sprint_symbol(char *buffer, unsigned long address, int symbol_offset, int add_offset)
{
	const char *name;
	char *modname = nullptr;
	unsigned long offset, size;
	int len;

	address += symbol_offset;
	name = kallsyms_lookup(address, &size, &offset, &modname, buffer);
	if (!name)
		return sprintf(buffer, "0x%lx", address - symbol_offset);
	if (name != buffer)
		strcpy(buffer, name);
	len = strlen(buffer);
	offset -= symbol_offset;
	if (add_offset)
		len += sprintf(buffer + len, "+%#lx/%#lx", offset, size);
	if (modname)
		len += sprintf(buffer + len, " [%s]", modname);
	return len;
}

} // namespace

extern "C" {

unsigned long kallsyms_sym_address(int idx)
{
	int off = kallsyms_offsets[idx];

	// Non-negative offsets are absolute (per-CPU symbols at small addresses).
	if (off >= 0)
		return (unsigned long)(unsigned int)off;
	return kallsyms_relative_base - 1 - off;
}

unsigned long kallsyms_lookup_name(const char *name)
{
	unsigned int i;

	if (!*name)
		return 0;
	if (kallsyms_lookup_names(name, &i, nullptr))
		return 0;
	return kallsyms_sym_address(get_symbol_seq(i));
}

int kallsyms_on_each_symbol(int (*fn)(void *, const char *, unsigned long), void *data)
{
	char namebuf[KSYM_NAME_LEN];
	unsigned int off = 0;

	for (unsigned int i = 0; i < kallsyms_num_syms; i++) {
		off = kallsyms_expand_symbol(off, namebuf, sizeof(namebuf));
		int ret = fn(data, namebuf, kallsyms_sym_address(i));
		if (ret)
			return ret;
	}
	return 0;
}

int kallsyms_on_each_match_symbol(int (*fn)(void *, unsigned long), const char *name, void *data)
{
	unsigned int start, end;

	if (kallsyms_lookup_names(name, &start, &end))
		return 0;
	for (unsigned int i = start; i <= end; i++) {
		int ret = fn(data, kallsyms_sym_address(get_symbol_seq(i)));
		if (ret)
			return ret;
	}
	return 0;
}

int kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize,
				unsigned long *offset)
{
	if (is_ksym_addr(addr) && kallsyms_num_syms) {
		get_symbol_pos(addr, symbolsize, offset);
		return 1;
	}
	// No loadable modules or other code regions exist yet.
	return 0;
}

int kallsyms_lookup_buildid(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
			    char **modname, const unsigned char **modbuildid, char *namebuf)
{
	namebuf[KSYM_NAME_LEN - 1] = 0;
	namebuf[0] = 0;
	if (modbuildid)
		*modbuildid = nullptr;

	if (is_ksym_addr(addr) && kallsyms_num_syms) {
		unsigned long pos = get_symbol_pos(addr, symbolsize, offset);
		kallsyms_expand_symbol(get_symbol_offset(pos), namebuf, KSYM_NAME_LEN);
		if (modname)
			*modname = nullptr;
		return strlen(namebuf);
	}
	return 0;
}

const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
			    char **modname, char *namebuf)
{
	int ret = kallsyms_lookup_buildid(addr, symbolsize, offset, modname, nullptr, namebuf);
	return ret ? namebuf : nullptr;
}

int lookup_symbol_name(unsigned long addr, char *symname)
{
	symname[0] = '\0';
	symname[KSYM_NAME_LEN - 1] = '\0';
	if (is_ksym_addr(addr) && kallsyms_num_syms) {
		unsigned long pos = get_symbol_pos(addr, nullptr, nullptr);
		kallsyms_expand_symbol(get_symbol_offset(pos), symname, KSYM_NAME_LEN);
		return 0;
	}
	return -ERANGE;
}

char kallsyms_symbol_type(unsigned long idx)
{
	return kallsyms_get_symbol_type(get_symbol_offset(idx));
}

int sprint_symbol(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, 0, 1);
}

int sprint_symbol_build_id(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, 0, 1);
}

int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, 0, 0);
}

// A return address may be the first byte of the next function: look up
// the byte before it, then print the offset from the return address.
int sprint_backtrace(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, -1, 1);
}

int sprint_backtrace_build_id(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, -1, 1);
}

} // extern "C"
