#!/bin/sh
# Stand-in of the installer helper, run once per call:
#   installer_helper_standin.sh StartOnAltPipe
#   installer_helper_standin.sh StartAsUser MODE WINDOW
# It starts the installer stand-in for the asked process (mode 1 or the
# elevated call: the high-integrity socket; mode 2: the medium-integrity one)
# and ends at once, as the helper does. Scripted through its environment:
#   Q9_HELPER_LOG          a line per call is appended to this file
#   Q9_HELPER_EXIT         the call's exit status (0 when unset)
#   Q9_HELPER_STANDIN      the installer stand-in program
#   Q9_HELPER_SOCKET_1/_2  the sockets of the high and medium processes
#   Q9_HELPER_STANDIN_ARGS more options for the stand-in
[ -n "$Q9_HELPER_LOG" ] && echo "$*" >> "$Q9_HELPER_LOG"
if [ -n "$Q9_HELPER_EXIT" ] && [ "$Q9_HELPER_EXIT" != 0 ]; then exit "$Q9_HELPER_EXIT"; fi
case "$1" in
  StartOnAltPipe) sock="$Q9_HELPER_SOCKET_1" ;;
  StartAsUser) if [ "$2" = 2 ]; then sock="$Q9_HELPER_SOCKET_2"; else sock="$Q9_HELPER_SOCKET_1"; fi ;;
  *) exit 2 ;;
esac
[ -n "$sock" ] && [ -n "$Q9_HELPER_STANDIN" ] || exit 3
# shellcheck disable=SC2086
"$Q9_HELPER_STANDIN" --socket "$sock" --ready "$sock.ready" $Q9_HELPER_STANDIN_ARGS </dev/null >/dev/null 2>&1 &
exit 0
