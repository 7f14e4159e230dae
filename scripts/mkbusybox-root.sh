#!/bin/bash
# Packs Debian's busybox-static (installed by the set-up) into an initramfs:
# the binary, a link for every applet it lists, the /init script of
# scripts/busybox/ and the empty directories the script mounts on.
#
#   scripts/mkbusybox-root.sh OUTPUT.cpio
set -euo pipefail

out=$1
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
"$here/mkinitramfs.sh" "$root" "$out"
