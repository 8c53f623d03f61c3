"""What the controller reports and does beyond single commands: channel faults, apply's progress
and dry run, several controllers on one line."""

import threading

import pytest

import orvex
from orvex import EventKind, Field


def test_a_channel_fault_is_read_per_channel_and_watched(start_sim):
    sim = start_sim("--channel-fault", "4", control=True)
    with orvex.Controller(sim.path) as c:
        config = c.read_config()
        assert [s.number for s in config.channels if s.channel_fault] == [4]
        first = c.poll_changes()
        assert [(e.kind, e.channel, e.field, e.new_value) for e in first] == [(EventKind.CHANNEL_FAULT, 4, Field.CHANNEL_FAULT, 1)]
        assert first[0].is_channel_fault and not first[0].is_fault
        # A watch begun later still tells of it.
        watch = c.watch(interval=0.01)
        assert next(watch).kind == EventKind.CHANNEL_FAULT
        sim.control("channel-fault 4 off")
        cleared = next(watch)
        watch.stop()
    assert (cleared.kind, cleared.channel, cleared.new_value) == (EventKind.CHANNEL_FAULT_CLEARED, 4, 0)


def test_a_failed_apply_says_what_it_applied_and_which_step_failed(start_sim):
    sim = start_sim("--refuse", "3")
    with orvex.Controller(sim.path) as c:
        document = c.dump_json()
        plan = c.apply_json_dry_run(document)
        assert len(plan) == 16 * 5
        assert plan[0].step == "channel 1 maximum current"
        assert plan[0].frame[0] == 0x64 and plan[0].frame[-1] == 0x84  # a whole frame
        sent_before = len(sim.frames())
        with pytest.raises(orvex.RefusedError) as refused:
            c.apply_json(document)
    assert len(sim.frames()) == sent_before + 2 * 5 + 1  # channels 1 and 2, then channel 3's first step
    assert refused.value.applied_channels == (1, 2)
    assert refused.value.failed_step == "channel 3 maximum current"
    assert refused.value.channel == 3


def test_two_threads_serve_two_controllers_on_one_line(start_sim):
    sim = start_sim("--address", "1,2")
    failures = []
    with orvex.Controller(sim.path, device=1) as first:
        second = first.for_device(2)
        second.settle_time = 0.1

        def run(controller, number):
            try:
                for _ in range(3):
                    assert controller.read_config().device_number == number
                    controller.channels[1].current = 10 * number
            except Exception as error:  # noqa: BLE001 - reported by the test
                failures.append(error)

        threads = [threading.Thread(target=run, args=(first, 1)), threading.Thread(target=run, args=(second, 2))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert failures == []
        assert first.read_config().channels[0].current == 10
        assert second.read_config().channels[0].current == 20
        second.close()
        first.channels[1].output = True  # the line stays open for the first
