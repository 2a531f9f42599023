#pragma once
// Test access to the communication library's internals.

#include "QVBDeviceHandlerCore.h"

// The handler behind the C interface, or null without it.
CQVBDeviceHandlerCore* CommTestHandler();
