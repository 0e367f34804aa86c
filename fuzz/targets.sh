# The fuzz targets and how each is run, shared by run.sh and campaign.sh
# (sourced; expects $here to be the fuzz directory).

all_targets=(fuzz_http_request fuzz_http_socket fuzz_install_request fuzz_state_document
             fuzz_route_table fuzz_line_splitter fuzz_status_document)

# The dictionary a target is run with, if any.
dict_for() {
  case "$1" in
    fuzz_http_request|fuzz_http_socket) echo "$here/dict/http.dict" ;;
    fuzz_route_table) echo "$here/dict/route.dict" ;;
    fuzz_line_splitter) echo "" ;;
    *) echo "$here/dict/json.dict" ;;
  esac
}

# libFuzzer's options common to every run: one input may take 25 s and 3 GiB.
fuzz_common_args=(-timeout=25 -rss_limit_mb=3072 -max_len=8192 -print_final_stats=1)

# Builds the targets with clang into $1.
build_targets() {
  local cxx=${FUZZ_CXX:-clang++-19}
  if ! command -v "$cxx" >/dev/null; then
    echo "fuzz: $cxx not found (scripts/install-deps.sh installs it)" >&2
    return 1
  fi
  cmake -S "$here" -B "$1" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null && cmake --build "$1" -j2
}

# Sanitizer settings, and the symbolizer beside the compiler.
sanitizer_env() {
  local cxx=${FUZZ_CXX:-clang++-19}
  local llvm_bin
  llvm_bin=$(dirname "$(readlink -f "$(command -v "$cxx" || echo /usr/bin/clang++-19)")")
  if [ -x "$llvm_bin/llvm-symbolizer" ]; then
    export ASAN_SYMBOLIZER_PATH="$llvm_bin/llvm-symbolizer"
  fi
  export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
}

# Whether a target's log shows a failure beyond its exit status.
log_shows_failure() {
  grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$1"
}
