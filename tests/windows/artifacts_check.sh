#!/bin/sh
# Runs a copy of windows_test (its path: $1) from a scratch folder, once with only TMPDIR and
# once with VELMORO_TEST_ARTIFACTS too: a box's snapshot lands where the run says, and the
# build tree the binary was compiled in ($2) gets nothing.
set -u
binary=$1
build=$2
case=MessageBoxTest.OneButtonMovesIntoThePlaceOfThePair
picture=message_box_one_button.png
scratch=$(mktemp -d "${TMPDIR:-/tmp}/artifacts-check-XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin" "$scratch/tmp" "$scratch/named"
cp "$binary" "$scratch/bin/windows_test" || exit 1
mark="$scratch/mark"
: >"$mark"
sleep 1  # the build tree's files from before are older than the mark
fail=0
run() {
  (cd "$scratch/bin" && ./windows_test --gtest_filter="$case" >"$scratch/out" 2>&1) || {
    cat "$scratch/out"
    echo "FAILED: $case failed"
    fail=1
  }
}
TMPDIR="$scratch/tmp" run
if [ ! -s "$scratch/tmp/velmoro-test-artifacts/windows_test/$picture" ]; then
  echo "FAILED: no $picture under the run's TMPDIR"
  fail=1
fi
TMPDIR="$scratch/tmp" VELMORO_TEST_ARTIFACTS="$scratch/named" run
if [ ! -s "$scratch/named/windows_test/$picture" ]; then
  echo "FAILED: no $picture in the folder VELMORO_TEST_ARTIFACTS names"
  fail=1
fi
# The machine roots under it hold what the windows fetch (pictures too): not artifacts.
written=$(find "$build" -path "$build/machines" -prune -o -newer "$mark" -name '*.png' -print 2>/dev/null)
if [ -n "$written" ]; then
  echo "FAILED: pictures written into the build tree: $written"
  fail=1
fi
[ "$fail" = 0 ] && echo "the pictures went where the run said"
exit "$fail"
