#!/bin/bash
# Links the kernel image with its symbol table.
#
#   link-kavrocore.sh OUTPUT OBJDIR LDSCRIPT OBJECTS...
#
# The table describes the image it is linked into, so the link runs in
# passes: first with an empty table, then with the table of that image.
# Adding the table moves only what lies after it, and the table's size
# depends on the names alone, so the table of the second image describes
# a third link exactly; the script checks that it converged.
set -euo pipefail
out=$1
objdir=$2
lds=$3
shift 3

dir=$objdir/.kallsyms
mkdir -p "$dir"
here=$(dirname "$0")

table() { # image > table.S, then assemble
	nm -n "$1" | python3 "$here/kallsyms.py" > "$2.S"
	# shellcheck disable=SC2086
	$CC $KASFLAGS -c -x assembler "$2.S" -o "$2.o"
}

python3 "$here/kallsyms.py" --empty > "$dir/empty.S"
# shellcheck disable=SC2086
$CC $KASFLAGS -c -x assembler "$dir/empty.S" -o "$dir/empty.o"

objs=("$@")
link1() { $LD $KLDFLAGS -T "$lds" -o "$2" "${objs[@]}" "$1"; }

link1 "$dir/empty.o" "$dir/pass1"
table "$dir/pass1" "$dir/table1"
link1 "$dir/table1.o" "$dir/pass2"
table "$dir/pass2" "$dir/table2"
if ! cmp -s "$dir/table1.S" "$dir/table2.S"; then
	link1 "$dir/table2.o" "$dir/pass3"
	table "$dir/pass3" "$dir/table3"
	if ! cmp -s "$dir/table2.S" "$dir/table3.S"; then
		echo "kallsyms: the symbol table did not settle after three links" >&2
		exit 1
	fi
	mv "$dir/pass3" "$out.tmp"
else
	mv "$dir/pass2" "$out.tmp"
fi
mv "$out.tmp" "$out"
