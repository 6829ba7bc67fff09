# Shared by the scripts: where the build and the DuckDB cache live.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DUCKDB_ROOT="${BRINDLECOT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brindlecot}/duckdb-1.4.4"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"

configure_and_build() {  # configure_and_build BUILD_DIR [cmake args...]
  local dir="$1"; shift
  if [[ ! -f "$dir/build.ninja" ]]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja -DDUCKDB_ROOT="$DUCKDB_ROOT" "$@"
  fi
  cmake --build "$dir" -j "$JOBS"
}
