# shellcheck shell=bash disable=SC2154 # `world`, `kyt` and `bench_name` are the caller's
# Helpers shared by the benchmark scripts (bash). Source it after `cd` to the
# tree's root:
#
#   . bench/bench_lib.sh
#   bench_name=wan_message_bench
#
# `bench_name` prefixes the messages; `world` (the script's temporary folder)
# holds one folder per data home, <world>/<home>/{home,run,user}; `kyt` is the
# binary under test. Data homes are named COMPUTERNAME=<bench_label><home>
# (`bench_label` defaults to "bench").

# Prints "<bench_name>: <message>" on stderr.
bench_say() { echo "${bench_name:-bench}: $*" >&2; }

# Runs `cleanup` (a command) when the script exits, also when it is
# interrupted or terminated (bash alone would skip the exit trap then).
bench_on_exit() {  # bench_on_exit <cleanup>
  # shellcheck disable=SC2064 # the command is fixed now, on purpose
  trap "$1" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  trap 'exit 129' HUP
}

# Exits 2 when one of the tools is not installed.
bench_need() {  # bench_need <tool...>
  local tool hint
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      hint=""
      case "$tool" in hyperfine | tmux) hint=" (scripts/setup.sh installs it)" ;; esac
      bench_say "$tool is not installed$hint"
      exit 2
    fi
  done
}

# Sets `kyt` to the absolute path of the binary (default build/kyt/kyt), or
# exits 2 when there is none.
bench_kyt() {  # bench_kyt [path]
  kyt="${1:-build/kyt/kyt}"
  if [ ! -x "$kyt" ]; then
    bench_say "no kyt binary at $kyt (build it first)"
    exit 2
  fi
  kyt="$(realpath "$kyt")"
}

# Makes <world>/{home,run,user} the script's own data home, runtime folder
# and home folder, so the user's daemon and service manager are never
# touched (a daemon started here launches on the breakaway rung).
bench_own_home() {
  mkdir -m 0700 "$world/home" "$world/run" "$world/user"
  export KYT_HOME="$world/home" XDG_RUNTIME_DIR="$world/run" HOME="$world/user"
  export KYT_NTP_SERVER=off KYT_FORCE_LAUNCH_RUNG=breakaway
  unset XDG_DATA_HOME SUDO_USER DBUS_SESSION_BUS_ADDRESS
}

# Background processes the script started (bench_ready adds to it); the
# cleanup ends them with bench_reap "${pids[@]}".
pids=()
# Ends processes (SIGTERM) and waits for each.
bench_reap() {  # bench_reap <pid...>
  local p
  for p in "$@"; do kill "$p" 2>/dev/null || true; done
  for p in "$@"; do wait "$p" 2>/dev/null || true; done
}

# Starts a tmux server with one session "bench" whose pane swallows what it
# is sent; sets tmux_sock. The socket lives in <world>: tmux leaves the file
# behind when its server ends, and the folder goes with the cleanup, which
# ends the server with bench_tmux_stop.
tmux_sock=""
bench_tmux() {
  tmux_sock="$world/tmux.sock"
  tmux -S "$tmux_sock" -f /dev/null new-session -d -s bench 'cat >/dev/null'
}
bench_tmux_stop() {
  if [ -n "$tmux_sock" ]; then tmux -S "$tmux_sock" kill-server 2>/dev/null || true; fi
}

# Runs the calling script again in a private network namespace with only its
# loopback (up), once: the variable named <inner> marks the inner run.
bench_private_net() {  # bench_private_net <inner-variable> <script> <args...>
  local inner="$1"
  shift
  if [ "${!inner:-}" != 1 ]; then
    export "$inner=1"
    exec unshare -n -- "$@" || {
      bench_say "cannot create a network namespace"
      exit 2
    }
  fi
  ip link set lo up
}

# Puts each data home in a network namespace of its own, all on one bridge
# (itself in a namespace of its own), as machines on one local network:
# home h at <prefix>.<k> for the k-th home named. Sets home_ns and home_ip;
# bench_netns_remove (call it from the cleanup) takes them all away.
bench_netns_made=()
bench_netns() {  # bench_netns <prefix> <home...>
  local prefix="$1" tag="kyb$$" k=0 h ns
  shift
  bench_need ip nsenter
  if ! ip netns add "${tag}br" 2>/dev/null; then
    bench_say "cannot create a network namespace (run as root)"
    exit 2
  fi
  bench_netns_made+=("${tag}br")
  ip -n "${tag}br" link add br0 type bridge
  ip -n "${tag}br" link set br0 up
  for h in "$@"; do
    k=$((k + 1))
    ns="${tag}n$k"
    ip netns add "$ns"
    bench_netns_made+=("$ns")
    # Interface names stay within 15 characters: tag (up to 10), a letter, k.
    ip link add "${tag}v$k" type veth peer name "${tag}p$k"
    ip link set "${tag}v$k" netns "$ns"
    ip link set "${tag}p$k" netns "${tag}br"
    ip -n "$ns" addr add "$prefix.$k/24" dev "${tag}v$k"
    ip -n "$ns" link set lo up
    ip -n "$ns" link set "${tag}v$k" up
    ip -n "${tag}br" link set "${tag}p$k" master br0 up
    home_ns[$h]="$ns"
    home_ip[$h]="$prefix.$k"
  done
}
bench_netns_remove() {
  local ns
  for ns in "${bench_netns_made[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  bench_netns_made=()
}

# Data homes may each run in a network namespace of their own
# (bench_netns): home_ns[<home>] names it, home_ip[<home>] is the home's
# address there. Without one a home runs in the script's own network, at
# 127.0.0.1.
declare -gA home_ns=() home_ip=()

home_env() {  # home_env <home>: the environment of one data home
  echo "KYT_HOME=$world/$1/home XDG_RUNTIME_DIR=$world/$1/run HOME=$world/$1/user KYT_NTP_SERVER=off" \
    "KYT_FORCE_LAUNCH_RUNG=breakaway COMPUTERNAME=${bench_label:-bench}$1"
}
home_netns() {  # home_netns <home>: the words that run a command in its namespace, if it has one
  if [ -n "${home_ns[$1]:-}" ]; then echo "nsenter --net=/run/netns/${home_ns[$1]} --"; fi
}
in_home() {  # in_home <home> <command...>
  local h="$1"
  shift
  # shellcheck disable=SC2046 # home_env's and home_netns's words are separate
  env -u XDG_DATA_HOME -u SUDO_USER -u DBUS_SESSION_BUS_ADDRESS $(home_env "$h") $(home_netns "$h") "$@"
}
# Starts `kyt ready <agent>` in the background, its output to <out> and its
# messages to <err>: in data home <home>, or with "." in the script's own
# environment. Adds its pid to `pids` and sets ready_pid to it; wait_ready
# waits until it listens.
bench_ready() {  # bench_ready <home|.> <agent> <out> <err>
  local h="$1" agent="$2" out="$3" err="$4"
  if [ "$h" = . ]; then
    "$kyt" ready "$agent" >"$out" 2>"$err" &
  else
    # shellcheck disable=SC2046 # home_env's and home_netns's words are separate
    (exec env -u XDG_DATA_HOME -u SUDO_USER -u DBUS_SESSION_BUS_ADDRESS $(home_env "$h") $(home_netns "$h") \
      "$kyt" ready "$agent" >"$out" 2>"$err") &
  fi
  ready_pid=$!
  pids+=("$ready_pid")
}
make_home() {  # make_home <home...>: the folders of each data home
  local h
  for h in "$@"; do mkdir -p -m 0700 "$world/$h/home" "$world/$h/run" "$world/$h/user"; done
}
# The kyt processes that run with the data home folder <dir> (KYT_HOME in
# the environment they started with).
home_kyt_pids() {  # home_kyt_pids <dir>
  local p
  for p in $(grep -lsxzF "KYT_HOME=$1" /proc/[0-9]*/environ | cut -d/ -f3); do
    if [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$kyt" ]; then echo "$p"; fi
  done
}
# Stops the daemon of the data home folder <dir> (`kyt daemon stop` run
# behind the optional command prefix, e.g. in_home <home>), and kills its
# broker if it outlives the stop. A daemon still coming up (its start was
# interrupted) has no pid file yet and does not answer the stop: every kyt
# process still running with that home is killed too, so none writes into
# the folder once the cleanup has removed it.
stop_daemon() {  # stop_daemon <dir> [prefix...]
  local dir="$1" pid left _
  shift
  "$@" "$kyt" daemon stop --force >/dev/null 2>&1 || true
  pid="$(cat "$dir/daemon.pid" 2>/dev/null || true)"
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  for _ in $(seq 20); do
    left="$(home_kyt_pids "$dir")"
    [ -z "$left" ] && return 0
    # shellcheck disable=SC2086 # one word per pid
    kill -KILL $left 2>/dev/null || true
    sleep 0.05
  done
}
stop_homes() {  # stop_homes <home...>
  local h
  for h in "$@"; do stop_daemon "$world/$h/home" in_home "$h"; done
}

# The node id: the public half of the Ed25519 key in identity/node.key.
node_id() {  # node_id <home>
  printf '302e020100300506032b657004220420%s' "$(cat "$world/$1/home/identity/node.key")" | xxd -r -p |
    openssl pkey -inform DER -pubout -outform DER | tail -c 32 | xxd -p -c 64
}
# The home's IPv4 port as its daemon's last bind left it.
v4_port() {  # v4_port <home>
  awk '$1 == "v4" { print $2 }' "$world/$1/home/scratch/net/ports"
}

# The peer address file (identity/peer-addrs.json) that lists each node at
# its home's IPv4 port on its address (127.0.0.1 without a namespace).
peer_addrs() {  # peer_addrs <id:home...>
  local addrs="" m
  for m in "$@"; do
    addrs+="${addrs:+,}\"${m%%:*}\":{\"id\":\"${m%%:*}\",\"addrs\":[{\"Ip\":\"${home_ip[${m#*:}]:-127.0.0.1}:$(v4_port "${m#*:}")\"}]}"
  done
  echo "{\"addrs\":{$addrs}}"
}

# The pid of the home's brain (the broker's child), or nothing.
brain_of() {  # brain_of <home>
  local broker child
  broker="$(cat "$world/$1/home/daemon.pid")"
  for child in $(cat /proc/"$broker"/task/*/children 2>/dev/null); do
    if tr '\0' ' ' <"/proc/$child/cmdline" 2>/dev/null | grep -q "daemon brain"; then echo "$child"; return; fi
  done
}
# A process's CPU time, utime + stime in clock ticks (fields 14 and 15,
# counted after the command name, which may hold spaces).
cpu_ticks() {  # cpu_ticks <pid>
  sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'
}

# Gives the home subnet "home" with `seed`, and a roster listing each node
# (labelled <bench_label><home>), as a finished pairing leaves them.
pair_home() {  # pair_home <home> <seed> <id:home...>
  local h="$1" seed="$2" rows="" m
  shift 2
  for m in "$@"; do
    rows+="${rows:+,}{\"pubkey_hex\":\"${m%%:*}\",\"subnet\":\"home\",\"label\":\"${bench_label:-bench}${m#*:}\",\"machine_id\":\"\",\"last_seen\":\"1\",\"lease_epoch\":0}"
  done
  echo "{\"subnets\":[{\"name\":\"home\",\"seed_hex\":\"$seed\",\"epoch\":1,\"created\":\"$(date +%s)\"}]}" \
    >"$world/$h/home/identity/subnet.json"
  echo "{\"members\":[$rows],\"tombstones\":[]}" >"$world/$h/home/identity/roster.json"
}

# Makes each data home's folders and node key; sets id[<home>] to the
# home's node id.
declare -gA id=()
make_nodes() {  # make_nodes <home...>
  local h
  make_home "$@"
  for h in "$@"; do
    in_home "$h" "$kyt" whoami >/dev/null  # makes the node key
    id[$h]="$(node_id "$h")"
  done
}
# Pairs homes made by make_nodes as a finished pairing leaves them: one
# subnet "home" with a fresh seed, whose roster lists them all. Sets
# `paired` to their "<id>:<home>" words (what peer_addrs takes).
paired=()
pair_nodes() {  # pair_nodes <home...>
  local seed h
  seed="$(openssl rand -hex 20)"
  paired=()
  for h in "$@"; do paired+=("${id[$h]}:$h"); done
  for h in "$@"; do pair_home "$h" "$seed" "${paired[@]}"; done
}
# Starts the daemons of paired homes with <settings> as their daemon.json,
# then gives each the address of every paired node and has it advertise at
# once.
start_paired() {  # start_paired <settings> <home...>
  local settings="$1" h
  shift
  for h in "$@"; do
    echo "$settings" >"$world/$h/home/daemon.json"
    in_home "$h" "$kyt" daemon start >/dev/null 2>&1
  done
  for h in "$@"; do
    peer_addrs "${paired[@]}" >"$world/$h/home/identity/peer-addrs.json"
    touch "$world/$h/home/identity/advertise-now"
  done
}
# The home's registry snapshot of subnet "home".
snapshot() {  # snapshot <home>
  echo "$world/$1/home/identity/registry/home.json"
}
# Waits up to 120 s until every home's snapshot holds every other home's
# node (the registry pumps are connected); exits 1 if they never do.
wait_connected() {  # wait_connected <home...>
  local h o missing _
  for _ in $(seq 1200); do
    missing=0
    for h in "$@"; do
      for o in "$@"; do
        [ "$h" = "$o" ] && continue
        grep -q "\"${id[$o]}\"" "$(snapshot "$h")" 2>/dev/null || missing=1
      done
    done
    [ "$missing" = 0 ] && return 0
    sleep 0.1
  done
  bench_say "the nodes never all heard each other"
  exit 1
}
# Waits up to <tries> x 5 ms until every home's snapshot holds the row of
# <agent>; returns 1 if one never does.
wait_listed() {  # wait_listed <agent> <tries> <home...>
  local agent="$1" tries="$2" h _
  shift 2
  for _ in $(seq "$tries"); do
    for h in "$@"; do
      if ! grep -q "\"$agent\"" "$(snapshot "$h")" 2>/dev/null; then
        sleep 0.005
        continue 2
      fi
    done
    return 0
  done
  return 1
}

# Two data homes a and b with their daemons, as a finished pairing leaves
# them: one subnet seed, each other's roster rows, b knowing a's address and
# b's registry snapshot placing agent "far" on a. Sets id_a to a's node id.
pair_a_b() {
  local h
  make_nodes a b
  pair_nodes a b
  id_a="${id[a]}"
  for h in a b; do in_home "$h" "$kyt" daemon start >/dev/null 2>&1; done
  peer_addrs "$id_a:a" >"$world/b/home/identity/peer-addrs.json"
  mkdir -p "$world/b/home/identity/registry"
  echo "{\"by_id\":{\"far\":[{\"node\":\"$id_a\",\"status\":\"Active\",\"epoch\":1,\"node_label\":\"${bench_label:-bench}a\"}]}}" \
    >"$(snapshot b)"
}

# Times commands with hyperfine in alternating rounds: the runs are split
# into `rounds` rounds, each of which rotates which command goes first, so
# load drift between hyperfine's blocks does not move the ratios. Writes
# each run's time in seconds to <out>/<k>.times (k the command's place from
# 1) and a line per round with each command's median to <out>/rounds.
bench_rounds() {  # bench_rounds <out> <rounds> <runs> <hyperfine options...> -- <name> <command> ...
  local out="$1" rounds="$2" runs="$3" r i k
  shift 3
  local opts=() names=() cmds=()
  while [ "$1" != -- ]; do
    opts+=("$1")
    shift
  done
  shift
  while [ $# -gt 0 ]; do
    names+=("$1")
    cmds+=("$2")
    shift 2
  done
  : >"$out/rounds"
  for k in $(seq "${#cmds[@]}"); do : >"$out/$k.times"; done
  for r in $(seq 0 $((rounds - 1))); do
    local args=()
    for i in $(seq 0 $((${#cmds[@]} - 1))); do
      k=$(((i + r) % ${#cmds[@]}))
      args+=(-n "${names[$k]}" "${cmds[$k]}")
    done
    hyperfine "${opts[@]}" --runs "$(((runs + rounds - 1) / rounds))" --export-json "$out/round$r.json" "${args[@]}" >&2
    python3 - "$out" "$out/round$r.json" "${names[@]}" <<'PY'
import json, statistics, sys
out, names = sys.argv[1], sys.argv[3:]
times = {r["command"]: r["times"] for r in json.load(open(sys.argv[2]))["results"]}
for k, name in enumerate(names, 1):
    with open(f"{out}/{k}.times", "a") as f:
        f.writelines(f"{t}\n" for t in times[name])
with open(f"{out}/rounds", "a") as f:
    f.write(" ".join(str(statistics.median(times[n])) for n in names) + "\n")
PY
  done
}
bench_median() {  # bench_median <times file>: the median in seconds
  sort -g "$1" | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}
# The lowest and highest per-round ratio of command a's median to b's.
bench_spread() {  # bench_spread <out> <a> <b>: "<low>-<high>"
  awk -v a="$2" -v b="$3" '{ r = $a / $b; if (NR == 1 || r < lo) lo = r; if (NR == 1 || r > hi) hi = r }
    END { printf "%.2f-%.2f", lo, hi }' "$1/rounds"
}

# Waits up to `tries` x 50 ms for "READY:<agent>" in `file`; exits 1 if it
# never comes.
wait_ready() {  # wait_ready <file> <agent> [tries]
  local _
  for _ in $(seq "${3:-200}"); do
    grep -q "READY:$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  bench_say "kyt ready $2 did not come up"
  exit 1
}
