#!/usr/bin/env bash
# Runs a Windows program under Wine in the given prefix:
#   wine-run.sh PREFIX DLLDIR PROGRAM ARGS...
# DLLDIR is searched for the DLLs a program imports (the build's qzcomm.dll),
# as the folder of the program and the current folder are.
#
# The prefix is created on first use, once, under a lock, because ctest starts
# many programs at once and Wine's first start of a prefix must not race
# itself. Wine's own debug output is silenced, and Mono and Gecko are not
# installed: the programs here need neither, and without a display Wine would
# otherwise stop to offer them.
set -euo pipefail
prefix=$1
dlldir=$2
shift 2

# Debian's wine64 package keeps its programs in /usr/lib/wine; the wine
# package adds the launchers on the PATH.
find_tool() {
  local candidate
  for candidate in "$@"; do
    if command -v "$candidate" > /dev/null 2>&1; then
      command -v "$candidate"
      return 0
    fi
  done
  return 1
}
wine=$(find_tool wine64 /usr/lib/wine/wine64) || {
  echo "wine-run.sh: no wine64 found (install the Debian package wine64)" >&2
  exit 127
}
wineserver=$(find_tool wineserver /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver) || {
  echo "wine-run.sh: no wineserver found (install the Debian package wine64)" >&2
  exit 127
}

export WINEPREFIX=$prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPATH=$dlldir
# Wine's server must belong to this prefix alone; never reach a display.
unset DISPLAY WAYLAND_DISPLAY

if [ ! -e "$prefix/.qz-ready" ]; then
  mkdir -p "$(dirname "$prefix")"
  exec 9> "$prefix.lock"
  # A prefix takes seconds to create; the others wait for it, within bounds.
  flock -w 300 9
  if [ ! -e "$prefix/.qz-ready" ]; then
    rm -rf "$prefix"
    timeout 240 "$wine" wineboot --init > "$prefix.log" 2>&1 || {
      echo "wine-run.sh: creating the Wine prefix failed, see $prefix.log" >&2
      exit 126
    }
    # wineboot returns before the prefix is written out; waiting for its
    # server to end makes the prefix complete.
    timeout 60 "$wineserver" -w 2> /dev/null || true
    touch "$prefix/.qz-ready"
  fi
  exec 9>&-
fi

exec "$wine" "$@"
