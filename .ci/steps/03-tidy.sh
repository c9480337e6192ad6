# The code's shape: the library and the command build with clang without a
# warning, the stricter ones of cmake/warnings.cmake included; clang-tidy
# finds nothing in lib/ and tools/ with the checks of .clang-tidy (among
# them no function over 80 lines or of cognitive complexity above 40); and
# no include cycle among the project's own files.
tidy_build=build-ci-tidy
tidy_failed=()
python3 .ci/include_cycles.py || tidy_failed+=("an include cycle")
tidy=$(command -v clang-tidy-14 || command -v clang-tidy) ||
  fail "no clang-tidy (package clang-tidy)"
cmake -S . -B "$tidy_build" -G Ninja -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DSERVDB_WERROR=ON -DSERVDB_BUILD_TESTS=OFF \
  -DSERVDB_SHARED=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build "$tidy_build" -j "$jobs" > "$tidy_build/build.txt" 2>&1 ||
  { cat "$tidy_build/build.txt" >&2; fail "the clang build has warnings or errors"; }

# The sources of lib/ and tools/ that the build compiles, each once; every
# one of their compilations has the stricter warnings (servdb_strict_warnings),
# or the step fails naming the files that lack them.
tidy_files=$(python3 - "$tidy_build/compile_commands.json" "$PWD" <<'PY'
import json, os, sys
root = sys.argv[2] + "/"
strict = ("-Wconversion", "-Wsign-conversion", "-Wshadow")
files, lax = set(), set()
for c in json.load(open(sys.argv[1])):
    f = os.path.normpath(os.path.join(c["directory"], c["file"]))
    if not f.startswith((root + "lib/", root + "tools/")):
        continue
    files.add(f)
    args = c.get("arguments") or c["command"].split()
    if not all(w in args for w in strict):
        lax.add(f[len(root):])
for f in sorted(lax):
    print("without " + " ".join(strict) + ": " + f, file=sys.stderr)
print("\n".join(sorted(files)))
sys.exit(1 if lax else 0)
PY
)  || fail "sources of lib/ or tools/ compiled without the stricter warnings"
[ -n "$tidy_files" ] || fail "no sources of lib/ or tools/ in the build"
tidy_log=$tidy_build/tidy.txt
printf '%s\n' "$tidy_files" |
  xargs -d '\n' -P "$jobs" -n 2 "$tidy" -p "$tidy_build" --quiet \
    > "$tidy_log" 2>&1 || true
# Each finding once (a header's findings come with each file that includes
# it), and how far a function is over its size; the notes are in the log.
tidy_found=$(grep -E '^[^ ]+:[0-9]+:[0-9]+: (error|warning): |lines including' \
               "$tidy_log" | sed "s|^$PWD/||" | awk '!seen[$0]++' || true)
if [ -n "$tidy_found" ]; then
  printf '%s\n' "$tidy_found" >&2
  tidy_n=$(printf '%s\n' "$tidy_found" | grep -c ': error: ' || true)
  tidy_failed+=("$tidy_n clang-tidy findings (with their notes: $tidy_log)")
elif grep -qE 'error: |Error while processing' "$tidy_log"; then
  # A run that failed without a finding (a file it could not parse).
  cat "$tidy_log" >&2
  tidy_failed+=("clang-tidy did not run through")
else
  echo "clang-tidy: $(printf '%s\n' "$tidy_files" | wc -l) files of lib/" \
    "and tools/, no finding"
fi
if [ ${#tidy_failed[@]} -gt 0 ]; then
  tidy_msg=$(printf '%s; ' "${tidy_failed[@]}")
  fail "${tidy_msg%; }"
fi
