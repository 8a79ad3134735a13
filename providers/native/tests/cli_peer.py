"""A provider program stand-in for the child-process tests: it writes what its
mode says to standard output and reads standard input where the mode needs it.

  once HEX           the bytes in one write, then exit
  after-input A B    bytes A, then one line of standard input, then bytes B
  line LENGTH TAIL   one JSON string line of LENGTH bytes before its line feed
                     (TAIL "lf", "crlf" or "none"), written in small pieces
  flood              "x" without end and without a line feed
  count N            the lines [0] to [N-1] in one write, then exit
  echo               each input line back as {"got": line}
  environment N...   {"cwd": ..., "env": {N: value or null}}
"""
import json
import os
import sys

PIECE = 4096


def write_all(data):
    out = sys.stdout.buffer
    for start in range(0, len(data), PIECE):
        out.write(data[start:start + PIECE])
        out.flush()


def main():
    mode = sys.argv[1]
    if mode == "once":
        os.write(1, bytes.fromhex(sys.argv[2]))
    elif mode == "after-input":
        os.write(1, bytes.fromhex(sys.argv[2]))
        sys.stdin.readline()
        os.write(1, bytes.fromhex(sys.argv[3]))
    elif mode == "line":
        length, tail = int(sys.argv[2]), sys.argv[3]
        body = length - 1 if tail == "crlf" else length
        line = b'"' + b"x" * (body - 2) + b'"'
        line += {"lf": b"\n", "crlf": b"\r\n", "none": b""}[tail]
        write_all(line)
    elif mode == "flood":
        chunk = b"x" * 65536
        while True:
            sys.stdout.buffer.write(chunk)
            sys.stdout.buffer.flush()
    elif mode == "count":
        write_all(b"".join(b"[%d]\n" % i for i in range(int(sys.argv[2]))))
    elif mode == "echo":
        for line in sys.stdin:
            print(json.dumps({"got": line}), flush=True)
    elif mode == "environment":
        names = sys.argv[2:]
        print(json.dumps({"cwd": os.getcwd(), "env": {n: os.environ.get(n) for n in names}}), flush=True)


if __name__ == "__main__":
    main()
