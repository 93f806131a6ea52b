#!/usr/bin/env bash
# A one-node Slurm cluster on this machine, made and removed by this test: the swarm's shards run
# as an array job (examples/swarm-slurm.sh), are merged, and must give exactly the report of one
# local run of the same seeds. Everything lives in a temporary folder: the munge key (made for
# the run, never kept), the daemons' configuration, state, logs and sockets. Exits 77 (skipped,
# saying why) without root or without the Slurm and munge packages.
#   tests/slurm/one_node_cluster.sh WAVHOP SCRIPT
set -uo pipefail
wavhop=$1 script=$2
seeds=${WAVHOP_SLURM_SEEDS:-160} shards=${WAVHOP_SLURM_SHARDS:-4}
skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "the daemons need root"
for tool in munged munge unmunge slurmctld slurmd sbatch squeue scontrol runuser; do
  command -v "$tool" > /dev/null || skip "$tool is not installed (.ci/deps ci installs slurmctld slurmd slurm-client munge)"
done
id munge > /dev/null 2>&1 || skip "there is no munge user"

tmp=$(mktemp -d /tmp/wavhop-slurm.XXXXXX)
chmod 0755 "$tmp"
munge_dir=$tmp/munge      # the key, the seed and the log: the munge user's only
socket_dir=$tmp/munge-run  # the socket: everyone may reach it
ctld_pid="" slurmd_pid=""
cleanup() {
  [ -n "${SLURM_CONF:-}" ] && scontrol shutdown > /dev/null 2>&1
  for pid in $slurmd_pid $ctld_pid; do
    for _ in $(seq 50); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2> /dev/null
  done
  [ -f "$socket_dir/munged.pid" ] && kill "$(cat "$socket_dir/munged.pid")" 2> /dev/null
  sleep 0.2
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; for log in "$tmp"/*.log "$munge_dir"/*.log; do [ -f "$log" ] && { echo "--- $log"; tail -n 20 "$log"; }; done; exit 1; }

# munge: its own user, a key made now, its socket in the run's folder.
mkdir -m 0700 "$munge_dir"
mkdir -m 0755 "$socket_dir"
chown munge:munge "$munge_dir" "$socket_dir"
runuser -u munge -- dd if=/dev/urandom of="$munge_dir/munge.key" bs=1024 count=1 status=none
chmod 0600 "$munge_dir/munge.key"
runuser -u munge -- munged --key-file="$munge_dir/munge.key" --socket="$socket_dir/munge.socket" \
  --pid-file="$socket_dir/munged.pid" --log-file="$munge_dir/munged.log" --seed-file="$munge_dir/munged.seed" \
  || fail "munged did not start"
munge -n -S "$socket_dir/munge.socket" | unmunge -S "$socket_dir/munge.socket" > /dev/null || fail "munge does not answer"

# Two free ports for the controller and the node daemon.
port_free() { ! ss -Hltn "sport = :$1" | grep -q .; }
ports=()
for p in $(seq 16817 16917); do port_free "$p" && ports+=("$p"); [ ${#ports[@]} -eq 2 ] && break; done
[ ${#ports[@]} -eq 2 ] || skip "no two free ports from 16817"
host=$(hostname -s)
cpus=$(nproc)
mkdir -p "$tmp/state" "$tmp/spool" "$tmp/shared"
export SLURM_CONF=$tmp/slurm.conf
cat > "$SLURM_CONF" <<CONF
ClusterName=wavhop-test
SlurmctldHost=$host
SlurmctldPort=${ports[0]}
SlurmdPort=${ports[1]}
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket_dir/munge.socket
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
SlurmctldLogFile=$tmp/slurmctld.log
SlurmdLogFile=$tmp/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerParameters=batch_sched_delay=0
EnforcePartLimits=ALL
MailProg=/bin/true
ReturnToService=2
JobCompType=jobcomp/none
AccountingStorageType=accounting_storage/none
NodeName=$host CPUs=$cpus State=UNKNOWN
PartitionName=wavhop Nodes=$host Default=YES MaxTime=INFINITE State=UP
CONF
slurmctld -D -i > "$tmp/slurmctld.out" 2>&1 &
ctld_pid=$!
slurmd -D > "$tmp/slurmd.out" 2>&1 &
slurmd_pid=$!
up=0
for _ in $(seq 100); do
  if sinfo -h -o %T 2> /dev/null | grep -qx idle; then up=1; break; fi
  sleep 0.2
done
[ "$up" -eq 1 ] || fail "the node did not come up: $(sinfo 2>&1)"
echo "one-node cluster up on $host (ports ${ports[*]}, $cpus CPUs)"

options=(--seeds "$seeds" --first 1)
start=$SECONDS
"$script" "$wavhop" "$tmp/shared" "$shards" "${options[@]}" > "$tmp/merged.txt" 2>&1
merge_status=$?
cluster_s=$((SECONDS - start))
"$wavhop" swarm "${options[@]}" --jobs 1 > "$tmp/local.txt" 2>&1
local_status=$?
cat "$tmp/merged.txt"
[ "$merge_status" -eq "$local_status" ] || fail "the merge exited $merge_status, the local run $local_status"
grep -v '^submitted array job\|^array job' "$tmp/merged.txt" > "$tmp/merged-report.txt"
diff "$tmp/local.txt" "$tmp/merged-report.txt" || fail "the merged report differs from the local run's"
echo "PASSED: $shards shards of $seeds seeds on the cluster in ${cluster_s} s merged to the local run's report"
