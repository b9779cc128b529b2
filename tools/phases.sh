# SPDX-FileCopyrightText: 2026 The keyresp authors
# SPDX-License-Identifier: MIT
# Phases of a long run, each timed, some side by side. Sourced, after
# `set -eu`, by tools/test.sh:
#
#   . tools/phases.sh
#   phases_begin LOGDIR     records go to LOGDIR/phases.tsv
#   phase NAME CMD...       runs CMD in the foreground as phase NAME
#   phase_bg NAME CMD...    starts it beside the foreground, its output
#                           in LOGDIR/NAME.log; `nice` keeps it behind the
#                           foreground when both want the processors
#   phase_wait NAME         waits for it; its failure fails the run
#   phases_table            the table of every phase so far
#
# A phase prints one line when it ends: its name, its wall time, when it
# started (counted from phases_begin) and how busy the machine's cores were
# meanwhile, whoever kept them so: a phase that leaves them idle is where
# another can run beside it. The command runs in a process of
# its own, so that `set -e` holds inside a shell function too.

phases_begin() {
    phases_dir=$1
    mkdir -p "$phases_dir"
    phases_file="$phases_dir/phases.tsv"
    : >"$phases_file"
    phases_origin=$(date +%s)
    phases_cpu0=$(phases_cpu)
    phases_bg=""
}

# The machine's busy and idle processor time so far, in clock ticks.
phases_cpu() {
    awk '/^cpu / { print $2 + $3 + $4 + $7 + $8 + $9, $5 + $6 }' /proc/stat
}

# How busy the cores were between two phases_cpu readings, in percent.
phases_busy() {
    echo "$1 $2" | awk '{ b = $3 - $1; i = $4 - $2; print (b + i > 0) ? int(100 * b / (b + i) + 0.5) : 0 }'
}

# mm:ss of a number of seconds.
phases_clock() {
    printf '%d:%02d' "$(($1 / 60))" "$(($1 % 60))"
}

# Runs "$@" as phase $1 and records it; returns the command's status.
phases_run() {
    _name=$1
    _how=$2
    shift 2
    _t0=$(date +%s)
    _c0=$(phases_cpu)
    _rc=0
    # In the background, so that `set -e` applies inside the command even
    # where it is a shell function (the `||` would switch it off there).
    "$@" &
    wait $! || _rc=$?
    _t1=$(date +%s)
    _busy=$(phases_busy "$_c0" "$(phases_cpu)")
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$_name" "$_how" "$((_t0 - phases_origin))" "$((_t1 - _t0))" "$_rc" \
        "$_busy" >>"$phases_file"
    _state=""
    [ "$_rc" -eq 0 ] || _state=", FAILED (exit $_rc)"
    printf 'phase %s: %s (started at %s, cores %s%% busy%s%s)\n' "$_name" "$(phases_clock $((_t1 - _t0)))" \
        "$(phases_clock $((_t0 - phases_origin)))" "$_busy" "$([ "$_how" = bg ] && echo ', beside the foreground')" \
        "$_state" >&2
    return "$_rc"
}

phase() {
    _n=$1
    shift
    echo "== phase $_n" >&2
    phases_run "$_n" fg "$@"
}

phase_bg() {
    _n=$1
    shift
    echo "== phase $_n starts beside the foreground (log: $phases_dir/$_n.log)" >&2
    (
        # This subshell, and so all it starts, behind the foreground.
        renice -n 10 -p "$(sh -c 'echo $PPID')" >/dev/null 2>&1 || true
        phases_run "$_n" bg "$@" >"$phases_dir/$_n.log" 2>&1
    ) &
    phases_bg="$phases_bg $!"
    eval "phases_pid_$(echo "$_n" | tr -c 'A-Za-z0-9\n' _)=\$!"
}

phase_wait() {
    eval "_pid=\$phases_pid_$(echo "$1" | tr -c 'A-Za-z0-9\n' _)"
    _rc=0
    wait "$_pid" || _rc=$?
    phases_bg=$(echo "$phases_bg" | tr ' ' '\n' | grep -vx "$_pid" | tr '\n' ' ' || true)
    grep "^phase $1: " "$phases_dir/$1.log" >&2 || true
    if [ "$_rc" -ne 0 ]; then
        tail -n 60 "$phases_dir/$1.log" >&2
        echo "phase $1 failed; its whole log: $phases_dir/$1.log" >&2
        return "$_rc"
    fi
}

# A process and all its descendants.
phases_tree() {
    echo "$1"
    for _child in $(pgrep -P "$1" 2>/dev/null); do
        phases_tree "$_child"
    done
}

# Stops what still runs beside the foreground (a run that failed early).
phases_stop() {
    for _pid in $phases_bg; do
        # shellcheck disable=SC2046
        kill -TERM $(phases_tree "$_pid") 2>/dev/null || true
    done
}

phases_table() {
    [ -s "$phases_file" ] || return 0
    _total=$(($(date +%s) - phases_origin))
    echo
    echo "| phase | started | wall | cores busy | |"
    echo "|---|---:|---:|---:|---|"
    sort -t "$(printf '\t')" -k3,3n "$phases_file" | while IFS="$(printf '\t')" read -r n how t0 dt rc busy; do
        note=""
        [ "$how" = bg ] && note="beside the foreground"
        [ "$rc" -eq 0 ] || note="${note:+$note, }FAILED (exit $rc)"
        echo "| $n | $(phases_clock "$t0") | $(phases_clock "$dt") | $busy % | $note |"
    done
    echo "| **total** | | **$(phases_clock "$_total")** | $(phases_busy "$phases_cpu0" "$(phases_cpu)") % | |"
}
