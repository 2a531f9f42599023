#pragma once
// Test access to the communication library's internals.

#include "QVBDeviceHandlerCore.h"

// The handler behind the C interface, or null without it.
CQVBDeviceHandlerCore* CommTestHandler();

// Runs `hook` on the streaming thread after each failed transfer wait, with the unit (1 left,
// 2 right) and its failed waits in a row so far (null: none).
void CommSetFailedWaitHookForTest(void (*hook)(int eye, int failures));
