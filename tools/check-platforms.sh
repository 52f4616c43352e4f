#!/usr/bin/env bash
# Builds libquarn the way the other platforms would, as far as this Linux machine
# can stand in for them, with every compiler warning an error:
#   windows  every source cross-compiled with mingw-w64 g++ (MS bitfield layout,
#            as Rtools), the core and host layer archived once, and both DLLs
#            linked as the package's Windows build links them (each with its
#            .def file, against an import library for R.dll made by dlltool
#            from the R API symbols the objects use); each export table must
#            hold its own R_init_ and nothing else. zlib is Debian's mingw-w64
#            build; bzip2 and xz are compiled out (no such build there)
#   macos    clang++ with libc++, linked through a stand-in for Apple's linker
#            that refuses GNU-only options: configure must pick Apple's form, the
#            package must install, both libraries export only their entry
#            points, and the testthat suite passes
# Nothing here runs on real Windows or macOS: see the README's notes.
# Usage: tools/check-platforms.sh COUNTS_FILE [windows] [macos]
#   Writes "passed failed" (one count per platform) to COUNTS_FILE.
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
counts=${1:?usage: tools/check-platforms.sh COUNTS_FILE [windows] [macos]}
shift
steps=${*:-windows macos}
work=${PLATFORM_BUILD:-$root/build/platforms}
. tools/deps.sh
rm -rf "$work" && mkdir -p "$work"
echo "0 1" >"$counts"
warnings="-Wall -Wextra -pedantic -Werror"

# An object list of a Makevars file, as make sees it: every object by default,
# or one list (CORE_OBJECTS, HOST_OBJECTS, LIB_OBJECTS, READERS_OBJECTS).
makevars_objects() {
  local lists=${2:-'$(CORE_OBJECTS) $(HOST_OBJECTS) $(LIB_OBJECTS) $(READERS_OBJECTS)'}
  printf 'include %s\nprint:\n\t@echo %s\n' "$1" "$lists" | make -s -f - print
}

# Every source of src/ must be built on both sides, from the same list.
same_object_lists() {
  local unix win all
  unix=$(makevars_objects src/Makevars.in | tr ' ' '\n' | sort)
  win=$(makevars_objects src/Makevars.win | tr ' ' '\n' | sort)
  all=$(cd src && find . -name '*.cpp' | sed 's|^\./||; s|\.cpp$|.o|' | sort)
  [ "$unix" = "$win" ] || { echo "Makevars.in and Makevars.win list different objects"; return 1; }
  [ "$unix" = "$all" ] || { echo "Makevars.in does not list exactly the sources of src/"; return 1; }
}

# The names in a PE file's export table.
pe_exports() {
  x86_64-w64-mingw32-objdump -p "$1" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p'
}

# Makevars.win builds with zlib, bzip2 and liblzma from Rtools. Debian has a
# mingw-w64 build of zlib only, so the cross-build decompresses gzip natively
# and compiles the bzip2 and xz decompressors out (QUARN_HAVE_BZIP2 and
# QUARN_HAVE_XZ undefined), as configure does where a library is missing.
win_decompress_flags="-DQUARN_HAVE_ZLIB"
win_decompress_libs="-lz"

check_windows() {
  apt_install g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev make || return 1
  local w="$work/windows" cxx=x86_64-w64-mingw32-g++-posix
  mkdir -p "$w"
  same_object_lists || return 1
  local objects
  objects=$(makevars_objects src/Makevars.win)
  local o
  for o in $objects; do
    mkdir -p "$w/$(dirname "$o")"
    $cxx -std=gnu++17 -O2 $warnings -DNDEBUG -I src $win_decompress_flags $(R CMD config --cppflags) \
      -c "src/${o%.o}.cpp" -o "$w/$o" || { echo "windows: $o does not compile"; return 1; }
  done
  # R.dll's import library, from the R API symbols the objects need: those that
  # R's own shared library defines, data symbols marked as such.
  (cd "$w" && x86_64-w64-mingw32-nm -u $objects) | awk '{print $2}' | sed 's/^__imp_//' | sort -u >"$w/needed"
  nm -D --defined-only "$(R RHOME)/lib/libR.so" | awk '{print $3, $2}' | sort >"$w/r-symbols"
  { echo "LIBRARY R.dll"; echo "EXPORTS"
    join "$w/needed" "$w/r-symbols" | awk '{ print "  " $1 ($2 ~ /^[BDR]$/ ? " DATA" : "") }'; } >"$w/R.def"
  x86_64-w64-mingw32-dlltool -d "$w/R.def" -l "$w/libR.dll.a" || return 1
  # As R's winshlib.mk links: $(SHLIB_LD) -shared $(DLLFLAGS) -o DLL BASE-win.def OBJECTS $(ALL_LIBS).
  # Rtools' toolchain has only static runtime libraries, hence -static here.
  # The core and the host layer go into archives once, as Makevars.win makes them.
  (cd "$w" && x86_64-w64-mingw32-ar -rc quarn-core.a $(makevars_objects "$root/src/Makevars.win" '$(CORE_OBJECTS)') &&
    x86_64-w64-mingw32-ar -rc quarn-host.a $(makevars_objects "$root/src/Makevars.win" '$(HOST_OBJECTS)')) ||
    return 1
  cp src/libquarn-win.def src/quarnreaders-win.def "$w/"
  local dll list exports libs ok=0
  for dll in libquarn:LIB_OBJECTS quarnreaders:READERS_OBJECTS; do
    list=$(makevars_objects src/Makevars.win "\$(${dll#*:})")
    dll=${dll%%:*}
    libs=""
    [ "$dll" = quarnreaders ] && libs=$win_decompress_libs
    (cd "$w" && $cxx -shared -s -static-libgcc -static -o "$dll.dll" "$dll-win.def" $list quarn-host.a quarn-core.a \
      $libs -L. -lR.dll) || { echo "windows: $dll.dll does not link"; return 1; }
    exports=$(pe_exports "$w/$dll.dll")
    echo "windows: $dll.dll exports: $exports"
    echo "windows: $dll.dll imports from: $(x86_64-w64-mingw32-objdump -p "$w/$dll.dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '\n' ' ')"
    # Without the .def file the linker would export every global symbol.
    (cd "$w" && $cxx -shared -s -static -o without-def.dll $list quarn-host.a quarn-core.a $libs -L. -lR.dll) &&
      echo "windows: (without its .def file it would export $(pe_exports "$w/without-def.dll" | wc -l) symbols)"
    [ "$exports" = "R_init_$dll" ] || ok=1
  done
  return $ok
}

# A stand-in for Apple's linker in front of clang++: it refuses GNU-style long
# options as ld64 does, and takes its own -exported_symbol (dropped here, since
# the linker underneath is GNU's; symbol visibility then does the work).
write_apple_ld() {
  cat >"$1" <<'EOF'
#!/bin/sh
for a in "$@"; do
  case $a in
    -Wl,--*|-Wl,-z,*|-Wl,-soname*) echo "ld: unknown option: ${a#-Wl,}" >&2; exit 1 ;;
  esac
done
for a in "$@"; do
  shift
  case $a in
    -Wl,-exported_symbol,*) continue ;;
  esac
  set -- "$@" "$a"
done
exec clang++ -stdlib=libc++ "$@"
EOF
  chmod +x "$1"
}

check_macos() {
  apt_install clang libc++-dev libc++abi-dev || return 1
  local m="$work/macos"
  mkdir -p "$m"
  write_apple_ld "$m/apple-ld"
  cat >"$m/Makevars" <<EOF
CXX17 = clang++ -stdlib=libc++
CXX17FLAGS = -O2 -g $warnings
SHLIB_CXX17LD = $m/apple-ld
SHLIB_CXX17LDFLAGS = -shared
LDFLAGS =
EOF
  R_MAKEVARS_USER="$m/Makevars" tools/install-copy.sh "$m/lib" || { echo "macos: install failed"; return 1; }
  grep 'configure: exports' "$m/lib.install.log"
  grep -q 'exported-symbol option' "$m/lib.install.log" ||
    { echo "macos: configure did not choose the Apple linker's option"; return 1; }
  grep -q -- '--version-script' "$m/lib.install.log" && { echo "macos: a GNU-only flag reached the link"; return 1; }
  grep -q -- '_R_init_quarnreaders' "$m/lib.install.log" ||
    { echo "macos: quarnreaders was not linked with its exported-symbol option"; return 1; }
  local name so exports
  for name in libquarn quarnreaders; do
    so="$m/lib/libquarn/libs/$name.so"
    ldd "$so" | grep -q 'libc++' || { echo "macos: $name.so not linked with libc++"; return 1; }
    # GNU ld adds its own section-boundary symbols when no version script hides them.
    exports=$(nm -D --defined-only "$so" | awk '$2 != "A" {print $3}' | grep -vxE '__bss_start|_edata|_end')
    echo "macos: $name.so (clang, libc++) exports: $exports"
    [ "$exports" = "R_init_$name" ] || return 1
  done
  Rscript tools/run-testthat.R "$m/lib" "$m/testthat.counts" >"$m/testthat.log" 2>&1
  local rc=$?
  grep '^testthat:' "$m/testthat.log"
  [ "$rc" -eq 0 ] || { tail -30 "$m/testthat.log"; return 1; }
}

passed=0
failed=0
for step in $steps; do
  echo "== platform: $step"
  if "check_$step"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "platform $step: FAILED"; fi
done
echo "$passed $failed" >"$counts"
echo "platforms: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
