#!/usr/bin/env bash
# A Slurm cluster on this machine, for tests, CI and trying the farm out:
#
#   scripts/slurm/local-cluster.sh start [DIR]   install munge and slurm-wlm when missing,
#                                                start the daemons, print the environment
#   scripts/slurm/local-cluster.sh env [DIR]     print that environment again
#   scripts/slurm/local-cluster.sh stop [DIR]    end the daemons that start started
#
# Everything lives in DIR (default: $VANDREL_CLUSTER_DIR, else /tmp/vandrel-cluster): its own
# munge key and socket, a slurm.conf with one controller and one node (named vandrel-node,
# on 127.0.0.1, with this machine's CPUs and memory), the daemons' state, logs and pid files.
# The controller and node ports are chosen free at start. Nothing under /etc/slurm or
# /etc/munge is read or written, so a real cluster's configuration on the machine stays as
# it is, and several such clusters can run side by side in different folders. The Slurm
# commands reach this cluster through the printed SLURM_CONF:
#
#   eval "$(scripts/slurm/local-cluster.sh start /tmp/c)"; sbatch --wrap true; ...
#
# Needs root (the daemons run as root, and installing needs apt). Exit status: 0 done;
# 1 the cluster could not be started (the daemons' logs are named); 77 this machine cannot
# run the daemons at all (not root, no packages and no apt), which tests take as a skip.
set -euo pipefail

command="${1:-}"
dir="${2:-${VANDREL_CLUSTER_DIR:-/tmp/vandrel-cluster}}"
node=vandrel-node
partition=farm

say() { echo "local-cluster: $*" >&2; }

# ensure_installed: munged, slurmctld, slurmd and the client commands, installed by apt
# when missing.
ensure_installed() {
  local missing=() p
  command -v munged >/dev/null || missing+=(munge)
  command -v slurmctld >/dev/null || missing+=(slurmctld)
  command -v slurmd >/dev/null || missing+=(slurmd)
  command -v sbatch >/dev/null || missing+=(slurm-client)
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
    say "cannot install ${missing[*]} (needs root and apt-get)"
    exit 77
  fi
  say "installing munge and slurm-wlm"
  apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    munge slurm-wlm >&2
  for p in munged slurmctld slurmd sbatch; do
    command -v "$p" >/dev/null || { say "$p still missing after apt-get"; exit 1; }
  done
}

# free_port: a TCP port nothing listens on now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

print_env() {
  [ -f "$dir/slurm.conf" ] || { say "no cluster in $dir"; exit 1; }
  echo "export SLURM_CONF=$dir/slurm.conf"
}

write_conf() {
  local cpus mem_mb ctld_port node_port
  cpus="$(nproc)"
  mem_mb="$(awk '/^MemTotal:/ { print int($2 / 1024 * 0.9) }' /proc/meminfo)"
  ctld_port="$(free_port)"
  node_port="$(free_port)"
  while [ "$node_port" = "$ctld_port" ]; do node_port="$(free_port)"; done
  cat >"$dir/slurm.conf" <<EOF
# A one-machine cluster written by local-cluster.sh; everything it uses is under $dir.
ClusterName=vandrel
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
# A job requeued after its node failed may start again once its credential has expired:
# 10 s here, not Slurm's 120, for one machine whose tests wait for it.
AuthInfo=socket=$dir/munge/munge.socket,cred_expire=10
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/backfill
# A job that becomes eligible with no event of its own (a requeued job whose wait is over)
# starts on the main scheduler's next full pass: every 2 s here, not every 60.
SchedulerParameters=sched_interval=2
MpiDefault=none
ReturnToService=2
SlurmdParameters=config_overrides
# Finished jobs stay visible to scontrol for an hour: without a database there is no sacct.
MinJobAge=3600
KillWait=5
SlurmdTimeout=60
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$mem_mb State=UNKNOWN
PartitionName=$partition Nodes=$node Default=YES MaxTime=INFINITE State=UP OverSubscribe=NO
EOF
}

# start_daemon NAME PIDFILE COMMAND...: runs COMMAND in the foreground mode of the daemon,
# in a session of its own, and records its process id.
start_daemon() {
  local name="$1" pidfile="$2"
  shift 2
  setsid "$@" >>"$dir/$name.out" 2>&1 </dev/null &
  echo $! >"$pidfile"
}

# wait_until SECONDS COMMAND...: true once COMMAND succeeds within SECONDS.
wait_until() {
  local limit="$1" i
  shift
  for ((i = 0; i < limit * 5; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

node_idle() {
  [ "$(SLURM_CONF="$dir/slurm.conf" sinfo -h -n "$node" -o %t 2>/dev/null)" = idle ]
}

start() {
  ensure_installed
  if [ "$(id -u)" -ne 0 ]; then
    say "the daemons need root"
    exit 77
  fi
  if [ -f "$dir/started" ]; then
    say "a cluster from $dir is running (stop it first)"
    exit 1
  fi
  # A new cluster each time: no jobs or node state kept from one that ran here before.
  rm -rf "$dir/state" "$dir/spool" "$dir/munge"
  mkdir -p "$dir/munge" "$dir/state" "$dir/spool"
  chmod 700 "$dir/munge"
  dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 status=none
  chmod 400 "$dir/munge/munge.key"
  write_conf
  : >"$dir/started"
  start_daemon munged "$dir/munged.run" munged --foreground --force \
    --key-file="$dir/munge/munge.key" --socket="$dir/munge/munge.socket" \
    --pid-file="$dir/munge/munged.pid" --seed-file="$dir/munge/munge.seed" \
    --log-file="$dir/munge/munged.log"
  if ! wait_until 10 test -S "$dir/munge/munge.socket"; then
    say "munged did not start: see $dir/munged.out and $dir/munge/munged.log"
    stop
    exit 1
  fi
  export SLURM_CONF="$dir/slurm.conf"
  start_daemon slurmctld "$dir/slurmctld.run" slurmctld -D -i -f "$dir/slurm.conf"
  start_daemon slurmd "$dir/slurmd.run" slurmd -D -N "$node" -f "$dir/slurm.conf"
  if ! wait_until 60 node_idle; then
    say "the node did not become idle: see $dir/slurmctld.log and $dir/slurmd.log"
    stop
    exit 1
  fi
  say "cluster up in $dir: node $node ($(nproc) CPUs), partition $partition"
  print_env
}

# stop_pid FILE: ends the process whose id FILE holds, if it is still the one we started
# (a session leader of our own), waiting for it to go.
stop_pid() {
  local file="$1" pid i
  [ -f "$file" ] || return 0
  pid="$(cat "$file")"
  rm -f "$file"
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.2
  done
  kill -KILL "$pid" 2>/dev/null || true
}

# end_jobs: cancels every job of the cluster and waits until the node has ended them: their
# steps (slurmstepd and the jobs' processes) would outlive the daemons.
end_jobs() {
  local jobs i
  export SLURM_CONF="$dir/slurm.conf"
  jobs="$(squeue -h -o %A 2>/dev/null | sort -u)" || return 0
  [ -n "$jobs" ] || return 0
  # shellcheck disable=SC2086
  scancel $jobs 2>/dev/null || true
  for ((i = 0; i < 150; i++)); do
    [ -z "$(squeue -h -o %A 2>/dev/null)" ] && return 0
    sleep 0.2
  done
  say "jobs still running after 30 s: $(squeue -h -o %A 2>/dev/null | tr '\n' ' ')"
}

stop() {
  [ -f "$dir/started" ] || { say "no cluster started in $dir"; return 0; }
  end_jobs
  # The node first, so that it ends its jobs' steps while the controller still listens.
  stop_pid "$dir/slurmd.run"
  stop_pid "$dir/slurmctld.run"
  stop_pid "$dir/munged.run"
  rm -f "$dir/started"
  say "cluster in $dir stopped"
}

case "$command" in
  start) start ;;
  stop) stop ;;
  env) print_env ;;
  *)
    echo "usage: $0 start|stop|env [DIR]" >&2
    exit 2
    ;;
esac
