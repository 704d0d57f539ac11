#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes a password file for the TLS configurations with a random password:
# 120 bits (20 characters of letters, digits, '-' and '_'), which no
# guessing over the network can find (docs/deploying.md), stored as a
# SHA-512 crypt hash with a random salt (`openssl passwd -6`). The password
# is printed once, on standard output; only its hash is kept.
#   usage: make-password.sh [--uhttpd] USER FILE [GROUP]
# FILE gets the line USER:HASH, as lighttpd's VORLUNE_PASSWORDS reads it
# (with --uhttpd, /:USER:HASH, a realm entry of uhttpd's `config` file for
# every path), in place of any line for USER it had; the rest of an
# existing file is kept. The file is written anew beside itself and moved
# into place, with the mode 0640 and the group GROUP (the server user's,
# which reads it: www-data), or 0600 without one.
# FILE must be a file or not there yet, and no link; its folder and those on
# the way to it, only root's (or the running user's) to change, as the
# settings want of a password file (settings.sh): so that no other user can
# have put a link or a folder there, nor swap one in while this runs. Else
# nothing is written and no password made.
set -eu
usage() { echo "usage: make-password.sh [--uhttpd] USER FILE [GROUP]" >&2; exit 2; }
prefix=
[ "${1:-}" != --uhttpd ] || { prefix=/:; shift; }
[ $# -eq 2 ] || [ $# -eq 3 ] || usage
user=$1 file=$2 group=${3:-}
case $user in
    '' | -* | *[!A-Za-z0-9_.-]*)
        echo "make-password.sh: the user name must be letters, digits, '_', '.' and '-', not starting with '-'" >&2
        exit 1 ;;
esac
command -v openssl >/dev/null 2>&1 || { echo "make-password.sh: openssl is not installed" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=SCRIPTDIR/settings.sh
. "$here/settings.sh"

# The folder rule is walked from /.
case $file in /*) ;; *) file=$(pwd -P)/$file ;; esac
folder=$(dirname -- "$file")
only=root
[ "$(id -u)" -eq 0 ] || only="user $(id -u) or root"
# What is wrong with FILE as it is now, or nothing: its folders first, then
# FILE itself, never followed where it is a link.
file_kind_problem() {
    case $(owner_and_mode "$file") in
        '' | *' -'*) ;;
        *' l'*) echo "$file is a symbolic link" ;;
        *) echo "$file is not a file" ;;
    esac
}
password_file_problem() {
    case $file in */ | */. | */..) echo "$file is not a file"; return ;; esac
    folder_problem "$folder" "$(trusted_ids)" "$(trusted_ids)" || return
    [ -d "$folder" ] || { echo "$folder is not there"; return; }
    file_kind_problem
}
refuse() {
    echo "make-password.sh: the password file must be a file or not there yet, in folders only $only can change: $1" >&2
    exit 1
}
problem=$(LC_ALL=C password_file_problem) || true
[ -z "$problem" ] || refuse "$problem"

password=$(openssl rand -base64 15 | tr '+/' '-_')
[ ${#password} -eq 20 ] || { echo "make-password.sh: openssl gave no random password" >&2; exit 1; }
hash=$(printf '%s\n' "$password" | openssl passwd -6 -stdin)
# shellcheck disable=SC2016
case $hash in '$6$'*) ;; *) echo "make-password.sh: openssl made no SHA-512 crypt hash" >&2; exit 1 ;; esac

# Only root (or the running user) can change the checked folder: what FILE
# was at the check it stays, and mktemp makes a new file of its own there.
# FILE's kind is still checked again right before it is read and before the
# move, which replaces whatever name is there, a link itself included.
new=$(umask 077 && mktemp "$file.XXXXXX")
trap 'rm -f -- "$new"' EXIT
problem=$(LC_ALL=C file_kind_problem) || true
[ -z "$problem" ] || refuse "$problem"
if [ -f "$file" ]; then
    awk -v line="$prefix$user:" 'index($0, line) != 1' "$file" > "$new"
fi
printf '%s%s:%s\n' "$prefix" "$user" "$hash" >> "$new"
if [ -n "$group" ]; then
    chgrp -- "$group" "$new"
    chmod 0640 "$new"
fi
problem=$(LC_ALL=C file_kind_problem) || true
[ -z "$problem" ] || refuse "$problem"
mv -f -- "$new" "$file"
trap - EXIT
printf '%s\n' "$password"
