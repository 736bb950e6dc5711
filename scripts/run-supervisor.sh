#!/bin/sh
# Background launcher of Corvane (POSIX): runs the `service` command of this installation without a
# window and keeps it running until it ends for a reason a restart cannot cure.
#
# Started hidden by the configurator with the project root as working folder; needs no arguments.
#
# Policy
# - Lock: while it supervises it holds .runtime/supervisor.pid with an exclusive flock(2) lock (the
#   kind the program's lock probe tests) and writes its process id there. The lock dies with the
#   script, so a crash never leaves it behind. A second supervisor that finds the lock held ends at
#   once with 0 and leaves the running one alone.
# - Program: {root}/Corvane (installed edition), else {root}/build/Corvane (source checkout). When
#   neither exists it ends with 1 before taking the lock.
# - Exit code of the service, and what follows:
#     0   stopped on request (stop.flag) or the Telegram login is missing: end with 0;
#     2   configuration or credentials invalid: end with 2 (only the user can fix that);
#     any other code, or killed by a signal: unexpected, start it again after a pause of 5 s, doubled
#         after every further unexpected end up to 300 s, and back to 5 s after a run of 10 minutes.
# - A stop.flag present after an unexpected end, or appearing during the pause (looked for every
#   second), ends the supervisor with 0 without a new start.
# - TERM or INT: the service is asked to end the same way (TERM), awaited, and the supervisor ends
#   with 0.
set -u

root=$(cd "$(dirname "$0")/.." && pwd -P) || exit 1
runtime="$root/.runtime"
stop_flag="$runtime/stop.flag"
pid_file="$runtime/supervisor.pid"

program=""
for candidate in "$root/Corvane" "$root/build/Corvane"; do
    if [ -x "$candidate" ]; then
        program=$candidate
        break
    fi
done
if [ -z "$program" ]; then
    echo "run-supervisor: Corvane not found under $root" >&2
    exit 1
fi

mkdir -p "$runtime" || exit 1
exec 9<>"$pid_file" || exit 1
if ! flock -n -x 9; then
    exit 0
fi
printf '%s' "$$" >"$pid_file"

child=""
stop_child() {
    if [ -n "$child" ]; then
        kill -TERM "$child" 2>/dev/null
        wait "$child" 2>/dev/null
    fi
    exit 0
}
trap stop_child TERM INT

pause=5
max_pause=300
steady_seconds=600

while :; do
    started=$(date +%s)
    # fd 9 stays with the supervisor: the service must not keep the supervisor's lock alive.
    (cd "$root" && exec "$program" service 9>&-) &
    child=$!
    wait "$child"
    code=$?
    # A trapped signal interrupts wait; the child may still run.
    while kill -0 "$child" 2>/dev/null; do
        wait "$child"
        code=$?
    done
    child=""

    case "$code" in
        0) exit 0 ;;
        2) exit 2 ;;
    esac

    if [ $(($(date +%s) - started)) -ge "$steady_seconds" ]; then
        pause=5
    fi
    waited=0
    while [ "$waited" -lt "$pause" ]; do
        [ -f "$stop_flag" ] && exit 0
        sleep 1
        waited=$((waited + 1))
    done
    [ -f "$stop_flag" ] && exit 0
    pause=$((pause * 2))
    [ "$pause" -gt "$max_pause" ] && pause=$max_pause
done
