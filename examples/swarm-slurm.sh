#!/usr/bin/env bash
# The seed swarm over a Slurm cluster: N shards as one array job, then one verdict.
#
#   examples/swarm-slurm.sh WAVHOP SHARED_DIR SHARDS [swarm options...]
#
# WAVHOP is the wavhop binary as every node sees it (a shared path, or the same build of the same
# commit installed at that path on each node: shards of different builds do not merge). SHARED_DIR
# is a folder every node writes and this host reads: each shard leaves its result there as
# shard-K.json. The swarm options (--seeds, --first, --fault-seconds, --frames, --no-interleave,
# --image) are passed to every shard; each shard runs its seeds in one process (--jobs 1) on one
# CPU. Extra sbatch options go in WAVHOP_SBATCH_OPTIONS (a partition, a time limit, an account).
# The script waits for the array (polling squeue, at most WAVHOP_SLURM_WAIT seconds, default a
# day), then merges: its exit status is the merge's (0 every seed passed, 4 a seed failed, 3 the
# shards do not make the whole swarm, a shard missing or failed).
set -euo pipefail
if [ $# -lt 3 ]; then
  echo "usage: $0 WAVHOP SHARED_DIR SHARDS [swarm options...]" >&2
  exit 2
fi
wavhop=$1 dir=$2 shards=$3
shift 3
case "$shards" in
  '' | *[!0-9]* | 0) echo "$0: SHARDS must be a whole number from 1 ('$shards')" >&2; exit 2 ;;
esac
[ -x "$wavhop" ] || { echo "$0: $wavhop is not an executable" >&2; exit 2; }
mkdir -p "$dir"
rm -f "$dir"/shard-*.json
wait_limit=${WAVHOP_SLURM_WAIT:-86400}

# The array's script: shard K of N writes its result beside the others. Options are quoted once
# here so that every shard sees them as given.
options=$(printf ' %q' "$@")
script="$dir/swarm-shard.sbatch"
cat > "$script" <<SCRIPT
#!/usr/bin/env bash
#SBATCH --job-name=wavhop-swarm
#SBATCH --array=1-$shards
#SBATCH --cpus-per-task=1
#SBATCH --output=$dir/shard-%a.out
exec $(printf '%q' "$wavhop") swarm$options --jobs 1 --shard "\$SLURM_ARRAY_TASK_ID/$shards" --json "$dir/shard-\$SLURM_ARRAY_TASK_ID.json"
SCRIPT
# shellcheck disable=SC2086
job=$(sbatch --parsable ${WAVHOP_SBATCH_OPTIONS:-} "$script")
job=${job%%;*}
echo "submitted array job $job: $shards shards"
start=$SECONDS
while [ -n "$(squeue -h -j "$job" 2>/dev/null)" ]; do
  if [ $((SECONDS - start)) -ge "$wait_limit" ]; then
    echo "$0: job $job still runs after ${wait_limit} s; cancelling it" >&2
    scancel "$job" || true
    exit 3
  fi
  sleep 1
done
echo "array job $job ended after $((SECONDS - start)) s"
shopt -s nullglob
results=("$dir"/shard-*.json)
if [ ${#results[@]} -eq 0 ]; then
  echo "$0: no shard left a result in $dir (see $dir/shard-*.out)" >&2
  exit 3
fi
exec "$wavhop" swarm merge "${results[@]}"
