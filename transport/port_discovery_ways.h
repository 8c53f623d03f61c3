#pragma once
// The ways of finding the PC's serial ports, written against the operating-system seam. Each
// appends to the list; failures throw CPortDiscoveryError after releasing what the way holds.

#include "transport/port_discovery_os.h"
#include "transport/ser_info.h"

// Chooses the way by the system's version, adds the ports that the registry's SERIALCOMM list
// names beside the SetupAPI ones, and completes every record.
void ListSerialPorts(IPortDiscoveryOs& os, CSerInfoArray& list);

void ListPortsBySetupApi(IPortDiscoveryOs& os, CSerInfoArray& list);
void ListPortsByNumber(CSerInfoArray& list);
void ListPortsFromEnumKey(IPortDiscoveryOs& os, CSerInfoArray& list);
void CollectPortsUnderKey(IPortDiscoveryOs& os, RegKeyId key, bool bUsb, CSerInfoArray& list);
// Virtual COM port drivers (and Wine) register no device interface; their ports are named only
// under HKLM\HARDWARE\DEVICEMAP\SERIALCOMM. Appends those whose name is not yet listed.
void AppendSerialCommPorts(IPortDiscoveryOs& os, CSerInfoArray& list);
