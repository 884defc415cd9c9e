"""Real processes for the Prometheus kit tests: demo SMTP servers, a mail
stack (Exim delivering into Dovecot), DNS servers (nsd behind unbound), an
HTTPS policy server, mailgauge instances and Prometheus servers, all on
loopback inside a network namespace of the test's own, and Prometheus's HTTP
API.

Needs root: the test moves itself into a new network namespace (only a
loopback interface, so nothing it starts is reachable from outside and any
address in 127.0.0.0/8 is free to use), and each mailgauge gets a private
mount namespace in which its own directories stand in for
/etc/vesk-exporter and /var/log/vesk-exporter. A test that cannot have
these exits with status 77 (skipped).
"""

import fcntl
import json
import os
import pwd
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
EXAMPLES = os.path.join(SOURCE_DIR, "examples", "prometheus")
SMTP_FIXTURE = os.path.join(SOURCE_DIR, "tests", "fixtures", "smtp_server.py")
POLICY_FIXTURE = os.path.join(SOURCE_DIR, "tests", "fixtures", "https_policy_server.py")


def skip(reason):
    print(f"SKIPPED: {reason}", flush=True)
    sys.exit(SKIP)


def enter_network_namespace():
    """Re-runs this script in a new network namespace with loopback up."""
    if os.environ.get("MAILGAUGE_TEST_NETNS") != "1":
        if os.geteuid() != 0:
            skip("needs root (network and mount namespaces)")
        if shutil.which("unshare") is None:
            skip("needs unshare(1)")
        env = dict(os.environ, MAILGAUGE_TEST_NETNS="1")
        try:
            os.execvpe("unshare", ["unshare", "--net", sys.executable] + sys.argv, env)
        except OSError as error:
            skip(f"cannot start unshare: {error}")
    # SIOCGIFFLAGS / SIOCSIFFLAGS on "lo": set IFF_UP.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sh", b"lo", 0)
        flags = struct.unpack("16sh", fcntl.ioctl(s, 0x8913, request))[1]
        fcntl.ioctl(s, 0x8914, struct.pack("16sh", b"lo", flags | 1))


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_for(what, check, timeout=20.0, interval=0.1):
    until = time.monotonic() + timeout
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > until:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(interval)


def http_get(url, timeout=10.0):
    with urllib.request.urlopen(url, timeout=timeout) as response:
        return response.read().decode("utf-8")


def answers(url):
    try:
        http_get(url, timeout=1.0)
        return True
    except OSError:
        return False


class Stack:
    """Starts processes and stops every one of them, by process id, on exit."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="mailgauge-prom-")
        self.processes = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for process, stdin in reversed(self.processes):
            if stdin is not None:
                stdin.close()
            if process.poll() is None:
                process.terminate()
        for process, _ in self.processes:
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write(self, name, text):
        with open(self.path(name), "w", encoding="utf-8") as f:
            f.write(text)
        return self.path(name)

    def log_of(self, name):
        with open(self.path(name + ".log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def _start(self, name, argv, stdin=None):
        log = open(self.path(name + ".log"), "w")
        process = subprocess.Popen(argv, stdin=stdin, stdout=log, stderr=subprocess.STDOUT)
        self.processes.append((process, process.stdin if stdin == subprocess.PIPE else None))
        return process

    def certificate(self):
        """A self-signed certificate and key for the STARTTLS demo server."""
        cert, key = self.path("cert.pem"), self.path("key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "30",
                        "-subj", "/CN=smtp.test", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        return cert, key

    def signed_certificate(self, names):
        """A certificate for the host names `names`, issued by a CA of its
        own; returns (ca, cert, key)."""
        ca, ca_key = self.path("ca.pem"), self.path("ca-key.pem")
        cert, key, request = self.path("leaf.pem"), self.path("leaf-key.pem"), self.path("leaf.csr")
        extensions = self.write("leaf.ext", "subjectAltName = " + ", ".join("DNS:" + n for n in names) + "\n")
        new_key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        for argv in (["openssl", "req", "-x509"] + new_key + ["-days", "30", "-subj", "/CN=Dashboard test CA",
                                                              "-keyout", ca_key, "-out", ca],
                     ["openssl", "req"] + new_key + ["-subj", f"/CN={names[0]}", "-keyout", key, "-out", request],
                     ["openssl", "x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-set_serial", "2",
                      "-days", "30", "-extfile", extensions, "-out", cert]):
            subprocess.run(argv, check=True, capture_output=True)
        return ca, cert, key

    def policy_server(self, cert, key, responses):
        """The HTTPS server for MTA-STS policies on 127.0.0.1:443, answering
        per Host header as `responses` says."""
        argv = ["/usr/bin/python3", POLICY_FIXTURE, "--address", "127.0.0.1", "--cert", cert, "--key", key,
                "--responses", self.write("policies.json", json.dumps(responses)),
                "--record", self.path("policies.record")]
        process = self._start("policy", argv, stdin=subprocess.PIPE)

        def ready():
            if process.poll() is not None:
                raise AssertionError(f"the policy server exited: {self.log_of('policy')}")
            return "READY" in self.log_of("policy")
        wait_for("the policy server to listen", ready)

    def smtp_server(self, name, mode="plain", host="127.0.0.1", cert=None, key=None):
        """Starts the demo SMTP server; returns its port."""
        argv = ["/usr/bin/python3", SMTP_FIXTURE, "--mode", mode, "--host", host,
                "--record", self.path(name + ".record")]
        if cert:
            argv += ["--cert", cert, "--key", key]
        process = self._start(name, argv, stdin=subprocess.PIPE)

        def ready():
            if process.poll() is not None:
                raise AssertionError(f"{name} exited: {self.log_of(name)}")
            for line in self.log_of(name).splitlines():
                if line.startswith("READY "):
                    return int(line.split()[1])
            return None
        return wait_for(f"{name} to listen", ready)

    def mail_stack(self, user="roundtrip", password="probe-secret"):
        """Exim delivering every message over LMTP into Dovecot, which serves
        the mailbox over plain IMAP; returns (smtp_port, imap_port)."""
        mail, exim = pwd.getpwnam("mail"), pwd.getpwnam("Debian-exim")
        d = self.path("mail-stack")
        home = os.path.join(d, "mail", user)
        for folder in ("run", "state", "mail", home, "exim", "exim/spool", "exim/log"):
            os.makedirs(os.path.join(d, folder))
        # The servers' own users must reach their folders inside.
        for folder in (self.dir, d):
            os.chmod(folder, 0o755)
        os.chown(home, mail.pw_uid, mail.pw_gid)
        for folder in ("exim", "exim/spool", "exim/log"):
            os.chown(os.path.join(d, folder), exim.pw_uid, exim.pw_gid)
        # Made ahead and owned by Exim's user: the daemon and its first queue
        # runner start at once, and one could find the other's file owned by root.
        for log in ("mainlog", "rejectlog", "paniclog"):
            path = os.path.join(d, "exim/log", log)
            open(path, "w").close()
            os.chown(path, exim.pw_uid, exim.pw_gid)
        with open(os.path.join(d, "passwd"), "w") as f:
            f.write(f"{user}:{{PLAIN}}{password}:{mail.pw_uid}:{mail.pw_gid}::{home}::\n")
        smtp_port, imap_port, lmtp_port = free_port(), free_port(), free_port()
        with open(os.path.join(d, "dovecot.conf"), "w") as f:
            f.write(f"""\
base_dir = {d}/run
state_dir = {d}/state
log_path = {d}/dovecot.log
protocols = imap lmtp
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_username_format = %Ln
first_valid_uid = {mail.pw_uid}
mail_location = maildir:~/Maildir
default_internal_user = dovecot
default_login_user = dovenull
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {d}/passwd
}}
userdb {{
  driver = passwd-file
  args = {d}/passwd
}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {imap_port}
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
service lmtp {{
  inet_listener lmtp {{
    address = 127.0.0.1
    port = {lmtp_port}
  }}
}}
""")
        # Everything goes to Dovecot's LMTP port; nothing waits on DNS.
        with open(os.path.join(d, "exim.conf"), "w") as f:
            f.write(f"""\
primary_hostname = mailgauge.test
qualify_domain = mailgauge.test
spool_directory = {d}/exim/spool
log_file_path = {d}/exim/log/%slog
daemon_smtp_ports = {smtp_port}
local_interfaces = <; 127.0.0.1
keep_environment =
host_lookup =
rfc1413_hosts =
tls_advertise_hosts =
acl_smtp_rcpt = accept_all

begin acl

accept_all:
  accept

begin routers

to_lmtp:
  driver = manualroute
  transport = lmtp_tcp
  route_list = * 127.0.0.1
  self = send

begin transports

lmtp_tcp:
  driver = smtp
  protocol = lmtp
  port = {lmtp_port}
  allow_localhost
  hosts_avoid_tls = *

begin retry

* * F,1d,1s
""")
        dovecot = self._start("dovecot", ["/usr/sbin/dovecot", "-F", "-c", os.path.join(d, "dovecot.conf")])
        wait_for("Dovecot to listen", lambda: self._listening("dovecot", dovecot, imap_port, lmtp_port))
        exim = self._start("exim", ["/usr/sbin/exim4", "-C", os.path.join(d, "exim.conf"), "-bdf", "-q1s"])
        wait_for("Exim to listen", lambda: self._listening("exim", exim, smtp_port))
        return smtp_port, imap_port

    def dns(self, zone, records):
        """nsd serving the unsigned zone `zone` (its records after SOA and
        NS), behind unbound as the resolver; returns the resolver's port."""
        d = self.path("dns")
        os.makedirs(os.path.join(d, "zones"))
        with open(os.path.join(d, "zones", zone), "w") as f:
            f.write(f"$ORIGIN {zone}.\n$TTL 300\n@ IN SOA ns hostmaster 1 3600 600 86400 300\n"
                    f"@ IN NS ns\nns IN A 127.0.0.1\n{records}\n")
        auth_port, resolver_port = free_port(), free_port()
        with open(os.path.join(d, "nsd.conf"), "w") as f:
            f.write(f"""\
server:
  ip-address: 127.0.0.1@{auth_port}
  do-ip6: no
  username: ""
  chroot: ""
  database: ""
  zonesdir: "{d}/zones"
  zonelistfile: "{d}/nsd.zonelist"
  xfrdfile: "{d}/nsd.xfrd"
  xfrdir: "{d}"
  pidfile: "{d}/nsd.pid"
  server-count: 1
remote-control:
  control-enable: no
zone:
  name: "{zone}"
  zonefile: "{zone}"
""")
        with open(os.path.join(d, "unbound.conf"), "w") as f:
            f.write(f"""\
server:
  interface: 127.0.0.1
  port: {resolver_port}
  do-ip6: no
  do-daemonize: no
  username: ""
  chroot: ""
  directory: "{d}"
  pidfile: ""
  use-syslog: no
  logfile: ""
  do-not-query-localhost: no
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  local-zone: "test." nodefault
stub-zone:
  name: "{zone}."
  stub-addr: 127.0.0.1@{auth_port}
remote-control:
  control-enable: no
""")
        nsd = self._start("nsd", ["nsd", "-d", "-c", os.path.join(d, "nsd.conf")])
        unbound = self._start("unbound", ["unbound", "-d", "-c", os.path.join(d, "unbound.conf")])
        wait_for("nsd and unbound to answer", lambda: self._answers_dns("nsd", nsd, auth_port, zone)
                 and self._answers_dns("unbound", unbound, resolver_port, zone))
        return resolver_port

    def _listening(self, name, process, *ports):
        if process.poll() is not None:
            raise AssertionError(f"{name} exited: {self.log_of(name)}")
        for port in ports:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", port)) != 0:
                    return False
        return True

    def _answers_dns(self, name, process, port, zone):
        if process.poll() is not None:
            raise AssertionError(f"{name} exited: {self.log_of(name)}")
        # A query for the zone's SOA: any reply with NOERROR will do.
        question = b"".join(bytes([len(label)]) + label.encode() for label in zone.split(".")) + b"\0"
        query = struct.pack(">HHHHHH", 0x4d47, 0x0100, 1, 0, 0, 0) + question + struct.pack(">HH", 6, 1)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.2)
            try:
                s.sendto(query, ("127.0.0.1", port))
                reply = s.recv(4096)
            except OSError:
                return False
        return len(reply) >= 12 and reply[:2] == query[:2] and reply[3] & 0x0f == 0

    def mailgauge(self, name, binary, port, modules_yaml, routes_yaml=None):
        """Starts mailgauge serving on 127.0.0.1:port with the given modules
        (and round-trip routes, with a state directory of their own)."""
        etc, log = self.path(name, "etc"), self.path(name, "log")
        os.makedirs(etc)
        os.makedirs(log)
        # process_metrics as the packaged configuration has it: the dashboard
        # shows mailgauge's own memory and descriptors.
        with open(os.path.join(etc, "mailgauge.yaml"), "w") as f:
            f.write(f"address: 127.0.0.1\nport: {port}\nmetricsPath: /metrics\nprocess_metrics: true\n"
                    f"modules:\n{modules_yaml}")
            if routes_yaml:
                state = self.path(name, "state")
                os.makedirs(state)
                f.write(f"state_dir: {state}\nroutes:\n{routes_yaml}")
        for mount_point in ("/etc/vesk-exporter", "/var/log/vesk-exporter"):
            os.makedirs(mount_point, exist_ok=True)
        script = ('mount --bind "$1" /etc/vesk-exporter && mount --bind "$2" /var/log/vesk-exporter'
                  ' && shift 2 && exec "$@"')
        process = self._start(name, ["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                                     "sh", etc, log, binary])
        url = f"http://127.0.0.1:{port}"

        def up():
            if process.poll() is not None:
                raise AssertionError(f"{name} exited: {self.log_of(name)}")
            return answers(url + "/healthz")
        wait_for(f"{name} to answer", up)
        return url

    def prometheus(self, name, config_text):
        """Starts Prometheus (never the packaged service) with this configuration."""
        port = free_port()
        config = self.write(name + ".yml", config_text)
        check = subprocess.run(["promtool", "check", "config", config], capture_output=True, text=True)
        if check.returncode != 0:
            raise AssertionError(f"promtool rejects the configuration:\n{check.stdout}{check.stderr}")
        process = self._start(name, ["prometheus", "--config.file", config,
                                     "--storage.tsdb.path", self.path(name + "-data"),
                                     "--web.listen-address", f"127.0.0.1:{port}"])
        api = Prometheus(f"http://127.0.0.1:{port}")

        def ready():
            if process.poll() is not None:
                raise AssertionError(f"{name} exited: {self.log_of(name)}")
            return answers(api.url + "/-/ready")
        wait_for(f"{name} to be ready", ready, timeout=60)
        return api


class Prometheus:
    def __init__(self, url):
        self.url = url

    def get(self, path, **params):
        query = urllib.parse.urlencode(params, doseq=True)
        try:
            body = json.loads(http_get(f"{self.url}/api/v1/{path}?{query}"))
        except urllib.error.HTTPError as error:
            raise AssertionError(f"{path} {params}: HTTP {error.code} {error.read().decode()}") from None
        if body.get("status") != "success":
            raise AssertionError(f"{path} {params}: {body}")
        return body["data"]

    def query(self, expr):
        """An instant query; returns the result list of a vector answer."""
        data = self.get("query", query=expr)
        return data["result"]

    def label_values(self, label, match):
        return self.get(f"label/{label}/values", **{"match[]": match})

    def active_targets(self):
        return self.get("targets", state="active")["activeTargets"]


def example_prometheus_config(mailgauge_address, targets_file, rules_file=None, shard=None, domains_file=None):
    """examples/prometheus/prometheus.yml, made to run here: scrapes every
    second, points at this mailgauge and these targets (and mail domains),
    and with shard=(n, k) keeps shard k of n with the sharding rules written
    in it as comments."""
    with open(os.path.join(EXAMPLES, "prometheus.yml"), encoding="utf-8") as f:
        text = f.read()

    def replace(old, new, count=1):
        nonlocal text
        if text.count(old) != count:
            raise AssertionError(f"examples/prometheus/prometheus.yml no longer holds {old!r} {count} time(s)")
        text = text.replace(old, new)

    replace("scrape_interval: 60s", "scrape_interval: 1s")
    replace("evaluation_interval: 60s", "evaluation_interval: 1s")
    replace("scrape_timeout: 15s", "scrape_timeout: 1s")
    replace("scrape_timeout: 25s", "scrape_timeout: 1s")
    replace("127.0.0.1:9125", mailgauge_address, count=3)
    replace("- targets/*.yml", f"- {targets_file}")
    # No domains unless asked for: a glob that matches no file.
    no_domains = os.path.join(os.path.dirname(targets_file), "no-domains", "*.yml")
    replace("- domains/*.yml", f"- {domains_file or no_domains}")
    replace("- rules.yml", f"- {rules_file}" if rules_file else "[]")
    if shard is not None:
        modulus, number = shard
        lines = []
        for line in text.splitlines():
            stripped = line.lstrip()
            if stripped.startswith("#-") or stripped.startswith("#  "):
                indent = line[:len(line) - len(stripped)]
                line = indent + stripped[1:]
            lines.append(line)
        text = "\n".join(lines) + "\n"
        replace("modulus: N", f"modulus: {modulus}")
        replace('regex: "K"', f'regex: "{number}"')
    return text
