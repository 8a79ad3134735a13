#!/bin/sh
# Debian's Chromium as the tests start it: the browser executable the engine
# is pointed at in end-to-end tests. It writes the arguments it was given,
# each ended by a NUL byte, to the file named by BROWSER_ARGV_FILE (when
# set), then runs /usr/bin/chromium with them. Tests run as root in CI, where
# Chromium refuses its sandbox, so root gets --no-sandbox; the loopback TLS
# origin's certificate is self-signed, hence --ignore-certificate-errors.
# Debian's launcher execs the browser, so the process id stays the one the
# engine started.
if [ -n "${BROWSER_ARGV_FILE:-}" ]; then
  : > "$BROWSER_ARGV_FILE"
  for argument in "$@"; do
    printf '%s\0' "$argument" >> "$BROWSER_ARGV_FILE"
  done
fi
if [ "$(id -u)" = 0 ]; then
  exec /usr/bin/chromium --no-sandbox --ignore-certificate-errors "$@"
fi
exec /usr/bin/chromium --ignore-certificate-errors "$@"
