#pragma once

// Marks the classes and functions that a host program may call.
#define QXVANNIC_API __attribute__((visibility("default")))
