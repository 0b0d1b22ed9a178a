#!/usr/bin/env bash
# The project's private Wine environment. Source it to get WINEPREFIX and friends,
# or run it with --init to create the prefix, --start to keep a Wine session alive
# (a persistent wineserver with its streams on /dev/null), --stop to end it.
# Wine uses only a prefix that the user owns: root's is in the machine's build
# cache, any other user's in their own cache directory (ORVANE_WINEPREFIX
# chooses another; tests/e2e/service_harness.py picks the same default).
if [[ -z "${ORVANE_WINEPREFIX:-}" ]]; then
  if ((EUID == 0)); then
    ORVANE_WINEPREFIX=/var/cache/orvane-build/wineprefix
  else
    ORVANE_WINEPREFIX="${XDG_CACHE_HOME:-$HOME/.cache}/orvane-build/wineprefix"
  fi
fi
export ORVANE_WINEPREFIX
export WINEPREFIX="$ORVANE_WINEPREFIX"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINE64=/usr/lib/wine/wine64
export WINESERVER=/usr/lib/wine/wineserver64

orvane_wine_start() {
  # A persistent server: the session does not end when the last process exits,
  # so a running service is not sent a shutdown control behind the tests' back.
  "$WINESERVER" -p </dev/null >/dev/null 2>&1 || true
  # The session's system processes (services.exe and friends) start with the
  # first Wine program and inherit its standard streams. Start them here with
  # streams on /dev/null, or they hold a test runner's pipes open forever.
  "$WINE64" cmd /c exit </dev/null >/dev/null 2>&1 || true
}

orvane_wine_prefix_exists() { [[ -f "$WINEPREFIX/system.reg" ]]; }

orvane_wine_init() {
  if ! orvane_wine_prefix_exists; then
    echo "setup: creating Wine prefix $WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    # The first session (started by wineboot itself) must end on its own before
    # a persistent one starts: a persistent server here would leave two service
    # managers in one session, and `wineserver -w` would wait for it forever.
    "$WINE64" wineboot -i </dev/null >/dev/null 2>&1
    "$WINESERVER" -w </dev/null >/dev/null 2>&1 || true
  fi
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  set -euo pipefail
  case "${1:-}" in
    --init) orvane_wine_init ;;
    --start) orvane_wine_init; orvane_wine_start ;;
    --stop) "$WINESERVER" -k </dev/null >/dev/null 2>&1 || true ;;
    *) echo "usage: wine-env.sh --init|--start|--stop" >&2; exit 2 ;;
  esac
fi
