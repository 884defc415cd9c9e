#!/usr/bin/python3
"""Evaluates every panel of examples/prometheus/dashboard.json against a real
Prometheus that scrapes a real mailgauge with the example scrape
configuration, probing demo SMTP servers in plain text and with STARTTLS,
sending round trips through Exim into a Dovecot mailbox, and checking a mail
domain served by nsd and unbound, whose MX host is a STARTTLS demo server and
whose MTA-STS policy comes from an HTTPS server.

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
DOMAIN = "dash.test"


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
        smtp_relay, imap = s.mail_stack()
        ca, domain_cert, domain_key = s.signed_certificate([f"mx.{DOMAIN}", f"mta-sts.{DOMAIN}"])
        mx = s.smtp_server("smtp-mx", mode="starttls", cert=domain_cert, key=domain_key)
        s.policy_server(domain_cert, domain_key, {f"mta-sts.{DOMAIN}": {
            "body": f"version: STSv1\nmode: enforce\nmx: mx.{DOMAIN}\nmax_age: 86400\n", "type": "text/plain"}})
        resolver = s.dns(DOMAIN, f"""\
@ IN MX 10 mx
mx IN A 127.0.0.1
mta-sts IN A 127.0.0.1
_mta-sts IN TXT "v=STSv1; id=1"
_smtp._tls IN TXT "v=TLSRPTv1; rua=mailto:tlsrpt@{DOMAIN}"
""")
        port = stack.free_port()
        s.mailgauge("mailgauge", binary, port, f"""\
  roundtrip:
    prober: smtp
    timeout: 5s
    smtp:
      ehlo: dashboard.test
      mail_from: probe@dashboard.test
  inbound:
    prober: domain
    timeout: 5s
    smtp:
      port: {mx}
      ehlo: dashboard.test
      tls_config:
        ca_file: {ca}
    dns:
      resolver: 127.0.0.1:{resolver}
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
""", routes_yaml=f"""\
  relay:
    module: roundtrip
    target: 127.0.0.1:{smtp_relay}
    mail_to: roundtrip@mailgauge.test
    interval: 1s
    imap:
      target: 127.0.0.1:{imap}
      tls: none
      username: roundtrip
      password: probe-secret
""")
        targets = s.write("targets.yml", f"""\
- targets: ["127.0.0.1:{plain}"]
  labels: {{module: plain}}
- targets: ["127.0.0.1:{starttls}"]
  labels: {{module: starttls, expect_tls: "true"}}
""")
        domains = s.write("domains.yml", f"""\
- targets: ["{DOMAIN}"]
  labels: {{module: inbound}}
""")
        config = stack.example_prometheus_config(f"127.0.0.1:{port}", targets,
                                                 rules_file=os.path.join(stack.EXAMPLES, "rules.yml"),
                                                 domains_file=domains)
        prometheus = s.prometheus("prometheus", config)

        # Both probe targets, the domain and the exporter's own metrics, all
        # scraped, and a round trip through the mailbox counted.
        def all_up():
            up = prometheus.query('up{job=~"mailgauge|mailgauge_domains|mailgauge_exporter"} == 1')
            return len(up) == 4 and up
        stack.wait_for("four healthy scrapes", all_up)
        stack.wait_for("a round trip", lambda: prometheus.query(
            'mailgauge_roundtrip_delay_seconds_count{route="relay"} > 0'), timeout=30)
        time.sleep(SCRAPES)

        # The relabeling: the probe target and module as labels, one series each.
        success = {(r["metric"]["target"], r["metric"]["module"]): r["value"][1]
                   for r in prometheus.query('probe_success{job="mailgauge"}')}
        assert success == {(f"127.0.0.1:{plain}", "plain"): "1", (f"127.0.0.1:{starttls}", "starttls"): "1"}, \
            f"probe_success by target and module: {success}\n{s.log_of('mailgauge')}"

        values = resolve_variables(prometheus, dashboard)
        # A domain check has probe_success too; the SMTP panels must not offer it.
        assert "mailgauge_domains" not in values["job"], f"job variable: {values['job']}"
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

        # The domain passes: STARTTLS with a certificate for its MX name,
        # covered by an enforced policy, with a TLS-RPT record.
        where = f'job="mailgauge_domains", target="{DOMAIN}"'
        facts = {expr: [r["value"][1] for r in prometheus.query(expr)]
                 for expr in (f"probe_success{{{where}}}", f"probe_mx_hosts{{{where}}}",
                              f'probe_mta_sts_policy{{{where}, mode="enforce"}}', f"probe_tlsrpt_record{{{where}}}",
                              f'probe_mx_tls_pkix_valid{{{where}, mx="mx.{DOMAIN}"}}')}
        assert all(values == ["1"] for values in facts.values()), f"the domain: {facts}\n{s.log_of('mailgauge')}"
        # Round trips arrive and none is lost while the mailbox is watched.
        for expr, want in (('mailgauge_roundtrip_imap_up{route="relay"}', "1"),
                           ('mailgauge_roundtrip_lost_total{route="relay"}', "0")):
            got = [r["value"][1] for r in prometheus.query(expr)]
            assert got == [want], f"{expr}: {got}\n{s.log_of('mailgauge')}"
        delay = prometheus.query('histogram_quantile(0.95, sum by (route, le) '
                                 '(rate(mailgauge_roundtrip_delay_seconds_bucket{route="relay"}[1h])))')
        assert delay and 0 < float(delay[0]["value"][1]) < 30, f"95th percentile delay: {delay}"

        rules = [rule for group in prometheus.get("rules")["groups"] for rule in group["rules"]]
        assert rules, "no alert rules loaded"
        broken = [f"{r['name']}: {r.get('lastError')}" for r in rules if r["health"] != "ok"]
        assert not broken, f"rules failing to evaluate: {broken}"
        print(f"dashboard: {checked} panel queries returned data; {len(rules)} rules evaluate cleanly")


if __name__ == "__main__":
    main()
