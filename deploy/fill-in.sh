#!/bin/sh
# SPDX-License-Identifier: MIT
# Writes a configuration of this folder with its @NAME@ fields filled in from
# the settings VORLUNE_NAME of the environment, once every one of them is
# there and of its form (settings.sh); refuses, naming the setting and its
# form, otherwise. Comment lines are copied as they are. VORLUNE_NAMES, the
# host names that clients reach the device by, defaults to
# "127.0.0.1 localhost"; @NAMES_UNBRACKETED@ is VORLUNE_NAMES with the
# brackets of its IPv6 addresses taken off.
#   usage: VORLUNE_PORT=8080 ... fill-in.sh TEMPLATE > CONFIGURATION
set -eu
[ $# -eq 1 ] || { echo "usage: fill-in.sh TEMPLATE > CONFIGURATION" >&2; exit 2; }
# shellcheck source=settings.sh
. "$(dirname "$0")/settings.sh"
fields=$(grep -v '^[[:blank:]]*#' "$1" | grep -o '@[A-Z_]*@' | sort -u | sed 's/^@/VORLUNE_/; s/@$//') || true
# shellcheck disable=SC1091,SC2046
check_settings fill-in.sh $(echo "$fields" | sed 's/^VORLUNE_NAMES_UNBRACKETED$/VORLUNE_NAMES/')
# The names as Apache compares them: an IPv6 address without its brackets.
VORLUNE_NAMES_UNBRACKETED=$(echo "${VORLUNE_NAMES:-}" | tr -d '[]')
export VORLUNE_NAMES_UNBRACKETED
exec awk '
/^[ \t]*#/ { print; next }
{
    line = $0
    out = ""
    while (match(line, /@[A-Z_]+@/)) {
        out = out substr(line, 1, RSTART - 1) ENVIRON["VORLUNE_" substr(line, RSTART + 1, RLENGTH - 2)]
        line = substr(line, RSTART + RLENGTH)
    }
    print out line
}
' "$1"
