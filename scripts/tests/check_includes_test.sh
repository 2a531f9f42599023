#!/usr/bin/env bash
# scripts/check-includes on a small tree. The checker judges each quoted include and each
# target_include_directories call on its own against the tree's files, so the cases share trees:
# every case that must pass is planted in one tree, whose check must pass with nothing to say;
# every case that must fail in another, whose check must name each of them on a line of its own
# and nothing else. (A fresh tree and a check per case took minutes on a busy machine, nearly all
# of it process starts; the trees are made with the shell's own commands for the same reason.)
set -euo pipefail
check=$(cd "$(dirname "$0")/.." && pwd)/check-includes
base=$(mktemp -d)
trap 'rm -rf "$base"' EXIT

# lib: a split library with a nested one (lib/inner) and a program of its own (lib/gen); open: a
# library not split yet; app: a program that uses them.
make_tree() {
  local root=$1 library file
  mkdir -p "$root"/{lib/include,lib/testing,lib/tests,lib/inner/include,lib/gen,open,app}
  for library in lib lib/inner open; do
    echo "add_library(${library##*/} STATIC x.cpp)" >"$root/$library/CMakeLists.txt"
  done
  echo "add_executable(gen gen.cpp)" >"$root/lib/gen/CMakeLists.txt"
  echo "add_executable(app main.cpp)" >"$root/app/CMakeLists.txt"
  for file in lib/include/Lib.h lib/Internal.h lib/testing/LibTesting.h lib/inner/include/Inner.h \
              lib/inner/Secret.h open/Open.h app/Local.h; do
    : >"$root/$file"
  done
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

# The build files: what a target shows its users and which folders of the tree it sees. A call may
# span lines (\n); HERE stands for ${CMAKE_CURRENT_SOURCE_DIR}, ROOT for ${CMAKE_SOURCE_DIR}. A
# failing case says what the check must object to.
#            build file           | call                                  | expected | objection
build_cases=(
  'lib/CMakeLists.txt  | lib PUBLIC HERE/include\n PRIVATE HERE          | pass |'
  'lib/CMakeLists.txt  | lib_testing INTERFACE HERE/testing HERE       | pass |'
  'open/CMakeLists.txt | open PUBLIC HERE                              | pass |'
  'app/CMakeLists.txt  | app PRIVATE ROOT/lib/include                  | pass |'
  'lib/CMakeLists.txt  | lib PRIVATE HERE/include\n PUBLIC HERE         | fail | shows PUBLIC HERE;'
  'lib/CMakeLists.txt  | lib INTERFACE HERE/tests                      | fail | shows INTERFACE HERE/tests;'
  'app/CMakeLists.txt  | app PRIVATE ROOT/lib                          | fail | sees ROOT/lib,'
)

make_tree "$base/pass"
make_tree "$base/fail"
expected_lines=()    # the start of each line the failing tree's check must print
declare -A lines=()  # lines planted so far in each file of the failing tree
for entry in "${cases[@]}"; do
  read -r file name expected <<<"$entry"
  printf '#include <vector>\n#include "%s"\n' "$name" >>"$base/$expected/$file"
  if [ "$expected" = fail ]; then
    lines[$file]=$((${lines[$file]:-0} + 2))
    expected_lines+=("$file:${lines[$file]}: \"$name\" ")
  fi
done
expand() {
  local text=${1//HERE/\$\{CMAKE_CURRENT_SOURCE_DIR\}}
  printf '%s' "${text//ROOT/\$\{CMAKE_SOURCE_DIR\}}"
}
for entry in "${build_cases[@]}"; do
  IFS='|' read -r file call expected objection <<<"$entry"
  file=${file//[[:space:]]/} expected=${expected//[[:space:]]/}
  call=$(expand "$call") objection=$(expand "$objection")
  call=${call#"${call%%[! ]*}"}
  printf 'target_include_directories(%b)\n' "$call" >>"$base/$expected/$file"
  if [ "$expected" = fail ]; then expected_lines+=("$file: ${call%% *} ${objection# }"); fi
done

failures=0
if ! out=$("$check" "$base/pass" 2>&1) || [ -n "$out" ]; then
  echo "FAILED: the tree of cases that must pass did not pass silently:"
  sed 's/^/    /' <<<"$out"
  failures=$((failures + 1))
fi
rc=0
out=$("$check" "$base/fail" 2>&1) || rc=$?
if [ "$rc" -ne 1 ]; then
  echo "FAILED: the tree of cases that must fail ended with status $rc, not 1"
  failures=$((failures + 1))
fi
mapfile -t printed <<<"$out"
for line in "${expected_lines[@]}"; do
  found=0
  for got in "${printed[@]}"; do [[ $got == "$line"* ]] && found=1; done
  if [ "$found" -eq 0 ]; then
    echo "FAILED: the check did not object to: $line..."
    failures=$((failures + 1))
  fi
done
if [ "${#printed[@]}" -ne "${#expected_lines[@]}" ]; then
  echo "FAILED: ${#expected_lines[@]} objections expected, the check printed ${#printed[@]} lines:"
  sed 's/^/    /' <<<"$out"
  failures=$((failures + 1))
fi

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
