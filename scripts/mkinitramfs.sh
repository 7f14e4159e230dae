#!/bin/bash
# Packs a directory tree into an initramfs: a cpio archive in the "newc"
# format the kernel unpacks, every entry owned by root, names relative to
# the tree's root, entries in a fixed order so the same tree gives the same
# archive. Modes, symbolic links and modification times are kept; hard links
# become separate files. An output name ending in .gz is gzip-compressed.
#
#   scripts/mkinitramfs.sh SOURCE_DIR OUTPUT
set -euo pipefail

if [ $# -ne 2 ]; then
	echo "usage: $0 SOURCE_DIR OUTPUT[.gz]" >&2
	exit 2
fi
src=$1
out=$2
if [ ! -d "$src" ]; then
	echo "mkinitramfs: $src is not a directory" >&2
	exit 1
fi
mkdir -p "$(dirname "$out")"
tmp=$(mktemp "$out.XXXXXX")
chmod 644 "$tmp"
trap 'rm -f "$tmp"' EXIT

# Parents sort before their contents, so unpacking never meets a file whose
# directory does not exist yet.
(cd "$src" && find . -mindepth 1 -printf '%P\n' | LC_ALL=C sort |
	cpio --quiet -o -H newc -R 0:0 --reproducible) > "$tmp"

case "$out" in
*.gz) gzip -9 -n -c "$tmp" > "$out" ;;
*) mv "$tmp" "$out" ;;
esac
