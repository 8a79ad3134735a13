"""The script of the fake model server: its steps, read and checked strictly
(a script that is not valid is a fault of the test), what each step expects
of a request and what it answers, and the order in which steps are taken.
The format is described at the top of fake_model_server.py."""
import base64
import copy
import http
import json
import re
import threading

# Bodies that repeat one text are written in blocks of this size.
WRITE_BLOCK = 1 << 16

STEP_KEYS = {"expect", "reply", "repeat"}
EXPECT_KEYS = {"method", "path", "headers", "absentHeaders", "json", "body", "model", "lastMessage"}
LAST_MESSAGE_KEYS = {"role", "content", "contains", "capture"}
# Where a reply takes the text its step's lastMessage.capture found.
CAPTURE_PLACEHOLDER = b"{{capture}}"
BODY_FORMS = {"body", "bodyBase64", "json", "repeatData", "repeatBase64", "chunks"}
REPLY_KEYS = BODY_FORMS | {
    "status", "reason", "headers", "count", "transfer", "stall", "stallAfterChunks",
    "resetAfterChunks", "reset", "truncate", "raw", "rawBase64", "close", "copy"}
COPY_KEYS = {"placeholder", "member", "pointer"}
CHUNK_FORMS = {"data", "base64", "repeatData", "repeatBase64"}
CHUNK_KEYS = CHUNK_FORMS | {"count", "delayMs"}
FRAMING_HEADERS = {"content-length", "transfer-encoding"}
METHODS_WITH_BODY = {"POST", "PUT", "PATCH"}


class ScriptError(Exception):
    """The script itself is wrong: a fault of the test that wrote it."""


def _require(condition, where, text):
    if not condition:
        raise ScriptError(f"{where}: {text}")


def _check_keys(value, allowed, where):
    _require(isinstance(value, dict), where, "must be an object")
    unknown = sorted(set(value) - allowed)
    _require(not unknown, where, f"unknown member(s) {', '.join(unknown)}")


def _is_count(value):
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


class Piece:
    """Bytes of a body part: literal, or one text repeated (so a test can ask
    for 16 MiB without writing them into the script)."""

    def __init__(self, unit, count=1, delay_ms=0):
        self.unit = unit
        self.count = count
        self.delay_ms = delay_ms

    def __len__(self):
        return len(self.unit) * self.count

    def blocks(self):
        if self.count == 1:
            yield self.unit
            return
        if not self.unit:
            return
        per_block = max(1, WRITE_BLOCK // len(self.unit))
        left = self.count
        while left:
            n = min(per_block, left)
            yield self.unit * n
            left -= n


def _decode_base64(text, where):
    _require(isinstance(text, str), where, "base64 must be a string")
    try:
        return base64.b64decode(text, validate=True)
    except ValueError as error:
        raise ScriptError(f"{where}: invalid base64 ({error})") from None


def _piece(given, forms, where, delay_ms=0):
    present = [name for name in forms if name in given]
    _require(len(present) == 1, where, f"needs exactly one of {', '.join(sorted(forms))}")
    form = present[0]
    value = given[form]
    if form in ("repeatData", "repeatBase64"):
        count = given.get("count")
        _require(_is_count(count), where, "repeat needs a count >= 0")
        unit = value.encode() if form == "repeatData" and isinstance(value, str) else None
        if form == "repeatBase64":
            unit = _decode_base64(value, where)
        _require(unit is not None, where, "repeatData must be a string")
        return Piece(unit, count, delay_ms)
    _require("count" not in given, where, "count belongs to repeatData/repeatBase64")
    if form in ("body", "data"):
        _require(isinstance(value, str), where, f"{form} must be a string")
        return Piece(value.encode(), 1, delay_ms)
    if form in ("bodyBase64", "base64"):
        return Piece(_decode_base64(value, where), 1, delay_ms)
    return Piece(json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode(), 1, delay_ms)


def _header_list(value, where):
    if isinstance(value, dict):
        pairs = list(value.items())
    else:
        _require(isinstance(value, list), where, "headers must be an object or a list of pairs")
        pairs = value
    result = []
    for pair in pairs:
        _require(isinstance(pair, (list, tuple)) and len(pair) == 2
                 and all(isinstance(p, str) for p in pair), where, "a header is a [name, value] pair of strings")
        name, text = pair
        _require(name and all(33 <= ord(c) < 127 and c != ":" for c in name), where, f"bad header name {name!r}")
        _require("\r" not in text and "\n" not in text, where, f"header {name} has a line break")
        _require(name.lower() not in FRAMING_HEADERS, where,
                 f"{name} is set by the fake; use transfer/truncate instead")
        result.append((name, text))
    return result


class Expect:
    def __init__(self, given, where):
        _check_keys(given, EXPECT_KEYS, where)
        self.method = given.get("method")
        self.path = given.get("path")
        _require(isinstance(self.method, str) and self.method, where, "method is required")
        _require(isinstance(self.path, str) and self.path, where, "path is required")
        headers = given.get("headers", {})
        _require(isinstance(headers, dict) and all(isinstance(v, str) for v in headers.values()),
                 where, "headers must map names to strings")
        self.headers = [(name.lower(), text.encode()) for name, text in headers.items()]
        absent = given.get("absentHeaders", [])
        _require(isinstance(absent, list) and all(isinstance(n, str) for n in absent),
                 where, "absentHeaders must be a list of names")
        self.absent = [name.lower() for name in absent]
        self.has_body_value = "body" in given
        self.body = given.get("body")
        default_json = self.method in METHODS_WITH_BODY or self.has_body_value
        self.json = given.get("json", default_json)
        _require(isinstance(self.json, bool), where, "json must be true or false")
        _require(self.json or not self.has_body_value, where, "body needs json")
        self.body_free = not self.json and self.method not in METHODS_WITH_BODY and "json" not in given
        self.model = given.get("model")
        _require(self.model is None or isinstance(self.model, str), where, "model must be a string")
        self.last = given.get("lastMessage")
        self.capture = None
        if self.last is not None:
            _require(isinstance(self.last, dict), where, "lastMessage must be an object")
            _check_keys(self.last, LAST_MESSAGE_KEYS, where + ".lastMessage")
            _require(all(isinstance(v, str) for v in self.last.values()), where, "lastMessage values must be strings")
            if "capture" in self.last:
                try:
                    self.capture = re.compile(self.last["capture"])
                except re.error as error:
                    raise ScriptError(f"{where}: capture is not a regular expression: {error}") from None
                _require(self.capture.groups == 1, where, "capture needs exactly one group")
        _require(self.json or (self.model is None and self.last is None), where, "model and lastMessage need json")

    def problem(self, request):
        """Why `request` does not match, or None when it does."""
        if request.method != self.method:
            return f"expected method {self.method}, got {request.method}"
        if request.target != self.path:
            return f"expected path {self.path}, got {request.target}"
        for name, wanted in self.headers:
            values = request.header_values(name)
            if not values:
                return f"missing header {name}"
            if len(values) > 1:
                return f"header {name} sent {len(values)} times"
            if values[0] != wanted:
                return f"header {name} is {values[0].decode('utf-8', 'replace')!r}, expected {wanted.decode()!r}"
        for name in self.absent:
            if request.header_values(name):
                return f"unexpected header {name}"
        if self.body_free and request.body:
            return f"unexpected body on {request.method}"
        if self.json:
            try:
                value = json.loads(request.body.decode("utf-8"))
            except (UnicodeDecodeError, ValueError) as error:
                return f"body is not JSON ({error})"
            if self.has_body_value and value != self.body:
                return "body differs from the expected JSON"
            if self.model is not None and (not isinstance(value, dict) or value.get("model") != self.model):
                return f"expected model {self.model!r}"
            if self.last is not None:
                problem = self._last_message_problem(value)
                if problem:
                    return problem
        return None

    def _last_message_problem(self, value):
        messages = value.get("messages") if isinstance(value, dict) else None
        if not isinstance(messages, list) or not messages or not isinstance(messages[-1], dict):
            return "the body has no last message"
        last = messages[-1]
        content = last.get("content")
        if "role" in self.last and last.get("role") != self.last["role"]:
            return f"last message role is {last.get('role')!r}, expected {self.last['role']!r}"
        if "content" in self.last and content != self.last["content"]:
            return "last message content differs"
        if "contains" in self.last and (not isinstance(content, str) or self.last["contains"] not in content):
            return f"last message does not contain {self.last['contains']!r}"
        if self.capture and not (isinstance(content, str) and self.capture.search(content)):
            return f"last message does not match {self.last['capture']!r}"
        return None

    def captured(self, request):
        """The text the capture found in the request's last message, as
        bytes; None without a capture."""
        if not self.capture:
            return None
        content = json.loads(request.body.decode("utf-8"))["messages"][-1]["content"]
        return self.capture.search(content).group(1).encode("utf-8")


class Reply:
    def __init__(self, given, where):
        _check_keys(given, REPLY_KEYS, where)
        self.status = given.get("status", 200)
        _require(_is_count(self.status) and 100 <= self.status <= 999, where, "status must be 100-999")
        reason = given.get("reason")
        if reason is None:
            try:
                reason = http.HTTPStatus(self.status).phrase
            except ValueError:
                reason = "Unknown"
        _require(isinstance(reason, str), where, "reason must be a string")
        self.reason = reason
        self.headers = _header_list(given.get("headers", []), where)
        self.raw = None
        self.copies = _copies(given.get("copy", []), where + ".copy")
        if "raw" in given or "rawBase64" in given:
            _require(set(given) <= {"raw", "rawBase64"} and len(given) == 1, where,
                     "raw stands alone")
            self.raw = (given["raw"].encode() if "raw" in given and isinstance(given["raw"], str)
                        else _decode_base64(given.get("rawBase64"), where))
        forms = [name for name in BODY_FORMS if name in given]
        _require(len(forms) <= 1, where, f"more than one body: {', '.join(sorted(forms))}")
        self.chunked_input = forms == ["chunks"]
        if self.chunked_input:
            _require(isinstance(given["chunks"], list), where, "chunks must be a list")
            self.pieces = []
            for i, chunk in enumerate(given["chunks"]):
                cwhere = f"{where}.chunks[{i}]"
                _check_keys(chunk, CHUNK_KEYS, cwhere)
                delay = chunk.get("delayMs", 0)
                _require(_is_count(delay), cwhere, "delayMs must be a count")
                self.pieces.append(_piece(chunk, CHUNK_FORMS, cwhere, delay))
        elif forms:
            self.pieces = [_piece(given, set(forms), where)]
        else:
            _require("count" not in given, where, "count belongs to repeatData/repeatBase64")
            self.pieces = []
        if "json" in given and not any(n.lower() == "content-type" for n, _ in self.headers):
            self.headers.append(("content-type", "application/json"))
        self.transfer = given.get("transfer", "chunked" if self.chunked_input else "length")
        _require(self.transfer in ("length", "chunked", "close"), where, "transfer must be length, chunked or close")
        self.stall = given.get("stall", False)
        self.reset = given.get("reset", False)
        self.close = given.get("close", False)
        for flag in ("stall", "reset", "close"):
            _require(isinstance(given.get(flag, False), bool), where, f"{flag} must be true or false")
        self.stall_after = given.get("stallAfterChunks")
        self.reset_after = given.get("resetAfterChunks")
        for name, value in (("stallAfterChunks", self.stall_after), ("resetAfterChunks", self.reset_after)):
            _require(value is None or (_is_count(value) and value <= len(self.pieces)), where,
                     f"{name} must be a count no larger than the number of chunks")
        truncate = given.get("truncate", False)
        _require(truncate is True or truncate is False or (_is_count(truncate) and truncate > 0), where,
                 "truncate must be true, false or a positive count")
        self.truncate = 1 if truncate is True else int(truncate)
        _require(not (self.truncate and self.transfer == "close"), where, "a closed body cannot be truncated")
        _require(truncate in (True, False) or self.transfer == "length", where,
                 "a chunked body is truncated with true: its closing chunk is left out")
        endings = [n for n in ("stall", "reset", "stallAfterChunks", "resetAfterChunks", "truncate")
                   if given.get(n) not in (None, False)]
        _require(len(endings) <= 1, where, f"choose one of {', '.join(endings)}")
        for placeholder, _, _ in self.copies:
            _require(any(p.count == 1 and placeholder in p.unit for p in self.pieces), where,
                     "a copy's placeholder must stand in the body")


    def for_request(self, body):
        """(reply, problem): this reply with each copy's placeholder replaced
        by the JSON text of the value it names in the request's body."""
        if not self.copies:
            return self, None
        try:
            document = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            return None, "copy: the request body is not JSON"
        reply = copy.copy(self)
        reply.pieces = list(self.pieces)
        for placeholder, member, pointer in self.copies:
            found, problem = _resolve(document, member)
            if problem:
                return None, f"copy: member {member!r}: {problem}"
            if not isinstance(found, str):
                return None, f"copy: member {member!r} is not a JSON text"
            try:
                inner = json.loads(found)
            except ValueError:
                return None, f"copy: member {member!r} is not a JSON text"
            value, problem = _resolve(inner, pointer)
            if problem:
                return None, f"copy: pointer {pointer!r} in {member!r}: {problem}"
            text = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()
            reply.pieces = [Piece(p.unit.replace(placeholder, text), p.count, p.delay_ms) if p.count == 1 else p
                            for p in reply.pieces]
        return reply, None


def _copies(given, where):
    """[(placeholder bytes, member pointer, pointer)] of a reply's "copy"."""
    _require(isinstance(given, list), where, "copy must be a list")
    copies = []
    for i, entry in enumerate(given):
        cwhere = f"{where}[{i}]"
        _require(isinstance(entry, dict), cwhere, "a copy is an object")
        _check_keys(entry, COPY_KEYS, cwhere)
        _require(set(entry) == COPY_KEYS, cwhere, "a copy needs placeholder, member and pointer")
        _require(isinstance(entry["placeholder"], str) and entry["placeholder"], cwhere,
                 "placeholder must be a non-empty string")
        for name in ("member", "pointer"):
            _require(isinstance(entry[name], str) and (entry[name] == "" or entry[name].startswith("/")), cwhere,
                     f"{name} must be a JSON pointer")
        copies.append((entry["placeholder"].encode(), entry["member"], entry["pointer"]))
    return copies


def _resolve(document, pointer):
    """(value, problem) at a JSON pointer; in an array a negative index counts
    from the end (-1 is the last element)."""
    if pointer == "":
        return document, None
    value = document
    for raw in pointer[1:].split("/"):
        token = raw.replace("~1", "/").replace("~0", "~")
        if isinstance(value, dict):
            if token not in value:
                return None, f"no member {token!r}"
            value = value[token]
        elif isinstance(value, list):
            try:
                index = int(token)
            except ValueError:
                return None, f"{token!r} is not an index"
            if not -len(value) <= index < len(value):
                return None, f"index {index} is outside {len(value)} elements"
            value = value[index]
        else:
            return None, f"nothing below {token!r}"
    return value, None


class Step:
    def __init__(self, given, index):
        where = f"steps[{index}]"
        _check_keys(given, STEP_KEYS, where)
        _require("expect" in given and "reply" in given, where, "needs expect and reply")
        self.index = index
        self.expect = Expect(given["expect"], where + ".expect")
        self.reply = Reply(given["reply"], where + ".reply")
        repeat = given.get("repeat", 1)
        _require(repeat == "any" or (_is_count(repeat) and repeat >= 1), where, 'repeat must be >= 1 or "any"')
        self.any = repeat == "any"
        self.times = 0 if self.any else repeat
        self.used = 0


def load_script(path):
    try:
        with open(path, "rb") as f:
            given = json.loads(f.read().decode("utf-8"))
    except (OSError, UnicodeDecodeError, ValueError) as error:
        raise ScriptError(f"cannot read the script: {error}") from None
    _check_keys(given, {"steps", "order"}, "script")
    _require(isinstance(given.get("steps"), list), "script", "steps must be a list")
    order = given.get("order", "sequence")
    _require(order in ("sequence", "match"), "script", 'order must be "sequence" or "match"')
    return Script([Step(step, i) for i, step in enumerate(given["steps"])], order)


class Script:
    """The steps and how far the requests have got; shared by all connections."""

    def __init__(self, steps, order="sequence"):
        self.steps = steps
        self.order = order
        self.position = 0
        self.lock = threading.Lock()

    def take(self, request):
        """(step, violation) for `request`; consumes the step it matched."""
        if self.order == "match":
            return self._take_matching(request)
        with self.lock:
            problems = []
            j = self.position
            while j < len(self.steps):
                step = self.steps[j]
                problem = step.expect.problem(request)
                if problem is None:
                    step.used += 1
                    self.position = j if step.any or step.used < step.times else j + 1
                    return step, None
                problems.append(f"step {j}: {problem}")
                if not step.any:
                    break
                j += 1
            if j == len(self.steps):
                problems.append(f"no step left for {request.method} {request.target}")
            return None, "; ".join(problems)

    def _take_matching(self, request):
        """In "match" order every step with answers left competes: the first
        in script order whose expectation the request meets answers it, so
        requests of interleaved conversations each find their own step."""
        with self.lock:
            problems = []
            for step in self.steps:
                if not step.any and step.used >= step.times:
                    continue
                problem = step.expect.problem(request)
                if problem is None:
                    step.used += 1
                    return step, None
                problems.append(f"step {step.index}: {problem}")
            problems.append(f"no step left for {request.method} {request.target}")
            return None, "; ".join(problems)

    def unused(self):
        if self.order == "match":
            with self.lock:
                return [(s.index, f"unused step {s.index}" if s.used == 0 else
                         f"step {s.index} answered {s.used} of {s.times} times")
                        for s in self.steps if not s.any and s.used < s.times]
        with self.lock:
            result = []
            for step in self.steps[self.position:]:
                if step.any:
                    continue
                if step.used == 0:
                    result.append((step.index, f"unused step {step.index}"))
                else:
                    result.append((step.index, f"step {step.index} answered {step.used} of {step.times} times"))
            return result
