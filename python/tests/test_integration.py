"""What an integrator relies on: the constants of orvex.h, names that shadow nothing, logging, types."""

import builtins
import ctypes
import logging
import os
import re

import orvex
from orvex import _native
from orvex.model import EventKind, Field, Known, Lamp

HEADER = os.path.join(os.path.dirname(__file__), "..", "..", "capi", "orvex.h")


def _defines():
    with open(HEADER) as header:
        return {name: int(value.strip("()"), 0)
                for name, value in re.findall(r"^#define (ORVEX_\w+) (\(?-?(?:0x)?[0-9A-Fa-f]+\)?)", header.read(), re.M)}


def _struct_members(name):
    with open(HEADER) as header:
        text = header.read()
    body = re.search(r"typedef struct %s \{(.*?)\} %s;" % (name, name), text, re.S).group(1)
    body = re.sub(r"/\*.*?\*/", "", body, flags=re.S)
    return re.findall(r"\b(\w+)(?:\[\w+\])?;", body)


def test_the_constants_are_those_of_the_header():
    d = _defines()
    assert d["ORVEX_ABI_MAJOR"] == _native.ABI_MAJOR
    for name in ("OK", "E_ARG", "E_CLOSED", "E_OPEN", "E_LOST", "E_TIMEOUT", "E_MALFORMED", "E_REFUSED",
                 "E_BUFFER", "E_SYSTEM", "CHANNELS", "DUMP_MAX", "MESSAGE_MAX"):
        assert getattr(_native, name) == d["ORVEX_" + name], name
    assert {f"ORVEX_LAMP_{m.name}": m.value for m in Lamp} == {k: v for k, v in d.items() if k.startswith("ORVEX_LAMP_")}
    assert {f"ORVEX_KNOWN_{m.name}": m.value for m in Known if m.value} == \
        {k: v for k, v in d.items() if k.startswith("ORVEX_KNOWN_")}
    assert {f"ORVEX_EVENT_{m.name}": m.value for m in EventKind} == \
        {k: v for k, v in d.items() if k.startswith("ORVEX_EVENT_")}
    assert {f"ORVEX_FIELD_{m.name}": m.value for m in Field} == {k: v for k, v in d.items() if k.startswith("ORVEX_FIELD_")}
    steps = {k: v for k, v in d.items() if k.startswith("ORVEX_STEP_")}
    assert {("ORVEX_STEP_" + name.replace("maximum ", "max_").upper()): n for n, name in _native.STEPS.items()} == steps
    header_bits = {k: v for k, v in d.items() if k.startswith("ORVEX_TRIGGER_")}
    assert sorted(_native.TRIGGER_BITS.values()) == sorted(header_bits.values())


def test_the_structs_are_those_of_the_header():
    for c_name, struct in (("orvex_trigger", _native.Trigger), ("orvex_channel", _native.Channel),
                           ("orvex_config", _native.Config), ("orvex_event", _native.Event),
                           ("orvex_error_info", _native.ErrorInfo)):
        assert [f[0] for f in struct._fields_] == _struct_members(c_name), c_name
        assert all(f[1] in (ctypes.c_int32, ctypes.c_uint32) for f in struct._fields_), c_name


def test_import_star_shadows_no_builtin():
    namespace = {}
    exec("from orvex import *", namespace)
    shadowed = sorted(set(namespace) & set(dir(builtins)) - {"__builtins__"})
    assert shadowed == []
    assert issubclass(orvex.AnswerTimeoutError, builtins.TimeoutError)
    assert orvex.TimeoutError is orvex.AnswerTimeoutError


def test_frames_are_logged_to_the_orvex_logger_at_debug(sim, caplog):
    with caplog.at_level(logging.DEBUG, logger="orvex"):
        with orvex.Controller(sim.path) as c:
            c.channels[1].output = True
    frames = [r.getMessage() for r in caplog.records if r.name == "orvex"]
    assert frames == ["TX 64 06 10 01 01 01 00 01 D3 AC 84", "RX 64"]


def test_the_package_says_it_carries_types():
    assert os.path.isfile(os.path.join(os.path.dirname(orvex.__file__), "py.typed"))


def test_docstrings_give_the_timeout_as_the_wait_for_the_whole_answer():
    for doc in (orvex.Controller.__doc__, orvex.Controller.timeout.__doc__):
        assert "whole answer" in doc and "silence" not in doc
