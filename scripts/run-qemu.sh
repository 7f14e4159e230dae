#!/bin/bash
# Boots the kernel image in QEMU with the serial console on this terminal.
# The machine restarts after a panic ("panic=-1"); -no-reboot turns that
# restart into QEMU's exit, so the command returns by itself.
set -euo pipefail
kernel=${1:-build/kavrocore}
shift || true
initrd=()
if [ -n "${KAVRO_INITRD:-}" ]; then
	initrd=(-initrd "$KAVRO_INITRD")
fi
qemu=(qemu-system-x86_64 -machine q35 -cpu max -m "${KAVRO_MEM:-512M}" \
	-display none -serial stdio -monitor none -no-reboot \
	-kernel "$kernel" "${initrd[@]}" \
	-append "${KAVRO_CMDLINE:-earlyprintk=serial,ttyS0,115200 panic=-1}" "$@")
# At a terminal the console is the terminal. Otherwise (input from a file
# or nothing, as in CI) the input is typed once the shell is up, ending
# with Ctrl-D: the shell ends with its input and so does the run.
if [ -t 0 ]; then
	exec "${qemu[@]}"
fi
exec "$(dirname "$0")/serial-feed.py" "ends the run" -- "${qemu[@]}"
