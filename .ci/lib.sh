# The helpers every CI step may use, sourced by .ci/run from the root.

# fail MESSAGE...: the message on standard error, after the step's name
# (ci_step), and the step ends with status 1.
fail() {
  printf '%s\n' "${ci_step:+$ci_step: }$*" >&2
  exit 1
}

# step TITLE: a heading in the log.
step() { printf '\n== %s\n' "$*"; }

# readme_quick TEXT: the first line of the README's quick start that
# contains TEXT, one of its two commands.
readme_quick() {
  awk -v k="$1" '/^## Quick start/{q=1} q && index($0, k){print; exit}' \
    README.md
}

# no_line GREP-OPTION... PATTERN FILE: no line of FILE matches (grep finds
# none). Where grep cannot read FILE the step fails: a check never passes
# on what it could not see, as `! grep -q PATTERN FILE` would.
no_line() {
  local rc=0
  grep -q "$@" || rc=$?
  [ "$rc" -le 1 ] || fail "grep could not read ${*: -1}"
  [ "$rc" -eq 1 ]
}
