# A build of 1,000,000 entries under address-space limits of 30 to 130 MB:
# each ends with the database written, or with "servdb: FILE: Cannot
# allocate memory" and exit status 1, the old database as it was; never a
# signal.
mem_build=build-ci-memory
cmake -S . -B "$mem_build" -G Ninja -DSERVDB_WERROR=ON \
  -DSERVDB_BUILD_TESTS=OFF >/dev/null
cmake --build "$mem_build" -j "$jobs" --target servdb_cmd >/dev/null
servdb=$mem_build/tools/servdb/servdb
mem=$(mktemp -d)
python3 bench/gen_services.py 1000000 "$mem/services"
printf 'ssh\t22/tcp\n' > "$mem/old"
"$servdb" build -o "$mem/db" "$mem/old" >/dev/null ||
  fail "the old database"
cp "$mem/db" "$mem/db.old"
written=0
for mb in 30 40 50 60 70 80 90 100 110 120 130; do
  status=0
  (ulimit -v $((mb * 1024)) &&
    exec "$servdb" build -o "$mem/db" "$mem/services") \
    >/dev/null 2>"$mem/err" || status=$?
  case $status in
    0) written=$((written + 1))
       cp "$mem/db.old" "$mem/db" ;;
    1) tail -n 1 "$mem/err" | grep -Eqx \
         "servdb: $mem/(services|db): Cannot allocate memory" ||
         fail "$mb MB: $(tail -n 1 "$mem/err")"
       cmp -s "$mem/db" "$mem/db.old" || fail "$mb MB: database changed"
       ;;
    *) fail "$mb MB: exit status $status (a signal?)" ;;
  esac
  echo "$mb MB: exit $status"
done
[ "$written" -gt 0 ] || fail "no limit let the build finish"
rm -rf "$mem"
