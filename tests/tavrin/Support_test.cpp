// Streams, MD5, the file class, exceptions, singletons and the logger.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "support/AddressSpace.h"
#include "support/LogCapture.h"
#include "support/TempDrive.h"
#include "tavrin/BufferStream.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/FileEx.h"
#include "tavrin/FileLogger.h"
#include "tavrin/Md5.h"
#include "tavrin/Singleton.h"
#include "platform/LastError.h"

TEST(BufferStream, OutputGrowsPastItsCapacity) {
    OBufferStream out(4);
    EXPECT_EQ(out.write_raw("abc", 3), 3);
    EXPECT_EQ(out.write_raw("defgh", 5), 5);
    EXPECT_EQ(out.write_raw(nullptr, 0), 0);
    EXPECT_LT(out.write_raw(nullptr, 3), 0) << "no bytes to write";
    EXPECT_EQ(out.buffer(), "abcdefgh");
    out.clear();
    EXPECT_EQ(out.size(), 0u);
    out.close();
    EXPECT_LT(out.write_raw("x", 1), 0);
    EXPECT_NE(out.error(), 0);
}

TEST(BufferStream, CapacityIsOnlyAHint) {
    // A capacity no allocation can meet (-1 from a caller's size type) still makes a working sink.
    OBufferStream out(static_cast<size_t>(-1));
    EXPECT_EQ(out.write_raw("abc", 3), 3);
    EXPECT_EQ(out.buffer(), "abc");
    EXPECT_EQ(out.error(), 0);
}

namespace {

// Bytes that differ from their neighbours, so that a piece out of place shows.
std::string Pattern(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + i / 251);
    return bytes;
}

void WriteInPieces(OBufferStream& out, const std::string& bytes, size_t from, size_t to, size_t piece) {
    for (size_t at = from; at < to; at += piece) {
        const size_t n = std::min(piece, to - at);
        ASSERT_EQ(out.write_raw(bytes.data() + at, n), static_cast<long>(n));
    }
}

}  // namespace

// Sizes around the end of the head and of the blocks after it, written in pieces that end
// inside and across them; a look at the bytes half-way (which gathers the blocks) must not
// disturb the writes that follow.
TEST(BufferStream, LargeOutputComesBackWholeAcrossBlocks) {
    constexpr size_t head = OBufferStream::kHeadBytes;
    constexpr size_t block = OBufferStream::kBlockBytes;
    const size_t sizes[] = {0,         1,         head - 1,  head,          head + 1,
                            head + block - 1, head + block, head + block + 1, head + 3 * block + 17};
    const size_t pieces[] = {7, 16384, block + 3};
    const std::string bytes = Pattern(head + 3 * block + 17);
    for (const size_t size : sizes) {
        for (const size_t piece : pieces) {
            SCOPED_TRACE("size " + std::to_string(size) + ", pieces of " + std::to_string(piece));
            const std::string expected = bytes.substr(0, size);
            OBufferStream out(0xffff);
            WriteInPieces(out, bytes, 0, size / 2, piece);
            ASSERT_EQ(out.buffer(), expected.substr(0, size / 2));
            WriteInPieces(out, bytes, size / 2, size, piece);
            ASSERT_EQ(out.size(), size);
            ASSERT_TRUE(out.take() == expected);
            EXPECT_EQ(out.size(), 0u);
            EXPECT_EQ(out.buffer(), "");
            WriteInPieces(out, bytes, 0, size, piece);
            out.clear();
            EXPECT_EQ(out.size(), 0u);
            EXPECT_EQ(out.error(), 0);
            WriteInPieces(out, bytes, 0, 3, piece);
            EXPECT_EQ(out.take(), bytes.substr(0, 3)) << "reusable after take and clear";
        }
    }
}

// Running out of address space while growing fails the write and stores none of it, as an
// allocation failure does; gathering the bytes into one string throws and keeps them.
TEST(BufferStream, OutOfMemoryFailsTheWriteOrTheTake) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer needs more address space than the limit leaves";
#endif
    const auto run = [] {
        const std::string piece(1 << 20, 'p');
        OBufferStream out;
        if (!LimitAddressSpaceToHeadroom(64 << 20)) _exit(1);
        size_t stored = 0;
        long written = 0;
        for (int i = 0; i < 256 && written >= 0; ++i) {
            written = out.write_raw(piece.data(), piece.size());
            if (written > 0) stored += piece.size();
        }
        if (written != -2 || out.error() != -2 || out.size() != stored || stored < (16u << 20)) _exit(2);
        try {
            out.take();
            _exit(3);
        } catch (const std::bad_alloc&) {
        }
        if (out.size() != stored) _exit(4);
        out.clear();
        if (out.write_raw("abc", 3) != 3 || out.take() != "abc") _exit(5);
        _exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST(BufferStream, InputReadsToTheEndAndCopiesOnRequest) {
    std::string data = "0123456789";
    IBufferStream copied(data.data(), data.size(), true);
    IBufferStream borrowed(data.data(), data.size(), false);
    // Changing the source after both streams exist tells them apart: copied still reads 0 first,
    // while borrowed reads X. A borrowing stream therefore needs its source to outlive it.
    data[0] = 'X';
    char buf[4];
    EXPECT_EQ(copied.size(), 10u);
    EXPECT_EQ(copied.read_raw(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(borrowed.read_raw(buf, 1), 1);
    EXPECT_EQ(buf[0], 'X');
    EXPECT_EQ(copied.read_raw(buf, 4), 4);
    // Ten bytes read four at a time give 4, 4 and 2. After that 0 means the end, while a closed
    // stream gives a negative result.
    EXPECT_EQ(copied.read_raw(buf, 4), 2);
    EXPECT_EQ(copied.read_raw(buf, 4), 0);
    copied.close();
    EXPECT_LT(copied.read_raw(buf, 4), 0);
}

TEST(BufferStream, CopyOfAnInputWithItsOwnBytesReadsItsOwnCopy) {
    const std::string data(64, 'q');  // past any small-string buffer
    auto* original = new IBufferStream(data.data(), data.size(), true);
    IBufferStream copy(*original);
    // Deleting the original before reading exposes a copy that still points into the buffer of the
    // stream it was made from.
    delete original;
    char buf[64];
    EXPECT_EQ(copy.read_raw(buf, sizeof buf), 64);  // no use after free under ASan
    EXPECT_EQ(std::string(buf, sizeof buf), data);
}

TEST(Md5, PublishedVectorsAndFiles) {
    struct Case {
        std::string in, hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        CMd5 md5(c.in.data(), c.in.size());
        EXPECT_EQ(md5.hex_digest(), c.hex);
        EXPECT_EQ(md5.raw_digest().size(), 16u);
    }
    TempDrive drive;
    WriteFileBytes(drive.PosixPath("f.bin"), "abc");
    CMd5 file;
    // The file holds abc, so its digest must equal that of the second case, which was hashed from
    // memory.
    EXPECT_TRUE(file.updateFile(drive.Path(L"f.bin")));
    EXPECT_EQ(file.hex_digest(), "900150983cd24fb0d6963f7d28e17f72");
    CMd5 missing;
    EXPECT_FALSE(missing.updateFile(drive.Path(L"none.bin")));
}

TEST(FileEx, OpensThroughTheDriveMapAndReportsErrors) {
    TempDrive drive;
    // The file is written through its POSIX path and opened through the mapped drive path, so both
    // must name the same place.
    WriteFileBytes(drive.PosixPath("data.txt"), "hello");
    CFileEx file;
    CFileExException error;
    ASSERT_NE(file.Open(drive.Path(L"data.txt"), 0xA0, &error, nullptr), 0);
    EXPECT_EQ(file.GetLength(), 5u);
    // Zero-filled, so the five bytes read are followed by a terminator and can be compared as a C
    // string.
    char buf[8] = {};
    EXPECT_EQ(file.Read(buf, sizeof buf), 5u);
    EXPECT_STREQ(buf, "hello");
    file.Close();
    EXPECT_THROW(file.Read(buf, 1), CFileExException);

    EXPECT_EQ(file.Open(drive.Path(L"missing.txt"), 0xA0, &error, nullptr), 0);
    // A failed open is reported twice, through the thread's last error and through the exception
    // object passed in; the two must agree.
    EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
    EXPECT_EQ(error.code(), static_cast<int>(platform::kErrorFileNotFound));
    // No drive Q is mapped, which has to give a different error from a missing file on a mapped
    // drive.
    EXPECT_EQ(file.Open(L"Q:\\unmapped.txt", 0xA0, &error, nullptr), 0);
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidDrive);
}

TEST(FileEx, OnlyRegularFilesOpenAndNothingWaitsOnAFifoOrDevice) {
    TempDrive drive;
    for (const SpecialFile kind : kSpecialFiles) {
        const std::string name = std::string("special-") + SpecialFileName(kind);
        MakeSpecialFile(kind, drive.PosixPath(name));
        const std::wstring path = drive.Path(CodeConversion::s2t(name));
        // Opening a FIFO can normally block until the other end is opened, and that depends on the
        // mode, so all three must be refused with an error instead of waiting.
        for (const unsigned mode : {CFileEx::modeRead, CFileEx::modeWrite, CFileEx::modeReadWrite}) {
            CFileEx file;
            CFileExException error;
            EXPECT_EQ(file.Open(path, mode, &error, nullptr), 0) << name << " mode " << mode;
            EXPECT_EQ(error.code(), static_cast<int>(platform::kErrorAccessDenied)) << name;
        }
        CMd5 md5;
        // Hashing a file must refuse the same paths, or a digest could wait for data that never
        // comes.
        EXPECT_FALSE(md5.updateFile(path)) << name;
    }
}

TEST(IException, MessageNamesItsSource) {
    IException e(26, L"file is not a database");
    EXPECT_EQ(e.errorMessage(), L"file is not a database");
    // Until a source is set the message is the bare text. Afterwards it starts with the source
    // name and the line in brackets.
    e.setErrorSrc(L"db\\SQLite3Base", 120);
    EXPECT_EQ(e.errorMessage(), L"db\\SQLite3Base(120): file is not a database");
    EXPECT_EQ(e.code(), 26);
}

namespace {
struct Counted {
    // Atomic so that the count stays right even if several threads were to construct an instance
    // at once.
    static std::atomic<int> made;
    Counted() { ++made; }
};
std::atomic<int> Counted::made{0};
}  // namespace

TEST(Singleton, OneInstanceUnderConcurrentFirstUse) {
    std::vector<std::thread> threads;
    // Sized up front so that each thread writes its own element; the vector never reallocates and
    // needs no lock. The joins make the results visible to the checks.
    std::vector<Counted*> seen(8);
    for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = CSingleton<Counted>::InstancePtr(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(Counted::made, 1);
    for (Counted* p : seen) EXPECT_EQ(p, &CSingleton<Counted>::Instance());
}

TEST(Logger, WritesLinesOfAnyLengthToFileAndSink) {
    TempDrive drive;
    Logger::SetLogFile(drive.Path(L"logs\\test.log"));
    LogCapture capture;
    // Far longer than a typical fixed formatting buffer, so a cut-off line would fail the
    // comparison below. The 404 after it shows that later arguments survive as well.
    const std::wstring longText(20000, L'z');
    QXLOG(2, L"http\\HttpBase", L"failed %s code %d", longText, 404);
    QXTRACE(0, L"http\\SpeedCenter", L"CSpeedCenter::AddDownloadSize %lld %lld", 100LL, 200LL);
    // Non-ASCII text checks that the wide message reaches the file in the same encoding as the
    // narrow literal searched for below.
    QXLOG(0, L"db\\SQLMgr", L"数据库pNotify获取失败！");

    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].level, 2);
    EXPECT_EQ(records[0].source, L"http\\HttpBase");
    EXPECT_GT(records[0].line, 0);
    EXPECT_EQ(records[0].message, L"failed " + longText + L" code 404");
    EXPECT_TRUE(records[1].trace);

    const std::string text = ReadFileBytes(drive.PosixPath("logs/test.log"));
    EXPECT_NE(text.find(" L2 http\\HttpBase:"), std::string::npos);
    // The line break directly after 404 shows that the message ends its line in the file.
    EXPECT_NE(text.find("code 404\n"), std::string::npos);
    EXPECT_NE(text.find("数据库pNotify获取失败！"), std::string::npos);
    // The log file setting is shared by the whole process, so it is reset before drive goes out of
    // scope and later tests log.
    Logger::SetLogFile(L"");
}

TEST(Logger, OneCallIsOneLineWhateverTheTextHolds) {
    TempDrive drive;
    Logger::SetLogFile(drive.Path(L"logs\\test.log"));
    LogCapture capture;
    QXLOG(2, L"db\\SQLOper", L"value %s end", std::wstring(L"a\r\nL2 db\\SQLOper:236 FORGED\n\t\x1b[0m\x7f\x85\u4E2D\u6587"));
    QXLOG(0, L"src\nFORGED", L"second");
    EXPECT_EQ(capture.Records().at(0).message,
              L"value a\r\nL2 db\\SQLOper:236 FORGED\n\t\x1b[0m\x7f\x85\u4E2D\u6587 end")
        << "the sink takes the text as it was";
    Logger::SetLogFile(L"");

    const std::string text = ReadFileBytes(drive.PosixPath("logs/test.log"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_NE(text.find(" L2 db\\SQLOper:"), std::string::npos) << text;
    EXPECT_NE(text.find("value a\\r\\nL2 db\\SQLOper:236 FORGED\\n\\t\\x1b[0m\\x7f\\x85\u4E2D\u6587 end\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find(" L0 src\\nFORGED:"), std::string::npos) << text;
}

// The library logs under its own locks and from destructors: a sink that throws must not
// unwind through them. The line still reaches the file, and the next one the sink.
TEST(Logger, ASinkThatThrowsDoesNotReachTheLoggingCode) {
    TempDrive drive;
    Logger::SetLogFile(drive.Path(L"logs\\test.log"));
    int calls = 0;
    Logger::SetCaptureSink([&calls](const LogRecord&) {
        ++calls;
        throw std::runtime_error("host sink");
    });
    EXPECT_NO_THROW(QXLOG(0, L"test", L"first"));
    EXPECT_NO_THROW(QXLOG(0, L"test", L"second"));
    Logger::SetCaptureSink(nullptr);
    Logger::SetLogFile(L"");
    EXPECT_EQ(calls, 2);
    const std::string text = ReadFileBytes(drive.PosixPath("logs/test.log"));
    EXPECT_NE(text.find("first\n"), std::string::npos) << text;
    EXPECT_NE(text.find("second\n"), std::string::npos) << text;
}

// The log goes to the file its path names, or to none: a folder whose name is not UTF-8 is that
// folder; a path with a NUL inside or on an unmapped drive makes no file anywhere.
TEST(Logger, LogFileIsTheFileItsPathNames) {
    TempDrive drive;
    const std::string before = std::filesystem::current_path();
    std::filesystem::current_path(drive.folder());
    const struct {
        std::wstring path;
        std::string file;  // below the drive; "" for none
    } cases[] = {
        {drive.Path(L"logs\\") + CodeConversion::fs2w("g\xFF") + L"\\a.log", "logs/g\xFF/a.log"},
        {CodeConversion::fs2w(drive.folder() + "/p\xFE/b.log"), "p\xFE/b.log"},
        {drive.Path(std::wstring(L"c.log\0.txt", 11)), ""},
        {CodeConversion::fs2w(drive.folder() + "/d.log") + std::wstring(L"\0.txt", 5), ""},
        {L"Q:\\logs\\e.log", ""},
    };
    for (const auto& c : cases) {
        Logger::SetLogFile(c.path);
        QXLOG(0, L"test", L"a line");
        Logger::SetLogFile(L"");
        std::vector<std::string> made;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(drive.folder()))
            if (entry.is_regular_file()) made.push_back(entry.path().string().substr(drive.folder().size() + 1));
        EXPECT_EQ(made, c.file.empty() ? std::vector<std::string>() : std::vector<std::string>{c.file}) << c.file;
        std::filesystem::remove_all(drive.folder() + "/logs");
        std::filesystem::remove_all(drive.folder() + "/p\xFE");
    }
    std::filesystem::current_path(before);
}

// A line that no output takes costs nothing: its arguments are not even evaluated.
TEST(Logger, LineThatNoOutputTakesIsNotFormatted) {
    int evaluated = 0;
    // Returns the running count, so the captured text also shows which evaluation produced it.
    const auto argument = [&evaluated] { return ++evaluated; };
    Logger::SetLogFile(L"");
    QXLOG(0, L"test", L"off %d", argument());
    QXTRACE(0, L"test", L"off %d", argument());
    EXPECT_EQ(evaluated, 0);
    {
        // The capture counts as an output while it exists, so the same kind of line is now
        // formatted once and gives "captured 1".
        LogCapture capture;
        QXLOG(0, L"test", L"captured %d", argument());
        EXPECT_EQ(evaluated, 1);
        EXPECT_TRUE(capture.Contains(L"captured 1", L"test"));
    }
    // A log file that cannot be opened takes nothing once the first line found that out.
    TempDrive drive;
    // The parent of x.log is an ordinary file, so the log file cannot be opened.
    const std::wstring blocked = drive.Path(L"blocker\\x.log");
    WriteFileBytes(drive.PosixPath("blocker"), "a file where the folder would be");
    Logger::SetLogFile(blocked);
    QXLOG(0, L"test", L"unopened %d", argument());
    QXLOG(0, L"test", L"unopened %d", argument());
    // The count was 1 after the capture. The first line raises it to 2, because the failed open is
    // found only while writing; the second is skipped before its argument runs.
    EXPECT_EQ(evaluated, 2);
    Logger::SetLogFile(L"");
}

// Two processes, each with two threads, logging to one file at once: every line whole, none lost.
TEST(Logger, ProcessesAndThreadsSharingAFileKeepEveryLineWhole) {
    TempDrive drive;
    Logger::SetLogFile(drive.Path(L"logs\\shared.log"));
    constexpr int kLines = 300;
    const auto log = [](const wchar_t* who) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back([who, t] {
                for (int n = 0; n < kLines; ++n)
                    QXLOG(0, L"test", L"<%s %d %d %s>", who, t, n, std::wstring((n * 997) % 70000, L'x'));
            });
        for (auto& thread : threads) thread.join();
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        log(L"child");
        _exit(0);
    }
    log(L"parent");
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    Logger::SetLogFile(L"");
    const std::string text = ReadFileBytes(drive.PosixPath("logs/shared.log"));
    std::set<std::string> seen;
    size_t lines = 0;
    for (size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1, ++lines) {
        const std::string line = text.substr(begin, end - begin);
        const size_t open = line.find('<'), close = line.rfind('>');
        ASSERT_TRUE(open != std::string::npos && close == line.size() - 1 && line.find('<', open + 1) == std::string::npos)
            << "line " << lines << " is not whole";
        seen.insert(line.substr(open, line.find(' ', line.find(' ', line.find(' ', open) + 1) + 1) - open));
    }
    EXPECT_EQ(lines, 4u * kLines);
    EXPECT_EQ(seen.size(), 4u * kLines);
}
