#!/usr/bin/env bash
# Runs a Windows program in the project's Wine prefix, keeping the Wine session alive.
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
orvane_wine_start
exec "$WINE64" "$@"
