"""Module start-up: the module object, its attributes, and the process-wide
rules (one module object, one interpreter).

Anything that imports, re-imports or loads the extension in an unusual way
runs in a fresh process: the module's records cannot be reset.
"""

import importlib.machinery
import os
import re
import subprocess
import sys
import sysconfig

import pytest

import Radikon

MODULE_DOC = "Radikon: stemming algorithms from the snowball project.\n\n"
REINIT = "Module 'Radikon' has already been imported. Re-initialisation is not supported."
INTERP_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one "
    "interpreter per process."
)

# Snippet prologue: where the shared library is, without importing it.
FIND = """
    import importlib.util, importlib.machinery, sys, types
    ORIGIN = importlib.util.find_spec("Radikon").origin
"""

# Runs the module definition's create and exec steps directly, so anything
# at all can stand in for the ModuleSpec (the import system insists on a name
# and an origin before it calls the creation step).
BY_DEF = FIND, """
    import ctypes
    _lib = ctypes.PyDLL(ORIGIN)
    _lib.PyInit_Radikon.restype = ctypes.c_void_p
    _lib.PyInit_Radikon.argtypes = []
    _api = ctypes.pythonapi
    _api.PyModule_FromDefAndSpec2.restype = ctypes.py_object
    _api.PyModule_FromDefAndSpec2.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
    _api.PyModule_ExecDef.restype = ctypes.c_int
    _api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    DEF = _lib.PyInit_Radikon()

    def create(module_spec):
        return _api.PyModule_FromDefAndSpec2(DEF, module_spec, sys.api_version)

    def execute(module):
        _api.PyModule_ExecDef(module, DEF)
"""


def lines(output):
    return output.strip().splitlines()


# --- the imported module ---------------------------------------------------


def test_module_attributes():
    assert Radikon.__name__ == "Radikon"
    assert Radikon.__doc__ == MODULE_DOC
    assert Radikon.__docformat__ == "restructuredtext en"
    assert type(Radikon.Radikon) is type
    assert Radikon.Radikon.__module__ == "Radikon"
    assert {n for n in vars(Radikon) if not n.startswith("_")} == {
        "Radikon",
        "algorithms",
        "version",
    }
    assert sys.modules["Radikon"] is Radikon


def test_import_spec_attributes():
    module_spec = Radikon.__spec__
    assert module_spec.name == "Radikon"
    assert isinstance(Radikon.__loader__, importlib.machinery.ExtensionFileLoader)
    assert Radikon.__loader__ is module_spec.loader
    assert Radikon.__file__ == module_spec.origin
    assert Radikon.__package__ == ""
    assert not hasattr(Radikon, "__path__")


def test_build_for_another_python_warns_at_start_up(python):
    """The start-up check compares the running interpreter with the headers the
    module was compiled with. RADIKON_OTHER_BUILD names an extension built for
    an older minor version that this interpreter still loads (the wheel matrix
    passes the cp313 build to the cp314 check)."""
    other = os.environ.get("RADIKON_OTHER_BUILD")
    if not other:
        pytest.skip("RADIKON_OTHER_BUILD names no extension built for another Python")
    compiled = "3." + re.search(r"\.cpython-3(\d+)", other)[1]
    # The warning raised as an error stops the start-up there: past it, code
    # compiled for another version's object layouts would run.
    out = python(f"""
        import importlib.machinery, importlib.util, warnings
        warnings.simplefilter("error", RuntimeWarning)
        loader = importlib.machinery.ExtensionFileLoader("Radikon", {other!r})
        module_spec = importlib.util.spec_from_file_location("Radikon", {other!r}, loader=loader)
        try:
            loader.exec_module(importlib.util.module_from_spec(module_spec))
        except RuntimeWarning as e:
            print("RuntimeWarning:", e)
    """)
    running = "%d.%d" % sys.version_info[:2]
    assert compiled != running
    assert lines(out) == [
        f"RuntimeWarning: compile time Python version {compiled} of module 'Radikon' "
        f"does not match runtime version {running}",
    ]


# --- one module object per process ------------------------------------------


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"),
                    reason="only a free-threaded interpreter can run without the GIL")
def test_import_leaves_the_gil_off():
    # A module that does not declare it can run without the GIL turns it on, with a
    # RuntimeWarning, unless PYTHON_GIL forces the choice: the child runs without it.
    # The command's modules (its word splitter among them) count as much as Radikon.
    env = {name: value for name, value in os.environ.items() if name != "PYTHON_GIL"}
    proc = subprocess.run(
        [sys.executable, "-W", "error", "-c", "import sys, Radikon, _radikon.cli; print(sys._is_gil_enabled())"],
        capture_output=True, text=True, timeout=60, env=env,
    )
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "False\n", "")


def test_reimport_returns_the_same_module(python):
    out = python("""
        import importlib, sys
        import Radikon as first
        objects = (first.Radikon, first.algorithms, first.version)
        first.marker = "kept"
        import Radikon as second
        print(second is first)

        del sys.modules["Radikon"]
        del first.version   # comes back only if start-up ran again
        import Radikon as third
        print(third is first, sys.modules["Radikon"] is first)
        print(third.Radikon is objects[0], third.algorithms is objects[1])
        print(hasattr(third, "version"), third.marker)

        print(importlib.reload(third) is first, sys.modules["Radikon"] is first)
        print(first.Radikon is objects[0], first.algorithms is objects[1])
        print(hasattr(first, "version"), first.marker)
        print(first.Radikon("english").stemWord("running"))
    """)
    assert lines(out) == [
        "True",
        "True True",
        "True True",
        "False kept",
        "True True",
        "True True",
        "False kept",
        "run",
    ]


def test_second_module_object_is_refused(python):
    out = python(*BY_DEF, """
        module_spec = importlib.util.find_spec("Radikon")
        a = importlib.util.module_from_spec(module_spec)
        b = importlib.util.module_from_spec(module_spec)
        print(a is not b, "Radikon" in sys.modules)
        module_spec.loader.exec_module(a)
        print(sys.modules.get("Radikon") is a)
        try:
            module_spec.loader.exec_module(b)
        except RuntimeError as e:
            print("RuntimeError:", e)
        else:
            print("no error")
        print(hasattr(b, "Radikon"), hasattr(b, "algorithms"))
        # The import system runs a module's exec step only once; going through
        # the definition runs the module's own guard again: the recorded
        # module is left as it is, any other is still refused.
        functions = a.algorithms, a.version
        execute(a)
        print(a.algorithms is functions[0], a.version is functions[1])
        try:
            execute(b)
        except RuntimeError as e:
            print("RuntimeError:", e)
        print(importlib.util.module_from_spec(module_spec) is a)
        import Radikon
        print(Radikon is a, Radikon.version())
    """)
    assert lines(out) == [
        "True False",
        "True",
        "RuntimeError: " + REINIT,
        "False False",
        "True True",
        "RuntimeError: " + REINIT,
        "True",
        "True 3.1.0",
    ]


# --- attributes copied from the ModuleSpec -------------------------------------


@pytest.mark.parametrize(
    "spec_fields, expected",
    [
        (
            "parent=None, submodule_search_locations=None",
            "loader=True file=True package=None path=absent",
        ),
        (
            "parent='', submodule_search_locations=LOCATIONS",
            "loader=True file=True package='' path=True",
        ),
        (
            "parent='pkg', submodule_search_locations=LOCATIONS",
            "loader=True file=True package='pkg' path=True",
        ),
    ],
    ids=["usual", "with-path", "with-parent"],
)
def test_spec_attributes_are_copied(python, spec_fields, expected):
    out = python(FIND, f"""
        loader = importlib.machinery.ExtensionFileLoader("Radikon", ORIGIN)
        LOCATIONS = ["/nowhere"]
        module_spec = types.SimpleNamespace(name="Radikon", loader=loader, origin=ORIGIN, {spec_fields})
        m = loader.create_module(module_spec)
        d = vars(m)
        print(
            f"loader={{d['__loader__'] is loader}}",
            f"file={{d.get('__file__') == ORIGIN}}",
            f"package={{d['__package__']!r}}",
            "path=" + (str(d['__path__'] is LOCATIONS) if '__path__' in d else "absent"),
        )
        loader.exec_module(m)
        print(sys.modules["Radikon"] is m, m.version())
    """)
    assert lines(out) == [expected, "True 3.1.0"]


def test_spec_without_optional_attributes(python):
    # A stand-in ModuleSpec with nothing but a name: no origin, loader, parent
    # or search locations. Missing attributes are skipped, not errors.
    out = python(*BY_DEF, """
        m = create(types.SimpleNamespace(name="Radikon"))
        d = vars(m)
        print(m.__name__, "__file__" in d, "__path__" in d, d.get("__loader__"), d.get("__package__"))
        execute(m)
        print(sys.modules["Radikon"] is m, m.algorithms() == m.algorithms(), m.version())
        import Radikon
        print(Radikon is m)
    """)
    assert lines(out) == ["Radikon False False None None", "True True 3.1.0", "True"]


# --- loaded under a dotted name --------------------------------------------------


@pytest.mark.parametrize("key_taken", [False, True], ids=["key-free", "key-taken"])
def test_loaded_as_a_submodule(python, key_taken):
    out = python(FIND, f"""
        taken = {key_taken}
        placeholder = object()
        if taken:
            sys.modules["Radikon"] = placeholder
        # The init symbol is still PyInit_Radikon: only the last component counts.
        loader = importlib.machinery.ExtensionFileLoader("pkg.Radikon", ORIGIN)
        module_spec = importlib.util.spec_from_file_location("pkg.Radikon", ORIGIN, loader=loader)
        m = importlib.util.module_from_spec(module_spec)
        loader.exec_module(m)
        print(m.__name__, m.__package__, m.version())
        held = sys.modules.get("Radikon")
        print("module" if held is m else "placeholder" if held is placeholder else repr(held))
        print("pkg.Radikon" in sys.modules)
    """)
    assert lines(out) == [
        "pkg.Radikon pkg 3.1.0",
        "placeholder" if key_taken else "module",
        "False",
    ]


# --- one interpreter per process ------------------------------------------------

SUBINTERPRETERS = """
    import _interpreters

    def import_in_new_interpreter(config):
        interp = _interpreters.create(config)
        try:
            err = _interpreters.run_string(interp, "import Radikon")
        finally:
            _interpreters.destroy(interp)
        print("ok" if err is None else f"{err.type.__name__}: {err.msg}")
"""


def test_other_interpreter_is_refused(python):
    # A "legacy" interpreter shares the GIL, so the interpreter lets it load
    # modules that have not declared per-interpreter support and the import
    # reaches the module's creation step.
    out = python(SUBINTERPRETERS, """
        import Radikon
        import_in_new_interpreter("legacy")
        import_in_new_interpreter("legacy")
        import_in_new_interpreter(_interpreters.new_config("legacy"))
        print(Radikon.Radikon("english").stemWord("running"))
    """)
    assert lines(out) == ["ImportError: " + INTERP_CHANGE] * 3 + ["run"]


def test_refused_before_creation_does_not_claim_the_process(python):
    # An isolated interpreter (own GIL) turns the module away before the
    # creation step runs, so the main interpreter can still be the first.
    out = python(SUBINTERPRETERS, """
        import_in_new_interpreter("isolated")
        import Radikon
        print(Radikon.version())
        import_in_new_interpreter("legacy")
    """)
    out_lines = lines(out)
    assert out_lines[0].startswith("ImportError: ")
    assert INTERP_CHANGE not in out_lines[0]
    assert out_lines[1:] == ["3.1.0", "ImportError: " + INTERP_CHANGE]


def test_first_interpreter_keeps_the_module(python):
    # The two interpreters write through stdout objects of their own, whose
    # buffers reach the pipe in an order that differs between CPython
    # releases: each interpreter's lines are checked in their own order.
    out = python(SUBINTERPRETERS, """
        first = _interpreters.create("legacy")
        err = _interpreters.run_string(first, (
            "import Radikon; print('legacy:', Radikon.Radikon('english').stemWord('running'))"))
        print(err)
        try:
            import Radikon
        except ImportError as e:
            print("ImportError:", e)
        import_in_new_interpreter("legacy")
        err = _interpreters.run_string(first, (
            "import sys; del sys.modules['Radikon']; import Radikon; print('legacy:', Radikon.version())"))
        print(err)
        _interpreters.destroy(first)
    """)
    legacy = [line for line in lines(out) if line.startswith("legacy: ")]
    main = [line for line in lines(out) if not line.startswith("legacy: ")]
    assert legacy == ["legacy: run", "legacy: 3.1.0"]
    assert main == [
        "None",
        "ImportError: " + INTERP_CHANGE,
        "ImportError: " + INTERP_CHANGE,
        "None",
    ]


def test_failed_import_still_claims_the_process(python):
    # The creation step fails after it has recorded the interpreter (an attribute
    # of the ModuleSpec raises); that interpreter stays the only one allowed.
    out = python(FIND, SUBINTERPRETERS, """
        class Spec:
            name = "Radikon"
            origin = ORIGIN
            loader = None
            @property
            def parent(self):
                raise LookupError("no parent today")
        loader = importlib.machinery.ExtensionFileLoader("Radikon", ORIGIN)
        try:
            loader.create_module(Spec())
        except LookupError as e:
            print("LookupError:", e)
        import_in_new_interpreter("legacy")
        import Radikon
        print(Radikon.version())
    """)
    assert lines(out) == [
        "LookupError: no parent today",
        "ImportError: " + INTERP_CHANGE,
        "3.1.0",
    ]
