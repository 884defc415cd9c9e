#!/usr/bin/env bash
# The packaged service unit passes systemd-analyze verify and keeps its
# exposure at 2.0 or lower (packaging/check-unit), checked in a staged root
# holding the unit, the binary and its manual page as the package lays them.
#   unit_test.sh SOURCE_DIR MAILGAUGE_BINARY
set -euo pipefail
source_dir=$1 binary=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
install -D -m 0644 "$source_dir/packaging/mailgauge.service" "$root/lib/systemd/system/mailgauge.service"
install -D -m 0755 "$binary" "$root/usr/bin/mailgauge"
mkdir -p "$root/usr/share/man/man1"
"$binary" --help-man 2>/dev/null | gzip -9n >"$root/usr/share/man/man1/mailgauge.1.gz"
"$source_dir/packaging/check-unit" "$root"
