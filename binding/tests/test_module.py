"""The module itself: its names, its argument parsing and its cvar object."""

import ctypes
import pydoc
import re
from unittest import mock

import pytest

import _pelta
from conftest import parser_words

FUNCTIONS = [
    "configure",
    "restart",
    "renumber",
    "index_position",
    "save_position",
    "recall_position",
    "set_position",
    "command",
    "home",
    "absolute_position",
    "move_absolute",
    "move_relative",
]
TEXT_FORM = re.compile(r"_([0-9a-f]{%d})_p_termios" % (2 * ctypes.sizeof(ctypes.c_void_p)))
RECORD_SIZE = 60  # struct termios on Linux


def own_names(module):
    return [name for name in vars(module) if not (name.startswith("__") and name.endswith("__"))]


def record_address():
    digits = TEXT_FORM.fullmatch(_pelta.cvar.old_termios).group(1)
    return int.from_bytes(bytes.fromhex(digits), "little")


def record_bytes():
    return ctypes.string_at(record_address(), RECORD_SIZE)


def text_of(buffer):
    """The pointer text of a record of our own, as the module writes one."""
    address = ctypes.addressof(buffer).to_bytes(ctypes.sizeof(ctypes.c_void_p), "little")
    return "_" + address.hex() + "_p_termios"


def test_names_are_the_functions_in_table_order_then_cvar_and_nothing_documented():
    assert own_names(_pelta) == FUNCTIONS + ["cvar"]
    assert _pelta.__doc__ is None
    assert all(getattr(_pelta, name).__doc__ is None for name in FUNCTIONS)


def test_cvar_shows_itself_as_global_variables(capsys):
    cvar = _pelta.cvar
    assert type(cvar).__name__ == "swigvarlink"
    assert repr(cvar) == str(cvar) == "<Global variables>"
    print(cvar)
    assert capsys.readouterr().out == "<Global variables>\n"


@pytest.mark.parametrize("name", ["FD", "Fd", "old_Termios", "fd\0", "other", "_fd_", "__fd", "fd__", "__dict__\0"])
def test_any_other_name_is_unknown_both_ways(name):
    with pytest.raises(NameError, match="^Unknown C global variable$"):
        getattr(_pelta.cvar, name)
    with pytest.raises(NameError, match="^Unknown C global variable$"):
        setattr(_pelta.cvar, name, 1)


def test_python_tools_see_cvar_as_an_object_with_two_variables():
    cvar = _pelta.cvar
    _pelta.cvar.fd = 3
    assert not isinstance(cvar, int) and type(cvar).__name__ == "swigvarlink"
    assert cvar.__dict__ == {"fd": 3, "old_termios": cvar.old_termios}
    assert cvar.__dict__ is not cvar.__dict__
    assert {"fd", "old_termios"} <= set(dir(cvar))
    assert "cvar = <Global variables>" in pydoc.render_doc(_pelta, renderer=pydoc.plaintext)
    with mock.patch.object(cvar, "fd", 5):
        assert cvar.fd == 5
    assert cvar.fd == 3
    with pytest.raises(AttributeError):
        cvar.__nothing__
    for special in ("__doc__", "__class__", "__nothing__"):
        with pytest.raises(AttributeError):
            setattr(cvar, special, 1)
        with pytest.raises(AttributeError):
            delattr(cvar, special)
    assert type(cvar).__name__ == "swigvarlink" and cvar.fd == 3


@pytest.mark.parametrize("value", [-1, 0, 7, 2**31 - 1, -(2**31), True])
def test_fd_stores_any_int(value):
    _pelta.cvar.fd = value
    assert _pelta.cvar.fd == value


@pytest.mark.parametrize("value", ["7", 1.5, None, 2**31, -(2**31) - 1, 2**64, b"7"])
def test_fd_refuses_what_is_not_an_int_and_keeps_its_value(value):
    _pelta.cvar.fd = 5
    with pytest.raises(TypeError, match=r"^C variable 'fd \(int\)'$"):
        _pelta.cvar.fd = value
    assert _pelta.cvar.fd == 5


def test_fd_refuses_deletion():
    _pelta.cvar.fd = 5
    with pytest.raises(TypeError, match=r"^C variable 'fd \(int\)'$"):
        del _pelta.cvar.fd
    assert _pelta.cvar.fd == 5


def test_old_termios_reads_as_the_same_pointer_text_to_the_live_record():
    first, second = _pelta.cvar.old_termios, _pelta.cvar.old_termios
    assert first == second
    assert TEXT_FORM.fullmatch(first)
    pattern = (ctypes.c_ubyte * RECORD_SIZE)(*range(RECORD_SIZE))
    _pelta.cvar.old_termios = text_of(pattern)
    assert record_bytes() == bytes(range(RECORD_SIZE))
    assert _pelta.cvar.old_termios == first


class Holder:
    def __init__(self, this):
        self.this = this

    def __repr__(self):
        return f"Holder({self.this!r})"


class Text(str):
    pass


@pytest.mark.parametrize("wrap", [str, Text, Holder], ids=["text", "str subtype", "this attribute"])
def test_old_termios_copies_the_whole_record_that_a_text_names(wrap):
    pattern = (ctypes.c_ubyte * RECORD_SIZE)(*(255 - n for n in range(RECORD_SIZE)))
    _pelta.cvar.old_termios = wrap(text_of(pattern))
    assert record_bytes() == bytes(pattern)
    _pelta.cvar.old_termios = wrap(_pelta.cvar.old_termios)  # its own text: unchanged
    assert record_bytes() == bytes(pattern)


def made_up(address):
    return "_" + address.to_bytes(ctypes.sizeof(ctypes.c_void_p), "little").hex() + "_p_termios"


@pytest.mark.parametrize(
    "value",
    [
        5,
        None,
        "NULL",
        "abc",
        "",
        "_",
        "_12_p_termios",
        made_up(0),
        made_up(8),  # nothing is mapped at the bottom of memory
        made_up(0x7FFFFFFFFFFFF000),
        made_up(2**64 - 4096),
        Holder(5),
        Holder(None),
        Holder(b"_00"),
    ],
    ids=repr,
)
def test_old_termios_refuses_what_names_no_readable_record_and_keeps_it(value):
    before = record_bytes()
    with pytest.raises(TypeError, match=r"^C variable 'old_termios \(termios\)'$"):
        _pelta.cvar.old_termios = value
    assert record_bytes() == before


def test_old_termios_refuses_another_type_name_and_deletion():
    before = record_bytes()
    own = _pelta.cvar.old_termios
    for value in [own.replace("_p_termios", "_p_char"), own + "x", own + "\0", own.upper()]:
        with pytest.raises(TypeError, match=r"^C variable 'old_termios \(termios\)'$"):
            _pelta.cvar.old_termios = value
    with pytest.raises(TypeError, match=r"^C variable 'old_termios \(termios\)'$"):
        del _pelta.cvar.old_termios
    assert record_bytes() == before


def test_a_fresh_process_starts_with_fd_0_and_a_zero_record(chain):
    run = chain(
        """
        import ctypes, _pelta
        address = int.from_bytes(bytes.fromhex(_pelta.cvar.old_termios[1:17]), "little")
        print(_pelta.cvar.fd, ctypes.string_at(address, 60) == bytes(60))
        """
    )
    assert run.stdout == "0 True\n"


NOT_AN_INTEGER = "TypeError: an integer is required (got type %s)"
A_FLOAT = "TypeError: integer argument expected, got float"


@pytest.mark.parametrize(
    "call, error",
    [
        ("configure(1)", "TypeError: configure() takes exactly 0 arguments (1 given)"),
        ("configure(None)", "TypeError: configure() takes exactly 0 arguments (1 given)"),
        ("configure(port=1)", "TypeError: configure() takes no keyword arguments"),
        ("restart(0)", "TypeError: restart() takes exactly 0 arguments (1 given)"),
        ("renumber(0)", "TypeError: renumber() takes exactly 0 arguments (1 given)"),
        ("home()", "TypeError: home() takes exactly 1 argument (0 given)"),
        ("home(1, 2)", "TypeError: home() takes exactly 1 argument (2 given)"),
        ("home('1')", parser_words("TypeError: 'str' object cannot be interpreted as an integer", NOT_AN_INTEGER % "str")),
        ("home(1.0)", parser_words("TypeError: 'float' object cannot be interpreted as an integer", A_FLOAT)),
        ("home(2**31)", "OverflowError: signed integer is greater than maximum"),
        ("home(-2**31 - 1)", "OverflowError: signed integer is less than minimum"),
        ("move_absolute(1)", "TypeError: move_absolute() takes exactly 2 arguments (1 given)"),
        ("move_absolute(stage=1, position=2)", "TypeError: move_absolute() takes no keyword arguments"),
        ("move_absolute(1, 2**63)", "OverflowError: Python int too large to convert to C long"),
        ("move_absolute(1, 2**31)", "OverflowError: signed integer is greater than maximum"),
        ("move_relative(1, 2**32 + 1)", "OverflowError: signed integer is greater than maximum"),
        ("set_position(1, -2**31 - 1)", "OverflowError: signed integer is less than minimum"),
        ("command(1, 20, 2**32)", "OverflowError: signed integer is greater than maximum"),
        ("command(1, 20, -2**31 - 1)", "OverflowError: signed integer is less than minimum"),
        ("command(1, 2)", "TypeError: command() takes exactly 3 arguments (2 given)"),
        ("set_position(1, None)",
         parser_words("TypeError: 'NoneType' object cannot be interpreted as an integer", NOT_AN_INTEGER % "NoneType")),
        ("save_position(1, 2)", "TypeError: expected str, bytes or os.PathLike object, not int"),
        ("save_position('a\\0b', 2)", "ValueError: embedded null byte"),
        ("save_position(b'a\\0b', 2)", "ValueError: embedded null byte"),
        ("save_position('a', 2.0)", parser_words("TypeError: 'float' object cannot be interpreted as an integer", A_FLOAT)),
        ("recall_position('a')", "TypeError: recall_position() takes exactly 2 arguments (1 given)"),
        ("index_position('a', '1')",
         parser_words("TypeError: 'str' object cannot be interpreted as an integer", NOT_AN_INTEGER % "str")),
    ],
)
def test_arguments_that_do_not_fit_never_reach_the_library(chain, call, error):
    run = chain(
        f"""
        import _pelta
        _pelta.cvar.fd = 0           # a call that got through would refuse and print
        try:
            _pelta.{call}
        except Exception as problem:
            print(f"{{type(problem).__name__}}: {{problem}}")
        print(_pelta.cvar.fd)
        """
    )
    assert run.stdout == f"{error}\n0\n"
    assert run.sent == []
