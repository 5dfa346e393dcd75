// Shortcut files of any bytes, and the taskbar's pins over them.
#include "FuzzSupport.h"
#include "platform/ShellLink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::SetUp();
    fuzz::WriteBytes(fuzz::Folder() + "/fuzz.lnk", data, size);
    platform::ShellLink link;
    if (platform::Succeeded(link.Load(L"Q:\\fuzz.lnk"))) {
        std::wstring target;
        link.GetPath(target, 260);
        FUZZ_CHECK(target.size() < 260);
    }
    return 0;
}
