# SPDX-License-Identifier: MIT
# shellcheck shell=sh
# Run as `sh nftables.sh start|stop`: loads or removes the per-address
# bound of vorlune.nft, the table inet vorlune, for the server's port: as
# root, with the settings in the environment (/etc/default/vorlune), each
# checked first (../settings.sh):
#   VORLUNE_PORT          the server's port
#   VORLUNE_PER_ADDRESS   connections one address may have at once (an
#                         IPv6 /64 as a whole: 254 times as many)
# Loading again keeps the table's sets, and so the connections they count,
# and replaces its rules in one transaction, so a new port takes effect
# without a gap; stop removes that table alone, and nothing else of the
# ruleset.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/../settings.sh
. "$here/../settings.sh"
nft=$(PATH="$PATH:/usr/sbin:/sbin" command -v nft) ||
    { echo "nftables.sh: nft (nftables) is not installed" >&2; exit 1; }
case "${1:-}" in
    start)
        check_settings nftables.sh VORLUNE_PORT VORLUNE_PER_ADDRESS
        # A /64 holds as many as a whole /24 at its bound (ct count takes
        # 32 bits).
        per_64=$((254 * VORLUNE_PER_ADDRESS))
        [ "$per_64" -le 4294967295 ] || per_64=4294967295
        sed "s/@PORT@/$VORLUNE_PORT/g; s/@PER_ADDRESS@/$VORLUNE_PER_ADDRESS/g; s/@PER_64@/$per_64/g" \
            "$here/vorlune.nft" |
            "$nft" -f - ;;
    stop)
        if "$nft" list table inet vorlune >/dev/null 2>&1; then
            "$nft" delete table inet vorlune
        fi ;;
    *) echo "usage: nftables.sh start|stop" >&2; exit 2 ;;
esac
