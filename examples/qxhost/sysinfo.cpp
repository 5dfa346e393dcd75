// The machine's identity, and a demo of the format helpers and the two string ciphers.
#include <cstdio>
#include <ctime>
#include <string>

#include "Commands.h"
#include "qxvannic/CommonUtils.h"
#include "qxvannic/QxDes.h"
#include "tavrin/CodeConversion.h"

namespace {

using qxhost::Narrow;

// Goes through the bytes as unsigned char, so that 0xE9 prints as e9; a signed char would widen to
// a negative int and print as ffffffe9. Every byte gives two digits, with a leading zero where
// needed.
std::string Hex(const std::string& bytes) {
    std::string hex;
    for (unsigned char b : bytes) hex += CodeConversion::QxStrFormatA("%02x", static_cast<unsigned>(b));
    return hex;
}

int SysInfo(const qxhost::CommandLine& line) {
    if (!line.arguments().empty()) return line.UsageError();
    const std::wstring system = CommonUtils::GetSystemName(true);
    std::printf("system:      %s (major %d%s)\n", system.empty() ? "(no version record)" : Narrow(system).c_str(),
                CommonUtils::GetOSMajorVersion(), CommonUtils::IsWow64() ? ", 32-bit on 64-bit" : "");
    std::printf("host name:   %s\n", CommonUtils::GetHostName().c_str());
    std::printf("host ip:     %s\n", CommonUtils::GetHostIp().c_str());
    std::printf("dns servers: %s\n", CommonUtils::GetDNSserver().c_str());
    std::printf("mac:         %s\n", Narrow(CommonUtils::GetMacAddr()).c_str());
    std::printf("unique id:   %s\n", CommonUtils::GetUniqueId().c_str());
    return 0;
}

// The formatted values are printed for the reader; only the two cipher round trips decide the
// result.
bool FormatsAndCiphers() {
    // 1536 is one and a half times 1024. The ull suffix in 5ull << 30 matters, since the result,
    // 5368709120, does not fit in 32 bits.
    std::printf("   %s, %s, version 1.2.3 = %llu\n", Narrow(CommonUtils::FormatSize(1536, true)).c_str(),
                Narrow(CommonUtils::FormatSize(5ull << 30, true)).c_str(),
                static_cast<unsigned long long>(CommonUtils::verstr2i64(L"1.2.3")));
    // The pattern uses the helper's own letters, not those of strftime: %N stands in the minutes
    // place, while %M stands in the month place.
    std::printf("   local time %s\n",
                Narrow(CommonUtils::FormateTime(L"%Y-%M-%D %H:%N:%S", static_cast<int64_t>(std::time(nullptr)))).c_str());
    std::wstring masked;
    CommonUtils::EncodeAccount(L"alice@host", masked, L"***");
    std::printf("   account alice@host shows as %s\n", Narrow(masked).c_str());

    CQxDes des;
    // At 15 bytes the text is not a multiple of DES's 8-byte block, so the round trip also covers
    // a last block that is only partly filled.
    const std::string plain = "player progress";
    const std::string cipher = des.des_encrypt(plain, "demo-key");
    const bool desOk = des.des_decrypt(cipher, "demo-key") == plain;
    // The cipher text is raw bytes and may hold unprintable ones, hence the hex form.
    std::printf("   DES: \"%s\" -> %s -> %s\n", plain.c_str(), Hex(cipher).c_str(), desOk ? "back again" : "MISMATCH");

    // Starts as true so that a machine without a MAC address, where the test is skipped, still
    // passes.
    bool textOk = true;
    if (CommonUtils::GetMacAddr().empty()) {
        std::printf("   text cipher: no MAC text on this machine, skipped\n");
    } else {
        const auto* data = reinterpret_cast<const unsigned char*>(plain.data());
        const std::string hex = CommonUtils::EncryptString(data, static_cast<unsigned>(plain.size()), 0x5678);
        // Takes the hex text as EncryptString returned it, without turning it back into bytes, and
        // needs the same number as third argument.
        const std::string back = CommonUtils::DecryptString(reinterpret_cast<const unsigned char*>(hex.data()),
                                                            static_cast<int>(hex.size()), 0x5678);
        textOk = back == plain;
        std::printf("   text cipher: %s -> %s\n", hex.c_str(), textOk ? "back again" : "MISMATCH");
    }
    return desOk && textOk;
}

}  // namespace

QXHOST_COMMAND("sysinfo", "sysinfo                   system name, host name and address, DNS servers, MAC, unique id",
               {}, SysInfo);
QXHOST_DEMO_STEP(20, "formats, DES and the machine-bound text cipher", FormatsAndCiphers);
