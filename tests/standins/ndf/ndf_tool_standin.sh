#!/bin/sh
# The stand-alone network diagnostics tool's stand-in: records its start
# ("tool" and its arguments) in $Q9_NDF_STANDIN_LOG.
[ -n "$Q9_NDF_STANDIN_LOG" ] && printf 'tool%s\n' "${*:+ $*}" >> "$Q9_NDF_STANDIN_LOG"
exit 0
