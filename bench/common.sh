# Shared by the load-run scripts: a temporary work folder, servers stopped by process id on
# exit, free loopback ports, and an nginx instance of the scripts' own.
#
# Source it after `set -euo pipefail`; it sets `work` and `pids` and installs the exit trap.

work="$(mktemp -d)"
# nginx's workers drop root and must reach the files they serve.
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# require_executables HINT PATH...: ends the script when a PATH is not an executable file,
# saying HINT on how to get it.
require_executables() {
  local hint=$1 binary
  shift
  for binary in "$@"; do
    [ -x "$binary" ] || { echo "missing $binary ($hint)" >&2; exit 2; }
  done
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_until_listening() {
  local port=$1
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "nothing listens on port $port after 10 s" >&2
  exit 1
}

# require_free_port PORT: ends the script when something already listens on PORT (guestlist's
# port is fixed, so another listener there would be measured in its place).
require_free_port() {
  if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then
    echo "127.0.0.1:$1 is taken; guestlist needs it" >&2
    exit 2
  fi
}

# start_nginx ROOT CONTENT_TYPE: five worker processes, keep-alive off, serving the files of
# ROOT on a free loopback port, which it puts in `nginx_port`.
start_nginx() {
  local www=$1 content_type=$2
  local dir="$work/nginx"
  mkdir -p "$dir"
  nginx_port=$(free_port)
  cat >"$dir/nginx.conf" <<CONF
daemon off;
worker_processes 5;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_timeout 0;
    client_body_temp_path $dir/body;
    proxy_temp_path $dir/proxy;
    fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi;
    scgi_temp_path $dir/scgi;
    default_type $content_type;
    server {
        listen 127.0.0.1:$nginx_port;
        root $www;
        index index.html;
    }
}
CONF
  "${NGINX:-/usr/sbin/nginx}" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  pids+=($!)
  wait_until_listening "$nginx_port"
}
