# The tests that skip as root, which reads and writes whatever a mode
# denies (unreadable files, unwritable folders), and one whose check of an
# unwritable folder runs only without root, run as nobody: each must pass,
# none may skip.
# nobody must reach the sources and the build tree whatever the folders
# above the checkout allow: the checkout is bound over /mnt in a mount
# namespace of the step's own, where the tree is configured, built (as
# root, which owns it) and tested. nobody writes only in fresh folders of
# its own: ctest's Testing/, the defaults folder of the status tests, and
# TMPDIR. The tree is configured on the system's own PATH, so that the
# programs the tests run (Python) are ones nobody may run, not those of
# root's home.
unpriv=build-ci-unprivileged
names=(
  CdbDamaged.UnreadableFile
  CdbWriteFile.UnwritableFolder
  States/Status.SaysTheStateAndWhy/UnreadableDatabase
  States/Status.SaysTheStateAndWhy/UnreadableStaleSource
  States/StatusAtDefaults.NamesTheFormThatAnswers/UnreadableDatabase
  States/StatusAtDefaults.NamesTheFormThatAnswers/UnreadableStaleSource
  Cli.FailedBuildKeepsTheOldDatabase
)
# (A parameterized test's name goes on with "  # GetParam() = ...".)
regex="^($(printf '%s|' "${names[@]//./\\.}"))( |$)"
regex=${regex/|)/)}
mkdir -p "$unpriv"
unshare -m --propagation private bash -euo pipefail -c '
  unpriv=$1 jobs=$2 regex=$3
  export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  mount --bind "$PWD" /mnt
  cd /mnt
  cmake -S . -B "$unpriv" -G Ninja -DSERVDB_WERROR=ON > "$unpriv/configure.log"
  cmake --build "$unpriv" -j "$jobs" --target cdb_test status_test cli_test \
    > "$unpriv/build.log"
  for d in Testing tests/defaults tmp; do
    rm -rf "${unpriv:?}/$d"
    mkdir -p "$unpriv/$d"
    chown nobody:nogroup "$unpriv/$d"
  done
  exec setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env HOME=/nonexistent TMPDIR="/mnt/$unpriv/tmp" \
    ctest --test-dir "$unpriv" -R "$regex" -j "$jobs" --output-on-failure
' unprivileged "$unpriv" "$jobs" "$regex" | tee "$unpriv/ctest.txt" ||
  fail "the tests failed as nobody (the build: $unpriv/build.log)"
# Each test by name, passed: not skipped, not missing.
for n in "${names[@]}"; do
  grep -qE " Test +#[0-9]+: ${n//./\\.}( .*)? \.+ +Passed " "$unpriv/ctest.txt" ||
    fail "$n did not pass as nobody"
done
echo "the ${#names[@]} tests passed as nobody"
