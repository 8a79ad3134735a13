#!/usr/bin/env python3
"""200 approved secret_action "request"s of a 1 KB JSON answer in one turn of
the built engine, beside the same 200 exchanges made by python3's
http.client over TLS, timed in the same run against the same server:

  engine  one turn of an "ask" chat in which the strict fake model calls
          secret_action 200 times in a row, {"tag": "api", "operation":
          "request", "method": "GET", "path": "items/N"} on the saved HTTPS
          connection "api" (https://localhost:PORT/v1/, a bearer token),
          each round after a line of text; every approval is answered as
          soon as it is read. The figure is the time the tool spends per
          action: from the start of its activity to its end (the checks,
          the approval asked and answered over the bridge, a new TLS
          connection, the GET, the answer parsed and redacted), summed over
          the 200 actions and divided by 200. The whole turn per action
          (the fake model's 201 rounds included) is printed beside it.
  python  200 times: a new http.client.HTTPSConnection (one SSL context
          with the test CA, made once), the same GET with the same
          Authorization header, the answer read and parsed as JSON, the
          connection closed; the run's time divided by 200

The engine makes a connection of its own for every action, so the baseline
does too. The server is tests/fakes/secret_https_server.py (the server
certificate of make_test_certs.py, whose CA the engine trusts through
SSL_CERT_FILE), scripted with one 1 KB JSON answer per connection; both
clients' requests are checked against what it recorded.

Each run starts the engine over a fresh data folder, saves the connection,
makes one warm-up turn of a single action and one warm-up exchange, then
the counted turn and the counted 200 exchanges; a run's figure is its
time per action.

  /usr/bin/python3 bench/secret_action_requests_bench.py [--build build-rel] [--runs 5] [--json FILE]
"""
# bench-limit: 600
# bench-goal: approved secret_action request of 1 KB JSON, per action, beside http.client over TLS | engine_action | python_exchange | ratio <= 3
# bench-goal: the whole turn of 200 actions, per action | engine_turn_action | - | -
import argparse
import http.client
import json
import os
import shutil
import ssl
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from secret_action_session import TOKEN, EngineSession, action_turn, tool_messages  # noqa: E402
from fake_model import FakeModelServer  # noqa: E402
from bench_figures import report_figures  # noqa: E402
from make_test_certs import make_test_certs  # noqa: E402
from secret_https_server import SecretHttpsServer, json_answer  # noqa: E402

ACTIONS = 200
ANSWER_BYTES = 1024


def answer_of(size):
    """A JSON answer of twelve short records and a note, `size` bytes as compact JSON."""
    value = {"items": [{"id": n, "name": "item-%02d" % n, "state": "ready", "size": 1000 + n, "tags": ["a", "b"]}
                       for n in range(12)], "note": ""}
    value["note"] = "n" * (size - len(json.dumps(value, separators=(",", ":"))))
    return value


ANSWER = answer_of(ANSWER_BYTES)


def request_call(number):
    return {"tag": "api", "operation": "request", "method": "GET", "path": "items/%d" % number}


def python_exchanges(context, port, first, count):
    """`count` exchanges with a new connection each, asking items/first and
    on; their seconds."""
    started = time.perf_counter()
    for number in range(first, first + count):
        connection = http.client.HTTPSConnection("localhost", port, context=context, timeout=30)
        connection.request("GET", "/v1/items/%d" % number, headers={"Authorization": "Bearer " + TOKEN})
        response = connection.getresponse()
        body = json.loads(response.read())
        connection.close()
        if response.status != 200 or body != ANSWER:
            raise RuntimeError("http.client got %d %r" % (response.status, body))
    return time.perf_counter() - started


def check_requests(web, count):
    """The server saw `count` requests, GET /v1/items/N with the token for N in 0..count-1."""
    seen = [(r.method, r.path, r.header_values("Authorization")) for r in web.requests()]
    wanted = [("GET", "/v1/items/%d" % n, ["Bearer " + TOKEN]) for n in range(count)]
    if seen != wanted:
        raise RuntimeError("the server saw other requests: %r" % seen[:3])


def one_run(build):
    """(tool seconds per action, turn seconds per action, http.client seconds
    per exchange, seconds per action until its approval answer went)."""
    scratch = tempfile.mkdtemp(prefix="secret-requests-bench-")
    try:
        certs = os.path.join(scratch, "certs")
        ca_file = make_test_certs(certs)
        project_dir = os.path.join(scratch, "site")
        os.makedirs(project_dir)
        data = os.path.join(scratch, "data")
        os.makedirs(data)
        # The warm-up turn asks items/0, the counted one items/1..200 (so
        # no two calls are alike and none looks like a loop).
        script = action_turn([request_call(0)]) + action_turn([request_call(n) for n in range(1, ACTIONS + 1)])
        context = ssl.create_default_context(cafile=ca_file)
        with FakeModelServer(script) as fake, SecretHttpsServer(certs) as web:
            session = EngineSession(build, data, ca_file)
            try:
                project_id, chat_id = session.ask_chat(fake.base_url, project_dir)
                session.save_https(project_id, web.port)
                web.expect(json_answer(ANSWER))
                session.run_turn(chat_id)
                web.expect(*[json_answer(ANSWER) for _ in range(ACTIONS)])
                sent, finished, actions = session.run_turn(chat_id)
            finally:
                session.quit()
            results = tool_messages(fake)
            if len(results) != 1 + ACTIONS or len(actions) != ACTIONS:
                raise RuntimeError("%d tool results, %d actions timed" % (len(results), len(actions)))
            for content in results:
                output = content.get("output", {})
                if (output.get("ok"), output.get("status"), output.get("body")) != (True, 200, ANSWER):
                    raise RuntimeError("the model got %r" % (content,))

            web.expect(json_answer(ANSWER))
            python_exchanges(context, web.port, 1 + ACTIONS, 1)
            web.expect(*[json_answer(ANSWER) for _ in range(ACTIONS)])
            python = python_exchanges(context, web.port, 2 + ACTIONS, ACTIONS)
            # Both clients' requests, in order: items/0..200 from the engine, then items/201..401.
            check_requests(web, 2 + 2 * ACTIONS)
        tool = sum(ended - began for began, _, ended, _ in actions)
        asking = sum(approved - began for began, approved, _, _ in actions)
        return tool / ACTIONS, (finished - sent) / ACTIONS, python / ACTIONS, asking / ACTIONS
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build-rel", help="the build folder (default build-rel)")
    parser.add_argument("--runs", type=int, default=5, help="counted runs (default 5)")
    parser.add_argument("--json", help="also write the figures to this file (scripts/bench reads it)")
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    runs = []
    for number in range(options.runs):
        runs.append(one_run(build))
        tool, turn, python, asking = runs[-1]
        print("  run %d: engine %.2f ms per action (%.2f ms of it until the approval answer went; whole turn "
              "%.2f ms), http.client %.2f ms per exchange" %
              (number + 1, tool * 1000, asking * 1000, turn * 1000, python * 1000), flush=True)
    found = {"engine_action": {"unit": "ms", "values": [r[0] * 1000 for r in runs]},
             "engine_turn_action": {"unit": "ms", "values": [r[1] * 1000 for r in runs]},
             "python_exchange": {"unit": "ms", "values": [r[2] * 1000 for r in runs]}}
    report_figures(found, "engine_action", "python_exchange", options.json)


if __name__ == "__main__":
    main()
