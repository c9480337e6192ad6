# The code's layout: clang-format (.clang-format) changes nothing in lib/,
# include/ and tools/, and every include there is written one way: a public
# header by its name ("netdb.h", "servent.h", "cdbr.h"), a header of the
# library from lib/libc/ ("net/servent_state.h", "cdb/cdb_format.h",
# "support/io.h"), the command's own headers by their name beside it.
format=$(command -v clang-format-14 || command -v clang-format) ||
  fail "no clang-format (package clang-format)"
mapfile -t format_files < <(git ls-files lib include tools |
  grep -E '\.(h|cc|c)$')
unformatted=()
for f in "${format_files[@]}"; do
  "$format" --style=file "$f" | cmp -s - "$f" || unformatted+=("$f")
done
[ ${#unformatted[@]} -eq 0 ] ||
  fail "clang-format would change: ${unformatted[*]} (run clang-format -i on them)"
python3 - "${format_files[@]}" <<'PY' || fail "includes not written one way"
import os, re, sys
public = {"netdb.h", "servent.h", "cdbr.h"}
bad = []
for f in sys.argv[1:]:
    for n, line in enumerate(open(f, encoding="utf-8"), 1):
        m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
        if not m:
            continue
        inc = m.group(1)
        ok = (inc in public or
              re.match(r"(net|cdb|support)/[a-z0-9_]+\.(h|def)$", inc) and
              os.path.exists(os.path.join("lib/libc", inc)) or
              f.startswith("tools/") and "/" not in inc and
              os.path.exists(os.path.join(os.path.dirname(f), inc)))
        if not ok:
            bad.append(f"{f}:{n}: #include \"{inc}\"")
print("\n".join(bad), file=sys.stderr)
sys.exit(1 if bad else 0)
PY
echo "format: ${#format_files[@]} files formatted, their includes one way"
