#!/bin/sh
# A scripted browser for the tests: asks the authorization server for the
# authorization URL, then follows its redirect to the loopback listener in the
# background and returns at once, as a desktop URL opener does.
loc=$(curl -s -o /dev/null -w '%{redirect_url}' "$1") || exit 1
[ -n "$loc" ] || exit 1
(curl -s -o /dev/null "$loc" &)
exit 0
