// Opcode attribute lookups for the instruction decoder: the one-byte map,
// the escape maps with their last-prefix variants, the ModRM groups and the
// VEX/EVEX maps. Pure functions over constant tables.

#include <asm/inat.h>
#include "inat-tables.h"

using namespace inat;

namespace {

// [escape][last-prefix id]: escape 0 has no table.
constexpr const InatTable *inat_escape_tables[INAT_ESC_MAX + 1][INAT_LSTPFX_MAX + 1] = {
	{},
	{&inat_escape_table_1, &inat_escape_table_1_1, &inat_escape_table_1_2, &inat_escape_table_1_3},
	{&inat_escape_table_2, &inat_escape_table_2_1, &inat_escape_table_2_2, &inat_escape_table_2_3},
	{&inat_escape_table_3, &inat_escape_table_3_1, &inat_escape_table_3_2, &inat_escape_table_3_3},
};

// [group][last-prefix id]: groups whose members all share the opcode's
// common attributes have no table.
consteval auto make_group_tables()
{
	struct {
		const InatGroup *t[INAT_GRP_MAX + 1][INAT_LSTPFX_MAX + 1];
	} g{};
	g.t[4][0] = &inat_group_table_4;
	g.t[5][0] = &inat_group_table_5;
	g.t[6][0] = &inat_group_table_6;
	g.t[7][0] = &inat_group_table_7;
	g.t[8][0] = &inat_group_table_8;
	g.t[9][0] = &inat_group_table_9;
	g.t[10][0] = &inat_group_table_10;
	g.t[10][3] = &inat_group_table_10_3;
	g.t[11][0] = &inat_group_table_11;
	g.t[11][2] = &inat_group_table_11_2;
	g.t[13][0] = &inat_group_table_13;
	g.t[14][0] = &inat_group_table_14;
	g.t[15][0] = &inat_group_table_15;
	g.t[15][2] = &inat_group_table_15_2;
	g.t[16][0] = &inat_group_table_16;
	g.t[16][1] = &inat_group_table_16_1;
	g.t[17][0] = &inat_group_table_17;
	g.t[17][1] = &inat_group_table_17_1;
	g.t[18][0] = &inat_group_table_18;
	g.t[18][1] = &inat_group_table_18_1;
	g.t[21][0] = &inat_group_table_21;
	g.t[21][1] = &inat_group_table_21_1;
	g.t[21][2] = &inat_group_table_21_2;
	g.t[21][3] = &inat_group_table_21_3;
	g.t[24][0] = &inat_group_table_24;
	g.t[24][1] = &inat_group_table_24_1;
	g.t[24][2] = &inat_group_table_24_2;
	g.t[25][0] = &inat_group_table_25;
	g.t[25][1] = &inat_group_table_25_1;
	g.t[26][0] = &inat_group_table_26;
	g.t[26][1] = &inat_group_table_26_1;
	g.t[27][0] = &inat_group_table_27;
	return g;
}
constexpr auto inat_group_tables = make_group_tables();

// [map][pp]: maps 1 to 3 are the escape maps; 4 to 7 have their own.
consteval auto make_avx_tables()
{
	struct {
		const InatTable *t[32][INAT_LSTPFX_MAX + 1];
	} v{};
	for (int m = 1; m <= 3; m++)
		for (int p = 0; p <= INAT_LSTPFX_MAX; p++)
			v.t[m][p] = inat_escape_tables[m][p];
	v.t[4][0] = &inat_avx_table_4;
	v.t[4][1] = &inat_avx_table_4_1;
	v.t[4][2] = &inat_avx_table_4_2;
	v.t[4][3] = &inat_avx_table_4_3;
	v.t[5][0] = &inat_avx_table_5;
	v.t[5][1] = &inat_avx_table_5_1;
	v.t[5][2] = &inat_avx_table_5_2;
	v.t[5][3] = &inat_avx_table_5_3;
	v.t[6][0] = &inat_avx_table_6;
	v.t[6][1] = &inat_avx_table_6_1;
	v.t[6][2] = &inat_avx_table_6_2;
	v.t[6][3] = &inat_avx_table_6_3;
	v.t[7][0] = &inat_avx_table_7;
	v.t[7][2] = &inat_avx_table_7_2;
	v.t[7][3] = &inat_avx_table_7_3;
	return v;
}
constexpr auto inat_avx_tables = make_avx_tables();

} // namespace

extern "C" {

insn_attr_t inat_get_opcode_attribute(insn_byte_t opcode)
{
	return inat_primary_table.a[opcode];
}

int inat_get_last_prefix_id(insn_byte_t last_pfx)
{
	return inat_last_prefix_id(inat_get_opcode_attribute(last_pfx));
}

insn_attr_t inat_get_escape_attribute(insn_byte_t opcode, int lpfx_id, insn_attr_t esc_attr)
{
	int n = inat_escape_id(esc_attr);
	const InatTable *table = inat_escape_tables[n][0];

	if (!table)
		return 0;
	if (inat_has_variant(table->a[opcode]) && lpfx_id) {
		table = inat_escape_tables[n][lpfx_id];
		if (!table)
			return 0;
	}
	return table->a[opcode];
}

insn_attr_t inat_get_group_attribute(insn_byte_t modrm, int lpfx_id, insn_attr_t grp_attr)
{
	int n = inat_group_id(grp_attr);
	const InatGroup *table = inat_group_tables.t[n][0];
	insn_attr_t common = inat_group_common_attribute(grp_attr);
	unsigned reg = (modrm >> 3) & 7;

	if (!table)
		return common;
	if (inat_has_variant(table->a[reg]) && lpfx_id) {
		table = inat_group_tables.t[n][lpfx_id];
		if (!table)
			return common;
	}
	return table->a[reg] | common;
}

insn_attr_t inat_get_avx_attribute(insn_byte_t opcode, insn_byte_t vex_m, insn_byte_t vex_p)
{
	if (vex_m > 31 || vex_p > INAT_LSTPFX_MAX)
		return 0;
	const InatTable *table = inat_avx_tables.t[vex_m][0];
	if (!table)
		return 0;
	if (!inat_is_group(table->a[opcode]) && vex_p) {
		table = inat_avx_tables.t[vex_m][vex_p];
		if (!table)
			return 0;
	}
	return table->a[opcode];
}

} // extern "C"
