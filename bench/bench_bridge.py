"""What the benches that drive the built engine over its bridge share: one
request and its reply (the engine's host requests met meanwhile answered
from the host's script), and the engine's start and end."""

import sys
import os

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from engine_host import EngineHost  # noqa: E402


class BridgeCalls:
    """Requests over one engine's bridge, numbered from 101; a refused one
    raises. `reply_timeout` bounds the wait for each line."""
    reply_timeout = 60

    def call(self, host, method, args=None):
        self.next_id = getattr(self, "next_id", 100) + 1
        wanted = self.next_id
        host.invoke(wanted, method, args)
        while True:
            message = host.read_message(timeout=self.reply_timeout)
            if message.get("type") == "host":
                host.answer_host_request(message)
            elif message.get("type") == "result" and message.get("id") == wanted:
                reply = message["value"]
                if not reply.get("ok"):
                    raise RuntimeError("%s failed: %r" % (method, reply))
                return reply["value"]

    def booted(self, engine, runtime, data, env):
        """The engine over `data`, started, its window open and "boot-ready" answered."""
        host = EngineHost(engine, runtime, data, env=env).start()
        host.send(host.bootstrap_message())
        host.open_main_window()
        self.call(host, "boot-ready")
        return host


def quit_engine(host):
    host.send({"type": "app-quit"})
    host.close_stdin()
    host.wait()
