# SPDX-License-Identifier: MIT
# shellcheck shell=sh disable=SC2046,SC2086,SC2154
# (values are split on purpose, once their form allows no wildcard.)
# The settings of the configurations in this folder, each with its form,
# checked before anything is written or started: a value goes into a
# configuration only once it is known to be of its form, so that no value can
# add a directive, widen a pattern or point root at another user's file.
# Sourced (". settings.sh") by fill-in.sh, the start scripts and the lighttpd
# configuration, which then call:
#   check_settings WHO SETTING[=FORM]...
#       Refuses, on standard error as "WHO: the setting NAME ..." with the
#       form expected, and status 1, the first setting that is missing, empty
#       or not of its form (FORM, when given, in place of the setting's own).
#       VORLUNE_NAMES, when asked for, defaults to "127.0.0.1 localhost".
#   lighttpd_names
#       The line of lighttpd's configuration that sets var.vorlune_names to
#       VORLUNE_NAMES (checked) as alternatives of a regular expression, in
#       lower case (as lighttpd makes the Host), dots and brackets escaped.
#   make_folder WHO SETTING[=FORM]
#       Makes the folder of a checked folder setting, and the folders on the
#       way to it, where they are not there, without following a link
#       (mode 0755 as the umask allows), and checks it again.
#   make_state_folder WHO
#       Makes the simulated device's state folder VORLUNE_STATE_DIR as
#       make_folder does (it may be the server user's already), and gives it
#       to VORLUNE_USER alone, mode 0700: for a start as root.
#   hand_folder WHO FOLDER MODE OWNER [NAME]
#       Gives a folder that make_folder made or checked the MODE and, as
#       root, the OWNER, acting only on the folder that was checked, which
#       another user may have held and swapped for a link until then; NAME
#       (a file in it) is removed first.
#   exec_as_user PROGRAM [ARGUMENT...]
#       Runs PROGRAM in place of the shell; started as root, as the checked
#       VORLUNE_USER (user[:group]; the group of the user's name unless
#       given), with no capability left to it or to what it runs, nor any
#       to gain.
#
# The settings and their forms are the table of settings_forms below, which
# the checker and its messages both read. In more words:
#   a host name: labels of letters, digits and inner '-', joined by dots; an
#     IPv4 address: four decimal parts; an IPv6 address: in brackets, as
#     [::1], which is also how it appears in a request's Host;
#   a user or a group: a name or a number, whose number is not 0 however it
#     is written (with user[:group], the group of the user's name where none
#     is given);
#   a path leaves out blanks, quotes, ';', '{', '}', '#', '$', '\',
#     backquotes, wildcards and newlines, so that no value adds a directive;
#   the run folder (VORLUNE_RUN_DIR): when it is there, no link, the
#     starting user's and writable by no one else; every folder on the way
#     the starting user's or root's and writable by no one else unless
#     sticky (as /tmp), and no link on the way that another user made; the
#     socket's folder the same, except that it may be the server user's (so
#     is VORLUNE_STATE_DIR where a start script makes it as root);
#   a key file: the starting user's or the server user's, and no one else
#     may read or change it, nor its folder; a password file: the starting
#     user's or the server user's, which neither its group nor others may
#     change and others may not read.
# A value of blanks only is an empty one. Other folders and files are only
# read by the server's user, after it gave up root.

# One line a form: its name; the settings that have it, joined by commas
# ("-": none; a setting may be checked against another form, as
# VORLUNE_USER=user_group); and what it is, as the messages say it.
settings_forms() {
    cat <<'EOF'
names          VORLUNE_NAMES         host names or IP addresses separated by blanks (IPv6 in brackets, as [::1])
address        VORLUNE_HOST          a host name or an IP address (IPv6 in brackets, as [::1])
port           VORLUNE_PORT          a port number from 1 to 65535
count          VORLUNE_PROCESSES,VORLUNE_PER_ADDRESS,VORLUNE_CONNECTIONS  a whole number from 1 to 999999999
user           VORLUNE_USER          the name of a user other than root (letters, digits, '_', '.' and '-', not starting with '-'), whose group of the same name, if any, is not group 0
user_group     -                     a user name or number other than root's, optionally followed by ':' and a group name or number other than group 0
path           VORLUNE_DOCROOT,VORLUNE_CGI_DIR,VORLUNE_STATE_DIR,VORLUNE_HOME  an absolute path of letters, digits and / . _ - + , : @ =
path_list      VORLUNE_LIB_DIR       an absolute path of letters, digits and / . _ - + , @ =, or several joined by ':' with none empty
root_folder    VORLUNE_RUN_DIR       such a path, of a folder that is no link, is the starting user's and sits in folders only that user or root can change
server_folder  VORLUNE_SOCKET_DIR    such a path, of a folder that is no link, is the starting user's or the server user's and sits in folders only the starting user or root can change
key_file       VORLUNE_CERTIFICATE,VORLUNE_KEY  such a path, of a private key that only its owner (the starting user or the server user) can read, in a folder only that user or root can change
password_file  VORLUNE_PASSWORDS     such a path, of a password file that only its owner (the starting user or the server user) can change and others cannot read, in a folder only that user or root can change
EOF
}

# The form of a setting, from the table.
setting_form() {
    settings_forms | awk -v name="$1" '
        { n = split($2, names, ","); for (i = 1; i <= n; i++) if (names[i] == name) { print $1; found = 1; exit } }
        END { if (!found) print "unknown" }'
}

# What a form is, from the table ("such a path": the path's own text).
form_text() {
    settings_forms | awk -v form="$1" '
        $1 == "path" { path = $0; sub(/^[^ ]+ +[^ ]+ +/, "", path) }
        $1 == form { text = $0; sub(/^[^ ]+ +[^ ]+ +/, "", text); found = 1 }
        END {
            if (!found) text = "a setting of deploy/settings.sh"
            sub(/^such a path/, path, text)
            print text
        }'
}

is_whole_number() {  # TEXT MAX_DIGITS
    case $1 in '' | 0* | *[!0-9]*) return 1 ;; esac
    [ ${#1} -le "$2" ]
}

is_host_name() {
    case $1 in '' | .* | *. | *..* | *[!A-Za-z0-9.-]*) return 1 ;; esac
    [ ${#1} -le 253 ] || return 1
    set -- $(echo "$1" | tr . ' ')
    for label; do
        case $label in -* | *-) return 1 ;; esac
        [ ${#label} -le 63 ] || return 1
    done
}

is_ipv4() {
    case $1 in *[!0-9.]* | .* | *. | *..*) return 1 ;; esac
    set -- $(echo "$1" | tr . ' ')
    [ $# -eq 4 ] || return 1
    for part; do
        [ "$part" = 0 ] || { is_whole_number "$part" 3 && [ "$part" -le 255 ]; } || return 1
    done
}

# An IPv6 address in brackets: groups of 1 to 4 hex digits, eight of them or
# fewer around one "::", the last two of which may be an IPv4 address.
is_ipv6() {
    inner=${1#\[}
    inner=${inner%\]}
    [ "[$inner]" = "$1" ] || return 1
    case $inner in '' | *[!0-9A-Fa-f:.]* | *:::* | *::*::* | :[!:]* | *[!:]:) return 1 ;; esac
    case $inner in *:*) ;; *) return 1 ;; esac
    wanted=8
    case $inner in *::*) wanted=7 ;; esac
    groups=0
    for group in $(echo "$inner" | tr : ' '); do
        case $group in
            *.*) case $inner in *"$group") ;; *) return 1 ;; esac
                 is_ipv4 "$group" || return 1
                 groups=$((groups + 2)) ;;
            *) [ ${#group} -le 4 ] || return 1
               groups=$((groups + 1)) ;;
        esac
    done
    if [ "$wanted" -eq 8 ]; then [ "$groups" -eq 8 ]; else [ "$groups" -le 7 ]; fi
}

# Digits and dots alone are an IPv4 address or nothing (no top-level domain
# is all digits).
is_address() {
    case $1 in
        \[*) is_ipv6 "$1" ;;
        *[!0-9.]*) is_host_name "$1" ;;
        *) is_ipv4 "$1" ;;
    esac
}

is_user() {
    case $1 in '' | -* | *[!A-Za-z0-9_.-]*) return 1 ;; esac
    [ ${#1} -le 32 ]
}

# Whether a user or a group, given as a number, is 0 however written, or no
# id at all: 4294967295 (-1) means "unchanged" to setresuid, so root would
# stay root.
is_zero_or_no_id() {
    number=$(echo "$1" | sed 's/^0*//')
    [ -z "$number" ] || [ ${#number} -gt 10 ] || [ "$number" -ge 4294967295 ]
}

# Whether a user name or number is root's, or its account's group is
# group 0: the server would not give up root.
is_root() {
    case $1 in *[!0-9]*) ;; *) is_zero_or_no_id "$1" && return 0 ;; esac
    [ "$(id -u -- "$1" 2>/dev/null)" = 0 ] || [ "$(id -g -- "$1" 2>/dev/null)" = 0 ]
}

# The number of a group named or numbered so, or nothing; from the group
# database (getent, or /etc/group where there is none, as on BusyBox).
group_number() {
    if command -v getent >/dev/null 2>&1; then
        getent group "$1" 2>/dev/null | cut -d: -f3
    else
        awk -F: -v group="$1" '$1 == group || $3 == group { print $3; exit }' /etc/group 2>/dev/null
    fi
}

# Whether a group name or number is group 0, however written.
is_root_group() {
    case $1 in *[!0-9]*) ;; *) is_zero_or_no_id "$1" && return 0 ;; esac
    [ "$(group_number "$1")" = 0 ]
}

# Whether a user:group (or a user, whose group is the one of its name) is of
# its form and neither is root's.
is_user_group() {
    user=${1%%:*}
    group=${1#*:}
    is_user "$user" && is_user "$group" && ! is_root "$user" && ! is_root_group "$group"
}

is_path() {
    case $1 in /*) ;; *) return 1 ;; esac
    case $1 in *[!A-Za-z0-9/._+,:@=-]*) return 1 ;; esac
}

# "INODE UID MODE" of an entry, of the link itself for a link; nothing when
# there is none.
inode_owner_and_mode() {
    entry=$(LC_ALL=C ls -ldin -- "$1" 2>/dev/null) || return 0
    case $- in *f*) globbing=off ;; *) globbing=on ;; esac
    set -f
    set -- $entry
    [ "$globbing" = off ] || set +f
    echo "$1 $4 $2"
}

# "UID MODE" of an entry, as inode_owner_and_mode.
owner_and_mode() {
    entry=$(inode_owner_and_mode "$1")
    echo "${entry#* }"
}

is_among() {  # WORD LIST
    for candidate in $2; do [ "$1" = "$candidate" ] && return 0; done
    return 1
}

# Whether no user other than those trusted can change the folder or a folder
# on the way to it; prints what is wrong. TRUSTED: user ids that may own the
# folders on the way; OWNERS: those that may own the folder itself, when it is
# there. A sticky folder on the way (as /tmp) may be writable by all, since
# others cannot move what it holds; the folder itself may not.
folder_problem() {  # PATH TRUSTED OWNERS
    path=$1 trusted=$2 owners=$3
    walked=
    rest=${path#/}
    set -- $(owner_and_mode /)
    is_among "$1" "$trusted" || { echo "/ is not root's"; return 1; }
    while [ -n "$rest" ]; do
        part=${rest%%/*}
        case $rest in */*) rest=${rest#*/} ;; *) rest= ;; esac
        [ -n "$part" ] || continue
        here=$walked/$part
        entry=$(owner_and_mode "$here")
        [ -n "$entry" ] || return 0  # not there: made by the start, without links
        set -- $entry
        owner=$1 mode=$2
        if [ -z "$rest" ]; then allowed=$owners; else allowed=$trusted; fi
        is_among "$owner" "$allowed" || { echo "$here belongs to user $owner"; return 1; }
        case $mode in
            l*)
                [ -n "$rest" ] || { echo "$here is a symbolic link"; return 1; }
                resolved=$(cd -P -- "$here" 2>/dev/null && pwd -P) || { echo "$here is a link to no folder"; return 1; }
                problem=$(folder_problem "$resolved" "$trusted" "$trusted") || { echo "$problem"; return 1; }
                walked=${resolved%/}
                continue ;;
            d*) ;;
            *) echo "$here is not a folder"; return 1 ;;
        esac
        case $mode in
            ?????w* | ????????w*)
                case $mode in ?????????[tT]*) [ -n "$rest" ] ;; *) false ;; esac ||
                    { echo "$here can be changed by other users"; return 1; } ;;
        esac
        walked=$here
    done
}

# Whether a file is of its kind and no user but those trusted can change it or
# its folder; prints what is wrong. ALLOWED: a pattern its mode must match.
file_problem() {  # PATH TRUSTED OWNERS ALLOWED
    folder_problem "$(dirname -- "$1")" "$2" "$2" || return 1
    entry=$(owner_and_mode "$1")
    [ -n "$entry" ] || { echo "$1 is not there"; return 1; }
    set -- "$1" "$2" "$3" "$4" $entry
    case $6 in
        l*) is_among "$5" "$2" || { echo "$1 is a link of user $5's"; return 1; }
            real=$(readlink -f -- "$1") || { echo "$1 is a link to nothing"; return 1; }
            file_problem "$real" "$2" "$3" "$4"
            return ;;
        -*) ;;
        *) echo "$1 is not a file"; return 1 ;;
    esac
    is_among "$5" "$3" || { echo "$1 belongs to user $5"; return 1; }
    # shellcheck disable=SC2254
    case $6 in $4) ;; *) echo "$1 has the mode $6"; return 1 ;; esac
}

# The user ids that may own what the start writes or reads as root: root and
# the starting user; and with the server user.
trusted_ids() { echo "0 $(id -u)"; }
with_server_user() {
    server_user=${VORLUNE_USER:-}
    server_user=${server_user%%:*}
    # A user given by number may have no account (BusyBox's, uhttpd's own).
    case $server_user in
        '' | *[!0-9]*) server_user=$(id -u -- "$server_user" 2>/dev/null || true) ;;
    esac
    echo "$(trusted_ids) $server_user"
}

# Prints what is wrong with a value of the form, or nothing. Run in a
# subshell: it expands no wildcard of the value.
value_problem() {  # FORM VALUE
    set -f
    case $1 in
        names) case $2 in *[!]A-Za-z0-9.:[\ -]*) echo "'$2' is not"; return ;; esac
               for name in $2; do is_address "$name" || { echo "'$name' is not"; return; }; done ;;
        address) is_address "$2" || echo "'$2' is not" ;;
        port) { is_whole_number "$2" 5 && [ "$2" -le 65535 ]; } || echo "'$2' is not" ;;
        count) is_whole_number "$2" 9 || echo "'$2' is not" ;;
        user) case $2 in *:*) echo "'$2' is not"; return ;; esac
              is_user_group "$2" || echo "'$2' is not" ;;
        user_group) is_user_group "$2" || echo "'$2' is not" ;;
        path) is_path "$2" || echo "'$2' is not" ;;
        path_list) is_path "$2" || { echo "'$2' is not"; return; }
                   case $2 in *: | *::* | *:[!/]*) echo "'$2' has an empty or a relative entry" ;; esac ;;
        root_folder) is_path "$2" || { echo "'$2' is not"; return; }
                     folder_problem "$2" "$(trusted_ids)" "$(trusted_ids)" ;;
        server_folder) is_path "$2" || { echo "'$2' is not"; return; }
                       folder_problem "$2" "$(trusted_ids)" "$(with_server_user)" ;;
        key_file) is_path "$2" || { echo "'$2' is not"; return; }
                  file_problem "$2" "$(trusted_ids)" "$(with_server_user)" '-???------*' ;;
        password_file) is_path "$2" || { echo "'$2' is not"; return; }
                       file_problem "$2" "$(trusted_ids)" "$(with_server_user)" '-????-?---*' ;;
        *) echo "it has no form" ;;
    esac
}

check_settings() {
    who=$1
    shift
    for setting; do
        name=${setting%%=*}
        form=${setting#*=}
        [ "$form" != "$setting" ] || form=$(setting_form "$name")
        eval "value=\${$name:-}"
        case $value in *[![:space:]]*) ;; *) value= ;; esac
        if [ "$name" = VORLUNE_NAMES ] && [ -z "$value" ]; then
            VORLUNE_NAMES="127.0.0.1 localhost"
            export VORLUNE_NAMES
            value=$VORLUNE_NAMES
        fi
        if [ -z "$value" ]; then
            echo "$who: the setting $name is missing or empty: it must be $(form_text "$form")" >&2
            return 1
        fi
        problem=$(LC_ALL=C value_problem "$form" "$value") || true
        if [ -n "$problem" ]; then
            echo "$who: the setting $name must be $(form_text "$form"): $problem" >&2
            return 1
        fi
    done
}

lighttpd_names() {
    printf 'var.vorlune_names = "%s"\n' \
        "$(echo "$VORLUNE_NAMES" | tr 'A-Z' 'a-z' | sed 's/[].[]/\\&/g; s/  */|/g; s/^|//; s/|$//')"
}

make_folder() {  # WHO SETTING[=FORM]
    check_settings "$1" "$2" || return 1
    eval "folder=\${${2%%=*}}"
    # Plain mkdirs, which make no folder through a link, in folders that the
    # check found no one else can change; the check then runs again.
    make_folders "$folder"
    check_settings "$1" "$2" || return 1
    [ -d "$folder" ] || { echo "$1: cannot make the folder $folder" >&2; return 1; }
}

make_state_folder() {  # WHO
    make_folder "$1" VORLUNE_STATE_DIR=server_folder &&
        hand_folder "$1" "$VORLUNE_STATE_DIR" 0700 "$VORLUNE_USER:$VORLUNE_USER"
}

# Gives a checked folder (make_folder) the mode and, started as root, the
# owner. The folder may be the server user's already, who could swap it for
# a link to a folder of root's at any time: so root first makes whatever is
# there its own (chown -h, which changes a link and not what it points to),
# which no one else can then move, the folders on the way being only root's
# to change or sticky; then checks that it is a folder and no link, and
# sets the mode and hands it over from inside it. But a move the user began
# while the folder was still the user's can end after root took it (the
# kernel checked the sticky folder's rule at its start), and the name then
# hold a link: so the folder is handed over only once its name is seen,
# from inside, to hold that very folder (by inode). NAME, when given, is
# removed from it first.
hand_folder() {  # WHO FOLDER MODE OWNER [NAME]
    if [ "$(id -u)" -ne 0 ]; then
        chmod "$3" -- "$2" && { [ -z "${5:-}" ] || rm -f -- "$2/$5"; }
        return
    fi
    # Without its trailing /s, which would have a link followed.
    set -- "$1" "${2%"${2##*[!/]}"}" "$3" "$4" "${5:-}"
    chown -h 0 -- "$2" || return 1
    case $(owner_and_mode "$2") in
        "0 d"*) ;;
        *) echo "$1: $2 is not a folder, or was swapped for a link" >&2; return 1 ;;
    esac
    (
        cd -P -- "$2" || exit 1
        here=$(inode_owner_and_mode .)
        case $here in *" 0 d"*) ;; *) exit 1 ;; esac
        [ "$(inode_owner_and_mode "$2")" = "$here" ] ||
            { echo "$1: $2 was swapped for a link" >&2; exit 1; }
        chmod "$3" . && { [ -z "${5:-}" ] || rm -f -- "$5"; } && chown -h -- "$4" .
    )
}

make_folders() {
    [ -d "$1" ] || [ -L "$1" ] || make_folders "$(dirname -- "$1")"
    [ -d "$1" ] || [ -L "$1" ] || mkdir -m 0755 -- "$1" 2>/dev/null || true
}

exec_as_user() {  # PROGRAM [ARGUMENT...]
    [ "$(id -u)" -eq 0 ] || exec "$@"
    user=${VORLUNE_USER%%:*}
    group=${VORLUNE_USER#*:}
    # A user given by number may have no account to take groups from.
    groups=--init-groups
    case $user in *[!0-9]*) ;; *) groups=--clear-groups ;; esac
    exec setpriv --reuid="$user" --regid="$group" "$groups" \
        --inh-caps=-all --bounding-set=-all --no-new-privs "$@"
}
