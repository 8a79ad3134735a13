"""What the strict fakes share: leaving a `with` block stops the fake and,
when the block itself did not fail, raises on every violation it saw."""


class StrictFake:
    """A subclass has start() (returning itself), stop(), violations() and
    LABEL, the fake's name in the failure."""
    LABEL = "fake"

    def assert_clean(self):
        found = self.violations()
        if found:
            raise AssertionError("%s violations:\n  %s" % (self.LABEL, "\n  ".join(found)))

    def __enter__(self):
        return self.start()

    def __exit__(self, exc_type, exc, tb):
        self.stop()
        if exc_type is None:
            self.assert_clean()
        return False
