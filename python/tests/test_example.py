"""The example script against the simulator, as an integrator would run it."""

import os
import subprocess
import sys

import orvex

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "python", "recipe_watch.py")


def run_example(*args):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(orvex.__file__)))
    return subprocess.run([sys.executable, SCRIPT, *args], env=env, capture_output=True, text=True, timeout=60)


def test_the_recipe_is_set_and_a_lamp_fault_switches_its_channel_off(start_sim):
    sim = start_sim("--lamp", "3=open")
    with orvex.Controller(sim.path) as c:
        c.channels[3].output = True
    run = run_example("--port", sim.path, "--interval", "0.05")
    assert run.returncode == 6, run.stderr
    assert "lamp fault on channel 3" in run.stdout
    with orvex.Controller(sim.path) as c:
        config = c.read_config()
    assert (config.channel(1).current, config.channel(1).output) == (150, True)
    assert config.channel(2).trigger == orvex.Trigger(on=True, external=True, edge=True, delay=20, duration=800)
    assert config.channel(3).output is False


def test_without_a_fault_the_watch_ends_when_its_time_is_up(sim):
    run = run_example("--port", sim.path, "--interval", "0.05", "--watch-for", "0.3")
    assert run.returncode == 0, run.stderr
    assert "channel 2: 120 mA" in run.stdout


def test_a_controller_that_does_not_answer_ends_with_status_2(start_sim):
    sim = start_sim("--silent")
    run = run_example("--port", sim.path, "--timeout", "0.5", "--watch-for", "0")
    assert run.returncode == 2
    assert "no answer" in run.stderr
