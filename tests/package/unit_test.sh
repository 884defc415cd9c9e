#!/usr/bin/env bash
# The packaged service unit passes systemd-analyze verify, keeps its exposure
# at 2.0 or lower and logs into a folder of its own (packaging/check-unit),
# checked in a staged root holding the unit, the binary, its manual page and
# the configuration as the package lays them.
#   unit_test.sh SOURCE_DIR MAILGAUGE_BINARY
set -euo pipefail
source_dir=$1 binary=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
install -D -m 0644 "$source_dir/packaging/mailgauge.service" "$root/lib/systemd/system/mailgauge.service"
install -D -m 0755 "$binary" "$root/usr/bin/mailgauge"
install -D -m 0644 "$source_dir/packaging/mailgauge.yaml" "$root/etc/vesk-exporter/mailgauge.yaml"
mkdir -p "$root/usr/share/man/man1"
"$binary" --help-man 2>/dev/null | gzip -9n >"$root/usr/share/man/man1/mailgauge.1.gz"
"$source_dir/packaging/check-unit" "$root"
