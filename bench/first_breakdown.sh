#!/usr/bin/env bash
# Where the first lookup of a process goes: for each variant of bench_first,
# one new process each under strace, perf and callgrind, looking only at
# the first call (between the two getpid() markers of first_child.h):
#
#   syscalls  the system calls it makes (strace), by name
#   faults    its page faults (perf record -e page-faults -d), by what the
#             faulting address lies in: the program, a library, the heap
#             or other anonymous memory
#   Ir        the instructions it runs (valgrind --tool=callgrind), by the
#             object they lie in (the loader, the C library, the module or
#             the program)
#
#   bench/first_breakdown.sh [BUILD_DIR] [NAME PROTO]
#
# The times themselves come from bench_first (medians of new processes);
# this says what they are made of. perf needs permission to record page
# faults (perf_event_paranoid ≤ 2 for one's own processes); what a tool
# cannot do here is left out of the table.
set -euo pipefail
build=${1:-build-bench}
name=${2:-ssh}
proto=${3:-tcp}
bench=$build/bench
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

variants=(
  "Static|$bench/bench_first_servdb"
  "Files|$bench/bench_first_nss files"
  "Empty|$bench/bench_first_nss empty"
  "Servdb|$bench/bench_first_nss servdb"
  "Nsswitch|$bench/bench_first_nss -"
  "Stat|$bench/bench_first_stat"
  "Read/whole|$bench/bench_first_read whole $bench/data/nss/services.cdb"
  "Read/probe|$bench/bench_first_read probe $bench/data/nss/services.cdb"
)

# Lines of a trace between the first and the second getpid marker.
between() { awk -v m="$1" '$0 ~ m {n++; next} n == 1'; }

echo "| first lookup | system calls | page faults | instructions |"
echo "|---|---|---|---|"
for v in "${variants[@]}"; do
  label=${v%%|*}
  read -r -a cmd <<<"${v#*|}"
  cmd+=("$name" "$proto")
  sys="" faults="" ir=""
  if command -v strace >/dev/null; then
    strace -qq -o "$tmp/st" "${cmd[@]}" >/dev/null
    sys=$(between "^getpid" <"$tmp/st" | grep -v "^getrusage" | sed -n 's/^\([a-z_0-9]*\)(.*/\1/p' |
          sort | uniq -c | sort -rn |
          awk '{t += $1; s = s (s ? ", " : "") $2 " " $1}
               END {printf "%d: %s", t, s}')
  fi
  if command -v perf >/dev/null &&
     perf record -q -o "$tmp/pf" -e page-faults -c 1 -d \
       -e syscalls:sys_enter_getpid "${cmd[@]}" >/dev/null 2>&1; then
    faults=$(perf script -i "$tmp/pf" -F event,addr,dso 2>/dev/null |
             between 'sys_enter_getpid' |
             awk '{d = $NF; gsub(/[()]/, "", d); sub(/.*\//, "", d)
                   if (d == "anon") d = "anonymous"
                   n[d]++; t++}
                  END {for (k in n) s = s (s ? ", " : "") k " " n[k]
                       printf "%d: %s", t, s}')
  fi
  if command -v valgrind >/dev/null &&
     valgrind --tool=callgrind --callgrind-out-file="$tmp/cg" \
       --collect-atstart=no --toggle-collect='*first_lookup*' \
       "${cmd[@]}" >/dev/null 2>&1; then
    ir=$(callgrind_annotate --inclusive=no "$tmp/cg" 2>/dev/null |
         sed -n '/file:function/,$p' |
         sed -n 's/^ *\([0-9,]*\) ([ 0-9.]*%) .*\[\(.*\)\]$/\1 \2/p' |
         awk '{gsub(/,/, "", $1); o = $2; sub(/.*\//, "", o); n[o] += $1; t += $1}
              END {for (k in n) s = s (s ? ", " : "") k " " n[k]
                   printf "%d: %s", t, s}')
  fi
  echo "| $label | $sys | $faults | $ir |"
done
