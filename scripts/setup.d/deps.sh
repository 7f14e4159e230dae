#!/bin/bash
# Fetches the sources of the compression libraries the kernel links in
# (zlib, zstd, lz4) from Debian's source packages into build-cache/deps/,
# and installs Debian's own builds of them for the host-side comparisons.
# Idempotent: a source tree already in the cache is not fetched again.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cache="$root/build-cache/deps"
export DEBIAN_FRONTEND=noninteractive
sudo=
if [ "$(id -u)" -ne 0 ]; then
	sudo="sudo env DEBIAN_FRONTEND=noninteractive"
fi

# Two set-ups at once (two clones building side by side) take turns at
# apt, and apt waits for a package manager that is already running.
apt_get() {
	flock /tmp/kavro-apt.lock $sudo apt-get -o DPkg::Lock::Timeout=300 "$@"
}

host_packages=(dpkg-dev zlib1g-dev libzstd-dev liblz4-dev libssl-dev)
status=$(dpkg-query -W -f='${Package} ${Status}\n' "${host_packages[@]}" 2>/dev/null || true)
missing=()
for p in "${host_packages[@]}"; do
	grep -qx "$p install ok installed" <<<"$status" || missing+=("$p")
done

updated=0
apt_update() {
	if ((updated == 0)); then
		apt_get update -q >/dev/null
		updated=1
	fi
}

if ((${#missing[@]})); then
	echo "deps: installing ${missing[*]}"
	apt_update
	apt_get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

# Source packages need deb-src entries for the suites already configured.
enable_sources() {
	local f=/etc/apt/sources.list.d/debian.sources
	if [ -f "$f" ] && grep -q '^Types:' "$f" && grep '^Types:' "$f" | grep -vq 'deb-src'; then
		$sudo sed -i '/^Types:/{/deb-src/!s/$/ deb-src/}' "$f"
		updated=0
	fi
	if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list &&
		! grep -q '^deb-src ' /etc/apt/sources.list; then
		sed -n 's/^deb /deb-src /p' /etc/apt/sources.list |
			$sudo tee /etc/apt/sources.list.d/kavro-src.list >/dev/null
		updated=0
	fi
}

# name of the source package : directory it unpacks to (glob)
sources=(zlib:zlib-* libzstd:libzstd-* lz4:lz4-*)

mkdir -p "$cache"
for entry in "${sources[@]}"; do
	pkg=${entry%%:*}
	pattern=${entry#*:}
	if compgen -G "$cache/$pattern/" >/dev/null; then
		continue
	fi
	enable_sources
	apt_update
	echo "deps: fetching the $pkg source package"
	# The newest version may live only in a suite whose sources are not
	# served; fall back to every other version the index knows.
	ok=0
	for v in "" $(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -rV | uniq); do
		spec=$pkg${v:+=$v}
		if (cd "$cache" && apt-get source -q "$spec" >/dev/null 2>&1); then
			ok=1
			break
		fi
	done
	if ((ok == 0)); then
		echo "deps: apt-get source $pkg failed" >&2
		exit 1
	fi
done

# Stable names for the build rules, whatever the upstream version is.
for entry in "${sources[@]}"; do
	pkg=${entry%%:*}
	pattern=${entry#*:}
	dir=$(cd "$cache" && ls -d $pattern/ 2>/dev/null | head -n1)
	dir=${dir%/}
	[ -n "$dir" ] || { echo "deps: no source tree for $pkg" >&2; exit 1; }
	ln -sfn "$dir" "$cache/$pkg"
done
