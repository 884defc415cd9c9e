#!/usr/bin/python3
"""The sharding recipe for real: two mailgauge instances, two Prometheus
servers with the example scrape configuration and its hashmod rules
(modulus 2) on the probe target, twenty targets on one demo SMTP server.
After a few scrapes every target has been probed, successfully, by exactly
one of the two Prometheus servers, and the two shares add up to twenty.

usage: sharding_test.py MAILGAUGE_BINARY
"""

import os
import sys

import stack

TARGETS = 20
MODULUS = 2
SCRAPES = 3


def main():
    binary = os.path.abspath(sys.argv[1])
    stack.enter_network_namespace()

    with stack.Stack() as s:
        # The test's own network namespace has only loopback: listening on
        # every address there reaches the whole of 127.0.0.0/8, so twenty
        # hosts 127.0.0.1 to 127.0.0.20 give twenty distinct probe targets.
        smtp = s.smtp_server("smtp", host="0.0.0.0")
        targets = [f"127.0.0.{n}:{smtp}" for n in range(1, TARGETS + 1)]
        targets_file = s.write("targets.yml", "- targets: [" + ", ".join(f'"{t}"' for t in targets)
                               + "]\n  labels: {module: plain}\n")
        modules = """\
  plain:
    prober: smtp
    timeout: 5s
    smtp:
      ehlo: shard.test
      mail_from: probe@shard.test
      mail_to: sink@shard.test
"""
        servers = []
        for shard in range(MODULUS):
            port = stack.free_port()
            s.mailgauge(f"mailgauge-{shard}", binary, port, modules)
            config = stack.example_prometheus_config(f"127.0.0.1:{port}", targets_file, shard=(MODULUS, shard))
            servers.append(s.prometheus(f"prometheus-{shard}", config))

        # Every kept target scraped a few times, on either server.
        def scraped_enough():
            total = 0
            for server in servers:
                result = server.query(f'count(count_over_time(up{{job="mailgauge"}}[1m]) >= {SCRAPES})')
                total += int(result[0]["value"][1]) if result else 0
            return total == TARGETS
        stack.wait_for(f"every target scraped {SCRAPES} times", scraped_enough, timeout=60)

        shares = []
        for shard, server in enumerate(servers):
            probed = {r["metric"]["target"] for r in server.query(
                'max_over_time(probe_success{job="mailgauge"}[1m]) == 1')}
            failed = {r["metric"]["target"] for r in server.query(
                'min_over_time(probe_success{job="mailgauge"}[1m]) == 0')}
            assert not failed, f"shard {shard}: failed probes of {sorted(failed)}"
            active = {t["labels"]["target"] for t in server.active_targets() if t["labels"]["job"] == "mailgauge"}
            assert active == probed, f"shard {shard}: kept {sorted(active)}, probed {sorted(probed)}"
            print(f"shard {shard}: {len(probed)} targets: {', '.join(sorted(probed))}")
            shares.append(probed)

        both = set.intersection(*shares)
        assert not both, f"probed by both servers: {sorted(both)}"
        assert set.union(*shares) == set(targets), f"never probed: {sorted(set(targets) - set.union(*shares))}"
        assert sum(len(share) for share in shares) == TARGETS
        assert all(shares), "one server kept every target: the shard rules did nothing"
        print(f"sharding: {' + '.join(str(len(share)) for share in shares)} = {TARGETS} targets, none twice")


if __name__ == "__main__":
    main()
