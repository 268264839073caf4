# guestwarden guest toolkit: the guest's half of a VM job, in POSIX sh.
#
# Source this file from the application that runs inside the VM:
#
#   . /opt/guestwarden/guestwarden.sh
#   GW_PROGRESS_FILE=progress.txt        # the names the job's vbox_job.xml gives
#   GW_COMPLETION_FILE=done.txt
#   gw_progress 0.5
#   gw_trickle hello '<msg>hi</msg>'
#   gw_finish 0 "All done" 1
#
# Every file these functions leave in the shared folder appears whole: it is
# written under a temporary name the harness never reads (".gwtmp.<pid>.<n>")
# and renamed into place, so the harness can't read half of it. Functions
# return 0 on success, 2 for a bad argument or a missing shared folder or
# floppy, 1 for a failed write, and say why on standard error. They use
# variables and functions whose names start with gw_ / GW_ only.
#
# Where things are (environment overrides first):
#   shared folder  GUESTWARDEN_SHARED, else the vboxsf mount of the share
#                  "shared" listed in /proc/mounts, else /media/sf_shared,
#                  else /mnt/shared
#   floppy         GUESTWARDEN_FLOPPY, else /dev/fd0
# (a variable set but empty means there is none).
#   floppy tool    GUESTWARDEN_FLOPPY_TOOL, else gw-floppy on PATH

gw_tmp_count=0

gw_error() {
    printf 'guestwarden: %s\n' "$*" >&2
}

# Prints the shared folder's path; 2 when there is none.
gw_shared_dir() {
    if [ "${GUESTWARDEN_SHARED+set}" = set ]; then
        if [ -z "$GUESTWARDEN_SHARED" ]; then
            gw_error "no shared folder (GUESTWARDEN_SHARED is empty)"
            return 2
        fi
        printf '%s\n' "$GUESTWARDEN_SHARED"
        return 0
    fi
    if [ -r /proc/mounts ]; then
        gw_dir=$(awk '$3 == "vboxsf" && $1 == "shared" { print $2; exit }' /proc/mounts)
        if [ -n "$gw_dir" ]; then
            # /proc/mounts writes a space as \040.
            printf '%s\n' "$gw_dir" | sed 's/\\040/ /g'
            return 0
        fi
    fi
    for gw_dir in /media/sf_shared /mnt/shared; do
        if [ -d "$gw_dir" ]; then
            printf '%s\n' "$gw_dir"
            return 0
        fi
    done
    gw_error "no shared folder: mount the VirtualBox shared folder 'shared' or set GUESTWARDEN_SHARED"
    return 2
}

# Prints the floppy device's path.
gw_floppy_device() {
    if [ "${GUESTWARDEN_FLOPPY-/dev/fd0}" = "" ]; then
        gw_error "no floppy drive (GUESTWARDEN_FLOPPY is empty)"
        return 2
    fi
    printf '%s\n' "${GUESTWARDEN_FLOPPY-/dev/fd0}"
}

# True when NAME is a name the harness reads: one file name (no "/", not
# "." or ".."), 1 to 255 bytes.
gw_valid_name() {
    case $1 in
        '' | . | .. | */*) return 1 ;;
    esac
    [ "$(printf '%s' "$1" | wc -c)" -le 255 ]
}

gw_need_name() {
    if ! gw_valid_name "$2"; then
        gw_error "$1: '$2' is not a file name of 1 to 255 bytes without '/'"
        return 2
    fi
}

gw_need_integer() {
    case $2 in
        '' | - | *[!0-9-]* | ?*-*) gw_error "$1: '$2' is not an integer"; return 2 ;;
    esac
}

# gw_put NAME TEXT: makes shared/NAME hold exactly TEXT (no newline added).
gw_put() {
    printf '%s' "$2" | gw_put_file "$1"
}

# gw_put_file NAME [SOURCE]: makes shared/NAME a copy of SOURCE (standard
# input when SOURCE is left out or "-").
gw_put_file() {
    gw_need_name gw_put_file "$1" || return
    gw_put_dir=$(gw_shared_dir) || return
    gw_tmp_count=$((gw_tmp_count + 1))
    gw_tmp="$gw_put_dir/.gwtmp.$$.$gw_tmp_count"
    if ! cat -- "${2:--}" > "$gw_tmp" || ! mv -f "$gw_tmp" "$gw_put_dir/$1"; then
        rm -f "$gw_tmp"
        gw_error "gw_put_file: cannot write $gw_put_dir/$1"
        return 1
    fi
}

# gw_get NAME: prints shared/NAME (for state the application keeps there);
# 1 when it is not there.
gw_get() {
    gw_need_name gw_get "$1" || return
    gw_get_dir=$(gw_shared_dir) || return
    [ -f "$gw_get_dir/$1" ] || return 1
    cat -- "$gw_get_dir/$1"
}

# gw_exists NAME: true when shared/NAME is there.
gw_exists() {
    gw_need_name gw_exists "$1" || return
    gw_get_dir=$(gw_shared_dir) || return
    [ -e "$gw_get_dir/$1" ]
}

# gw_progress FRACTION: the fraction done (0 to 1) into GW_PROGRESS_FILE.
gw_progress() {
    if [ -z "${GW_PROGRESS_FILE:-}" ]; then
        gw_error "gw_progress: set GW_PROGRESS_FILE to the job's fraction_done_filename"
        return 2
    fi
    if ! awk -v x="$1" 'BEGIN { exit !(x ~ /^([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?$/ && x + 0 <= 1) }'; then
        gw_error "gw_progress: '$1' is not a number from 0 to 1"
        return 2
    fi
    gw_put "$GW_PROGRESS_FILE" "$1
"
}

# gw_trickle NAME BODY: sends BODY as one trickle-up of variety NAME (one of
# the job's trickle_trigger_file names). The harness sends and deletes the
# file on its next tenth pass; until then another trickle of the same name
# would replace this one, so that is refused with 3 (see gw_wait_gone).
gw_trickle() {
    gw_need_name gw_trickle "$1" || return
    if gw_exists "$1"; then
        gw_error "gw_trickle: the last '$1' trickle has not been sent yet"
        return 3
    fi
    gw_put "$1" "$2"
}

# gw_wait_gone NAME [SECONDS]: waits until shared/NAME is gone (a trickle
# sent, a temporary-exit file taken); 1 after SECONDS (default: no limit).
gw_wait_gone() {
    gw_need_name gw_wait_gone "$1" || return
    gw_waited=0
    while gw_exists "$1"; do
        if [ -n "${2:-}" ] && [ "$gw_waited" -ge "$2" ]; then
            return 1
        fi
        sleep 1
        gw_waited=$((gw_waited + 1))
    done
}

# gw_upload NAME [SOURCE]: places SOURCE (standard input by default) as the
# intermediate upload file NAME. The harness asks for its upload once per
# run, on a tenth pass, with what the file then holds.
gw_upload() {
    gw_put_file "$@"
}

gw_need_notice() {
    case $2 in
        0 | 1) ;;
        *) gw_error "$1: notice must be 0 or 1, not '$2'"; return 2 ;;
    esac
}

# gw_put_trigger FUNCTION FILE-VARIABLE JOB-FIELD NUMBER MESSAGE NOTICE:
# line 1 the number, line 2 the notice flag, then the message as given.
gw_put_trigger() {
    eval "gw_file=\${$2:-}"
    if [ -z "$gw_file" ]; then
        gw_error "$1: set $2 to the job's $3"
        return 2
    fi
    gw_need_integer "$1" "$4" || return
    gw_need_notice "$1" "$6" || return
    gw_put "$gw_file" "$4
$6
$5"
}

# gw_finish STATUS [MESSAGE [NOTICE]]: ends the task (GW_COMPLETION_FILE).
# STATUS 0 is success, anything else failure; with NOTICE 1 the volunteer
# sees MESSAGE (newlines kept). The harness stops the VM on its next pass,
# so send trickles and uploads first.
gw_finish() {
    gw_put_trigger gw_finish GW_COMPLETION_FILE completion_trigger_file "$1" "${2:-}" "${3:-0}"
}

# gw_temporary_exit DELAY [REASON [NOTICE]]: asks for a temporary exit; the
# client restarts the task after DELAY seconds. REASON is shown only with
# NOTICE 1. The harness snapshots the VM and powers it off on its next
# pass: a guest resumed from that snapshot goes on after this call.
gw_temporary_exit() {
    gw_put_trigger gw_temporary_exit GW_TEMPORARY_EXIT_FILE temporary_exit_trigger_file \
        "$1" "${2:-}" "${3:-0}"
}

gw_floppy_tool() {
    gw_tool=${GUESTWARDEN_FLOPPY_TOOL:-gw-floppy}
    if ! command -v "$gw_tool" > /dev/null 2>&1; then
        gw_error "no floppy tool: put gw-floppy on PATH or set GUESTWARDEN_FLOPPY_TOOL"
        return 2
    fi
    "$gw_tool" "$@"
}

# gw_floppy_read [SECONDS]: prints what the host put on the floppy (no
# newline added) and marks it read. Waits up to SECONDS for new data
# (default 0: look once); 1 when there is none.
gw_floppy_read() {
    gw_dev=$(gw_floppy_device) || return
    gw_floppy_tool read --wait "${1:-0}" "$gw_dev"
}

# gw_floppy_write TEXT: answers the host on the floppy (at most 14334 bytes).
gw_floppy_write() {
    gw_dev=$(gw_floppy_device) || return
    printf '%s' "$1" | gw_floppy_tool write "$gw_dev"
}
