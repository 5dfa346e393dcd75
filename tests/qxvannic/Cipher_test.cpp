// The machine-bound text cipher and single DES.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/SystemInfo.h"
#include "qxvannic/CommonUtilsCipher.h"
#include "qxvannic/QxDes.h"

using namespace CommonUtils;

namespace {

std::string Bytes(std::initializer_list<int> values) {
    std::string bytes;
    for (int v : values) bytes += static_cast<char>(v);
    return bytes;
}

std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

const unsigned char* Data(const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

// A classic system takes the MAC text from the SNMP agent, which the test fills; nullopt leaves
// the agent absent, so there is no MAC text.
void UseMac(std::optional<std::string> octets) {
    platform::EmulatedOs os;
    platform::OsVersionRecord record;
    record.major = 5;
    os.reported = record;
    platform::SetEmulatedOs(os);
    if (!octets) return platform::SetMibAgent(std::nullopt);
    platform::MibInterfaceRow row;
    row.type = platform::kIfTypeEthernet;
    row.physicalAddress = *octets;
    platform::SetMibAgent(std::vector<platform::MibInterfaceRow>{row});
}

}  // namespace

class TextCipher : public testing::Test {
protected:
    void SetUp() override { UseMac(std::string("\x0a\x1b\x2c\x3d\x4e\x5f", 6)); }  // "0a1b2c3d4e5f"
};

TEST_F(TextCipher, KnownAnswers) {
    // 'A' (0x41) ^ '0' (0x30) = 0x71; mix 0x5678 adds 0x56 ^ 0x78 = 0x2E.
    EXPECT_EQ(EncryptString(Data("A"), 1, 0), "71");
    EXPECT_EQ(EncryptString(Data("A"), 1, 0x5678), "5F");
    // The key repeats after 12 characters: byte 12 meets '0' again.
    const std::string thirteen(13, '\0');
    EXPECT_EQ(EncryptString(Data(thirteen), 13, 0), "306131623263336434653566" "30");
    EXPECT_EQ(EncryptString(Data(""), 0, 0), "");
}

TEST_F(TextCipher, RoundTripOfEveryByteForEachMix) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    for (unsigned mix : {0u, 0x0101u, 0x10000u, 0x5678u, 0xFFFFFFFFu}) {
        const std::string hex = EncryptString(Data(all), static_cast<unsigned>(all.size()), mix);
        ASSERT_EQ(hex.size(), 512u);
        EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        EXPECT_EQ(DecryptString(Data(hex), static_cast<int>(hex.size()), mix), all) << mix;
    }
    // Mixes whose two low bytes are equal, or that differ only above bit 15, encrypt alike.
    const std::string plain = "account:secret";
    const unsigned length = static_cast<unsigned>(plain.size());
    EXPECT_EQ(EncryptString(Data(plain), length, 0x0101), EncryptString(Data(plain), length, 0));
    EXPECT_EQ(EncryptString(Data(plain), length, 0x10000), EncryptString(Data(plain), length, 0));
    EXPECT_NE(EncryptString(Data(plain), length, 0x5678), EncryptString(Data(plain), length, 0));
}

TEST_F(TextCipher, DecryptIsLenient) {
    const std::string hex = EncryptString(Data("hello"), 5, 7);
    std::string lower = hex;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(DecryptString(Data(lower), static_cast<int>(lower.size()), 7), "hello");
    const std::string odd = hex + "F";
    EXPECT_EQ(DecryptString(Data(odd), static_cast<int>(odd.size()), 7), "hello");
    EXPECT_EQ(DecryptString(Data("7"), 1, 0), "");
    EXPECT_EQ(DecryptString(Data(""), 0, 0), "");
    EXPECT_EQ(DecryptString(Data("71"), -4, 0), "");
    // A non-hex digit counts 16: "G1" is 16 * 16 + 1 = 0x101 -> 0x01; "1G" is 0x10 + 16 = 0x20.
    EXPECT_EQ(DecryptString(Data("G1"), 2, 0), std::string(1, static_cast<char>(0x01 ^ '0')));
    EXPECT_EQ(DecryptString(Data("1G"), 2, 0), std::string(1, static_cast<char>(0x20 ^ '0')));
}

TEST(TextCipherWithoutMac, AnswersEmpty) {
    UseMac(std::nullopt);
    EXPECT_EQ(EncryptString(Data("abc"), 3, 0), "");
    EXPECT_EQ(DecryptString(Data("7172"), 4, 0), "");
}

TEST(Des, PublishedVectors) {
    CQxDes des;
    const std::string plain = Bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF});
    const struct {
        std::string key, plain, cipherHex, decrypted;
    } cases[] = {
        // The 0x01 among the last 8 bytes is taken for a fill count, so one byte is dropped.
        {Bytes({0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1}), plain, "85e813540f0ab405", plain.substr(0, 7)},
        // A zero key, used unchecked although it is weak.
        {std::string(8, '\0'), std::string(8, '\0'), "8ca64de9c1b123a7", std::string(8, '\0')},
        {"", std::string(8, '\0'), "8ca64de9c1b123a7", std::string(8, '\0')},
    };
    for (const auto& c : cases) {
        const std::string cipher = des.des_encrypt(c.plain, c.key);
        EXPECT_EQ(Hex(cipher), c.cipherHex);
        EXPECT_EQ(des.des_decrypt(cipher, c.key), c.decrypted);
    }
}

TEST(Des, LengthsAndFill) {
    CQxDes des;
    const std::string key = "k3y!";
    const struct {
        size_t plain, cipher;
    } cases[] = {{1, 8}, {5, 8}, {7, 8}, {8, 8}, {9, 16}, {16, 16}, {100, 104}};
    for (const auto& c : cases) {
        const std::string plain(c.plain, 'p');
        const std::string cipher = des.des_encrypt(plain, key);
        EXPECT_EQ(cipher.size(), c.cipher) << c.plain;
        EXPECT_EQ(des.des_decrypt(cipher, key), plain) << c.plain;
    }
    // The fill bytes carry the fill count: 5 bytes gain three bytes of 3.
    EXPECT_EQ(des.des_encrypt("abcde", key), des.des_encrypt("abcde\x03\x03\x03", key));
    EXPECT_EQ(des.des_encrypt("", key), "");
    EXPECT_EQ(des.des_decrypt("", key), "");
}

TEST(Des, KeyIsItsFirstEightBytesCompletedWithZeros) {
    CQxDes des;
    const std::string data = "some secret text";
    EXPECT_EQ(des.des_encrypt(data, "12345678-and-more"), des.des_encrypt(data, "12345678"));
    EXPECT_EQ(des.des_encrypt(data, "abc"), des.des_encrypt(data, std::string("abc\0\0\0\0\0", 8)));
    EXPECT_EQ(des.des_encrypt(data, ""), des.des_encrypt(data, std::string(8, '\0')));
    EXPECT_NE(des.des_encrypt(data, "abc"), des.des_encrypt(data, "abd"));
}

TEST(Des, FillIsJudgedFromTheEnd) {
    CQxDes des;
    const std::string key = "fill";
    const struct {
        std::string plain, decrypted;
    } cases[] = {
        {"abcd" + Bytes({3, 9, 3, 3}), "abcd" + Bytes({3})},  // 3 counts, 3 counts, 9 passed over, 3 counts
        {"abcdef" + Bytes({2, 3}), ""},                        // 3, then a different 1..7 byte
        {"abcde" + Bytes({0, 3, 3}), ""},                      // only two threes within 8 bytes
        {"abcdefg" + Bytes({1}), "abcdefg"},
        {"abcdefgh", "abcdefgh"},                              // no byte of 1..7: nothing dropped
        {"abcdefg" + Bytes({0}), "abcdefg" + Bytes({0})},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.plain.size() % 8, 0u);
        EXPECT_EQ(des.des_decrypt(des.des_encrypt(c.plain, key), key), c.decrypted) << Hex(c.plain);
    }
    // A partial last cipher block is completed with zero bytes and decrypted too.
    const std::string cipher = des.des_encrypt("abcdefgh", key);
    EXPECT_EQ(des.des_decrypt(cipher + "xyz", key).size() % 8, 0u);
    EXPECT_EQ(des.des_decrypt(cipher + "xyz", key).substr(0, 8), "abcdefgh");
}

TEST(Des, ConcurrentUse) {
    std::vector<std::thread> threads;
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&ok, t] {
            CQxDes des;
            bool all = true;
            for (int i = 0; i < 200; ++i) {
                const std::string plain = "thread " + std::to_string(t) + " item " + std::to_string(i);
                all = all && des.des_decrypt(des.des_encrypt(plain, "key" + std::to_string(t)), "key" + std::to_string(t)) == plain;
            }
            ok[t] = all;
        });
    }
    for (auto& thread : threads) thread.join();
    for (int b : ok) EXPECT_TRUE(b);
}
