#!/usr/bin/env bash
# scripts/check-includes on a small tree: one include per case, planted in a fresh copy of the
# tree, and whether the check must pass or fail on it.
set -euo pipefail
check=$(cd "$(dirname "$0")/.." && pwd)/check-includes
base=$(mktemp -d)
trap 'rm -rf "$base"' EXIT

# lib: a split library with a nested one (lib/inner) and a program of its own (lib/gen); open: a
# library not split yet; app: a program that uses them.
make_tree() {
  local root=$1
  mkdir -p "$root"/{lib/include,lib/testing,lib/tests,lib/inner/include,lib/gen,open,app}
  for library in lib lib/inner open; do
    echo "add_library(${library##*/} STATIC x.cpp)" >"$root/$library/CMakeLists.txt"
  done
  echo "add_executable(gen gen.cpp)" >"$root/lib/gen/CMakeLists.txt"
  echo "add_executable(app main.cpp)" >"$root/app/CMakeLists.txt"
  touch "$root"/lib/include/Lib.h "$root"/lib/Internal.h "$root"/lib/testing/LibTesting.h
  touch "$root"/lib/inner/include/Inner.h "$root"/lib/inner/Secret.h "$root"/open/Open.h
  touch "$root"/app/Local.h
}

#      file                  include                   expected
cases=(
  "app/main.cpp          Lib.h                     pass"
  "app/main.cpp          LibTesting.h              pass"
  "app/main.cpp          Open.h                    pass"
  "app/main.cpp          Local.h                   pass"
  "app/main.cpp          NotInTheTree.h            pass"
  "lib/tests/a_test.cpp  Internal.h                pass"
  "lib/inner/Inner.cpp   Inner.h                   pass"
  "lib/Lib.cpp           Inner.h                   pass"
  "lib/gen/gen.cpp       Internal.h                pass"
  "app/main.cpp          Internal.h                fail"
  "app/main.cpp          inner/Secret.h            fail"
  "lib/inner/Inner.cpp   Internal.h                fail"
  "lib/Lib.cpp           Secret.h                  fail"
  "app/main.cpp          ../lib/include/Lib.h      fail"
  "lib/tests/a_test.cpp  ../Internal.h             fail"
)

failures=0
# expect <expected> <what> <text> <file>: a fresh tree with <text> written to <file>, checked.
expect() {
  local root=$base/case
  rm -rf "$root"
  make_tree "$root"
  printf '%b\n' "$3" >>"$root/$4"
  if "$check" "$root" >"$base/out" 2>&1; then got=pass; else got=fail; fi
  if [ "$got" != "$1" ]; then
    echo "FAILED: $4 $2: expected $1, got $got"
    cat "$base/out"
    failures=$((failures + 1))
  fi
}

for entry in "${cases[@]}"; do
  read -r file name expected <<<"$entry"
  expect "$expected" "including \"$name\"" "#include <vector>\n#include \"$name\"" "$file"
done

# The build files: what a target shows its users and which folders of the tree it sees. A call may
# span lines (\n); HERE stands for ${CMAKE_CURRENT_SOURCE_DIR}, ROOT for ${CMAKE_SOURCE_DIR}.
#            build file           | call                                              | expected
build_cases=(
  'lib/CMakeLists.txt  | lib PUBLIC HERE/include\n PRIVATE HERE                      | pass'
  'lib/CMakeLists.txt  | lib_testing INTERFACE HERE/testing HERE                   | pass'
  'open/CMakeLists.txt | open PUBLIC HERE                                          | pass'
  'app/CMakeLists.txt  | app PRIVATE ROOT/lib/include                              | pass'
  'lib/CMakeLists.txt  | lib PRIVATE HERE/include\n PUBLIC HERE                     | fail'
  'lib/CMakeLists.txt  | lib INTERFACE HERE/tests                                  | fail'
  'app/CMakeLists.txt  | app PRIVATE ROOT/lib                                      | fail'
)
for entry in "${build_cases[@]}"; do
  IFS='|' read -r file call expected <<<"$entry"
  file=${file//[[:space:]]/} expected=${expected//[[:space:]]/}
  call=${call//HERE/\$\{CMAKE_CURRENT_SOURCE_DIR\}}
  call=${call//ROOT/\$\{CMAKE_SOURCE_DIR\}}
  expect "$expected" "with ($call)" "target_include_directories($call)" "$file"
done

# A pending crossing passes while it occurs; once gone, its line in the list fails the check.
root=$base/pending
make_tree "$root"
printf '#include "../lib/Internal.h"\n' >"$root/app/main.cpp"
echo "app/main.cpp ../lib/Internal.h" >"$base/pending.txt"
if ! "$check" --pending "$base/pending.txt" "$root" >"$base/out" 2>&1; then
  echo "FAILED: a listed pending crossing failed the check"; cat "$base/out"
  failures=$((failures + 1))
fi
printf '#include "Lib.h"\n' >"$root/app/main.cpp"
if "$check" --pending "$base/pending.txt" "$root" >"$base/out" 2>&1; then
  echo "FAILED: a pending line that no longer occurs passed the check"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] &&
  echo "all ${#cases[@]} include cases, ${#build_cases[@]} build-file cases and the pending list" \
    "behave"
exit $((failures > 0))
