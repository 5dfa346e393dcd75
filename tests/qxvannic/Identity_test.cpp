// System names and versions, the MAC look-up through the SNMP agent, the id file, random texts
// and unique ids.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <optional>

#include "platform/Clock.h"
#include "platform/SystemInfo.h"
#include "qxvannic/CommonUtilsIdentity.h"
#include "support/LogCapture.h"
#include "support/TempDrive.h"

using namespace CommonUtils;
using platform::EmulatedOs;
using platform::MibInterfaceRow;
using platform::OsVersionRecord;

namespace {

// The defaults describe an NT workstation without a service pack, so Version(6, 1) is enough for a
// plain client system. The arguments after the minor number are positional: Version(6, 3, 1, 2,
// L"", 1) sets product type 1, platform id 2, an empty service pack text and service pack number
// 1. The text and the number are separate fields, and a name may draw on either of them.
OsVersionRecord Version(uint32_t major, uint32_t minor, uint8_t productType = platform::kProductWorkstation,
                        uint32_t platformId = platform::kPlatformNt, const wchar_t* servicePack = L"",
                        uint16_t servicePackMajor = 0) {
    OsVersionRecord record;
    record.major = major;
    record.minor = minor;
    record.productType = productType;
    record.platformId = platformId;
    record.servicePack = servicePack;
    record.servicePackMajor = servicePackMajor;
    return record;
}

// A classic system (major 5) takes its MAC text from the SNMP agent.
void UseClassicSystemWithAgent(std::optional<std::vector<MibInterfaceRow>> interfaces) {
    EmulatedOs os;
    os.reported = Version(5, 1);
    platform::SetEmulatedOs(os);
    platform::SetMibAgent(std::move(interfaces));
}

// The address travels as a std::string, so its length is part of the data and zero bytes inside it
// count. An address containing a zero byte must be passed as std::string(literal, length), because
// a bare literal would be cut off at the first zero.
MibInterfaceRow Row(uint32_t type, const std::string& octets) {
    MibInterfaceRow row;
    row.type = type;
    row.physicalAddress = octets;
    return row;
}

}  // namespace

// One row of the name table: what the system reports, the true version if there is one, and the
// expected name without the "Microsoft " prefix. A std::nullopt in actual stands for a system that
// gives no true version. The architecture and the R2 flag decide between names that share version
// 5.2.
struct SystemNameCase {
    const char* label;
    OsVersionRecord reported;
    std::optional<OsVersionRecord> actual;
    uint16_t architecture;
    bool serverR2;
    const wchar_t* name;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SystemNameCase. Without it a failing row would be printed as raw bytes instead of its label.
void PrintTo(const SystemNameCase& c, std::ostream* os) {
    *os << c.label;
}

class SystemName : public testing::TestWithParam<SystemNameCase> {};

// Each row is checked twice, once bare and once with the prefix. The prefix goes in front even
// when the name is empty: for version 5.3 the second form is just "Microsoft ". That differs from
// a system with no version record at all, where both forms are empty.
TEST_P(SystemName, NamesTheVersion) {
    const SystemNameCase& c = GetParam();
    EmulatedOs os;
    os.reported = c.reported;
    os.actual = c.actual;
    os.processorArchitecture = c.architecture;
    os.serverR2 = c.serverR2;
    platform::SetEmulatedOs(os);
    EXPECT_EQ(GetSystemName(false), c.name);
    EXPECT_EQ(GetSystemName(true), std::wstring(L"Microsoft ") + c.name);
}

constexpr uint16_t kX86 = platform::kProcessorArchitectureIntel;
constexpr uint16_t kAmd64 = platform::kProcessorArchitectureAmd64;
constexpr uint8_t kServer = platform::kProductServer;

// Names taken from the true version end in "SP" and the service pack number, so 6.3 with number 1
// gives "Windows 8.1 SP1" and 10.0 with number 0 gives "Windows 10 SP0". Names taken from a
// reported 6.x record have no such ending. XP appends the service pack text instead, which leaves
// a trailing blank when that text is empty. The labels become test names, so they must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Versions, SystemName,
    testing::Values(
        // The reported record says 6.2 on newer systems; the true numbers name them.
        SystemNameCase{"Win10", Version(6, 2), Version(10, 0), kX86, false, L"Windows 10 SP0"},
        SystemNameCase{"Win81Sp1", Version(6, 2), Version(6, 3, 1, 2, L"", 1), kX86, false, L"Windows 8.1 SP1"},
        SystemNameCase{"Server2012", Version(6, 2, kServer), Version(6, 2, kServer), kX86, false,
                       L"Windows Server 2012 SP0"},
        SystemNameCase{"ServerPreview", Version(6, 2, kServer), Version(10, 0, kServer), kX86, false,
                       L"Windows Server Technical Preview SP0"},
        // An unknown true version falls back to the reported one.
        SystemNameCase{"Unknown64", Version(6, 2), Version(6, 4), kX86, false, L"Windows 8"},
        SystemNameCase{"NoTrueVersion", Version(6, 3, kServer), std::nullopt, kX86, false,
                       L"Windows Server 2012 R2"},
        SystemNameCase{"Win7", Version(6, 1), std::nullopt, kX86, false, L"Windows 7"},
        SystemNameCase{"Server2008R2", Version(6, 1, kServer), std::nullopt, kX86, false, L"Windows Server 2008 R2"},
        SystemNameCase{"Vista", Version(6, 0), std::nullopt, kX86, false, L"Windows Vista"},
        SystemNameCase{"XpSp3", Version(5, 1, 1, 2, L"Service Pack 3"), std::nullopt, kX86, false,
                       L"Windows XP Service Pack 3"},
        SystemNameCase{"XpNoSp", Version(5, 1), std::nullopt, kX86, false, L"Windows XP "},
        SystemNameCase{"XpX64", Version(5, 2), std::nullopt, kAmd64, false, L"Windows XP Professional x64 Edition"},
        SystemNameCase{"Server2003", Version(5, 2), std::nullopt, kX86, false, L"Windows Server 2003"},
        SystemNameCase{"Server2003R2", Version(5, 2, kServer), std::nullopt, kAmd64, true, L"Windows Server 2003 R2"},
        SystemNameCase{"Win2000", Version(5, 0), std::nullopt, kX86, false, L"Windows 2000"},
        SystemNameCase{"NT4", Version(4, 0), std::nullopt, kX86, false, L"Windows NT 4.0"},
        SystemNameCase{"Win95", Version(4, 0, 1, platform::kPlatformWin9x), std::nullopt, kX86, false, L"Windows 95"},
        SystemNameCase{"Win98", Version(4, 10, 1, platform::kPlatformWin9x), std::nullopt, kX86, false, L"Windows 98"},
        SystemNameCase{"WinMe", Version(4, 90, 1, platform::kPlatformWin9x), std::nullopt, kX86, false, L"Windows Me"},
        SystemNameCase{"Major3", Version(3, 51), std::nullopt, kX86, false, L"unknown os"},
        SystemNameCase{"Major5Minor3", Version(5, 3), std::nullopt, kX86, false, L""},
        SystemNameCase{"Major4Platform0", Version(4, 0, 1, 0), std::nullopt, kX86, false, L""}),
    [](const testing::TestParamInfo<SystemNameCase>& info) { return std::string(info.param.label); });

// With nothing reported the name stays empty even when the prefix is asked for, and the major
// version falls back to 6.
TEST(SystemIdentity, WithoutAVersionRecord) {
    platform::SetEmulatedOs(EmulatedOs());
    EXPECT_EQ(GetSystemName(false), L"");
    EXPECT_EQ(GetSystemName(true), L"");
    EXPECT_EQ(GetOSMajorVersion(), 6);
    // A 64-bit process cannot run under WOW64, so the answer is certain only in a 64-bit build. In
    // a 32-bit build it would depend on the system, and nothing is checked.
    if (sizeof(void*) == 8) {
        EXPECT_FALSE(IsWow64());
    }
}

// A reported 6.2 is above 6.1, so the true 10 is returned. With the true version removed the
// reported 6 stands, and a reported 5.1 gives 5 although a true 10.0 is on offer.
TEST(SystemIdentity, MajorVersion) {
    EmulatedOs os;
    os.reported = Version(6, 2);
    os.actual = Version(10, 0);
    platform::SetEmulatedOs(os);
    EXPECT_EQ(GetOSMajorVersion(), 10);
    os.actual.reset();
    platform::SetEmulatedOs(os);
    EXPECT_EQ(GetOSMajorVersion(), 6);
    os.reported = Version(5, 1);
    os.actual = Version(10, 0);  // the true numbers are asked only above 6.1
    platform::SetEmulatedOs(os);
    EXPECT_EQ(GetOSMajorVersion(), 5);
}

TEST(SystemIdentity, Wow64Flag) {
    EmulatedOs os;
    os.wow64 = true;
    platform::SetEmulatedOs(os);
    EXPECT_TRUE(IsWow64());
    os.wow64 = false;
    platform::SetEmulatedOs(os);
    EXPECT_FALSE(IsWow64());
}

// The first two rows are both usable, and the answer comes from the second, so a later usable row
// replaces an earlier one. The second row has eight bytes, of which the first six make the text.
// Every row after it has to be passed over, or it would have become the answer: the loopback by
// its type, the others for the "DEST" address, the all-zero address, and addresses shorter than
// six bytes.
TEST(MacFromSnmp, LastUsableEthernetInterfaceWins) {
    UseClassicSystemWithAgent(std::vector<MibInterfaceRow>{
        Row(platform::kIfTypeEthernet, std::string("\x00\x1a\x2b\x3c\x4d\x5e", 6)),
        Row(platform::kIfTypeEthernet, std::string("\x00\x11\x22\x33\x44\x55\x66\x77", 8)),
        Row(platform::kIfTypeSoftwareLoopback, std::string("\x02\x00\x00\x00\x00\x01", 6)),
        Row(platform::kIfTypeEthernet, std::string("DEST\0\x01", 6)),
        Row(platform::kIfTypeEthernet, std::string(6, '\0')),
        Row(platform::kIfTypeEthernet, std::string("\x01\x02\x03\x04\x05", 5)),
        Row(platform::kIfTypeEthernet, ""),
    });
    EXPECT_EQ(GetMacAddr(), L"001122334455");
}

// Since the first answer stays for the life of the process, the tests of this group need a process
// each. Run after the test above in the same process, the first look-up here would still give
// 001122334455.
TEST(MacFromSnmp, AnswerIsKeptForTheProcess) {
    UseClassicSystemWithAgent(std::vector<MibInterfaceRow>{Row(platform::kIfTypeEthernet, "\xAA\xBB\xCC\xDD\xEE\xFF")});
    EXPECT_EQ(GetMacAddr(), L"aabbccddeeff");
    platform::SetMibAgent(std::vector<MibInterfaceRow>{Row(platform::kIfTypeEthernet, "\x01\x02\x03\x04\x05\x06")});
    EXPECT_EQ(GetMacAddr(), L"aabbccddeeff");
}

TEST(MacFromSnmp, AbsentAgentIsAskedAgainButAnEmptyTableIsFinal) {
    UseClassicSystemWithAgent(std::nullopt);
    EXPECT_EQ(GetMacAddr(), L"");
    platform::SetMibAgent(std::vector<MibInterfaceRow>{Row(platform::kIfTypeOther, "\x01\x02\x03\x04\x05\x06")});
    EXPECT_EQ(GetMacAddr(), L"");  // the agent answered with no usable interface
    // This row would be usable by itself, with the Ethernet type and six non-zero bytes. The
    // look-up still gives the empty text, since the agent has already answered once.
    platform::SetMibAgent(std::vector<MibInterfaceRow>{Row(platform::kIfTypeEthernet, "\x01\x02\x03\x04\x05\x06")});
    EXPECT_EQ(GetMacAddr(), L"");
}

// Non-empty lower-case hex digits, of the given length when it is not 0.
bool IsLowerHex(const std::string& text, size_t length = 0) {
    return !text.empty() && (length == 0 || text.size() == length) &&
           text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// No system or agent is set up here, so the result depends on the machine running the test. Only
// the form can be checked, two digits for each of six bytes or nothing, and that a second call
// agrees with the first.
TEST(MacFromAdapters, TextIsTwelveLowercaseHexDigitsOrEmpty) {
    const std::wstring mac = GetMacAddr();
    EXPECT_TRUE(mac.empty() || IsLowerHex(std::string(mac.begin(), mac.end()), 12))
        << std::string(mac.begin(), mac.end());
    EXPECT_EQ(GetMacAddr(), mac);
}

class TgidFile : public testing::Test {
protected:
    // Writes through the POSIX path and returns the drive path of the same file, the form ReadTgid
    // is given. The name is fixed, so each call replaces the content of the one before.
    std::wstring Write(const std::string& bytes) {
        WriteFileBytes(m_drive.PosixPath("tgid.txt"), bytes);
        return m_drive.Path(L"tgid.txt");
    }
    TempDrive m_drive;
};

// A final line break does not begin another line, so "abc\ndef\n" answers "def". A blank line does
// count as the last one: "  x  \n\n" answers the empty text and not "x". The byte order mark is
// written as a separate literal because a hex escape takes in all hex digits that follow, and the
// "f" of "first" would otherwise become part of it.
TEST_F(TgidFile, AnswersTheLastLineTrimmed) {
    const struct {
        const char* label;
        std::string bytes;
        const wchar_t* answer;
    } cases[] = {
        {"two lines", "abc\ndef\n", L"def"},
        {"no final break", "abc\n  def \t", L"def"},
        {"blank last line", "  x  \n\n", L""},
        {"white last line", "x\n   \n", L""},
        {"empty file", "", L""},
        {"crlf and bom", "\xEF\xBB\xBF" "first\r\nsecond\r\n", L"second"},
        {"utf-8 text", "id\n\xE4\xB8\xAD\xE6\x96\x87 42\n", L"\x4E2D\x6587 42"},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadTgid(Write(c.bytes)), c.answer) << c.label;
}

TEST_F(TgidFile, LongLinesArriveInPiecesOf1023Characters) {
    EXPECT_EQ(ReadTgid(Write(std::string(1023, 'a') + std::string(100, 'b'))), std::wstring(100, L'b'));
    // The break after exactly 1023 characters is a read of its own, and blank.
    EXPECT_EQ(ReadTgid(Write(std::string(1023, 'a') + "\n")), L"");
    EXPECT_EQ(ReadTgid(Write(std::string(1022, 'a') + "\n")), std::wstring(1022, L'a'));
    // Pieces count from each line's start: 3000 characters and a break make three reads.
    EXPECT_EQ(ReadTgid(Write(std::string(3000, 'a') + "\n" + std::string(2100, 'b'))), std::wstring(54, L'b'));
    EXPECT_EQ(ReadTgid(Write("x\n" + std::string(2046, 'c'))), std::wstring(1023, L'c'));
}

// Whatever the size of the pieces the file is read in, a CR LF or a UTF-8 sequence is never cut:
// the break and the character fall at every offset around 64 KiB.
TEST_F(TgidFile, NothingIsCutWhereTheFileIsReadInPieces) {
    for (size_t offset = 1; offset <= 5; ++offset) {
        const std::string text = std::string(65536 - offset, 'x') + "\r\n\xF0\x9F\x98\x80\r\n";
        EXPECT_EQ(ReadTgid(Write(text)), std::wstring(1, static_cast<wchar_t>(0x1F600))) << offset;
    }
    // A CR LF reads as one character also where it is cut: 1022 characters and the break are one read.
    const std::string line = std::string(1022, 'a') + "\r\n";
    EXPECT_EQ(ReadTgid(Write(std::string(65535 - 1022 - 1, 'x') + "\n" + line)), std::wstring(1022, L'a'));
}

// The file is read a piece at a time, as the line reads of a text stream are: a file larger than
// the memory the host may use still answers its last line.
TEST_F(TgidFile, AFileLargerThanMemoryAnswersItsLastLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer needs more address space than the limit leaves";
#endif
    const std::wstring path = Write("");
    const std::string posix = m_drive.PosixPath("tgid.txt");
    ASSERT_EQ(truncate(posix.c_str(), 5LL << 28), 0);  // 1.25 GB of NULs, sparse
    FILE* file = std::fopen(posix.c_str(), "ab");
    ASSERT_NE(file, nullptr);
    std::fputs("\nlast id\n", file);
    std::fclose(file);
    const auto read = [&path] {
        const rlimit limit{1LL << 30, 1LL << 30};  // 1 GB of address space
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(1);
        _exit(ReadTgid(path) == L"last id" ? 0 : 2);
    };
    EXPECT_EXIT(read(), ::testing::ExitedWithCode(0), "");
}

TEST_F(TgidFile, MissingFileIsLogged) {
    LogCapture log;
    EXPECT_EQ(ReadTgid(m_drive.Path(L"missing.txt")), L"");
    EXPECT_TRUE(log.Contains(L"ReadTGID open file failed:" + m_drive.Path(L"missing.txt") + L", mode:rt, ccs=UTF-8",
                             L"CommonUtils"));
    // An empty path is answered without a log line. The count below covers both calls and stays at
    // the one line from the missing file.
    EXPECT_EQ(ReadTgid(L""), L"");
    EXPECT_EQ(log.Count(L"ReadTGID"), 1u);
}

// An open that waited for a writer, or a read without an end, would hang the test instead of
// failing it. Each kind of special file must therefore be refused in the same way as a file that
// cannot be opened.
TEST_F(TgidFile, SpecialFilesFailAtOnceWithTheLine) {
    LogCapture log;
    for (const SpecialFile kind : kSpecialFiles) {
        const std::string name = SpecialFileName(kind);
        MakeSpecialFile(kind, m_drive.PosixPath(name));
        const std::wstring path = m_drive.Path(std::wstring(name.begin(), name.end()));
        EXPECT_EQ(ReadTgid(path), L"") << name;
        EXPECT_TRUE(log.Contains(L"ReadTGID open file failed:" + path + L", mode:rt, ccs=UTF-8", L"CommonUtils"))
            << name;
    }
}

// The two texts are equal only if they are made within the same second. The loop repeats until the
// clock shows the same second before and after both calls; otherwise a second turning between them
// could make the comparison fail.
TEST(RandomText, SixteenToThirtyTwoHexDigitsSameWithinASecond) {
    std::wstring first, second;
    std::time_t before, after;
    do {
        before = std::time(nullptr);
        first = CreateRandString();
        second = CreateRandString();
        after = std::time(nullptr);
    } while (before != after);
    EXPECT_EQ(first, second);
    EXPECT_GE(first.size(), 16u);
    EXPECT_LE(first.size(), 32u);
    EXPECT_TRUE(IsLowerHex(std::string(first.begin(), first.end())));
}

TEST(UniqueId, SixteenHexDigitsThatDiffer) {
    const std::string first = GetUniqueId();
    const std::string second = GetUniqueId();
    EXPECT_TRUE(IsLowerHex(first, 16)) << first;
    EXPECT_NE(first, second);
}

// Two processes forked in the same millisecond and second (a manual clock stands still), with the
// same adapter and counter, still make different first ids.
TEST(UniqueId, ProcessesStartedTogetherDiffer) {
    GetUniqueId();  // whatever the parent keeps is inherited
    platform::clock::UseManual(1000);
    // Crosses the pipe as raw bytes, so it may hold plain values only; a std::string would carry a
    // pointer that means nothing in the other process. The id field has room for 16 digits and the
    // terminating zero. The struct is far smaller than the size up to which pipe writes are
    // atomic, so one read receives it whole.
    struct Report {
        long long before, after;
        char id[17];
    };
    // Forks a child that makes one id and reports it with the seconds around it. The child is
    // waited for before the return, so two calls run one after the other, each starting from the
    // same parent state.
    auto run = [] {
        int pipes[2];
        EXPECT_EQ(pipe(pipes), 0);
        const pid_t child = fork();
        if (child == 0) {
            Report report{};
            report.before = std::time(nullptr);
            const std::string id = GetUniqueId();
            report.after = std::time(nullptr);
            std::snprintf(report.id, sizeof report.id, "%s", id.c_str());
            // _exit skips the exit handlers and stdio buffers inherited from the parent. A plain
            // return would carry on running the tests in the child.
            _exit(write(pipes[1], &report, sizeof report) == sizeof report ? 0 : 1);
        }
        // The parent has to close its own write end before reading. While that end stayed open, a
        // child that died without writing would leave the read waiting forever.
        close(pipes[1]);
        Report report{};
        EXPECT_EQ(read(pipes[0], &report, sizeof report), static_cast<ssize_t>(sizeof report));
        close(pipes[0]);
        int status = 0;
        waitpid(child, &status, 0);
        return report;
    };
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The first child is finished before the second starts, so a.before is the earliest
        // reading and b.after the latest. If they are equal, both ids were made in the same
        // second.
        const Report a = run(), b = run();
        if (a.before != b.after) continue;  // not within one second: try again
        EXPECT_TRUE(IsLowerHex(a.id, 16)) << a.id;
        EXPECT_STRNE(a.id, b.id);
        // The checks above are EXPECTs, which go on after a failure, so the real clock is put back
        // in either case.
        platform::clock::UseReal();
        return;
    }
    platform::clock::UseReal();
    FAIL() << "no two processes ran within one second";
}

TEST(HostIdentity, HostNameAndDnsServers) {
    char name[256] = {};
    // The buffer starts zeroed and its last byte is held back, so the name is terminated even if
    // it gets cut.
    ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
    EXPECT_EQ(GetHostName(), name);
    const std::string servers = GetDNSserver();
    EXPECT_TRUE(servers.empty() || servers.back() == ';') << servers;
}
