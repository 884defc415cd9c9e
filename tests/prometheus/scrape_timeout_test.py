#!/usr/bin/python3
"""The scrape's own time limit, with a real Prometheus: its scrape_timeout
(1 second) is far shorter than the module's timeout (10 seconds), and the
mail server accepts connections but never greets. mailgauge reads the
X-Prometheus-Scrape-Timeout-Seconds header Prometheus sends and ends the
probe in time: the scrape succeeds (up 1) with probe_success 0, and the
failure line is on mailgauge's standard error. Without that, every scrape
would be abandoned (up 0) and the failure never seen.

usage: scrape_timeout_test.py MAILGAUGE_BINARY
"""

import os
import socket
import sys
import threading

import stack

SCRAPES = 3


def silent_server():
    """A listener that accepts connections and never sends a byte."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    held = []

    def serve():
        while True:
            connection, _ = listener.accept()
            held.append(connection)
    threading.Thread(target=serve, daemon=True).start()
    return listener.getsockname()[1]


def main():
    binary = os.path.abspath(sys.argv[1])
    stack.enter_network_namespace()

    with stack.Stack() as s:
        target = f"127.0.0.1:{silent_server()}"
        targets_file = s.write("targets.yml", f'- targets: ["{target}"]\n  labels: {{module: slow}}\n')
        modules = """\
  slow:
    prober: smtp
    timeout: 10s
    smtp:
      ehlo: timeout.test
      mail_from: probe@timeout.test
      mail_to: sink@timeout.test
"""
        port = stack.free_port()
        s.mailgauge("mailgauge", binary, port, modules)
        prometheus = s.prometheus("prometheus", stack.example_prometheus_config(f"127.0.0.1:{port}", targets_file))

        def scraped():
            result = prometheus.query(f'count_over_time(up{{job="mailgauge"}}[1m]) >= {SCRAPES}')
            return bool(result)
        stack.wait_for(f"{SCRAPES} scrapes of the silent server", scraped, timeout=60)

        up = prometheus.query('min_over_time(up{job="mailgauge"}[1m])')
        assert up and up[0]["value"][1] == "1", f"a scrape was abandoned: {up}"
        success = prometheus.query('max_over_time(probe_success{job="mailgauge"}[1m])')
        assert success and success[0]["value"][1] == "0", f"probe_success: {success}"
        durations = prometheus.query('max_over_time(probe_duration_seconds{job="mailgauge"}[1m])')
        assert durations and float(durations[0]["value"][1]) < 1.0, f"probe_duration_seconds: {durations}"

        failures = [line for line in s.log_of("mailgauge").splitlines() if "Failed to send EHLO: " in line]
        assert failures, "no failure line on standard error:\n" + s.log_of("mailgauge")
        assert all("i/o timeout" in line for line in failures), "\n".join(failures)
        print(f"{SCRAPES}+ scrapes: up 1, probe_success 0; {failures[0]}")


if __name__ == "__main__":
    main()
