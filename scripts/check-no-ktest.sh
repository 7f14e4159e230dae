#!/bin/bash
# Fails when a kernel image carries in-kernel tests: a test-case section, a
# symbol of the test runner or of a test case, or a registered test
# initcall. The shipped image is linked through this check.
set -euo pipefail
image=$1
bad=0

sections=$(readelf -SW "$image" | grep -oE '\.ktest[^ ]*|\.test_initcall[^ ]*' || true)
if [ -n "$sections" ]; then
	echo "$image: in-kernel test sections in the shipped image: $sections" >&2
	bad=1
fi

symbols=$(nm --defined-only "$image" | awk '{print $3}' | grep -i 'ktest' || true)
if [ -n "$symbols" ]; then
	echo "$image: in-kernel test symbols in the shipped image:" >&2
	echo "$symbols" | head -n 20 >&2
	bad=1
fi

start=$(nm "$image" | awk '$3 == "__test_initcall_start" {print $1}')
end=$(nm "$image" | awk '$3 == "__test_initcall_end" {print $1}')
if [ -z "$start" ] || [ "$start" != "$end" ]; then
	echo "$image: the test initcall table is not empty (${start:-?}..${end:-?})" >&2
	bad=1
fi

exit $bad
