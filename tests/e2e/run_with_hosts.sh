#!/bin/sh
# run_with_hosts.sh NAME COMMAND...
# Runs COMMAND in a private mount namespace whose /etc/hosts also gives NAME
# the addresses 127.0.0.1 and ::1 (the resolver orders ::1 first), with
# QUOR_E2E_TWO_ADDRESS_NAME=NAME. Nothing outside the namespace changes.
# Needs root for the namespace; prints a "skipped:" line without it.
set -eu
name=$1
shift
if [ "$(id -u)" -ne 0 ] || ! command -v unshare >/dev/null 2>&1; then
    echo "skipped: connect.two_addresses needs root and unshare for a private /etc/hosts"
    exit 0
fi
hosts=$(mktemp)
trap 'rm -f "$hosts"' EXIT
cat /etc/hosts >"$hosts"
printf '127.0.0.1 %s\n::1 %s\n' "$name" "$name" >>"$hosts"
QUOR_E2E_TWO_ADDRESS_NAME=$name unshare -m sh -c \
    'mount --bind "$0" /etc/hosts && exec "$@"' "$hosts" "$@"
