// ICMP messages as ping and trace route read them.
#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"
#include "qxvannic/nettools/PingTask.h"
#include "qxvannic/nettools/TraceRouteTask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::SetUp();
    FuzzedDataProvider input(data, size);
    const uint32_t source = input.ConsumeIntegral<uint32_t>();
    const uint16_t identifier = input.ConsumeIntegral<uint16_t>();
    const uint16_t sequence = input.ConsumeIntegral<uint16_t>();
    const std::vector<uint8_t> message = input.ConsumeRemainingBytes<uint8_t>();

    uint32_t sendTime = 0;
    int ttl = 0;
    PingContext::ParseEchoReply(message.data(), message.size(), source, identifier, sequence, sendTime, ttl);

    TraceProbe probe;
    CTraceRouteTask::BuildProbe(probe, identifier);
    CTraceRouteTask::NumberProbe(probe, sequence);
    probe.destinationNet = source;
    ParseIcmpReply(message.data(), message.size(), probe);
    return 0;
}
