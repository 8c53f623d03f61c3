"""The package's hand-written names and numbers against the channel schema the library is built
from (ORVEX_SCHEMA_DUMP prints it; the build's test names it, and a missing one fails)."""

import ctypes
import dataclasses
import json
import os
import subprocess

import pytest

from orvex import _native, model


@pytest.fixture(scope="module")
def schema():
    program = os.environ.get("ORVEX_SCHEMA_DUMP")
    if not program or not os.access(program, os.X_OK):
        pytest.fail(f"ORVEX_SCHEMA_DUMP must name the program built by the project, got {program!r}")
    return json.loads(subprocess.run([program], check=True, capture_output=True, text=True).stdout)


def test_channel_structure_has_the_schema_fields_in_field_order(schema):
    by_number = sorted(schema["fields"], key=lambda f: f["field"])
    expected = [("size", ctypes.c_uint32), ("channel", ctypes.c_int32), ("known", ctypes.c_int32)]
    expected += [(f["c_name"], ctypes.c_int32) for f in by_number]
    assert _native.Channel._fields_ == expected
    assert ctypes.sizeof(_native.Channel) == 4 * len(expected)
    assert _native.CHANNELS == schema["channels"]


def test_field_numbers(schema):
    expected = {f["key"].upper(): f["field"] for f in schema["fields"]}
    expected.update({name.upper(): number for name, number in schema["field_numbers"].items()})
    assert {f.name: f.value for f in model.Field} == expected


def test_event_kinds(schema):
    assert {k.name: k.value for k in model.EventKind} == {name.upper(): n + 1 for n, name in enumerate(schema["events"])}


def test_lamp_states_and_known_groups(schema):
    (lamp,) = [f for f in schema["fields"] if f["key"] == "lamp"]
    assert {m.name: m.value for m in model.Lamp} == {name.upper(): n for n, name in enumerate(lamp["choices"])}
    assert {str(m) for m in model.Lamp} == set(lamp["choices"])
    groups = {name.upper(): 1 << n for n, name in enumerate(schema["groups"])}
    assert {m.name: m.value for m in model.Known if m.value} == groups


def test_trigger_defaults_and_names(schema):
    trigger = [f for f in schema["fields"] if f["group"] == "trigger"]
    defaults = {f.name: f.default for f in dataclasses.fields(model.Trigger)}
    assert set(defaults) == {f["c_name"].removeprefix("trigger_") for f in trigger}
    assert _native.TRIGGER_BITS == {name: 1 << n for n, name in enumerate(defaults)}
    for f in trigger:
        assert defaults[f["c_name"].removeprefix("trigger_")] == f["default"], f["key"]
