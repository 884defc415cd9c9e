#!/usr/bin/python3
"""Evaluates every panel of examples/prometheus/dashboard.json against a real
Prometheus that scrapes a real mailgauge with the example scrape
configuration, probing demo SMTP servers in plain text and with STARTTLS.

Every panel query, with the dashboard's variables resolved the way Grafana
resolves them (their own label_values queries, all values selected), must
return data. The example alert rules are loaded too and must evaluate
without errors.

usage: dashboard_test.py MAILGAUGE_BINARY
"""

import json
import os
import re
import sys
import time

import stack

SCRAPES = 5  # seconds of scraping at one scrape a second


def resolve_variables(prometheus, dashboard):
    """Grafana's multi-value form for Prometheus: (a|b), regex-escaped, with
    the backslashes doubled inside PromQL's double-quoted strings."""
    values = {}
    for variable in dashboard["templating"]["list"]:
        if variable["type"] != "query":
            continue
        query = variable["query"]["query"] if isinstance(variable["query"], dict) else variable["query"]
        match = re.fullmatch(r"label_values\((.*),\s*(\w+)\)", query)
        assert match, f"variable {variable['name']}: unsupported query {query}"
        selector = substitute(match.group(1), values)
        found = prometheus.label_values(match.group(2), selector)
        assert found, f"variable {variable['name']}: {query} found nothing"
        values[variable["name"]] = "(" + "|".join(re.escape(v).replace("\\", "\\\\") for v in found) + ")"
    return values


def substitute(expr, values):
    builtins = {"__range": "1m", "__interval": "1s", "__rate_interval": "4s"}
    for name, value in list(builtins.items()) + list(values.items()):
        expr = expr.replace("${" + name + "}", value).replace("$" + name, value)
    assert "$" not in expr, f"unresolved variable in {expr}"
    return expr


def panels_of(dashboard):
    for panel in dashboard["panels"]:
        yield panel
        yield from panel.get("panels", [])


def main():
    binary = os.path.abspath(sys.argv[1])
    stack.enter_network_namespace()
    with open(os.path.join(stack.EXAMPLES, "dashboard.json"), encoding="utf-8") as f:
        dashboard = json.load(f)

    with stack.Stack() as s:
        cert, key = s.certificate()
        plain = s.smtp_server("smtp-plain")
        starttls = s.smtp_server("smtp-starttls", mode="starttls", cert=cert, key=key)
        port = stack.free_port()
        s.mailgauge("mailgauge", binary, port, """\
  plain:
    prober: smtp
    timeout: 5s
    smtp:
      ehlo: dashboard.test
      mail_from: probe@dashboard.test
      mail_to: sink@dashboard.test
  starttls:
    prober: smtp
    timeout: 5s
    smtp:
      tls: starttls
      tls_config:
        insecure_skip_verify: true
      ehlo: dashboard.test
      mail_from: probe@dashboard.test
      mail_to: sink@dashboard.test
""")
        targets = s.write("targets.yml", f"""\
- targets: ["127.0.0.1:{plain}"]
  labels: {{module: plain}}
- targets: ["127.0.0.1:{starttls}"]
  labels: {{module: starttls, expect_tls: "true"}}
""")
        config = stack.example_prometheus_config(f"127.0.0.1:{port}", targets,
                                                 rules_file=os.path.join(stack.EXAMPLES, "rules.yml"))
        prometheus = s.prometheus("prometheus", config)

        # Both probe targets and the exporter's own metrics, all scraped.
        def all_up():
            up = prometheus.query('up{job=~"mailgauge|mailgauge_exporter"} == 1')
            return len(up) == 3 and up
        stack.wait_for("three healthy scrapes", all_up)
        time.sleep(SCRAPES)

        # The relabeling: the probe target and module as labels, one series each.
        success = {(r["metric"]["target"], r["metric"]["module"]): r["value"][1]
                   for r in prometheus.query('probe_success{job="mailgauge"}')}
        assert success == {(f"127.0.0.1:{plain}", "plain"): "1", (f"127.0.0.1:{starttls}", "starttls"): "1"}, \
            f"probe_success by target and module: {success}\n{s.log_of('mailgauge')}"

        values = resolve_variables(prometheus, dashboard)
        empty = []
        checked = 0
        for panel in panels_of(dashboard):
            for target in panel.get("targets", []):
                expr = substitute(target["expr"], values)
                result = prometheus.query(expr)
                checked += 1
                print(f"{len(result):2d} series  {panel['title']}: {expr}")
                if not result:
                    empty.append(f"{panel['title']}: {expr}")
        assert checked > 0, "the dashboard has no queries"
        assert not empty, "panels without data:\n  " + "\n  ".join(empty)

        # What the TLS panels show for the STARTTLS target.
        versions = prometheus.query(substitute(
            'probe_tls_version_info{job=~"$job", module="starttls"}', values))
        assert [r["metric"]["version"] for r in versions] in (["771"], ["772"]), versions
        days = prometheus.query('(probe_tls_cert_expire{module="starttls"} - time()) / 86400')
        assert days and 29 < float(days[0]["value"][1]) <= 30, days

        rules = [rule for group in prometheus.get("rules")["groups"] for rule in group["rules"]]
        assert rules, "no alert rules loaded"
        broken = [f"{r['name']}: {r.get('lastError')}" for r in rules if r["health"] != "ok"]
        assert not broken, f"rules failing to evaluate: {broken}"
        print(f"dashboard: {checked} panel queries returned data; {len(rules)} rules evaluate cleanly")


if __name__ == "__main__":
    main()
