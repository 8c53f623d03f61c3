#!/usr/bin/python3
"""An independent Modbus TCP master for the bridge's tests, on python3-pymodbus.

    modbus_master.py PORT 'JSON list of operations'

Each operation is {"op": NAME, "unit": N, "address": A, ...} with NAME one of read_coils,
read_discrete_inputs, read_holding_registers, read_input_registers ("count"), write_coil,
write_register ("value"), write_registers, write_coils ("values"), read_device_information
("read_code", "object_id"; answers {"objects": {ID: TEXT}}), diag_query_data ("value"); "repeat": N runs it N times
and reports the slowest. Prints one JSON list of results: {"values": [...], "ms": M} for an
answer, {"exception": CODE} for an exception response, {"error": TEXT} when no answer came.
"""

import json
import sys
import time

from pymodbus.client import ModbusTcpClient
from pymodbus.mei_message import ReadDeviceInformationRequest
from pymodbus.pdu import ExceptionResponse


def run(client, operation):
    op = operation["op"]
    unit = operation.get("unit", 1)
    address = operation.get("address", 0)
    if op == "read_device_information":
        request = ReadDeviceInformationRequest(operation.get("read_code", 1), operation.get("object_id", 0), unit=unit)
        response = client.execute(request)
    elif op == "diag_query_data":
        response = client.diag_query_data(operation.get("value", 0), slave=unit)
    elif op.startswith("read_"):
        response = getattr(client, op)(address, operation.get("count", 1), slave=unit)
    elif op in ("write_coil", "write_register"):
        response = getattr(client, op)(address, operation["value"], slave=unit)
    else:
        response = getattr(client, op)(address, operation["values"], slave=unit)
    if isinstance(response, ExceptionResponse):
        return {"exception": response.exception_code}
    if response.isError():
        return {"error": str(response)}
    if op == "read_device_information":
        return {"objects": {str(key): value.decode() for key, value in response.information.items()}}
    if hasattr(response, "registers") and op.startswith("read_"):
        return {"values": list(response.registers)}
    if hasattr(response, "bits") and op.startswith("read_"):
        return {"values": [int(b) for b in response.bits[: operation.get("count", 1)]]}
    return {"values": []}


def main():
    port = int(sys.argv[1])
    operations = json.loads(sys.argv[2])
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=10, retries=0)
    results = []
    if not client.connect():
        print(json.dumps([{"error": "cannot connect"}] * len(operations)))
        return 0
    for operation in operations:
        slowest = 0.0
        result = None
        for _ in range(operation.get("repeat", 1)):
            started = time.monotonic()
            try:
                result = run(client, operation)
            except Exception as error:  # a closed connection, a timeout: the test says which it expected
                result = {"error": repr(error)}
            slowest = max(slowest, (time.monotonic() - started) * 1000)
            if "values" not in result:
                break
        result["ms"] = round(slowest, 3)
        results.append(result)
    client.close()
    print(json.dumps(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
