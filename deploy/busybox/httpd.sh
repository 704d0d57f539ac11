#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# Starts BusyBox httpd serving the API at /cgi-bin/vorlune.cgi and the page
# at /, on the loopback address (httpd.conf refuses every other client), one
# httpd per connection under BusyBox's tcpsvd (in the foreground, found on the
# PATH this script starts with): httpd's own listener has a queue of 9, which
# a burst of connections fills, and then the kernel drops every other
# client's connection for a second; tcpsvd's queue of 4096 holds a burst of
# a /24 at its bound and 1,500 more at once (the kernel cuts it at
# net.core.somaxconn, 4096 since Linux 5.4). Each setting must be set and
# not empty:
#   VORLUNE_HOST       address to listen on, such as 127.0.0.1 or [::1]
#   VORLUNE_PORT       port to listen on, such as 8080
#   VORLUNE_USER       unprivileged user[:group] httpd and the program run as,
#                      a user of their own (no other process may run as it,
#                      since the process cap below counts all of its processes)
#   VORLUNE_CONNECTIONS  cap on the connections at once; at the cap, tcpsvd
#                      takes no more until one ends: they wait in the queue
#   VORLUNE_PROCESSES  cap on the processes of that user: httpd takes one per
#                      connection, and one more for the program once a
#                      request's headers are in; at the cap new connections
#                      are dropped until some end
#   VORLUNE_DOCROOT    folder of the page (index.html)
#   VORLUNE_CGI_DIR    folder holding vorlune.cgi, such as /usr/libexec/vorlune
#   VORLUNE_LIB_DIR    folder holding libvorlune.so.0
#   VORLUNE_STATE_DIR  state folder of the simulated device, owned by the user
#   VORLUNE_RUN_DIR    folder for httpd's home, made here: links to the page's
#                      files and cgi-bin/vorlune.cgi, so that no other file of
#                      the program's folder can be read or run; no link, and
#                      root's in folders only root can change
# Each has a form, checked before anything starts (see ../settings.sh).
# BusyBox httpd cannot check the Host header: see docs/deploying.md.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../settings.sh"
check_settings httpd.sh VORLUNE_HOST VORLUNE_PORT VORLUNE_USER=user_group VORLUNE_CONNECTIONS \
    VORLUNE_PROCESSES \
    VORLUNE_DOCROOT VORLUNE_CGI_DIR VORLUNE_LIB_DIR VORLUNE_STATE_DIR VORLUNE_RUN_DIR
make_folder httpd.sh VORLUNE_RUN_DIR
# The run folder is root's alone, so what is made in it stays as made here.
umask 022
home=$VORLUNE_RUN_DIR/home
rm -rf "$home"
mkdir -p "$home/cgi-bin"
for file in "$VORLUNE_DOCROOT"/*; do
    ln -s "$file" "$home/"
done
ln -s "$VORLUNE_CGI_DIR/vorlune.cgi" "$home/cgi-bin/vorlune.cgi"
# Both by their paths, found once here rather than by tcpsvd per connection.
tcpsvd=$(command -v tcpsvd) || {
    echo "httpd.sh: no tcpsvd on the PATH (BusyBox's applet)" >&2
    exit 1
}
busybox=$(command -v busybox) || {
    echo "httpd.sh: no busybox on the PATH" >&2
    exit 1
}
# Started as root, tcpsvd changes to the user after binding its port, and the
# cap applies to that user; started as another user, it runs as that user,
# whose other processes the cap would count too. tcpsvd changes the user and
# the group but keeps the supplementary groups it was started with (root's
# own, from a login shell), so a start as root must have none (as from init).
set --
if [ "$(id -u)" -eq 0 ]; then
    groups=$(sed -n '/^Groups:/{s/^Groups:[[:space:]]*//; s/[[:space:]]*$//; p}' /proc/self/status)
    case $groups in *[![:space:]]*)
        echo "httpd.sh: started as root with supplementary groups ($groups), which tcpsvd would leave to $VORLUNE_USER: start it with none, as init does" >&2
        exit 1
    esac
    ulimit -u "$VORLUNE_PROCESSES"
    set -- -u "$VORLUNE_USER"
fi
# httpd hands the program its own environment: only what the program needs
# (tcpsvd adds none, -E).
exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LD_LIBRARY_PATH="$VORLUNE_LIB_DIR" \
    VORLUNE_STATE_DIR="$VORLUNE_STATE_DIR" \
    "$tcpsvd" -E -c "$VORLUNE_CONNECTIONS" -b 4096 "$@" \
    "$VORLUNE_HOST" "$VORLUNE_PORT" "$busybox" httpd -i -h "$home" -c "$here/httpd.conf"
