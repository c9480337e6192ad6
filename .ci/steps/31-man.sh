# The manual pages lint clean with groff and mandoc: any warning fails.

man_out=$(
  for page in man/*.[0-9]; do
    groff -man -ww -z "$page" 2>&1 | sed "s|^|$page: |"
    mandoc -Tlint -W all "$page" 2>&1
  done
)
if [ -n "$man_out" ]; then
  printf '%s\n' "$man_out" >&2
  fail "the manual pages have warnings"
fi
echo "manual pages lint clean:" man/*.[0-9]
