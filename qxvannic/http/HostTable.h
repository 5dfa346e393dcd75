#pragma once

#include <cstddef>

#include "tavrin/Export.h"

// The built-in image host table: (host name, address) pairs that the library registers with
// CHttpBase::AddHostIpMapping at start-up. Names under ".localhost" with loopback addresses,
// so nothing built in reaches beyond the machine.
struct HostAddressPair {
    const wchar_t* host;
    const wchar_t* ip;
};

QXVANNIC_API const HostAddressPair* BuiltinImageHostTable(size_t* count);
// Registers every built-in pair, in table order.
QXVANNIC_API void RegisterBuiltinImageHosts();
