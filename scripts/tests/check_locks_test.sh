#!/usr/bin/env bash
# scripts/check-locks on a small tree: which declarations are locks and under which key, and the
# table's failures (a lock without a row, a row without a lock, a row twice) on planted cases.
set -euo pipefail
check=$(cd "$(dirname "$0")/.." && pwd)/check-locks
base=$(mktemp -d)
trap 'rm -rf "$base"' EXIT

# A tree with one lock and its row; `rows` adds rows to the table.
make_tree() {
  local root=$1 rows=${2:-}
  rm -rf "$root"
  mkdir -p "$root"/{docs,sdk/tests,sdk/testing,service/fuzz,engine/tools,tools/test_run}
  printf 'struct Base {\n    std::mutex lock;\n};\n' >"$root/sdk/Base.h"
  printf '# Architecture\n\n## 4. Locks\n\n| lock | guards | taken by | order |\n' \
    >"$root/docs/architecture.md"
  printf '|---|---|---|---|\n| `sdk/Base.h::Base::lock` | b | c | leaf |\n%b' "$rows" \
    >>"$root/docs/architecture.md"
  printf '\n## 5. Seams\n\n| `sdk/Elsewhere.h::NotARow::lock` | a later table |\n' \
    >>"$root/docs/architecture.md"
}

# The keys the check asks rows for, sorted, on one line.
wanted_rows() {
  sed -n 's/^| `\([^`]*\)` | what it guards .*/\1/p' "$1" | LC_ALL=C sort | tr '\n' ' ' |
    sed 's/ $//'
}

failures=0
fail() {
  echo "FAILED: $1"
  [ -f "$base/out" ] && cat "$base/out"
  failures=$((failures + 1))
}

# Declarations, all planted in one tree without rows for them (the checker's start-up is most of
# its time): each case is a file with the rows the check must ask for (by key; none for what is no
# lock or not shipped code), then the file's code (\n a line break).
cases=(
  'sdk/A.h              sdk/A.h::A::lock'
  'struct A {\n    std::mutex lock;\n};'
  'sdk/B.h              sdk/B.h::B::m'
  'class B {\n  private:\n    mutable std::shared_mutex m;\n};'
  'sdk/G.cpp            sdk/G.cpp::g'
  'namespace {\nstatic std::recursive_mutex g;\n}'
  'sdk/F.cpp            sdk/F.cpp::Get()::inner'
  'std::mutex& Get() {\n    static std::mutex inner;\n    return inner;\n}'
  'sdk/L.cpp            sdk/L.cpp::C::Run()::local'
  'void C::Run() {\n    auto f = [] { std::mutex local; };\n}'
  'sdk/Two.cpp          sdk/Two.cpp::a sdk/Two.cpp::b'
  'std::mutex a, b{};'
  'sdk/Arr.h            sdk/Arr.h::H::slots'
  'struct H {\n    std::mutex slots[2];  // one per unit\n};'
  'sdk/S.h              sdk/S.h::S::s'
  'struct S {\n    static constinit inline std::timed_mutex s{};\n};'
  'sdk/N.h              sdk/N.h::Outer::Inner::x'
  'namespace n {\nstruct Outer::Inner {\n    ::std::mutex x;\n};\n}'
  'sdk/Split.h          sdk/Split.h::P::split'
  'struct P {\n    std ::\n        mutex\n            split;\n};'
  'sdk/T.h              sdk/T.h::Q::q'
  'template <class T>\nstruct Q : Base<T> {\n    std::mutex q;\n};'
  'sdk/Held.h           sdk/Held.h::K::a sdk/Held.h::K::o'
  'struct K {\n    std::array<std::mutex, 2> a;\n    std::unique_ptr<std::shared_mutex> o;\n};'
  'sdk/Alias.h          sdk/Alias.h::U::held'
  'using Lock = std::mutex;\nstruct U {\n    Lock held;\n};'
  'sdk/UseAlias.h       sdk/UseAlias.h::V::other'
  'struct V {\n    Lock other;\n    QLock notOne;\n};'
  'sdk/Pt.c             sdk/Pt.c::p'
  'static pthread_mutex_t p = PTHREAD_MUTEX_INITIALIZER;'
  'sdk/Param.h          '
  'void F(std::mutex& m, std::unique_lock<std::mutex>& l);'
  'sdk/Guard.cpp        '
  'void F() {\n    std::lock_guard<std::mutex> g(o);\n    std::scoped_lock<std::mutex, Lock> s(a);}'
  'sdk/Ref.cpp          '
  'std::mutex& alias = Other();\nstd::mutex* pointer = nullptr;'
  'sdk/Def.cpp          '
  'std::shared_mutex Connector::instanceLock;'
  'sdk/Ext.h            '
  'extern std::mutex elsewhere;'
  'sdk/Fn.h             '
  'std::mutex& DeviceMutex();'
  'sdk/Text.cpp         '
  '// std::mutex commented;\n/* std::mutex block; */\nconst char* t = "std::mutex s;";'
  'sdk/tests/A_test.cpp '
  'std::mutex inTests;'
  'sdk/testing/Seam.cpp '
  'std::mutex inSeam;'
  'sdk/X_test.cpp       '
  'std::mutex besideCode;'
  'service/fuzz/f.cpp   '
  'std::mutex inFuzz;'
  'engine/tools/gen.cpp '
  'std::mutex inGenerator;'
  'sdk/fuzz_record.cpp  '
  'extern "C" int LLVMFuzzerTestOneInput() {\n    static std::mutex once;\n}'
  'sdk/Probe.cpp        '
  '#include <gtest/gtest.h>\nstd::mutex inATest;'
  'tools/test_run/r.cpp '
  'std::mutex inRunner;'
)
root=$base/cases
make_tree "$root"
expected_all=()
for ((i = 0; i < ${#cases[@]}; i += 2)); do
  read -r file expected <<<"${cases[i]}"
  code=${cases[i + 1]}
  read -r -a keys <<<"$expected"
  expected_all+=("${keys[@]}")
  mkdir -p "$(dirname "$root/$file")"
  printf '%b\n' "$code" >"$root/$file"
done
expected=$(printf '%s\n' "${expected_all[@]}" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
if "$check" "$root" >"$base/out" 2>&1; then fail "locks without rows passed"; fi
asked=$(wanted_rows "$base/out")
if [ "$asked" != "$expected" ]; then
  echo "FAILED: the rows asked for differ from the declarations planted"
  diff <(tr ' ' '\n' <<<"$expected") <(tr ' ' '\n' <<<"$asked") |
    sed -n 's/^</  not asked for:/p; s/^>/  asked for, not a lock:/p'
  failures=$((failures + 1))
fi

# The message for a lock without a row names file, line and lock, and gives the row to add.
grep -q '^sdk/A.h:2: std::mutex lock is missing from the lock table' "$base/out" ||
  fail "the message does not name file, line and lock"
grep -qF '| `sdk/A.h::A::lock` | what it guards |' "$base/out" ||
  fail "the message does not give the row to add"

# With the row added (spaced otherwise, a note after the key), the check passes.
root=$base/added
make_tree "$root" '|  `sdk/Pool.h::Pool::spareLock`  (one per pool) | blocks | streaming | leaf |\n'
printf '#include <mutex>\n\nclass Pool {\n    std::mutex spareLock;\n};\n' >"$root/sdk/Pool.h"
rm -f "$base/out"
"$check" "$root" >"$base/out" 2>&1 || fail "a lock with its row failed"

# A row whose lock is gone (renamed) is named by its line, with the lock without a row beside
# it; a row listed twice is named too.
root=$base/stale
again='| `sdk/Base.h::Base::lock` | b | c | leaf |\n'
make_tree "$root" '| `sdk/Pool.h::Pool::lock` | b | c | leaf |\n'"$again"
printf 'class Pool {\n    std::mutex spareLock;\n};\n' >"$root/sdk/Pool.h"
if "$check" "$root" >"$base/out" 2>&1; then fail "a row without a lock passed"; fi
grep -q '^docs/architecture.md:8: the row sdk/Pool.h::Pool::lock names no lock.*Pool::spareLock' \
  "$base/out" || fail "the stale row is not named by its line, with the lock that took its place"
grep -q '^docs/architecture.md:9: the row sdk/Base.h::Base::lock is listed twice' "$base/out" ||
  fail "the second row is not named"

# A table that cannot be found fails rather than passing with nothing checked.
root=$base/none
make_tree "$root"
printf '# Architecture\n' >"$root/docs/architecture.md"
if "$check" "$root" >"$base/out" 2>&1; then fail "a tree without a lock table passed"; fi

[ "$failures" -eq 0 ] &&
  echo "all $((${#cases[@]} / 2)) declaration cases and the table's failures behave"
exit $((failures > 0))
