#!/usr/bin/env bash
# Runs Windows programs under Wine in a prefix of the build's own:
#   wine-run.sh PREFIX DLLDIR PROGRAM ARGS...   runs PROGRAM
#   wine-run.sh --start-server PREFIX           before the first test
#   wine-run.sh --stop-server PREFIX            after the last test
# DLLDIR is searched for the DLLs a program imports (the build's qzcomm.dll),
# as the folder of the program and the current folder are.
#
# Every Wine process of a prefix talks to that prefix's one Wine server. Left
# to Wine, the server is started by the first program and ends as soon as the
# last one exits (Debian's launcher gives it no time to linger): it tells the
# prefix's services to quit and, two seconds on, ends every process still
# there. A program that starts in that time is dropped before its main, with
# "wine client error:0: recvmsg: Connection reset by peer" or no word at all;
# under ctest -j that came whenever the running tests happened to end at once.
# So the server is started here, never by Wine itself: the test run starts one
# before its first test and ends it after its last (--start-server and
# --stop-server, ctest's fixture wine_server); it would end by itself only
# after RUN_LINGER seconds without a Wine process, which no test run leaves,
# so a run that is cut short leaves no server for long. A program run outside
# that span (the test discovery) starts one that stays LINGER seconds after
# the last program, so programs run one after another share it as well.
#
# The prefix is created on first use, once, under a lock, because ctest starts
# many programs at once and Wine's first start of a prefix must not race
# itself. Of Wine's debug messages only its errors are kept (a missing DLL, a
# process that cannot start or map its memory), on the program's standard
# error; Wine's own fatal start-up errors are always printed. The messages of the server itself and of the prefix's
# services go to PREFIX-server.log. Mono and Gecko are not installed: the programs here need
# neither, and without a display Wine would otherwise stop to offer them.
set -euo pipefail

readonly LINGER=30
readonly RUN_LINGER=900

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

mode=run
case ${1-} in
  --start-server | --stop-server)
    mode=${1#--}
    shift
    ;;
esac
prefix=$1
shift
if [ "$mode" = run ]; then
  dlldir=$1
  shift
  export WINEPATH=$dlldir
fi

# Debian's Wine comes without its preloader, the piece that reserves the
# addresses a Windows process needs before anything else is mapped. With
# address space randomisation a start now and then found one of them taken
# and died before its main ("err:virtual:virtual_alloc_first_teb wine: failed
# to map the shared user data: c0000018"; a child's CreateProcess then fails
# with error 1359). Wine's processes therefore run without randomisation, and
# so with the same layout at every start; the processes they start inherit it.
wine=(setarch "$(uname -m)" -R "$wine")

export WINEPREFIX=$prefix
# Errors only, from every channel (QZ_WINEDEBUG replaces this for a closer
# look): a test's output stays quiet unless Wine itself fails.
export WINEDEBUG=${QZ_WINEDEBUG:--all,err+all}
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine's server must belong to this prefix alone; never reach a display.
unset DISPLAY WAYLAND_DISPLAY

# The prefix's set-up is done under a lock, by one program at a time: ctest
# starts many at once. Nothing started while the lock is held may keep its
# descriptor (9>&-), or the lock would last as long as that process.
lock_prefix() {
  mkdir -p "$(dirname "$prefix")"
  exec 9> "$prefix.lock"
  # A prefix takes seconds to create; the others wait for it, within bounds.
  flock -w 300 9 || {
    echo "wine-run.sh: $prefix.lock stayed locked for 300 s" >&2
    exit 126
  }
}

unlock_prefix() {
  exec 9>&-
}

# Creates the prefix unless it is there. Wine's first start of a prefix must
# not race itself.
create_prefix() {
  [ -e "$prefix/.qz-ready" ] && return 0
  rm -rf "$prefix"
  timeout 240 "${wine[@]}" wineboot --init < /dev/null > "$prefix.log" 2>&1 9>&- || {
    echo "wine-run.sh: creating the Wine prefix failed, see $prefix.log" >&2
    exit 126
  }
  # wineboot returns before the prefix is written out; waiting for its
  # server to end makes the prefix complete.
  timeout 60 "$wineserver" -w 2> /dev/null || true
  touch "$prefix/.qz-ready"
}

# Starts the prefix's server with the given persistence option unless one
# runs: status 0 when this call started it (it listens once the command
# returns), 2 when one runs already. The server outlives the program that
# starts it, so it must not hold that program's output open (ctest waits for
# the end of a test's output): its messages go to $prefix-server.log.
start_server() {
  local status=0
  "$wineserver" "$1" < /dev/null > /dev/null 2>> "$prefix-server.log" 9>&- || status=$?
  case $status in
    0 | 2) return $status ;;
    *)
      echo "wine-run.sh: wineserver $1 for $prefix failed with status $status:" >&2
      tail -n 20 "$prefix-server.log" >&2
      exit 126
      ;;
  esac
}

# Runs one program through a server just started: it answers, and the
# prefix's own services (which the first program of a server starts) start
# now. They live as long as the server and take the output of the program
# that started them as theirs, so that goes to the log too.
boot_server() {
  timeout 120 "${wine[@]}" cmd /c exit 0 < /dev/null >> "$prefix-server.log" 2>&1 9>&- || {
    echo "wine-run.sh: the first program under the new Wine server of $prefix did not run:" >&2
    tail -n 20 "$prefix-server.log" >&2
    exit 126
  }
}

case $mode in
  start-server)
    lock_prefix
    create_prefix
    # A server left by the test discovery or a run cut short could end at
    # any time; it makes way for this run's own. No program of the run is
    # started yet.
    for attempt in 1 2 3 4 5; do
      if start_server "-p$RUN_LINGER"; then
        break
      fi
      if [ "$attempt" = 5 ]; then
        echo "wine-run.sh: another Wine server keeps running in $prefix" >&2
        exit 126
      fi
      "$wineserver" -k 2> /dev/null || true
      timeout 60 "$wineserver" -w 2> /dev/null || true
    done
    boot_server
    unlock_prefix
    echo "wine-run.sh: Wine server of $prefix started"
    ;;
  stop-server)
    lock_prefix
    "$wineserver" -k 2> /dev/null || true
    timeout 60 "$wineserver" -w || {
      echo "wine-run.sh: the Wine server of $prefix did not end within 60 s" >&2
      exit 1
    }
    unlock_prefix
    echo "wine-run.sh: Wine server of $prefix stopped"
    ;;
  run)
    lock_prefix
    create_prefix
    if start_server "-p$LINGER"; then
      boot_server
    fi
    unlock_prefix
    exec "${wine[@]}" "$@"
    ;;
esac
