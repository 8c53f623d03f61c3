"""A vision program's side, through Aravis: select a channel, optionally set its brightness, and
print what the device then reports for it, as JSON; exit 1 with the error when Aravis fails.

    gige_client.py ADDRESS CHANNEL [PERCENT]

A CHANNEL of "-" selects none: the channel selected already is read (a client without control).
"""
import json
import sys

import gi

gi.require_version("Aravis", "0.8")
from gi.repository import Aravis  # noqa: E402


def main():
    address, channel = sys.argv[1], sys.argv[2]
    try:
        device = Aravis.Camera.new(address).get_device()
        if channel != "-":
            device.set_string_feature_value("LightControllerSelector", "LightController" + channel)
        if len(sys.argv) > 3:
            device.set_float_feature_value("LightBrightness", float(sys.argv[3]))
        print(json.dumps({
            "brightness": device.get_float_feature_value("LightBrightness"),
            "status": device.get_string_feature_value("LightConnectionStatus"),
            "user_id": device.get_string_feature_value("DeviceUserID"),
        }))
    except gi.repository.GLib.Error as error:
        print(json.dumps({"error": error.message}))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
