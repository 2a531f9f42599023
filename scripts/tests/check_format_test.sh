#!/usr/bin/env bash
# scripts/check-format on throwaway repositories in $TMPDIR: which files a change covers with each
# choice of base, and that a misformatted one fails the check by name while a formatted one passes.
#   check_format_test.sh <check-format> <the repository's .clang-format>
set -uo pipefail
check=$1
style=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/check-format.XXXXXX")

# Nothing of the user's or the machine's git configuration may change what git does here.
export HOME=$work GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null
export GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@invalid
export GIT_COMMITTER_NAME=test GIT_COMMITTER_EMAIL=test@invalid
# No background upkeep after each commit: every process start counts on a busy machine.
export GIT_CONFIG_COUNT=2 GIT_CONFIG_KEY_0=maintenance.auto GIT_CONFIG_VALUE_0=false
export GIT_CONFIG_KEY_1=gc.auto GIT_CONFIG_VALUE_1=0

good='int Add(int a, int b) {
    return a + b;
}
'
bad='int  Add( int a,int b ){return a+b;}
'

failures=0
# expect STATUS WHAT [MUST_NAME...] -- [ARGS...]: runs the check in the current directory; its
# status must be STATUS and its output must name every MUST_NAME, and on a pass no file at all.
expect() {
  local status=$1 what=$2
  shift 2
  local names=()
  while [ "$1" != -- ]; do names+=("$1"); shift; done
  shift
  local out rc=0
  out=$("$check" "$@" 2>&1) || rc=$?
  local ok=1 lines=$'\n'$out$'\n'
  [ "$rc" -eq "$status" ] || ok=0
  for name in "${names[@]}"; do
    [[ $lines == *$'\n  '"$name"$'\n'* ]] || ok=0
  done
  if [ "$status" -ne 1 ] && [[ $lines == *$'\n  '* ]]; then ok=0; fi
  if [ "$ok" -eq 0 ]; then
    echo "FAILED: $what (expected status $status${names:+ naming ${names[*]}}, got $rc):"
    sed 's/^/    /' <<<"$out"
    failures=$((failures + 1))
  fi
}
commit() { git add -A && git commit -qm "$1"; }

# A repository of main with two commits, both formatted.
mkdir "$work/main" && cd "$work/main" || exit 1
git init -q -b main
cp "$style" .clang-format
printf '%s' "$good" >a.cpp
printf '%s' "$good" >b.h
commit first
printf '%s' "$good" >c.cc
commit second
expect 0 "a formatted last commit passes" --

# Edits in the working tree, staged or not, and new files count; other kinds of file do not.
printf '%s' "$bad" >b.h
printf '%s' "$bad" >new.hpp
printf '%s' "$bad" >notes.txt
expect 1 "misformatted edits fail by name" b.h new.hpp --
git add b.h
expect 1 "a staged edit counts as well" b.h new.hpp --
git checkout -q HEAD -- b.h && rm new.hpp notes.txt
expect 0 "an undone edit passes again" --

# On main the default base is the last commit: its files are checked, older ones are not.
printf '%s' "$bad" >a.cpp
commit "misformatted"
expect 1 "a misformatted last commit fails" a.cpp --
printf '%s' "$good" >d.c
commit "formatted on top"
expect 0 "only the last commit's files are checked" --
expect 1 "an explicit base covers every commit since" a.cpp -- HEAD~2
git rm -q d.c && commit "removed"
expect 0 "a deleted file is not checked" --
expect 2 "an unknown base is a usage error" -- no-such-commit

# A branch in a clone: the default base is the merge-base with origin/main, so a misformatted
# commit stays in view under a formatted one.
git clone -q "$work/main" "$work/clone" && cd "$work/clone" || exit 1
expect 0 "a clean clone of main checks its last commit, which is formatted" --
git checkout -q -b feature
printf '%s' "$bad" >e.cpp
commit "feature, misformatted"
printf '%s' "$good" >f.cpp
commit "feature, formatted"
expect 1 "a branch is checked from where it left main" e.cpp --
expect 0 "its last commit alone is formatted" -- HEAD~1
printf '%s' "$good" >e.cpp
commit "feature, fixed"
expect 0 "the branch once mended passes" --

# A root commit: every file of it. A shallow clone, whose last commit's parent is missing: the
# working tree's edits only, and no failure for want of history.
mkdir "$work/root" && cd "$work/root" || exit 1
git init -q -b main
cp "$style" .clang-format
printf '%s' "$bad" >g.cpp
commit root
expect 1 "a misformatted root commit fails" g.cpp --
git clone -q --depth 1 "file://$work/main" "$work/shallow" && cd "$work/shallow" || exit 1
expect 0 "a shallow clone with no edits passes" --
printf '%s' "$bad" >b.h
expect 1 "a shallow clone's edits are still checked" b.h --

rm -rf "$work"
[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "every case passed"
