#!/bin/bash
# Installs what building and testing Kavro needs on a Debian machine.
# Idempotent: packages already present are not touched, and apt is asked
# only when something is missing.
set -euo pipefail

packages=(
	build-essential g++ binutils make cmake ninja-build
	libgtest-dev libgmock-dev googletest libbenchmark-dev
	qemu-system-x86 cpio python3
	# Tools that make the test archives for the decompressors.
	gzip bzip2 xz-utils lzop lz4 zstd
)

missing=()
for p in "${packages[@]}"; do
	if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
		missing+=("$p")
	fi
done

if ((${#missing[@]})); then
	echo "setup: installing ${missing[*]}"
	export DEBIAN_FRONTEND=noninteractive
	apt-get update -q >/dev/null
	apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

# Hooks for further set-up steps (dependency sources and the like).
here=$(dirname "$0")
for step in "$here"/setup.d/*.sh; do
	[ -e "$step" ] || continue
	bash "$step"
done
