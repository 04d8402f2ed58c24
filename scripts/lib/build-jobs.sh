# shellcheck shell=bash
# Sourced by the scripts that build. How many compile jobs this machine takes now: one per core,
# but no more than one per 2 GiB of available memory (a test file's compile peaks near 1.9 GB,
# and a full build at one job per core ran out of memory beside another build), at least one.
build_jobs() {
  local cores avail_kib by_memory
  cores=$(nproc)
  avail_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo 2>/dev/null || true)
  if [ -z "$avail_kib" ]; then
    echo "$cores"
    return
  fi
  by_memory=$(( avail_kib / (2 * 1024 * 1024) ))
  if (( by_memory < 1 )); then by_memory=1; fi
  echo $(( cores < by_memory ? cores : by_memory ))
}

# The `-j N` to add to `cmake --build "$@"`: nothing when the arguments or CMAKE_BUILD_PARALLEL_LEVEL
# already choose the number of jobs.
build_jobs_args() {
  local a
  for a in "$@"; do
    case "$a" in -j* | --parallel | --parallel=*) return 0 ;; esac
  done
  if [ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]; then return 0; fi
  echo "-j $(build_jobs)"
}
