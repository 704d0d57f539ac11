#!/bin/sh
# SPDX-License-Identifier: MIT
# Writes a configuration of this folder with its @NAME@ fields filled in from
# the settings VORLUNE_NAME of the environment, and refuses, naming the
# setting, when one is missing or empty. Comment lines are copied as they
# are. VORLUNE_NAMES, the host names that clients reach the device by,
# defaults to "127.0.0.1 localhost".
#   usage: VORLUNE_PORT=8080 ... fill-in.sh TEMPLATE > CONFIGURATION
set -eu
[ $# -eq 1 ] || { echo "usage: fill-in.sh TEMPLATE > CONFIGURATION" >&2; exit 2; }
VORLUNE_NAMES=${VORLUNE_NAMES:-127.0.0.1 localhost}
export VORLUNE_NAMES
exec awk '
/^[ \t]*#/ { print; next }
{
    line = $0
    out = ""
    while (match(line, /@[A-Z_]+@/)) {
        name = "VORLUNE_" substr(line, RSTART + 1, RLENGTH - 2)
        if (ENVIRON[name] == "") {
            printf "fill-in.sh: the setting %s is missing or empty\n", name > "/dev/stderr"
            failed = 1
            exit 1
        }
        out = out substr(line, 1, RSTART - 1) ENVIRON[name]
        line = substr(line, RSTART + RLENGTH)
    }
    print out line
}
END { if (failed) exit 1 }
' "$1"
