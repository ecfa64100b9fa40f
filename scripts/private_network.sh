#!/usr/bin/env bash
# Runs a command (a test, a load run) in a network namespace of its own with only a loopback
# interface, when the system lets us make one, so that whatever listens on the service's fixed
# port 8080 never meets another listener, nor another checkout testing at the same time.
# Elsewhere the command runs as it is, on the shared loopback.
set -euo pipefail
if [ "${KORVO_IN_PRIVATE_NETWORK:-}" != 1 ]; then
  # Root needs no user namespace, and must not get one: nginx's workers could not drop to
  # their own user inside it.
  if [ "$(id -u)" -eq 0 ]; then namespace=(--net); else namespace=(--net --map-root-user); fi
  if unshare "${namespace[@]}" true 2>/dev/null; then
    export KORVO_IN_PRIVATE_NETWORK=1
    exec unshare "${namespace[@]}" -- /bin/sh -c 'ip link set lo up && exec "$@"' sh "$@"
  fi
fi
exec "$@"
