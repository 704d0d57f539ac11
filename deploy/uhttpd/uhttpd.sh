#!/bin/sh
# SPDX-License-Identifier: MIT
# Starts uhttpd in the foreground with the command line that OpenWrt's init
# script makes of the instance in uhttpd.config (uhttpd.sh) or
# uhttpd-tls.config (uhttpd.sh --tls): the same options, for a machine
# without OpenWrt's init, and for the tests. Each setting must be set and
# not empty:
#   VORLUNE_HOST  address to listen on, such as 127.0.0.1
#   VORLUNE_PORT  port to listen on, above 1023 unless started as root
#   VORLUNE_USER  unprivileged user[:group] (a name, or numbers) that
#                 uhttpd, and so the program, runs as when this is started
#                 as root; uhttpd itself has no option to give up root
#   VORLUNE_HOME  uhttpd's home, holding the page's files and
#                 cgi-bin/vorlune.cgi and nothing else: every file there
#                 is served, and every executable file under cgi-bin runs
# With --tls, HTTPS only, and every request answered only with a password:
#   VORLUNE_CERTIFICATE  PEM file with the server's private key and
#                        certificate, readable by VORLUNE_USER alone
#   VORLUNE_PASSWORDS    realm file in the form of /etc/httpd.conf, lines
#                        /:USER:HASH with a salted crypt hash (openssl
#                        passwd -6); only its owner may change it, and
#                        only VORLUNE_USER besides may read it
# Each has a form, checked before anything starts (see ../settings.sh).
# uhttpd cannot check the Host header, and runs the program with an
# environment of its own: see docs/deploying.md.
set -eu
tls=
case "${1:-}" in
    --tls) tls=1 ;;
    "") ;;
    *) echo "usage: uhttpd.sh [--tls]" >&2; exit 2 ;;
esac
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../settings.sh"
check_settings uhttpd.sh VORLUNE_HOST VORLUNE_PORT VORLUNE_USER=user_group VORLUNE_HOME
[ -z "$tls" ] || check_settings uhttpd.sh VORLUNE_CERTIFICATE VORLUNE_PASSWORDS
uhttpd=$(PATH="$PATH:/usr/sbin:/sbin" command -v uhttpd) ||
    { echo "uhttpd.sh: uhttpd is not installed" >&2; exit 1; }

# The options of uhttpd.config: the program's limits (40 s for a script,
# 10 s for a request's head and between writes, 5 s of keep-alive, 2048
# connections at once and a program for each at most), no client of a
# private address for a public one, no link out of the home, no listings.
set -- -f -h "$VORLUNE_HOME" -x /cgi-bin -t 40 -T 10 -k 5 -n 2048 -N 2048 -R -S -D
if [ -n "$tls" ]; then
    set -- "$@" -s "$VORLUNE_HOST:$VORLUNE_PORT" -C "$VORLUNE_CERTIFICATE" -K "$VORLUNE_CERTIFICATE" \
        -c "$VORLUNE_PASSWORDS" -r vorlune
else
    # An empty realm file: uhttpd otherwise reads /etc/httpd.conf.
    set -- "$@" -p "$VORLUNE_HOST:$VORLUNE_PORT" -c /dev/null
fi
exec_as_user "$uhttpd" "$@"
