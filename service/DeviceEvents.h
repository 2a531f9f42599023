#pragma once
// Device events of the DM link: the texts queued by the detection callback and the heartbeat.

#include <string>
#include <vector>

enum class DeviceEventKind { None, Ping, Attached, Detached };

// Splits an event text at every colon into fields and names its event; a text with fewer than
// two fields, or an unknown second field, is None (taken from the queue and ignored).
DeviceEventKind ClassifyDeviceEvent(const std::string& text, std::vector<std::string>& fields);
