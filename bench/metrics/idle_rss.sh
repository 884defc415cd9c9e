#!/usr/bin/env bash
# Idle resident memory of a mailgauge binary, split by mapping: starts it with
# a small configuration in a private mount namespace, sends a few probes (to a
# local SMTP sink) and one metrics request, waits a second and reads smaps.
#
# Usage: bench/metrics/idle_rss.sh <mailgauge binary> [tools dir with smtp_sink]
# IDLE_RSS_SMAPS=<file> also keeps a copy of the process's smaps there;
# IDLE_RSS_PROBES=<n> sends n probes instead of 20.
set -euo pipefail
bin=$(readlink -f "$1")
tools=$(readlink -f "${2:-$(dirname "$bin")}")
tmp=$(mktemp -d)
port=$((20000 + RANDOM % 20000))
sink_port=$((port + 1))
cleanup() {
  [ -n "${mg_pid:-}" ] && kill "$mg_pid" 2>/dev/null || true
  [ -n "${sink_pid:-}" ] && kill "$sink_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/etc" "$tmp/log"
cat >"$tmp/etc/mailgauge.yaml" <<YAML
address: 127.0.0.1
port: $port
log:
  level: warn
modules:
  bench:
    prober: smtp
    timeout: 10s
    smtp:
      ehlo: bench.local
      mail_from: a@example.com
      mail_to: b@example.com
YAML
"$tools/smtp_sink" --port "$sink_port" >"$tmp/sink.log" 2>&1 &
sink_pid=$!
unshare --mount --propagation private sh -c '
  mkdir -p /etc/vesk-exporter /var/log/vesk-exporter &&
  mount --bind "$1/etc" /etc/vesk-exporter &&
  mount --bind "$1/log" /var/log/vesk-exporter &&
  exec "$2" --config.file=/etc/vesk-exporter/mailgauge.yaml' sh "$tmp" "$bin" \
  >"$tmp/out" 2>"$tmp/err" &
mg_pid=$!
for _ in $(seq 100); do
  curl -sf --max-time 2 -o /dev/null "http://127.0.0.1:$port/metrics" && break
  sleep 0.1
done
for _ in $(seq "${IDLE_RSS_PROBES:-20}"); do
  curl -s --max-time 10 -o /dev/null "http://127.0.0.1:$port/probe?target=127.0.0.1:$sink_port&module=bench"
done
curl -s --max-time 5 -o /dev/null "http://127.0.0.1:$port/metrics"
curl -s --max-time 5 -o /dev/null -H 'Accept-Encoding: gzip' "http://127.0.0.1:$port/metrics"
sleep 1
[ -z "${IDLE_RSS_SMAPS:-}" ] || cp "/proc/$mg_pid/smaps" "$IDLE_RSS_SMAPS"
grep -E '^(VmRSS|RssAnon|RssFile)' "/proc/$mg_pid/status"
# Resident kB per mapped file (anonymous mappings as "[anon]").
awk '
  /^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6 ? $6 : "[anon]") }
  /^Rss:/ { rss[name] += $2 }
  END { for (n in rss) if (rss[n] > 0) printf "%8d kB  %s\n", rss[n], n }
' "/proc/$mg_pid/smaps" | sort -rn
