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
server's --cert takes. Keys are P-256: quick to make and to use."""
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


def main(argv):
    if len(argv) != 2:
        print("usage: make_test_certs.py DIR", file=sys.stderr)
        return 2
    try:
        make_test_certs(argv[1])
    except (OSError, RuntimeError) as error:
        print(f"make_test_certs: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
