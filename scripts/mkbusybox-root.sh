#!/bin/bash
# Packs Debian's busybox-static (installed by the set-up) into an initramfs:
# the binary, a link for every applet it lists, the /init script of
# scripts/busybox/ and the empty directories the script mounts on.
# Further programs named after the output (dynamically linked ones from
# Debian's packages) go to /debian/bin, with their program interpreter and
# every library they need at the paths the interpreter searches.
#
#   scripts/mkbusybox-root.sh OUTPUT.cpio [PROGRAM...]
set -euo pipefail

out=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
busybox=/bin/busybox
if [ ! -x "$busybox" ]; then
	echo "mkbusybox-root: $busybox is missing (the busybox-static package; make setup installs it)" >&2
	exit 1
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,root,etc}
cp "$busybox" "$root/bin/busybox"
# The applets' own paths (usr/bin/[, sbin/reboot, ...), each a link to the
# one binary.
"$busybox" --list-full | while read -r applet; do
	[ "$applet" = bin/busybox ] && continue
	ln -sf /bin/busybox "$root/$applet"
done
install -m 755 "$here/busybox/init" "$root/init"
echo "root:x:0:0:root:/root:/bin/sh" > "$root/etc/passwd"
echo "root:x:0:" > "$root/etc/group"

# The libraries a program or library names (DT_NEEDED), found in the
# multiarch directories, and theirs in turn.
libdirs=(/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu)
declare -A packed=()
pack_file() {
	local src=$1 dst=$2
	mkdir -p "$root/$(dirname "$dst")"
	# A link of the busybox tree may stand at that name: replace it, never
	# write through it (its target is an absolute path on this machine).
	rm -f "$root/$dst"
	cp -L "$src" "$root/$dst"
}
pack_needed() {
	local file=$1 lib dir found
	for lib in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
		[ -n "${packed[$lib]:-}" ] && continue
		found=
		for dir in "${libdirs[@]}"; do
			if [ -e "$dir/$lib" ]; then
				found=$dir/$lib
				break
			fi
		done
		if [ -z "$found" ]; then
			echo "mkbusybox-root: $file needs $lib, which is not in ${libdirs[*]}" >&2
			exit 1
		fi
		packed[$lib]=1
		pack_file "$found" "$found"
		pack_needed "$found"
	done
}
for prog in "$@"; do
	interp=$(readelf -l "$prog" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
	if [ -n "$interp" ] && [ -z "${packed[$interp]:-}" ]; then
		packed[$interp]=1
		pack_file "$interp" "$interp"
	fi
	pack_file "$prog" "/debian/bin/$(basename "$prog")"
	pack_needed "$prog"
done
"$here/mkinitramfs.sh" "$root" "$out"
