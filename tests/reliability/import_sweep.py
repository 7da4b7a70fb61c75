"""The import of Radikon with each of the interpreter's allocations failing in
turn (_testcapi.set_nomemory, the n-th alone), each in a forked child, since
only a process's first import runs the module's start-up. The extension
loader's two steps (create the module, execute it) are what is swept, under
the plain name or, with ``--name pkg.Radikon``, as a submodule.

In the child the import must either succeed or fail with MemoryError, leaving
no half-filled module under "Radikon" in sys.modules (nor taking away the
module that ``--plain-name-taken`` puts there first); after a failure a second
import must succeed, since a failed start-up leaves nothing in the way of the
next one. Either way the module must then work. The child tells the parent
through its exit status (a normal exit, so that everything a process
writes at exit is written); the parent stops once many allocations in a row had
no effect, and exits 0, or 1 naming the allocation that went wrong.

CPython before the fix of gh-109700 (3.13.0 has it) corrupts a dict whose
insertion fails in PyDict_SetDefaultRef and reports success; readying a type
goes through it, so a failure there leaves the type broken, and the import
then fails with SystemError, or the process crashes in the next collection or
import. On such an interpreter those outcomes are counted as the
interpreter's, listed, and the sweep goes on.
"""

import _imp
import argparse
import gc
import importlib.util
import os
import sys
import traceback
import types

import _testcapi

CLEAN_RUN = 40
SUCCEEDED, RECOVERED, INTERPRETER_FAULT = 10, 11, 12  # exit statuses of the child


def setdefault_survives_failure():
    """False where a failed insertion in dict.setdefault corrupts the dict."""
    table = {str(index): index for index in range(5)}  # the next insertion resizes
    _testcapi.set_nomemory(0, 1)
    try:
        table.setdefault("new", 0)
    except MemoryError:
        pass
    except SystemError:
        return False
    finally:
        _testcapi.remove_mem_hooks()
    return len(table) == 5


def load(module_spec):
    """The extension loader's own two steps, called straight: the import
    system's Python code around them has failure modes of its own (a module
    lock it cannot allocate is a RuntimeError)."""
    module = _imp.create_dynamic(module_spec)
    _imp.exec_dynamic(module)
    return module


def works(module):
    stemmer = module.Radikon("english", 5)
    assert stemmer.stemWords(["running", b"cats", "running"]) == ["run", b"cat", "run"]
    assert "english" in module.algorithms() and module.version() == "3.1.0"


def child(n, module_spec, interpreter_is_sound, plain_entry):
    arm, disarm = _testcapi.set_nomemory, _testcapi.remove_mem_hooks
    sys._getframe()
    arm(n, n + 1)
    try:
        module = load(module_spec)
        error = None
    except BaseException as raised:
        error = raised
    finally:
        disarm()
    if error is not None:
        if not interpreter_is_sound and isinstance(error, SystemError):
            return INTERPRETER_FAULT
        if not isinstance(error, MemoryError):
            print(f"allocation {n}: the import raised {error!r}")
            return 1
        left = sys.modules.get("Radikon")
        if left is not plain_entry:
            print(f"allocation {n}: a failed import left {left!r} in sys.modules")
            return 1
        gc.collect()
        module = load(module_spec)
    works(module)
    return SUCCEEDED if error is None else RECOVERED


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--name", default="Radikon", help="the name to load the module under")
    parser.add_argument("--plain-name-taken", action="store_true",
                        help='with another module in sys.modules under "Radikon" already')
    options = parser.parse_args()
    origin = importlib.util.find_spec("Radikon").origin
    module_spec = importlib.util.spec_from_file_location(options.name, origin)
    plain_entry = None
    if options.plain_name_taken:
        plain_entry = sys.modules["Radikon"] = types.ModuleType("Radikon")
    sound = setdefault_survives_failure()
    clean = n = failures = 0
    faults = []
    while clean < CLEAN_RUN:
        pid = os.fork()
        if pid == 0:
            try:
                code = child(n, module_spec, sound, plain_entry)
            except BaseException:
                traceback.print_exc()
                code = 1
            # A normal exit, not os._exit: coverage counters are written at exit.
            raise SystemExit(code)
        _, status = os.waitpid(pid, 0)
        code = os.WEXITSTATUS(status) if os.WIFEXITED(status) else None
        if code == INTERPRETER_FAULT or (code is None and not sound):
            faults.append(n)
            code = RECOVERED
        if code not in (SUCCEEDED, RECOVERED):
            sys.exit(f"allocation {n}: the child ended with status {status:#x}")
        failures += code == RECOVERED
        clean = 0 if code == RECOVERED else clean + 1
        n += 1
    assert failures > len(faults), "no failed allocation made the import fail: nothing was tested"
    print(f"import as {options.name}{' (plain name taken)' * options.plain_name_taken}: {n - CLEAN_RUN} allocations swept, {failures} failed the "
          f"import; the interpreter's own fault took {len(faults)}: {faults}")


if __name__ == "__main__":
    main()
