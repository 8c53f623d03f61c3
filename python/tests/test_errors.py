"""Failures arrive as the exception of their kind, with the code and the channel; bad input
never reaches the line."""

import builtins
import os
import pickle

import pytest

import orvex

READ_FRAME = "64 06 10 01 03 FF 00 00 72 24 84"

# One channel as orvexctl dump writes it, with a current one above its 16-bit field.
CURRENT_TOO_BIG = {"address": 1, "channels": [{
    "channel": 1, "output": False, "lamp": "normal", "current": 65536, "max_current": 400,
    "max_current_auto": False, "trigger": False, "source": "internal", "frequency": 50, "mode": "level",
    "polarity": "high", "delay": 10, "delay_unit": "us", "duration": 100, "duration_unit": "us",
    "boost": False, "boost_percent": 100}]}


def test_a_refusal_names_its_channel_and_leaves_the_others_working(start_sim):
    sim = start_sim("--refuse", 5)
    with orvex.Controller(sim.path) as c:
        with pytest.raises(orvex.RefusedError) as refused:
            c.channels[5].output = True
        assert (refused.value.code, refused.value.channel, refused.value.name) == (-7, 5, "refused")
        assert isinstance(refused.value, orvex.Error)
        assert "channel 5" in str(refused.value)
        copy = pickle.loads(pickle.dumps(refused.value))
        assert (type(copy), copy.code, copy.channel, str(copy)) == (
            orvex.RefusedError, -7, 5, str(refused.value))
        # A refused command changes nothing the handle shows.
        assert c.channels[5].output is False
        c.channels[6].output = True
        assert c.read_config().channel(6).output


def test_silence_is_a_timeout(start_sim):
    sim = start_sim("--silent")
    with orvex.Controller(sim.path, timeout=0.5) as c:
        with pytest.raises(orvex.TimeoutError) as timeout:
            c.read_config()
    assert timeout.value.code == -5
    # Code catching the built-in kind catches it as well.
    assert isinstance(timeout.value, builtins.TimeoutError)


@pytest.mark.parametrize("port, kind, builtin, words", [
    ("{tmp}/no-such-port", orvex.PortMissingError, builtins.FileNotFoundError, "no such port"),
    ("/dev/null", orvex.PortNotSerialError, None, "not a serial device"),
    ("{tmp}", orvex.PortNotSerialError, None, "not a serial device (a directory)"),
])
def test_a_port_that_cannot_be_opened_says_why(tmp_path, port, kind, builtin, words):
    port = port.format(tmp=tmp_path)
    with pytest.raises(orvex.PortOpenError) as failure:
        orvex.Controller(port)
    assert type(failure.value) is kind
    assert failure.value.code == -3
    assert f"cannot open port {port}: {words}" in str(failure.value)
    if builtin:
        assert isinstance(failure.value, builtin)


def test_a_busy_port_names_the_process_holding_it(sim):
    with orvex.Controller(sim.path):
        with pytest.raises(orvex.PortBusyError) as busy:
            orvex.Controller(sim.path)
    assert busy.value.holder_pid == os.getpid()
    assert f"port busy (held by PID {os.getpid()}" in str(busy.value)
    copy = pickle.loads(pickle.dumps(busy.value))
    assert (type(copy), copy.holder_pid) == (orvex.PortBusyError, os.getpid())


BAD_INPUT = [
    ("channel 0", lambda c: c.channels[0], orvex.InvalidArgumentError),
    ("channel 17", lambda c: c.channels[17], orvex.InvalidArgumentError),
    ("current 65536", lambda c: setattr(c.channels[1], "current", 65536), orvex.InvalidArgumentError),
    ("current -1", lambda c: setattr(c.channels[1], "current", -1), orvex.InvalidArgumentError),
    # ctypes would cut this to 32 bits, which is 120 mA.
    ("current 2**32+120", lambda c: setattr(c.channels[1], "current", 2 ** 32 + 120), orvex.InvalidArgumentError),
    ("current text", lambda c: setattr(c.channels[1], "current", "120"), TypeError),
    ("current float", lambda c: setattr(c.channels[1], "current", 1.5), TypeError),
    ("max current 70000", lambda c: setattr(c.channels[1], "max_current", 70000), orvex.InvalidArgumentError),
    ("output 2", lambda c: setattr(c.channels[1], "output", 2), orvex.InvalidArgumentError),
    ("boost 65536", lambda c: setattr(c.channels[1], "boost", 65536), orvex.InvalidArgumentError),
    ("frequency 256", lambda c: setattr(c.channels[1], "trigger", orvex.Trigger(frequency_hz=256)),
     orvex.InvalidArgumentError),
    ("delay -1", lambda c: setattr(c.channels[1], "trigger", orvex.Trigger(delay=-1)), orvex.InvalidArgumentError),
    ("duration 65536", lambda c: c.channels[1].update_trigger(duration=65536), orvex.InvalidArgumentError),
    ("edge 3", lambda c: c.channels[1].update_trigger(edge=3), orvex.InvalidArgumentError),
    ("unknown trigger entry", lambda c: c.channels[1].update_trigger(speed=3), TypeError),
    ("device number 17", lambda c: c.set_device_number(17), orvex.InvalidArgumentError),
    ("device number 0", lambda c: c.set_device_number(0), orvex.InvalidArgumentError),
    ("use device 17", lambda c: setattr(c, "device", 17), orvex.InvalidArgumentError),
    ("timeout -1", lambda c: setattr(c, "timeout", -1), orvex.InvalidArgumentError),
    ("timeout 0", lambda c: setattr(c, "timeout", 0), orvex.InvalidArgumentError),
    ("timeout nan", lambda c: setattr(c, "timeout", float("nan")), orvex.InvalidArgumentError),
    ("timeout 2**32 ms", lambda c: setattr(c, "timeout", 2 ** 32 / 1000), orvex.InvalidArgumentError),
    ("json not closed", lambda c: c.apply_json("{"), orvex.InvalidArgumentError),
    ("json channel 17", lambda c: c.apply_json({"channels": [{"channel": 17}]}), orvex.InvalidArgumentError),
    ("json current 65536", lambda c: c.apply_json(CURRENT_TOO_BIG), orvex.InvalidArgumentError),
    ("watch interval -1", lambda c: c.watch(interval=-1), orvex.InvalidArgumentError),
]


@pytest.mark.parametrize("call, error", [pytest.param(c, e, id=i) for i, c, e in BAD_INPUT])
def test_bad_input_raises_before_anything_is_on_the_line(controller, sim, call, error):
    with pytest.raises(error) as raised:
        call(controller)
    if isinstance(raised.value, orvex.Error):
        assert raised.value.code == -1
        assert str(raised.value)
    # One read after the bad call: the log then holds that read and nothing before it.
    controller.read_config()
    assert sim.frames() == [READ_FRAME]


def test_a_current_above_the_known_maximum_is_refused_before_sending(controller, sim):
    controller.read_config()  # channel 1's maximum: 400 mA, as the simulator starts
    with pytest.raises(orvex.InvalidArgumentError) as above:
        controller.channels[1].current = 401
    assert str(above.value) == "current 401 mA is above channel 1's maximum of 400 mA"
    assert sim.frames() == [READ_FRAME]
    controller.channels[1].current = 400
    # A maximum this handle set is the one known.
    controller.channels[1].max_current = 500
    controller.channels[1].current = 500
    assert len(sim.frames()) == 4
    assert controller.read_config().channel(1).current == 500


def test_a_current_above_an_unknown_maximum_is_for_the_controller_to_refuse(controller, sim):
    with pytest.raises(orvex.RefusedError) as refused:
        controller.channels[1].current = 401
    assert refused.value.channel == 1
    assert len(sim.frames()) == 1


def test_a_closed_controller_says_so(controller):
    controller.close()
    with pytest.raises(orvex.ClosedError) as closed:
        controller.channels[1].output = True
    assert closed.value.code == -2
    controller.close()  # a second close is harmless


def pty_fds(path):
    real = os.path.realpath(path)
    return sum(os.path.realpath(f"/proc/self/fd/{fd}") == real for fd in os.listdir("/proc/self/fd"))


def test_the_context_manager_closes_the_line_even_on_an_error(sim):
    with pytest.raises(RuntimeError):
        with orvex.Controller(sim.path) as c:
            assert pty_fds(sim.path) == 1
            raise RuntimeError("the caller's own failure")
    assert pty_fds(sim.path) == 0
    with pytest.raises(orvex.ClosedError):
        c.read_config()
    # Closed means free for the next program.
    with orvex.Controller(sim.path) as again:
        assert again.read_config().device_number == 1


def test_a_line_that_goes_away_is_lost_and_opens_again_when_back(start_sim, tmp_path):
    link = str(tmp_path / "port")
    first = start_sim("--link", link)
    with orvex.Controller(link, timeout=0.5) as c:
        c.read_config()
        first.process.kill()
        first.process.wait()
        with pytest.raises(orvex.PortLostError) as lost:
            c.read_config()
        assert lost.value.code == -4
        start_sim("--link", link)
        c.open(link, timeout=0.5)
        assert c.read_config().device_number == 1
