#!/bin/sh
# folder_cleanup.sh NAME TARGET CORPUS: the fuzz target's folder /tmp/NAME.<pid>.* is there
# while it runs; a run killed by SIGKILL leaves it, and the next run removes it and, ending
# normally, its own.
name=$1 target=$2 corpus=$3
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
folders() { ls -d /tmp/"$name.$1".* 2>/dev/null; }

"$target" -max_len=2048 -max_total_time=60 "$work" "$corpus" >/dev/null 2>&1 &
killed=$!
i=0
until [ -n "$(folders $killed)" ]; do
  i=$((i + 1))
  if [ $i -gt 400 ]; then
    echo "no folder /tmp/$name.$killed.* while it runs"
    kill -9 $killed
    exit 1
  fi
  sleep 0.05
done
kill -9 $killed
wait $killed
[ -n "$(folders $killed)" ] || { echo "the killed run's folder went by itself"; exit 1; }

"$target" -max_len=2048 -runs=20 "$work" "$corpus" >/dev/null 2>&1 &
next=$!
wait $next || { echo "the next run failed"; exit 1; }
left="$(folders $killed) $(folders $next)"
if [ -n "${left# }" ]; then
  echo "left behind: $left"
  exit 1
fi
echo "folder_cleanup: $name leaves no folder"
