# Installs what the build and the tests need and R does not ship, only when missing.
apt_install() {
  local missing=()
  for pkg in "$@"; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== apt-get install ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq >/dev/null && $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

r_install() {
  Rscript -e 'pkgs <- commandArgs(TRUE); miss <- pkgs[!vapply(pkgs, requireNamespace, logical(1), quietly = TRUE)];
    if (length(miss)) install.packages(miss, repos = "https://cloud.r-project.org", quiet = TRUE)' "$@"
}

# The libraries the readers decompress gzip, bzip2 and xz with (configure
# builds without any that is missing, falling back to R's connections).
ensure_build_deps() {
  apt_install g++ make zlib1g-dev libbz2-dev liblzma-dev
}

ensure_test_deps() {
  apt_install g++ make cmake libgtest-dev
  ensure_build_deps
  # The vignette's build (knitr, rmarkdown, pandoc; qpdf for R CMD check's look
  # at inst/doc) and the scripts that write the shipped archives (digest, for
  # SHA-256).
  apt_install pandoc qpdf r-cran-knitr r-cran-rmarkdown r-cran-digest
  # R CMD check --as-cran reads configure and cleanup with checkbashisms.
  apt_install devscripts
  r_install testthat jsonlite cli nanoparquet
}

# Clang with the libFuzzer and sanitizer runtimes for fuzz/, valgrind for the
# stress runs, and the decompression libraries for fuzz_decompress.
ensure_fuzz_deps() {
  apt_install clang libclang-rt-14-dev valgrind cmake make libgtest-dev
  ensure_build_deps
}

# The memory checks: g++ brings gcc's ASan and UBSan runtimes (libasan, libubsan)
# with its libgcc development package; valgrind for the second run.
ensure_memcheck_deps() {
  apt_install g++ make valgrind
  ensure_build_deps
  r_install testthat jsonlite cli
}
