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
	# The first real user program: the shell of `make run`.
	busybox-static
	# Dynamically linked programs of the real-client suite (all of them
	# normally present on Debian already).
	coreutils grep sed findutils tar gzip diffutils mawk
)

# Installing needs root; an ordinary user goes through sudo.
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

# One query for the whole list: this runs before every build.
status=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
	grep -qx "$p install ok installed" <<<"$status" || missing+=("$p")
done

if ((${#missing[@]})); then
	echo "setup: installing ${missing[*]}"
	apt_get update -q >/dev/null
	apt_get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

# Hooks for further set-up steps (dependency sources and the like).
here=$(dirname "$0")
for step in "$here"/setup.d/*.sh; do
	[ -e "$step" ] || continue
	bash "$step"
done
