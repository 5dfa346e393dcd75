// Demo steps of the event bus and the configuration readers: events delivered directly and
// posted from a worker, and JSON and INI files written and read back on a temporary drive.
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "Commands.h"
#include "platform/DriveMap.h"
#include "qxvannic/FileUtils.h"
#include "qxvannic/IniParser.h"
#include "qxvannic/ProtoValueJsonConvertor.h"
#include "qxvannic/QXEventProcessor.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/MainThreadTask.h"

namespace {

using qxhost::DemoFolder;

// Shared by all handlers of the demo; allOnMain turns false at the first call off the main thread
// and stays so.
struct Deliveries {
    int count = 0;
    bool allOnMain = true;
};

// A handler that records its calls in a Deliveries it does not own, so that object must outlive
// the registration.
class PrintingSlot : public IQXSlotFunctor {
public:
    PrintingSlot(const char* name, Deliveries* deliveries) : m_name(name), m_deliveries(deliveries) {}
    void Invoke(unsigned wParam, long, const ProtoValue& value) override {
        m_deliveries->count++;
        m_deliveries->allOnMain = m_deliveries->allOnMain && IsMainThread();
        std::printf("   %s handler: wParam %u, \"%s\", on the %s thread\n", m_name.c_str(), wParam,
                    CodeConversion::w2utf8(value.string()).c_str(), IsMainThread() ? "main" : "WRONG");
    }
    // The copy keeps the same m_deliveries pointer, so clones of the temporaries passed to
    // Register all count into the one object in Events.
    IQXSlotFunctor* Clone() const override { return new PrintingSlot(*this); }
    // Handlers are equal when their names match, whatever Deliveries they point to. This is what
    // makes the second "first" in Events a duplicate.
    bool Equals(const IQXSlotFunctor& other) const override {
        const auto* slot = dynamic_cast<const PrintingSlot*>(&other);
        return slot && slot->m_name == m_name;
    }
    bool IsInvalid() const override { return false; }
    void SetAttached(bool) override {}
    bool IsFiring() const override { return m_firing; }
    void SetFiring(bool firing) override { m_firing = firing; }

private:
    std::string m_name;
    Deliveries* m_deliveries;
    bool m_firing = false;
};

bool Events() {
    const int kEvent = 1001;
    Deliveries deliveries;
    qx_event_process_.Register(kEvent, PrintingSlot("first", &deliveries));
    qx_event_process_.Register(kEvent, PrintingSlot("second", &deliveries));
    qx_event_process_.Register(kEvent, PrintingSlot("first", &deliveries));  // already there: ignored
    qx_event_process_.FireQXEvent(kEvent, 1, 0, ProtoValue(L"fired directly"), false);
    // With false as the last argument the handlers run inside the call, so both deliveries must be
    // counted before anything is pumped.
    const bool direct = deliveries.count == 2;
    std::thread worker([] { qx_event_process_.FireQXEvent(kEvent, 2, 0, ProtoValue(L"posted from a worker"), true); });
    // Joining first ensures that the event has been posted before the main loop is pumped for it.
    worker.join();
    // Two events to two handlers make 4 deliveries; a third registered handler would make 6. The
    // loop gives up when a pump of 1000 ms handles nothing.
    while (deliveries.count < 4 && PumpMainLoop(1000) > 0) {
    }
    // The bus outlives this function while the handlers point to the local deliveries, so they
    // must be removed before returning.
    qx_event_process_.UnRegister(kEvent);
    return direct && deliveries.count == 4 && deliveries.allOnMain;
}

bool JsonRoundTrip() {
    ProtoValue settings = ProtoValue::MakeObject();
    settings[L"name"] = L"QXVannic 演示";
    settings[L"volume"] = 0.75;
    settings[L"fullscreen"] = true;
    settings[L"servers"].append(L"127.0.0.1");
    settings[L"servers"].append(L"::1");
    std::string json;
    if (!ProtoValueJsonConvertor::ProtoValue2JsonStr(settings, json)) return false;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the reader opens it. The comment line in front means the reader has to cope with
    // comments as well.
    std::ofstream(platform::ToPosixPath(L"K:\\settings.json"), std::ios::binary) << "// written by qxhost\n" << json;

    const JsonConfigReader reader(L"K:\\settings.json");
    std::printf("   K:\\settings.json read back: name \"%s\", volume %.2f, %zu servers, fullscreen %lld\n",
                CodeConversion::w2utf8(reader.GetValue(L"name").string()).c_str(), reader.GetValue(L"volume").real(),
                reader.GetValue(L"servers").size(), static_cast<long long>(reader.GetValue(L"fullscreen").integer()));
    // The flag is written as true and compared with the integer 1. The volume is printed but takes
    // no part in the comparison.
    return reader.GetValue(L"name") == settings[L"name"] && reader.GetValue(L"servers") == settings[L"servers"] &&
           reader.GetValue(L"fullscreen") == ProtoValue(1);
}

bool IniRoundTrip() {
    FileUtils::CreateUnicodeFile(L"K:\\game.ini");
    CIniParser ini;
    ini.Open(L"K:\\game.ini");  // empty so far
    const bool written = ini.SetValue(L"Display", L"Width", L"1920") && ini.SetValue(L"Display", L"Title", L"窗口");
    // A second parser is used so that the values must come from the file, not from the first one's
    // memory. The names are looked up in a different case than they were written, and the empty
    // default makes a missing key fail the comparison.
    CIniParser fresh;
    const bool read = fresh.Open(L"K:\\game.ini") && fresh.GetValue(L"display", L"width", L"") == L"1920" &&
                      fresh.GetValue(L"DISPLAY", L"title", L"") == L"窗口";
    std::printf("   K:\\game.ini (UTF-16) written: %s, read back by a fresh reader: %s\n", written ? "yes" : "no",
                read ? "yes" : "no");
    return written && read;
}

bool ConfigFiles() {
    // The folder provides drive K: for both round trips, so it has to stay alive until they are
    // done.
    const DemoFolder folder("config", L'K');
    if (!folder.ok()) return false;
    const bool json = JsonRoundTrip();
    // Both results are taken before they are combined, so the INI part runs even when the JSON
    // part failed.
    const bool ini = IniRoundTrip();
    return json && ini;
}

}  // namespace

QXHOST_DEMO_STEP(20, "event bus: two handlers, an event fired directly and one posted from a worker", Events);
QXHOST_DEMO_STEP(21, "configuration: JSON and UTF-16 INI files written and read back on a temporary drive",
                 ConfigFiles);
