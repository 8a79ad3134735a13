"""A Git remote for end-to-end tests: git 2.39's own `git http-backend`
served as CGI behind a loopback TLS server on 127.0.0.1:443 with the tests'
openssl-made CA. It answers 401 to every request without the one Basic
credential it is given and records each request (method, path, whether
the credential came). The port is privileged and fixed: a test that cannot
have it fails."""
import http.server
import os
import ssl
import subprocess
import threading
import urllib.parse


class GitHttpsRemote:
    def __init__(self, root, cert_dir, authorization):
        self.root = root
        self.cert_dir = cert_dir
        self.authorization = authorization
        self.requests = []
        # Path prefix to the address a 301 sends the request to.
        self.redirects = {}
        self.lock = threading.Lock()
        self.server = None

    def bare(self, path):
        """A bare repository at `path` under the root that accepts pushes."""
        folder = os.path.join(self.root, path)
        os.makedirs(folder)
        run_git("init", "-q", "--bare", "-b", "main", folder)
        run_git("--git-dir", folder, "config", "http.receivepack", "true")
        return folder

    def __enter__(self):
        remote = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def log_message(self, *args):
                pass

            def do_GET(self):
                remote.serve(self)

            def do_POST(self):
                remote.serve(self)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 443), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(self.cert_dir, "server.pem"), os.path.join(self.cert_dir, "server.key"))
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)

    def recorded(self):
        with self.lock:
            return list(self.requests)

    def serve(self, handler):
        given = handler.headers.get("Authorization")
        with self.lock:
            self.requests.append((handler.command, handler.path, given == self.authorization))
        body = b""
        if handler.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(handler.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    handler.rfile.readline()
                    break
                body += handler.rfile.read(size)
                handler.rfile.readline()
        else:
            body = handler.rfile.read(int(handler.headers.get("Content-Length") or 0))
        for prefix, location in self.redirects.items():
            if handler.path.startswith(prefix):
                handler.send_response(301)
                handler.send_header("Location", location + handler.path[len(prefix):])
                handler.send_header("Content-Length", "0")
                handler.end_headers()
                return
        if given != self.authorization:
            handler.send_response(401)
            handler.send_header("WWW-Authenticate", 'Basic realm="git"')
            handler.send_header("Content-Length", "0")
            handler.end_headers()
            return
        path, _, query = handler.path.partition("?")
        env = {
            "PATH": "/usr/bin:/bin", "HOME": self.root, "GIT_CONFIG_NOSYSTEM": "1", "GIT_CONFIG_GLOBAL": "/dev/null",
            "GIT_PROJECT_ROOT": self.root, "GIT_HTTP_EXPORT_ALL": "1", "PATH_INFO": urllib.parse.unquote(path),
            "QUERY_STRING": query, "REQUEST_METHOD": handler.command, "REMOTE_USER": "ada",
            "REMOTE_ADDR": "127.0.0.1", "CONTENT_TYPE": handler.headers.get("Content-Type", ""),
            "CONTENT_LENGTH": str(len(body)),
        }
        for header, variable in (("Content-Encoding", "HTTP_CONTENT_ENCODING"), ("Git-Protocol", "GIT_PROTOCOL")):
            if handler.headers.get(header):
                env[variable] = handler.headers.get(header)
        answer = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True, check=False).stdout
        head, _, payload = answer.partition(b"\r\n\r\n")
        if not payload and b"\n\n" in answer:
            head, _, payload = answer.partition(b"\n\n")
        status = 200
        headers = []
        for line in head.decode("latin-1").splitlines():
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.strip().split()[0])
            elif name:
                headers.append((name, value.strip()))
        handler.send_response(status)
        for name, value in headers:
            handler.send_header(name, value)
        handler.send_header("Content-Length", str(len(payload)))
        handler.end_headers()
        handler.wfile.write(payload)


def run_git(*args, cwd=None):
    env = dict(os.environ, GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")
    done = subprocess.run(["git", *args], cwd=cwd, env=env, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise AssertionError("git %s failed: %s" % (" ".join(args), done.stderr))
    return done.stdout
