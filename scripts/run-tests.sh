#!/bin/bash
# The one test runner: builds the kernel and the host tests, runs the host
# unit tests under CTest and the guest tests in QEMU, and ends with a single
# "N passed, N failed" line over everything.
set -uo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
JOBS=$(nproc)
passed=0
failed=0

section() { printf '\n== %s ==\n' "$1"; }

section "build"
if ! make -j"$JOBS" kernel kernel-test >"$BUILD.kernel.log" 2>&1; then
	cat "$BUILD.kernel.log"
	echo "kernel build: FAILED"
	failed=$((failed + 1))
fi
# A failed build shows its errors, not only the tail of the log, with the
# disk and memory it had; a second attempt tells a transient failure (a
# compiler killed for memory, say) from a real one, and says which it was.
host_build_errors() {
	grep -E -B2 -A12 'error:|FAILED:|Killed|internal compiler error|No space left' "$BUILD.host.log" | head -n 150
	tail -n 20 "$BUILD.host.log"
	df -h . | tail -n 1
	free -m | head -n 2
}
if ! make host-tests >"$BUILD.host.log" 2>&1; then
	host_build_errors
	echo "host test build: failed once; building again"
	if ! make host-tests >"$BUILD.host.log" 2>&1; then
		host_build_errors
		echo "host test build: FAILED"
		failed=$((failed + 1))
	else
		echo "host test build: the second attempt succeeded (the first failure above was transient)"
	fi
fi

section "host unit tests"
if [ -d "$BUILD/host" ]; then
	ctest_out=$(cd "$BUILD/host" && ctest -j"$JOBS" --output-on-failure 2>&1)
	echo "$ctest_out" | grep -E 'Test +#|tests passed|FAILED|Failed' | tail -n 200
	total=$(echo "$ctest_out" | sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' | tail -n1)
	nfail=$(echo "$ctest_out" | sed -n 's/.* \([0-9]*\) tests failed out of.*/\1/p' | tail -n1)
	if [ -n "$total" ]; then
		passed=$((passed + total - nfail))
		failed=$((failed + nfail))
	else
		echo "$ctest_out" | tail -n 40
		failed=$((failed + 1))
	fi
fi

section "guest tests"
if [ -f "$BUILD/kavrocore" ]; then
	guest_out=$(python3 tests/guest/run_guest_tests.py --build "$BUILD" 2>&1)
	echo "$guest_out"
	line=$(echo "$guest_out" | grep -E '^guest: [0-9]+ passed, [0-9]+ failed' | tail -n1)
	if [ -n "$line" ]; then
		gp=$(echo "$line" | sed 's/guest: \([0-9]*\) passed.*/\1/')
		gf=$(echo "$line" | sed 's/.* \([0-9]*\) failed.*/\1/')
		passed=$((passed + gp))
		failed=$((failed + gf))
	else
		failed=$((failed + 1))
	fi
fi

echo
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
