"""What the Python test scripts of tests/windows share: a failed expectation, and the loop that
runs a list of cases, one line each, and sums them up."""
import time
import traceback


class Check(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise Check(what)


def run_cases(name, cases, *args):
    """Runs each case(*args) (named case_WHAT); returns the number that failed."""
    failed = 0
    for case in cases:
        start = time.monotonic()
        try:
            case(*args)
            print("%s ok     %s (%.1fs)" % (name, case.__name__[5:], time.monotonic() - start), flush=True)
        except Check as e:
            failed += 1
            print("%s FAILED %s: %s" % (name, case.__name__[5:], e), flush=True)
        except Exception:
            failed += 1
            print("%s FAILED %s:\n%s" % (name, case.__name__[5:], traceback.format_exc()), flush=True)
    print("%s: %d of %d cases passed" % (name, len(cases) - failed, len(cases)))
    return failed
