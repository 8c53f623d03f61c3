"""Every command through the package, checked by what a fresh read of the controller shows."""

import json

import pytest

import orvex
from orvex import Trigger


def fresh_state(controller, number):
    return controller.read_config().channel(number)


def set_output(ch):
    ch.output = True


def set_current(ch):
    ch.current = 120


def set_max_current(ch):
    ch.max_current = 65535


def set_trigger(ch):
    ch.trigger = Trigger(on=True, external=True, frequency_hz=255, edge=True, low_or_falling=True,
                         delay=5000, delay_ms=True, duration=65535, duration_ms=True)


def update_delay(ch):
    ch.update_trigger(delay=20, delay_ms=True)


def boost_on(ch):
    ch.boost = 150


@pytest.mark.parametrize("command, expected", [
    (set_output, {"output": True}),
    (set_current, {"current": 120}),
    (set_max_current, {"max_current": 65535, "max_current_auto": False}),
    (set_trigger, {"trigger": Trigger(True, True, 255, True, True, 5000, True, 65535, True)}),
    (update_delay, {"trigger": Trigger(delay=20, delay_ms=True)}),
    (boost_on, {"boost_on": True, "boost_percent": 150}),
], ids=lambda v: getattr(v, "__name__", ""))
def test_a_command_reaches_the_controller_and_only_its_channel(controller, sim, command, expected):
    before = controller.read_config()
    command(controller.channels[4])
    # The handle shows what the controller accepted without reading again...
    shown = controller.channels[4].state
    # ...and the controller holds it.
    after = fresh_state(controller, 4)
    for name, value in expected.items():
        assert (getattr(shown, name), getattr(after, name)) == (value, value)
    assert fresh_state(controller, 3) == before.channel(3)


def test_values_that_fit_the_wire_go_out_exactly_as_given(controller, sim):
    controller.channels[2].current = 0x0123
    assert sim.frames()[-1].startswith("64 06 10 01 02 02 01 23")


def test_boost_off_keeps_the_channel_reading_none(controller, sim):
    ch = controller.channels[6]
    ch.boost = 200
    ch.boost = None
    assert ch.boost is None
    assert fresh_state(controller, 6).boost is None


def test_properties_read_the_last_configuration_until_read_again(controller, sim):
    assert controller.channels[1].current == 0
    # Another program's change, past this handle's record of what it sent.
    orvex._native.lib.orvex_set_current(controller._handle, 1, 77)
    assert controller.channels[1].current == 0
    controller.read_config()
    assert controller.channels[1].current == 77


@pytest.mark.parametrize("lower", [
    lambda ch: setattr(ch, "max_current", 120),
    lambda ch: ch.measure_max_current(),  # the simulator measures 120 on channel 1
], ids=["by_hand", "measured"])
def test_lowering_the_maximum_below_the_current_lowers_the_cached_current_as_the_controller_does(start_sim, lower):
    sim = start_sim("--measured", "1=120")
    with orvex.Controller(sim.path) as c:
        c.read_config()
        c.channels[1].current = 300
        lower(c.channels[1])
        assert c.channels[1].current == 120
        assert fresh_state(c, 1).current == 120


def test_measured_maximum_is_returned_and_marked_automatic(start_sim):
    sim = start_sim("--measured", "2=250")
    with orvex.Controller(sim.path) as c:
        assert c.channels[2].measure_max_current() == 250
        assert c.channels[2].max_current_auto
        assert fresh_state(c, 2).max_current_auto


def test_lamp_state_and_device_number_are_read(start_sim):
    sim = start_sim("--address", 9, "--lamp", "5=short")
    with orvex.Controller(sim.path, device=9) as c:
        config = c.read_config()
        assert config.device_number == 9
        assert [ch.lamp for ch in c.channels][3:6] == [orvex.Lamp.NORMAL, orvex.Lamp.SHORT, orvex.Lamp.NORMAL]
        # Printed as orvexctl prints it.
        assert (str(c.channels[5].lamp), f"{c.channels[4].lamp}") == ("short", "normal")


def test_new_device_number_is_used_by_later_commands(controller, sim):
    controller.set_device_number(7)
    assert controller.device == 7
    assert controller.read_config().device_number == 7
    assert sim.frames()[-1].startswith("64 06 10 07")


def test_scan_finds_the_device_numbers_that_answer(start_sim):
    sim = start_sim("--address", 12)
    with orvex.Controller(sim.path, timeout=0.5) as c:
        assert c.scan() == [12]


def test_dump_applied_to_another_controller_gives_the_same_channels(start_sim):
    source, target = start_sim(), start_sim()
    with orvex.Controller(source.path) as a, orvex.Controller(target.path) as b:
        a.channels[3].current = 90
        a.channels[3].output = True
        a.channels[8].update_trigger(on=True, delay=300)
        document = a.dump_json()
        assert b.apply_json(document) == 16
        assert b.read_config().channels == a.read_config().channels
        # A parsed document is taken as well.
        parsed = json.loads(document)
        assert b.apply_json(parsed) == 16


def test_list_ports_names_each_port():
    ports = orvex.list_ports()
    # The test machines have a serial port (ttyS0 at least); an empty list is a failure, not a pass.
    assert ports, "no serial port listed"
    assert all(isinstance(p, orvex.PortInfo) and p.name for p in ports)


def test_library_version_is_the_packages():
    assert orvex.library_version() == orvex.__version__


@pytest.mark.parametrize("line, mode", [("echo", "auto"), ("echo", "on"), ("usb", "auto"), ("usb", "off")])
def test_the_echo_of_a_command_is_never_its_answer(start_sim, line, mode):
    sim = start_sim("--line", line, "--refuse", 2)
    with orvex.Controller() as c:
        c.echo = mode
        c.open(sim.path)
        assert c.echo == mode
        with pytest.raises(orvex.RefusedError):
            c.channels[2].output = True


def test_an_unknown_echo_mode_is_refused():
    c = orvex.Controller()
    with pytest.raises(ValueError, match="echo must be one of auto, on, off, got 'sometimes'"):
        c.echo = "sometimes"
    assert c.echo == "auto"
