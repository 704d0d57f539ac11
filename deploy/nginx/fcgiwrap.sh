#!/bin/sh
# SPDX-License-Identifier: MIT
# Starts fcgiwrap for vorlune.conf in the foreground: as the unprivileged
# user, with 4 workers, its socket at mode 0660 in a folder that only that
# user and its group can enter. fcgiwrap runs whatever program its client
# names, so no other local user may reach the socket.
#   VORLUNE_USER        user (and group of the same name), such as www-data
#   VORLUNE_SOCKET_DIR  folder of the socket fcgiwrap.sock, made here; no
#                       link, root's or the user's, in folders only root
#                       can change (see ../settings.sh)
set -eu
. "$(dirname "$0")/../settings.sh"
check_settings fcgiwrap.sh VORLUNE_USER VORLUNE_SOCKET_DIR
fcgiwrap=$(PATH="$PATH:/usr/sbin:/sbin" command -v fcgiwrap)
make_folder fcgiwrap.sh VORLUNE_SOCKET_DIR
hand_folder fcgiwrap.sh "$VORLUNE_SOCKET_DIR" 0750 "$VORLUNE_USER:$VORLUNE_USER" fcgiwrap.sock
umask 0117
exec_as_user "$fcgiwrap" -c 4 -s "unix:$VORLUNE_SOCKET_DIR/fcgiwrap.sock"
