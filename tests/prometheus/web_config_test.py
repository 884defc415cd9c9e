#!/usr/bin/python3
"""The listener behind a web configuration file (TLS with client
certificates, basic authentication with bcrypt hashes, extra headers),
checked with curl and scraped by the real Prometheus server over TLS with
basic_auth, all on loopback in a network namespace of the test's own.

Usage: web_config_test.py <mailgauge binary>
"""

import os
import subprocess
import sys
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stack  # noqa: E402

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # noqa: E402

USER, PASSWORD = "prometheus", "scrape-secret"
OTHER_USER, OTHER_PASSWORD = "ops", "other-secret"
ROUTES = ["/healthz", "/metrics", "/config", "/", "/favicon.ico", "/nowhere",
          "/probe?target=127.0.0.1:1&module=plain"]


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_certificates(s):
    """A CA, a server certificate for 127.0.0.1 and a client certificate it
    signed, and a self-signed client certificate it did not."""
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *key, "-days", "2", "-subj", "/CN=web test CA",
            "-keyout", s.path("ca.key"), "-out", s.path("ca.crt"))
    for name, extensions in (("server", "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n"),
                             ("client", "extendedKeyUsage=clientAuth\n")):
        openssl("req", *key, "-subj", f"/CN={name}", "-keyout", s.path(name + ".key"), "-out", s.path(name + ".csr"))
        openssl("x509", "-req", "-in", s.path(name + ".csr"), "-CA", s.path("ca.crt"), "-CAkey", s.path("ca.key"),
                "-CAcreateserial", "-days", "2", "-extfile", s.write(name + ".ext", extensions),
                "-out", s.path(name + ".crt"))
    openssl("req", "-x509", *key, "-days", "2", "-subj", "/CN=stranger",
            "-keyout", s.path("stranger.key"), "-out", s.path("stranger.crt"))


def bcrypt(password, variant):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        hashed = crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))
    assert hashed.startswith("$2b$"), hashed
    return variant + hashed[4:]


def start_mailgauge(s, name, binary, settings):
    """mailgauge with `settings` as its default configuration file; returns
    the process (the caller waits for it to serve or to end)."""
    etc, log = s.path(name, "etc"), s.path(name, "log")
    os.makedirs(etc)
    os.makedirs(log)
    with open(os.path.join(etc, "mailgauge.yaml"), "w") as f:
        f.write(settings + "modules:\n  plain:\n    smtp:\n      ehlo: test\n")
    for mount_point in ("/etc/vesk-exporter", "/var/log/vesk-exporter"):
        os.makedirs(mount_point, exist_ok=True)
    script = ('mount --bind "$1" /etc/vesk-exporter && mount --bind "$2" /var/log/vesk-exporter'
              ' && shift 2 && exec "$@"')
    return s._start(name, ["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                           "sh", etc, log, binary])


class Curl:
    def __init__(self, s, base):
        self.s, self.base = s, base

    def __call__(self, path, *options, client="client", user=(USER, PASSWORD), scheme="https"):
        """(curl's exit status, status code, headers text, body)."""
        argv = ["curl", "-sS", "--max-time", "10", "-D", self.s.path("headers"), "-o", self.s.path("body"),
                "--cacert", self.s.path("ca.crt")]
        if client:
            argv += ["--cert", self.s.path(client + ".crt"), "--key", self.s.path(client + ".key")]
        if user:
            argv += ["-u", f"{user[0]}:{user[1]}"]
        for name in ("headers", "body"):
            if os.path.exists(self.s.path(name)):
                os.remove(self.s.path(name))
        done = subprocess.run(argv + list(options) + [f"{scheme}://{self.base}{path}"], capture_output=True, text=True)
        headers = open(self.s.path("headers")).read() if os.path.exists(self.s.path("headers")) else ""
        body = open(self.s.path("body"), errors="replace").read() if os.path.exists(self.s.path("body")) else ""
        status = int(headers.split()[1]) if headers else 0
        return done.returncode, status, headers, body


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def main(binary):
    stack.enter_network_namespace()
    with stack.Stack() as s:
        make_certificates(s)
        web = s.write("web.yml", f"""
tls_server_config:
  cert_file: server.crt          # relative: taken from this file's folder
  key_file: {s.path("server.key")}
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: ca.crt
  min_version: TLS12
http_server_config:
  headers:
    X-Frame-Options: deny
    Strict-Transport-Security: max-age=31536000
basic_auth_users:
  {USER}: {bcrypt(PASSWORD, "$2b$")}
  {OTHER_USER}: {bcrypt(OTHER_PASSWORD, "$2y$")}
""")
        port = stack.free_port()
        base = f"127.0.0.1:{port}"
        process = start_mailgauge(s, "guarded", binary, f"address: 127.0.0.1\nport: {port}\nweb_config_file: {web}\n")
        curl = Curl(s, base)

        def serving():
            if process.poll() is not None:
                raise AssertionError(f"mailgauge exited: {s.log_of('guarded')}")
            return curl("/healthz")[1] == 200
        stack.wait_for("mailgauge to serve HTTPS", serving)
        check(f"[https://{base}]" in s.log_of("guarded"), "the banner names https")

        # The right login over TLS with a client certificate reaches every route,
        # and every answer carries the configured headers.
        code, status, headers, body = curl("/healthz")
        check(status == 200 and '"status":"ok"' in body, f"healthz: {status} {body!r}")
        for path in ROUTES:
            code, status, headers, body = curl(path)
            check(status in (200, 404), f"{path} with the login: {status}")
            check("X-Frame-Options: deny" in headers and "Strict-Transport-Security: max-age=31536000" in headers,
                  f"{path}: configured headers missing from {headers!r}")
        check(curl("/healthz", user=(OTHER_USER, OTHER_PASSWORD))[1] == 200, "a $2y$ hash logs in too")

        # Wrong or missing logins: 401 with a Basic challenge, on every route.
        for user in ((USER, "wrong"), (OTHER_USER, PASSWORD), ("nobody", PASSWORD), None):
            for path in ROUTES:
                code, status, headers, body = curl(path, user=user)
                check(status == 401, f"{path} as {user}: {status}")
                check('WWW-Authenticate: Basic realm="mailgauge"' in headers, f"no challenge in {headers!r}")
                check("X-Frame-Options: deny" in headers, "the 401 answer carries the configured headers")
        # A malformed Authorization header is no login either.
        code, status, _, _ = curl("/healthz", "-H", "Authorization: Basic !!!!", user=None)
        check(status == 401, f"malformed credentials: {status}")

        # No client certificate, or one the CA did not sign: no TLS session at all.
        for client in (None, "stranger"):
            code, status, _, _ = curl("/healthz", client=client)
            check(code != 0 and status == 0, f"client certificate {client}: curl {code}, HTTP {status}")
        # Plain HTTP to the TLS port.
        code, status, _, body = curl("/healthz", scheme="http", client=None)
        check(status == 400 and "Client sent an HTTP request to an HTTPS server." in body,
              f"plain HTTP: {status} {body!r}")

        # Prometheus scrapes it with scheme https, tls_config and basic_auth;
        # the same job with a wrong password stays down.
        def job(name, password):
            return f"""
  - job_name: {name}
    scheme: https
    tls_config:
      ca_file: {s.path("ca.crt")}
      cert_file: {s.path("client.crt")}
      key_file: {s.path("client.key")}
    basic_auth:
      username: {USER}
      password: {password}
    static_configs:
      - targets: ["{base}"]
"""
        prometheus = s.prometheus("prometheus", "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:"
                                  + job("mailgauge", PASSWORD) + job("intruder", "wrong"))

        def up(job_name):
            result = prometheus.query(f'up{{job="{job_name}"}}')
            return result[0]["value"][1] if result else None
        stack.wait_for("the scrape to succeed", lambda: up("mailgauge") == "1", timeout=60)
        stack.wait_for("the wrong password's scrape to fail", lambda: up("intruder") == "0", timeout=60)
        check(prometheus.query('mailgauge_build_info{job="mailgauge"}'), "the scraped metrics reached Prometheus")

        # A web configuration file that cannot be used stops the start with status 1.
        broken = {
            "missing": (s.path("nothing-here.yml"), "No such file or directory"),
            "misspelt": (s.write("misspelt.yml", "tls_server_config:\n  cert_file: server.crt\n"
                                 "  key_file: server.key\n  client_auth_typ: RequireAndVerifyClientCert\n"),
                         "tls_server_config.client_auth_typ: unknown key"),
            "plain-password": (s.write("plain.yml", "basic_auth_users:\n  admin: secret\n"),
                               "not a bcrypt hash"),
            "missing-cert": (s.write("nocert.yml", "tls_server_config:\n  cert_file: absent.crt\n"
                                     "  key_file: server.key\n"), "absent.crt"),
        }
        for name, (path, reason) in broken.items():
            failed = start_mailgauge(s, name, binary, f"address: 127.0.0.1\nport: {stack.free_port()}\n"
                                                        f"web_config_file: {path}\n")
            status = failed.wait(timeout=30)
            output = s.log_of(name)
            check(status == 1, f"{name}: status {status}\n{output}")
            check("web configuration file" in output and reason in output, f"{name}: {output}")
    print("ok")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
