"""Puts an end-to-end test and every peer it starts into a private network
namespace, so that nothing it does can leave the machine: the test's
process runs itself again under util-linux `unshare` (as root
`unshare --net --mount`, otherwise `unshare --user --map-root-user --net
--mount`) and, inside, brings the loopback interface up with iproute2's
`ip link set lo up`. The namespace has no other interface; the engine,
the origins and the clients the test starts inherit it. Its clients take
their own ports from 49152 up (EPHEMERAL_PORTS), so a fixed port below
that, which a test binds, is never a client connection's port meanwhile. The mount
namespace is the test's own, for what later tests mount over the machine's
files.

A test module calls `enter()` before anything else runs (at import, before
it starts a thread or a child); the call returns inside the namespace.

A test whose peers sit at fixed names (a cloud provider's API host on port
443) names them: `enter(hosts=["api.example.com", ...])` also gives the
namespace a hosts file of its own, bound read-only over /etc/hosts in the
namespace's mount namespace, in which those names and localhost are the
only names and all of them are loopback (the names 127.0.0.1; localhost
127.0.0.1 and ::1). The machine's /etc/hosts is left alone, and a test that
names no hosts sees the machine's file as before."""
import ctypes
import os
import re
import subprocess
import sys
import tempfile

# Set in the process that runs inside: the network and mount namespaces it left.
_OUTER_NAMESPACE = "BRACKMOOR_PRIVATE_NETWORK_FROM"
_OUTER_MOUNTS = "BRACKMOOR_PRIVATE_MOUNTS_FROM"
# Set with the names the namespace's hosts file maps, comma-separated.
_MAPPED_HOSTS = "BRACKMOOR_PRIVATE_HOSTS"

HOSTS_FILE = "/etc/hosts"
# The ports the namespace gives clients: the dynamic range, above every
# fixed port the tests bind.
EPHEMERAL_PORTS = (49152, 60999)
_PORT_RANGE_FILE = "/proc/sys/net/ipv4/ip_local_port_range"
LOOPBACK_ADDRESS = "127.0.0.1"
# A DNS name: dot-separated labels of lower-case letters, digits and inner hyphens.
_HOST_NAME = re.compile(r"(?=.{1,253}$)([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)(\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)*")
_MS_RDONLY = 0x1
_MS_REMOUNT = 0x20
_MS_BIND = 0x1000


class PrivateNetworkError(Exception):
    pass


def network_namespace():
    """The identity of this process's network namespace ("net:[…]")."""
    return os.readlink("/proc/self/ns/net")


def mount_namespace():
    """The identity of this process's mount namespace ("mnt:[…]")."""
    return os.readlink("/proc/self/ns/mnt")


def unshare_command():
    """The unshare command line for this user: root keeps its own user."""
    if os.geteuid() == 0:
        return ["unshare", "--net", "--mount"]
    return ["unshare", "--user", "--map-root-user", "--net", "--mount"]


def inside():
    """Whether this process runs in the namespace `enter()` made."""
    outer = os.environ.get(_OUTER_NAMESPACE)
    mounts = os.environ.get(_OUTER_MOUNTS)
    return outer is not None and outer != network_namespace() and mounts != mount_namespace()


def mapped_hosts():
    """The names the namespace's own hosts file maps to loopback, in the
    order `enter()` was given them; empty when it was given none."""
    value = os.environ.get(_MAPPED_HOSTS, "")
    return value.split(",") if value else []


def hosts_file_text(hosts):
    """The hosts file that maps `hosts` (and localhost) to loopback."""
    lines = ["# The private network namespace's own hosts file: every name is loopback.",
             "127.0.0.1\tlocalhost", "::1\tlocalhost"]
    lines += ["%s\t%s" % (LOOPBACK_ADDRESS, name) for name in _checked_hosts(hosts)]
    return "\n".join(lines) + "\n"


def _checked_hosts(hosts):
    if isinstance(hosts, str):
        raise PrivateNetworkError("hosts is a list of names, not one string")
    names = []
    for name in hosts:
        if not isinstance(name, str) or not _HOST_NAME.fullmatch(name):
            raise PrivateNetworkError("not a lower-case DNS name: %r" % (name,))
        if name == "localhost":
            raise PrivateNetworkError("localhost is always in the hosts file")
        if name not in names:
            names.append(name)
    return names


def enter(hosts=()):
    """Runs this program again inside a new network and mount namespace with
    loopback up; returns only there. With `hosts`, the namespace's own
    /etc/hosts maps those names to 127.0.0.1 and knows no others. A
    namespace that cannot be made is a failure of the test, never a run
    outside it."""
    names = _checked_hosts(hosts)
    if _OUTER_NAMESPACE in os.environ:
        if not inside():
            raise PrivateNetworkError("unshare left the test in the machine's own network or mount namespace")
        if mapped_hosts() != names:
            raise PrivateNetworkError("the namespace was made for the hosts %r, not %r" % (mapped_hosts(), names))
        _bring_loopback_up()
        _keep_fixed_ports_free()
        if names:
            _bind_hosts_file(names)
        return
    os.environ[_OUTER_NAMESPACE] = network_namespace()
    os.environ[_OUTER_MOUNTS] = mount_namespace()
    if names:
        os.environ[_MAPPED_HOSTS] = ",".join(names)
    sys.stdout.flush()
    sys.stderr.flush()
    argv = [*unshare_command(), sys.executable, *sys.orig_argv[1:]]
    try:
        os.execvp(argv[0], argv)
    except OSError as error:
        raise PrivateNetworkError(f"cannot run unshare (util-linux): {error}") from error


def _bring_loopback_up():
    done = subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise PrivateNetworkError(f"ip link set lo up failed: {done.stderr.strip()}")


def _keep_fixed_ports_free():
    """Sets the namespace's own range of client ports (a per-namespace setting)."""
    try:
        with open(_PORT_RANGE_FILE, "w") as handle:
            handle.write("%d %d\n" % EPHEMERAL_PORTS)
    except OSError as error:
        raise PrivateNetworkError(f"cannot set the namespace's client ports: {error}") from error


def _mount(source, target, flags):
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mount.argtypes = (ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_void_p)
    if libc.mount(source, target, None, flags, None) != 0:
        error = ctypes.get_errno()
        raise PrivateNetworkError("mount over %s failed: %s" % (target.decode(), os.strerror(error)))


def _bind_hosts_file(names):
    """Binds a file holding the namespace's hosts read-only over /etc/hosts.
    The mount namespace's propagation is private (unshare's default), so
    the machine never sees it; the file itself is unlinked once bound, the
    mount keeping it alive as long as the namespace."""
    text = hosts_file_text(names)
    descriptor, path = tempfile.mkstemp(prefix="brackmoor-hosts-")
    try:
        with os.fdopen(descriptor, "w", encoding="ascii") as handle:
            handle.write(text)
        os.chmod(path, 0o644)
        target = HOSTS_FILE.encode()
        _mount(path.encode(), target, _MS_BIND)
        _mount(None, target, _MS_BIND | _MS_REMOUNT | _MS_RDONLY)
    finally:
        os.unlink(path)
    with open(HOSTS_FILE, encoding="ascii") as bound:
        if bound.read() != text:
            raise PrivateNetworkError("%s does not hold the namespace's hosts after the mount" % HOSTS_FILE)
