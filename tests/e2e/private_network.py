"""Puts an end-to-end test and every peer it starts into a private network
namespace, so that nothing it does can leave the machine: the test's
process runs itself again under util-linux `unshare` (as root
`unshare --net --mount`, otherwise `unshare --user --map-root-user --net
--mount`) and, inside, brings the loopback interface up with iproute2's
`ip link set lo up`. The namespace has no other interface; the engine,
the origins and the clients the test starts inherit it. The mount
namespace is the test's own, for what later tests mount over the machine's
files.

A test module calls `enter()` before anything else runs (at import, before
it starts a thread or a child); the call returns inside the namespace."""
import os
import subprocess
import sys

# Set in the process that runs inside: the network and mount namespaces it left.
_OUTER_NAMESPACE = "BRACKMOOR_PRIVATE_NETWORK_FROM"
_OUTER_MOUNTS = "BRACKMOOR_PRIVATE_MOUNTS_FROM"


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


def enter():
    """Runs this program again inside a new network and mount namespace with
    loopback up; returns only there. A namespace that cannot be made is a
    failure of the test, never a run outside it."""
    if _OUTER_NAMESPACE in os.environ:
        if not inside():
            raise PrivateNetworkError("unshare left the test in the machine's own network or mount namespace")
        _bring_loopback_up()
        return
    os.environ[_OUTER_NAMESPACE] = network_namespace()
    os.environ[_OUTER_MOUNTS] = mount_namespace()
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
