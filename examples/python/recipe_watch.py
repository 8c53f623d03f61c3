#!/usr/bin/env python3
"""Reads the controller, sets a recipe, then watches for lamp faults.

    recipe_watch.py --port /dev/ttyUSB0 [--device 1] [--timeout 2] [--recipe lights.json]
                    [--interval 0.5] [--watch-for SECONDS]

Without --recipe, channels 1 and 2 get a strobe recipe for an externally triggered camera. On
the first lamp fault the channel's output is switched off and the script ends with status 6 (as
orvexctl watch --until-fault does), so that the line can stop its inspection; it ends with 0 when --watch-for passes without a fault,
and with 2 when the controller cannot be used.
"""

import argparse
import sys
import threading

import orvex

FAULT_STATUS = 6  # orvexctl's status for a lamp fault

# channel: (drive current mA, strobe delay us, strobe duration us)
RECIPE = {1: (150, 20, 500), 2: (120, 20, 800)}


def print_config(config):
    print(f"device {config.device_number}")
    for ch in config.channels:
        boost = f"{ch.boost}%" if ch.boost is not None else "off"
        print(f"  {ch.number:2} lamp {ch.lamp.name.lower():6} output {'on ' if ch.output else 'off'}"
              f" current {ch.current:5} mA  max {ch.max_current:5} mA  boost {boost}")


def set_recipe(controller, recipe_file):
    if recipe_file:
        with open(recipe_file, encoding="utf-8") as f:
            count = controller.apply_json(f.read())
        print(f"recipe {recipe_file}: {count} channels")
        return
    for number, (milliamps, delay_us, duration_us) in RECIPE.items():
        channel = controller.channels[number]
        channel.current = milliamps
        channel.trigger = orvex.Trigger(on=True, external=True, edge=True, delay=delay_us, duration=duration_us)
        channel.output = True
        print(f"channel {number}: {milliamps} mA, strobe {duration_us} us after {delay_us} us")


def watch_for_faults(controller, interval, watch_for):
    with controller.watch(interval) as watch:
        if watch_for is not None:
            timer = threading.Timer(watch_for, watch.stop)
            timer.daemon = True
            timer.start()
        for event in watch:
            print(event, flush=True)
            if event.is_fault:
                controller.channels[event.channel].output = False
                print(f"lamp fault on channel {event.channel}: output switched off", flush=True)
                return FAULT_STATUS
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", required=True)
    parser.add_argument("--device", type=int, default=1)
    parser.add_argument("--timeout", type=float, default=orvex.DEFAULT_TIMEOUT, help="longest wait in seconds for each whole answer, from the end of sending")
    parser.add_argument("--recipe", help="a JSON file as orvexctl dump writes it")
    parser.add_argument("--interval", type=float, default=0.5, help="seconds between reads")
    parser.add_argument("--watch-for", type=float, help="seconds to watch (default: until a fault)")
    args = parser.parse_args()
    try:
        with orvex.Controller(args.port, device=args.device, timeout=args.timeout) as controller:
            print_config(controller.read_config())
            set_recipe(controller, args.recipe)
            return watch_for_faults(controller, args.interval, args.watch_for)
    except orvex.Error as error:
        print(f"recipe_watch: {error}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
