#!/bin/sh
# Builds the DNS message fuzz target with clang's libFuzzer and runs it.
#   dns/fuzz.sh [SECONDS] [BUILD_DIR]
# The corpus lives in BUILD_DIR/corpus (seeded from dns/fuzz_seeds); crash
# inputs are written to BUILD_DIR as crash-*.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
seconds=${1:-60}
out=${2:-$root/build/dns-fuzz}
mkdir -p "$out/corpus"
objs=""
for src in "$here"/*.cpp; do
  case "$src" in *_test.cpp|*_fuzz.cpp) continue ;; esac
  objs="$objs $src"
done
# shellcheck disable=SC2086
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" $objs "$here/message_fuzz.cpp" -lboost_system -lboost_filesystem -lpthread \
  -o "$out/message_fuzz"
if [ -d "$here/fuzz_seeds" ]; then cp -n "$here"/fuzz_seeds/* "$out/corpus/" 2>/dev/null || true; fi
cd "$out"
exec ./message_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=5 corpus
