#!/usr/bin/env bash
# scripts/skipped-tests finds every skip in a real ctest JUnit report: a
# GoogleTest case skipped inside a test that passed, and a whole test that
# ended with its skip code; a report without skips gives status 0.
#   skipped_tests_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/project"
cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(skips NONE)
enable_testing()
# GoogleTest's own lines for one passing and one skipped case.
add_test(NAME gtest_like COMMAND sh -c "printf '%s\n' '[ RUN      ] Tools.Zsh' 'output_test.cpp:182: Skipped' 'zsh is not installed' '' '[  SKIPPED ] Tools.Zsh (0 ms)' '[ RUN      ] Tools.Bash' '[       OK ] Tools.Bash (1 ms)' '[  SKIPPED ] 1 test, listed below:' '[  SKIPPED ] Tools.Zsh'")
add_test(NAME needs_root COMMAND sh -c "echo 'SKIPPED: needs root (namespaces)'; exit 77")
set_tests_properties(needs_root PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME plain COMMAND sh -c "echo '[       OK ] A.B (0 ms)'")
CMAKE
cmake -S "$work/project" -B "$work/build" >/dev/null
ctest --test-dir "$work/build" --output-junit "$work/all.xml" >/dev/null || true
ctest --test-dir "$work/build" -R plain --output-junit "$work/none.xml" >/dev/null

status=0
out=$("$source_dir/scripts/skipped-tests" "$work/all.xml") || status=$?
expected="SKIPPED gtest_like Tools.Zsh: zsh is not installed
SKIPPED needs_root: needs root (namespaces)"
[ "$out" = "$expected" ] || fail "listed:"$'\n'"$out"$'\n'"expected:"$'\n'"$expected"
[ "$status" -eq 2 ] || fail "status $status for two skips"

out=$("$source_dir/scripts/skipped-tests" "$work/none.xml") || fail "status $? without skips"
[ -z "$out" ] || fail "listed skips where none were: $out"
echo "ok"
