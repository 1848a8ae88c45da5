#!/usr/bin/env bash
# Times `jux install -y -R` of generated binary packages into an empty root
# beside `tar -xzf` of the same archive into an empty directory, and reports
# the median of RUNS runs (default 5) of each, their ratio and jux's peak
# resident memory.
#
# Workloads: 20,000 small files in 100 directories; three files of 256 MiB of
# random (incompressible) data.
#
# usage: bench/install_bench.sh [PATH/TO/jux]
set -euo pipefail
export LC_ALL=C

here=$(cd "$(dirname "$0")" && pwd)
jux=$(realpath "${1:-$here/../build/jux}")
runs=${RUNS:-5}
work="$here/work/install"

if [[ ! -x /usr/bin/time ]]; then
  apt-get install -y time >/dev/null
fi

pkg_info() {
  printf 'name: %s\ndescription: install benchmark\nversion: 1.0\narchitecture: any\ntype: binary\n' "$1"
}

generate_small() {
  local dir="$work/small" d f
  rm -rf "$dir" && mkdir -p "$dir/files/usr/share/bench"
  pkg_info bench-small >"$dir/pkg.info"
  for ((d = 0; d < 100; d++)); do
    mkdir "$dir/files/usr/share/bench/d$d"
    for ((f = 0; f < 200; f++)); do
      printf 'file %d of directory %d\n' "$f" "$d" >"$dir/files/usr/share/bench/d$d/f$f.txt"
    done
  done
  tar --format=gnu -czf "$work/small.jux" -C "$dir" pkg.info files
  rm -rf "$dir"
}

generate_large() {
  local dir="$work/large" i
  rm -rf "$dir" && mkdir -p "$dir/files/opt/bench"
  pkg_info bench-large >"$dir/pkg.info"
  for i in 1 2 3; do
    head -c $((256 << 20)) /dev/urandom >"$dir/files/opt/bench/blob$i"
  done
  tar --format=gnu -czf "$work/large.jux" -C "$dir" pkg.info files
  rm -rf "$dir"
}

mkdir -p "$work"
[[ -e $work/small.jux ]] || { echo "generating $work/small.jux"; generate_small; }
[[ -e $work/large.jux ]] || { echo "generating $work/large.jux"; generate_large; }

# Median wall time in microseconds of the command, each run into a fresh
# empty directory $target, after one warm-up run.
target="$work/target"
median_us() {
  local samples=() i start end
  for ((i = 0; i <= runs; i++)); do
    rm -rf "$target" && mkdir -p "$target"
    sync
    start=${EPOCHREALTIME//[!0-9]/}
    "$@" >/dev/null
    end=${EPOCHREALTIME//[!0-9]/}
    ((i == 0)) || samples+=($((end - start)))
  done
  printf '%s\n' "${samples[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

peak_rss_kib() {
  rm -rf "$target" && mkdir -p "$target"
  /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1
}

echo
echo "install: median of $runs runs, milliseconds; peak RSS of jux in KiB"
printf '%-26s %10s %10s %7s %12s\n' workload "jux" "tar -xzf" ratio "jux RSS"
for workload in small large; do
  pkg="$work/$workload.jux"
  juxUs=$(median_us "$jux" install -y -R "$target" "$pkg")
  tarUs=$(median_us tar -xzf "$pkg" -C "$target")
  rss=$(peak_rss_kib "$jux" install -y -R "$target" "$pkg")
  label=$([[ $workload == small ]] && echo "20,000 small files" || echo "3 x 256 MiB random")
  awk -v w="$label" -v j="$juxUs" -v t="$tarUs" -v r="$rss" 'BEGIN {
    printf "%-26s %10.1f %10.1f %7.2f %12d\n", w, j / 1000, t / 1000, j / t, r }'
done
rm -rf "$target"
