#!/usr/bin/env python3
"""Makes the certificates of TLS tests with the openssl program:

    make_test_certs.py DIR

  ca.pem / ca.key                   the test CA; tests trust it through
                                    SSL_CERT_FILE=DIR/ca.pem
  server.pem / server.key           for 127.0.0.1 and localhost, signed by it
  other-host.pem / other-host.key   for other.example only, signed by it
  untrusted.pem / untrusted.key     for 127.0.0.1 and localhost, signed by a
                                    second CA (untrusted-ca.pem) nobody trusts

The server names (server, other-host, untrusted) are what the fake model
server's --cert takes. Keys are P-256: quick to make and to use.

A test that needs a certificate for names of its own adds one to a folder
made so, signed by the same test CA:

    make_server_cert(DIR, NAME, ["api.example.com", ...])   NAME.pem / NAME.key
    make_test_certs.py DIR --cert NAME=HOST,HOST...          the same, after the set above"""
import os
import subprocess
import sys
import tempfile

CERT_DAYS = "3650"
LOOPBACK_NAMES = "IP:127.0.0.1,DNS:localhost"
# name: (signing CA, subject alternative names)
SERVER_CERTS = {
    "server": ("ca", LOOPBACK_NAMES),
    "other-host": ("ca", "DNS:other.example"),
    "untrusted": ("untrusted-ca", LOOPBACK_NAMES),
}


def _openssl(*args, cwd):
    done = subprocess.run(["openssl", *args], cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"openssl {args[0]} failed: {done.stdout.decode(errors='replace')}")


def _key(name, cwd):
    _openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-out", name + ".key", cwd=cwd)


def _make_ca(name, subject, cwd):
    _key(name, cwd)
    _openssl("req", "-x509", "-new", "-key", name + ".key", "-out", name + ".pem",
             "-days", CERT_DAYS, "-subj", subject,
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=cwd)


def _make_server(name, ca, names, cwd):
    _key(name, cwd)
    _openssl("req", "-new", "-key", name + ".key", "-out", name + ".csr",
             "-subj", f"/CN={name}", cwd=cwd)
    extensions = name + ".ext"
    with open(os.path.join(cwd, extensions), "w", encoding="ascii") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n"
                f"subjectAltName={names}\n")
    _openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
             "-CAcreateserial", "-out", name + ".pem", "-days", CERT_DAYS,
             "-extfile", extensions, cwd=cwd)
    os.remove(os.path.join(cwd, name + ".csr"))
    os.remove(os.path.join(cwd, extensions))


def make_test_certs(directory):
    """Writes the certificates listed above into `directory` (made when
    missing); returns the path of ca.pem."""
    os.makedirs(directory, exist_ok=True)
    # Made beside the target and moved in, so a half-made set is never seen.
    with tempfile.TemporaryDirectory(dir=directory, prefix=".certs-") as work:
        _make_ca("ca", "/CN=Wrenhollow test CA", work)
        _make_ca("untrusted-ca", "/CN=Untrusted test CA", work)
        for name, (ca, names) in SERVER_CERTS.items():
            _make_server(name, ca, names, work)
        for entry in os.listdir(work):
            if entry.endswith((".pem", ".key")):
                os.replace(os.path.join(work, entry), os.path.join(directory, entry))
    return os.path.join(directory, "ca.pem")


def _subject_names(names):
    if isinstance(names, str) or not names:
        raise ValueError("a certificate needs a list of one or more DNS names")
    for host in names:
        if not host or any(c in host for c in ",:= \t\n/") or host.startswith("."):
            raise ValueError("not a DNS name for a certificate: %r" % (host,))
    return ",".join("DNS:" + host for host in names)


def make_server_cert(directory, name, names):
    """Writes `name`.pem and `name`.key into `directory`, a folder
    make_test_certs filled: a server certificate for the DNS names `names`
    signed by its test CA (ca.pem). The names of the set above are
    refused, so its files stay as they were made. Returns the path of
    `name`.pem."""
    if name in SERVER_CERTS or name in ("ca", "untrusted-ca") or not name or "/" in name or name.startswith("."):
        raise ValueError("not a name for another certificate: %r" % (name,))
    subject_names = _subject_names(names)
    with tempfile.TemporaryDirectory(dir=directory, prefix=".certs-") as work:
        # The CA is copied in so that its serial file stays in the work folder.
        for part in ("ca.pem", "ca.key"):
            with open(os.path.join(directory, part), "rb") as source, \
                    open(os.path.join(work, part), "wb") as copy:
                copy.write(source.read())
        _make_server(name, "ca", subject_names, work)
        for part in (name + ".pem", name + ".key"):
            os.replace(os.path.join(work, part), os.path.join(directory, part))
    return os.path.join(directory, name + ".pem")


def main(argv):
    extra = []
    rest = argv[1:]
    while len(rest) >= 2 and rest[-2] == "--cert":
        name, _, hosts = rest[-1].partition("=")
        extra.insert(0, (name, hosts.split(",")))
        rest = rest[:-2]
    if len(rest) != 1 or rest[0].startswith("-"):
        print("usage: make_test_certs.py DIR [--cert NAME=HOST,HOST...]...", file=sys.stderr)
        return 2
    try:
        make_test_certs(rest[0])
        for name, hosts in extra:
            make_server_cert(rest[0], name, hosts)
    except (OSError, RuntimeError, ValueError) as error:
        print(f"make_test_certs: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
