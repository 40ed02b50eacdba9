# Sourced by the bench scripts. `discard PATH...` removes what a scenario is done with; under
# bench/run.sh it only moves it into the run's trash ($FS_BENCH_TRASH), emptied when every
# scenario has ended. A file system without a journal (ext4 here) does not reuse the inodes of
# files removed in the last vm.dirty_expire_centisecs (10 minutes on this machine), and the files
# created meanwhile in the same block groups pay a scan past each of them: after a scenario
# removed tens of thousands of files, the next one's uploads were 16 % slower, with 130 µs more
# kernel time each.
discard() {
  if [[ -n "${FS_BENCH_TRASH:-}" && -d "$FS_BENCH_TRASH" ]]; then
    local bin
    bin="$(mktemp -d "$FS_BENCH_TRASH/XXXXXX")"
    mv -- "$@" "$bin/" 2>/dev/null || rm -rf -- "$@"
  else
    rm -rf -- "$@"
  fi
}
