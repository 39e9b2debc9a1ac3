# Sourced by the demo and the benchmark: starting the local platform.
#
# start_platform BIN DIR [OPTION...]: starts BIN (brenvale-platform) in the
# background with the CA and the host/link written into DIR, and waits until
# it serves. Sets platform_pid, host, link and proxy (the forward proxy to
# the media hosts, empty unless the platform serves media); exits the script if the
# platform does not come up. Extra options go to the platform; an
# environment prefix can be given through platform_env (an array).
start_platform() {
  local bin=$1 dir=$2
  shift 2
  env "${platform_env[@]}" "$bin" "$@" --ca-out "$dir/ca.pem" --info-out "$dir/info" \
    </dev/null >"$dir/platform.out" 2>&1 &
  platform_pid=$!
  for _ in $(seq 1 400); do
    [ -s "$dir/info" ] && [ "$(wc -l <"$dir/info")" -ge 2 ] && break
    sleep 0.05
  done
  if ! [ -s "$dir/info" ] || [ "$(wc -l <"$dir/info")" -lt 2 ]; then
    echo "the local platform did not start:" >&2
    cat "$dir/platform.out" >&2
    exit 1
  fi
  host=$(sed -n 1p "$dir/info")
  link=$(sed -n 2p "$dir/info")
  proxy=$(sed -n 3p "$dir/info")
}
platform_env=()
