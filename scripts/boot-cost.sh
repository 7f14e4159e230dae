#!/bin/bash
# Boot cost in guest instructions: boots the kernel under QEMU's
# "-icount shift=0,sleep=off", where the guest clock (and the TSC the log
# time stamps come from) advances one nanosecond per instruction, and
# reads the time stamp of the final panic line, which is therefore the
# number of instructions from the first time-stamped line to the end of
# boot. Not a timed test: a measurement to compare before and after.
set -uo pipefail
cd "$(dirname "$0")/.."
kernel=${1:-build/kavrocore}
for mem in ${BOOT_COST_MEM:-512M 8G}; do
	out=$(timeout 300 qemu-system-x86_64 -machine q35 -cpu max -m "$mem" \
		-icount shift=0,sleep=off -display none -serial stdio -monitor none \
		-no-reboot -kernel "$kernel" \
		-append "earlyprintk=serial,ttyS0,115200 panic=-1" 2>&1)
	line=$(echo "$out" | grep -m1 "Kernel panic - not syncing")
	# Microseconds of guest time: a thousand instructions each.
	usec=$(echo "$line" | sed -n 's/^\[ *\([0-9]*\)\.\([0-9]*\)\].*/\1\2/p' | sed 's/^0*//')
	if [ -z "$usec" ]; then
		echo "boot cost at $mem: no time-stamped final panic line"
		continue
	fi
	tsc=$(echo "$out" | grep -m1 "tsc: Detected" | sed 's/^\[[^]]*\] //' || true)
	printf 'boot cost at %s: %d.%03d million instructions to the final panic (%s)\n' \
		"$mem" $((usec / 1000)) $((usec % 1000)) "${tsc:-TSC frequency not reported}"
done
