# shellcheck shell=bash
# Sourced by the bench scenarios that compare a load on the service with the same load on a
# reference (nginx, pgbench, another instance). This shared machine's speed drifts by tens of
# percent within a minute, so a run of one after a run of the other measures the drift as much
# as the two: the two loads run in alternating turns instead, and each side's turns are summed.
#
#   in_turns TURNS LOAD_A LOAD_B
#
# runs each LOAD (a command printing numbers on one line: what it served, the CPU ticks of the
# processes it watched...) TURNS times, A then B, and prints the column sums of A's lines on
# one line and of B's on the next. The scenarios run four turns of half a run ($seconds, set
# before this is sourced) each.
turns=4
turn_seconds=$(((seconds + 1) / 2))

in_turns() {
  local turns="$1" a="" b=""
  for _ in $(seq 1 "$turns"); do
    a+="$("$2")"$'\n'
    b+="$("$3")"$'\n'
  done
  column_sums "$a"
  column_sums "$b"
}

column_sums() {
  awk 'NF {for (i = 1; i <= NF; i++) s[i] += $i; n = NF}
       END {for (i = 1; i <= n; i++) printf "%s%d", (i > 1 ? " " : ""), s[i]; print ""}' <<<"$1"
}
