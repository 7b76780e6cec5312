#!/usr/bin/env bash
# The library at work against a real SMTP server.
#
# Installs the Debian packages it misses, builds the Linux libraries and
# quor-send (and the Windows DLLs and quor-send.exe when Wine is there),
# starts aiosmtpd on 127.0.0.1 on a free port with a Maildir behind it, and
# sends one mail through each build with quor-send: To, Cc and Bcc
# recipients, a subject, a body, a file attachment and query results
# attached as a file. Then it stops the server and shows what arrived
# (envelope, header lines, each MIME part with its name and size) and the
# event-log entries of the calls; last, one call to the stopped server shows
# how a failure is logged.
#
# On Linux the entries go to the JSON Lines file named by QUOR_SMTP_EVENT_LOG;
# the Windows DLLs run under Wine, whose event log traces each entry on
# standard error (WINEDEBUG=+eventlog).
#
# Everything it writes is under build/demo; it leaves nothing running and can
# be run again. It builds in the presets' folders (build/native,
# build/windows); QUOR_DEMO_NATIVE_BUILD, QUOR_DEMO_WINDOWS_BUILD and
# QUOR_DEMO_DIR name others, and WINEPREFIX another Wine prefix.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
source scripts/ensure-packages.sh
ensure_packages "${QUOR_PACKAGES[@]}"
JOBS="${JOBS:-$(nproc)}"
PYTHON=/usr/bin/python3  # Debian's, for which python3-aiosmtpd installs

demo="${QUOR_DEMO_DIR:-$ROOT/build/demo}"
native="${QUOR_DEMO_NATIVE_BUILD:-build/native}"
windows="${QUOR_DEMO_WINDOWS_BUILD:-build/windows}"
sink_pid=""
cleanup() {
    if [[ -n $sink_pid ]]; then
        kill "$sink_pid" 2>/dev/null || true
        wait "$sink_pid" 2>/dev/null || true
        sink_pid=""
    fi
    stop_wine
}
trap cleanup EXIT

echo "== building the Linux libraries and quor-send"
cmake --preset native -B "$native" >/dev/null
cmake --build "$native" -j "$JOBS" --target quor_smtp quor_smtp_u quor-send

with_windows=0
if [[ -x $QUOR_WINE ]]; then
    with_windows=1
    echo "== building the Windows DLLs and quor-send.exe"
    cmake --preset windows -B "$windows" >/dev/null
    cmake --build "$windows" -j "$JOBS" --target quor_smtp quor_smtp_u quor-send
fi

rm -rf "$demo"
mkdir -p "$demo"
cat >"$demo/report.txt" <<'EOF'
Nightly report
==============
orders: 1289
returns: 17
EOF
printf 'region;orders\nnorth;512\nsouth;777\n' >"$demo/results.csv"
printf 'Good morning,\n\nthe nightly report is attached, and the query results\nfollow as a file.\n.\nA line with a single dot above: it does not end the mail.\n' >"$demo/body.txt"

echo
echo "== starting aiosmtpd on 127.0.0.1 (Maildir: $demo/Maildir)"
"$PYTHON" tests/interop/sink.py --maildir "$demo/Maildir" --port-file "$demo/port" &
sink_pid=$!
for _ in $(seq 100); do
    [[ -s $demo/port ]] && break
    kill -0 "$sink_pid" 2>/dev/null || { echo "error: the SMTP server did not start" >&2; exit 1; }
    sleep 0.1
done
[[ -s $demo/port ]] || { echo "error: the SMTP server did not start" >&2; exit 1; }
server="127.0.0.1:$(cat "$demo/port")"

if ((with_windows)); then
    start_wine "$ROOT/build/wineprefix"
fi

# Windows programs run as ctest runs them (cmake/wine-run says why).
wine_run() { QUOR_WINE="$QUOR_WINE" "$ROOT/cmake/wine-run" "$@"; }

# send LABEL PROGRAM [FLAGS...]: one mail through one build.
failures=0
send() {
    local label=$1
    shift
    echo
    echo "-- $label"
    local status=0
    "$@" --server "$server" \
        --from "Nightly Job <nightly@example.test>" \
        --to "Ann Box <ann@example.test>;bo@example.test" \
        --cc "Cy Dee <cy@example.test>" \
        --bcc "audit@example.test" \
        --subject "Nightly report via $label" \
        --message-file "$body_file" \
        --attach "$attach_file" \
        --query-results-file "$results_file" --attach-query-results \
        --log-success || status=$?
    ((status == 0)) || failures=$((failures + 1))
}

echo
echo "== sending one mail through each build to $server"
body_file="$demo/body.txt" attach_file="$demo/report.txt" results_file="$demo/results.csv"
QUOR_SMTP_EVENT_LOG="$demo/events.jsonl" send "quor_smtp (Linux)" "$native/quor-send"
QUOR_SMTP_EVENT_LOG="$demo/events.jsonl" send "quor_smtp_u (Linux)" "$native/quor-send" --wide
if ((with_windows)); then
    # Paths as the Windows programs see them: Wine maps / to Z:.
    winpath() { local p=${1//\//\\}; echo "Z:$p"; }
    body_file=$(winpath "$demo/body.txt")
    attach_file=$(winpath "$demo/report.txt")
    results_file=$(winpath "$demo/results.csv")
    for build in quor_smtp quor_smtp_u; do
        wide=()
        [[ $build == quor_smtp_u ]] && wide=(--wide)
        WINEDEBUG=-all,+eventlog send "$build.dll (Windows, under Wine)" \
            wine_run "$windows/quor-send.exe" "${wide[@]}" 2>"$demo/wine-$build.log"
    done
fi

echo
echo "== stopping the SMTP server"
kill "$sink_pid"
wait "$sink_pid" 2>/dev/null || true
sink_pid=""

echo
echo "== what arrived"
"$PYTHON" tests/interop/show_maildir.py "$demo/Maildir"

echo
echo "== the event-log entries of the calls"
echo "-- Linux: $demo/events.jsonl"
"$PYTHON" - "$demo/events.jsonl" <<'PY'
import json, sys
kinds = {0: "success", 1: "error", 2: "warning", 4: "information"}
for line in open(sys.argv[1], encoding="utf-8"):
    entry = json.loads(line)
    text = entry["text"].replace("\r\n", "\n").split("\n")
    print(f"  [{kinds.get(entry['type'], entry['type'])}, event id {entry['event_id']}] {text[0]}")
    for more in text[1:]:
        if more:
            print(f"      {more}")
PY
if ((with_windows)); then
    for build in quor_smtp quor_smtp_u; do
        echo "-- Windows, $build.dll: Wine's trace of ReportEventW"
        grep -E 'eventlog:ReportEvent' "$demo/wine-$build.log" | sed 's/^/  /' || true
    done
fi

echo
echo "== a failure: the same call once more, now that no server listens"
QUOR_SMTP_EVENT_LOG="$demo/failure.jsonl" "$native/quor-send" --server "$server" \
    --from nightly@example.test --to ann@example.test --subject "too late" || true
echo "-- its entries ($demo/failure.jsonl), innermost cause first:"
"$PYTHON" -c '
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    e = json.loads(line)
    print("  [event id %d] %s" % (e["event_id"], e["text"]))' "$demo/failure.jsonl"

echo
if ((failures)); then
    echo "demo: $failures of the sends failed" >&2
    exit 1
fi
echo "demo: every build's mail arrived; nothing is left running."
