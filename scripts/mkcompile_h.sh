#!/bin/sh
# Build-time identity of the image: who built it and with which tools.
cxx="$1"
ld="$2"
cc_version=$($cxx --version | head -n1)
ld_version=$($ld --version | head -n1)
echo "#pragma once"
echo "#define KAVRO_COMPILE_BY \"kavro@kavro.invalid\""
echo "#define KAVRO_COMPILER \"$cc_version, $ld_version\""
