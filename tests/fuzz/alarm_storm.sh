#!/bin/sh
# alarm_storm.sh TARGET ARGS...: runs a fuzz target while SIGALRM, the signal of libFuzzer's
# -timeout watchdog, reaches it every few milliseconds from the moment it starts fuzzing, so
# its blocking calls are interrupted again and again, as the watchdog interrupts them now and
# then in a long campaign. Prints the target's output and exits with its status.
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
( "$@" >"$dir/log" 2>&1 &
  echo $! >"$dir/pid"
  wait $!
  echo $? >"$dir/rc" ) &
# The watchdog's handler is in place once the corpus is read; before that, SIGALRM would end it.
until [ -e "$dir/rc" ] || grep -q INITED "$dir/log" 2>/dev/null; do sleep 0.05; done
pid=$(cat "$dir/pid")
alarms=0
while [ ! -e "$dir/rc" ]; do
  kill -ALRM "$pid" 2>/dev/null && alarms=$((alarms + 1))
  sleep 0.003
done
wait
cat "$dir/log"
echo "alarm_storm: $alarms alarms"
exit "$(cat "$dir/rc")"
