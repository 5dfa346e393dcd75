// Known answers of the page format: generator, MD5, RC4, AES and CBC vectors, key schedule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/DbTestFiles.h"
#include "db/CodecMd5.h"
#include "db/DbCodec.h"
#include "tavrin/Md5.h"

namespace {

// The high half of each byte comes first, as in published vectors: 0x0f gives "0f".
std::string Hex(const uint8_t* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// The string serves as a byte buffer and may hold zero bytes. An odd last digit is dropped: "0a1"
// gives the single byte 0x0a. std::stoi throws if a pair does not start with a hex digit.
std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

TEST(DbCodecKnownAnswers, PageOneIvIsMd5OfTheGeneratorOutputs) {
    const uint32_t outputs[4] = {81384u, 1164194329u, 2059337127u, 1596659505u};
    uint8_t bytes[16];
    for (int i = 0; i < 4; ++i) {
        // The lowest byte goes first whatever the host's byte order: 81384 is 0x00013de8 and
        // becomes e8 3d 01 00.
        for (int b = 0; b < 4; ++b) bytes[4 * i + b] = uint8_t(outputs[i] >> (8 * b));
    }
    // The expected digest comes from the library's other MD5 class, so the codec's own MD5 code is
    // not checked against itself.
    CMd5 md5(bytes, sizeof bytes);
    uint8_t iv[16];
    CDbPageCodec::MakePageIv(1, iv);
    EXPECT_EQ(md5.hex_digest(), Hex(iv, 16));
}

TEST(DbCodecKnownAnswers, Md5AndRc4PublishedVectors) {
    uint8_t digestOf55[16];
    uint8_t first[16], second[16];
    CodecMd5::DigestPair("abc", 3, "message digest", 14, first, second);
    EXPECT_EQ(Hex(first, 16), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Hex(second, 16), "f96b697d7cb7938d525a2f31aaf161d0");
    // 55 bytes is the longest message that fits one MD5 block: 55 plus the 0x80 byte plus the
    // 8-byte bit length makes 64.
    const std::string long55(55, 'a');
    CodecMd5::DigestPair(long55.data(), 55, "", 0, first, second);
    CDbPageCodec::Md5Digest(long55.data(), 55, digestOf55);
    EXPECT_EQ(Hex(first, 16), Hex(digestOf55, 16));
    EXPECT_EQ(Hex(second, 16), "d41d8cd98f00b204e9800998ecf8427e");
    // Every count of messages side by side, of every length of whole words up to a full block,
    // against OpenSSL.
    uint8_t text[52];
    // 37 is odd, so the 52 bytes all differ and a swapped or misplaced byte changes the digest.
    for (size_t i = 0; i < sizeof text; ++i) text[i] = uint8_t(i * 37 + 1);
    for (const auto lanes : {CodecMd5::LaneInstructions::kWidest, CodecMd5::LaneInstructions::kAvx2,
                             CodecMd5::LaneInstructions::kPortable}) {
        CodecMd5::UseLaneInstructions(lanes);
        for (int count = 1; count <= CodecMd5::kMaxMessages; ++count) {
            // Word w of message l sits at blocks[w][l], so that one instruction can work on the
            // same word of several messages. The words must start at zero, because the bytes are
            // ORed in.
            CodecMd5::LaneWords blocks[16] = {};
            size_t lengths[CodecMd5::kMaxMessages];
            for (int l = 0; l < count; ++l) {
                // Lengths are multiples of 4 from 0 to 52, and neighbouring messages differ: for
                // two messages, 14 % 14 * 4 gives 0 bytes and 27 % 14 * 4 gives 52. With 52 bytes
                // the padding word and the 8-byte length just fill the block.
                lengths[l] = size_t(count * 7 + l * 13) % 14 * 4;
                for (size_t w = 0; w < lengths[l] / 4; ++w) {
                    // MD5 reads its words with the lowest byte first.
                    for (int b = 0; b < 4; ++b) blocks[w][l] |= uint32_t(text[4 * w + b]) << (8 * b);
                }
                // Padding depends on the length, so each message is padded by itself.
                CodecMd5::PadLanes(blocks, lengths[l], l, l + 1);
            }
            uint8_t digests[CodecMd5::kMaxMessages][16];
            CodecMd5::DigestLanes(count, blocks, digests);
            for (int l = 0; l < count; ++l) {
                uint8_t expected[16];
                CDbPageCodec::Md5Digest(text, int(lengths[l]), expected);
                EXPECT_EQ(Hex(digests[l], 16), Hex(expected, 16))
                    << count << " messages, " << lengths[l] << " bytes, lanes " << int(lanes);
            }
        }
    }
    // The choice holds for the whole process; left on the last one tried, later tests would no
    // longer cover the widest path.
    CodecMd5::UseLaneInstructions(CodecMd5::LaneInstructions::kWidest);

    uint8_t digest[16];
    CDbPageCodec::Md5Digest("abc", 3, digest);
    EXPECT_EQ(Hex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
    CDbPageCodec::Md5Digest("", 0, digest);
    EXPECT_EQ(Hex(digest, 16), "d41d8cd98f00b204e9800998ecf8427e");

    // RFC 6229, 128-bit key 0x0102...10: the first 32 bytes of key stream.
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = uint8_t(i + 1);
    // RC4 XORs its key stream into the data, so zero bytes come out as the key stream itself.
    uint8_t data[32] = {};
    CDbPageCodec::Rc4Pass(key, data);
    EXPECT_EQ(Hex(data, 32), "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c");
}

// The processor's AES instructions and OpenSSL's cipher give the same results.
class DbCodecAes : public ::testing::TestWithParam<bool> {
protected:
    // The switch is shared by all ciphers, so it is set before the test body makes its CAes128,
    // and TearDown turns it on again for the tests that follow.
    void SetUp() override { CAes128::UseHardware(GetParam()); }
    void TearDown() override { CAes128::UseHardware(true); }
};

INSTANTIATE_TEST_SUITE_P(Paths, DbCodecAes, ::testing::Values(true, false));

TEST_P(DbCodecAes, BlockAndCbcVectors) {
    CAes128 aes;
    // FIPS-197 appendix C.1 as a one-block CBC with a zero IV.
    const std::string key1 = Unhex("000102030405060708090a0b0c0d0e0f");
    std::string block = Unhex("00112233445566778899aabbccddeeff");
    ASSERT_EQ(aes.Init(CAes128::kEncrypt, reinterpret_cast<const uint8_t*>(key1.data())), 0);
    auto* b = reinterpret_cast<uint8_t*>(block.data());
    // Lengths and results of the CBC calls are in bits: 128 is one block. With a zero IV the first
    // XOR changes nothing, so the result is the plain block cipher's.
    EXPECT_EQ(aes.CbcEncrypt(b, 128, b), 128);
    EXPECT_EQ(Hex(b, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");

    // SP 800-38A F.2.1 / F.2.2, two blocks, in place.
    const std::string key = Unhex("2b7e151628aed2a6abf7158809cf4f3c");
    const std::string iv = Unhex("000102030405060708090a0b0c0d0e0f");
    const std::string plain = Unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    std::string text = plain;
    auto* t = reinterpret_cast<uint8_t*>(text.data());
    const auto* k = reinterpret_cast<const uint8_t*>(key.data());
    const auto* v = reinterpret_cast<const uint8_t*>(iv.data());
    ASSERT_EQ(aes.Init(CAes128::kEncrypt, k, v), 0);
    EXPECT_EQ(aes.CbcEncrypt(t, 256, t), 256);
    EXPECT_EQ(Hex(t, 32), "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2");
    // A new Init is needed for the other direction and also to put the chain back to the IV, since
    // encrypting has moved it on.
    ASSERT_EQ(aes.Init(CAes128::kDecrypt, k, v), 0);
    EXPECT_EQ(aes.CbcDecrypt(t, 256, t), 256);
    EXPECT_EQ(text, plain);
}

TEST_P(DbCodecAes, ResultCodes) {
    CAes128 aes;
    uint8_t key[16] = {};
    uint8_t data[32] = {};
    EXPECT_EQ(aes.CbcEncrypt(data, 256, data), CAes128::kNotReady);
    // 2 is neither direction; the refused Init must leave the object uninitialised, as the next
    // check shows.
    EXPECT_EQ(aes.Init(2, key), CAes128::kBadDirection);
    EXPECT_FALSE(aes.initialised());
    EXPECT_EQ(aes.Init(CAes128::kEncrypt, nullptr), CAes128::kNoKey);
    ASSERT_EQ(aes.Init(CAes128::kEncrypt, key), 0);
    EXPECT_EQ(aes.CbcDecrypt(data, 256, data), CAes128::kWrongDirection);
    // No data is not an error: a zero length or a null input gives 0 bits processed, unlike the
    // misuse codes above.
    EXPECT_EQ(aes.CbcEncrypt(data, 0, data), 0);
    EXPECT_EQ(aes.CbcEncrypt(nullptr, 256, data), 0);
    // 200 bits are one block of 128 and 72 left over, which are not processed.
    EXPECT_EQ(aes.CbcEncrypt(data, 200, data), 128);  // whole blocks only
}

// A zero length, a negative length and a null phrase all count as the empty phrase and give one
// and the same key. Bytes after the 32nd are ignored, so 40 and 32 characters of the same text
// agree.
TEST(DbCodecKeySchedule, PassPhraseLengthRules) {
    uint8_t empty[16], negative[16], nullPhrase[16], forty[16], first32[16];
    CDbPageCodec::DeriveKey("ignored", 0, empty);
    CDbPageCodec::DeriveKey("ignored", -5, negative);
    CDbPageCodec::DeriveKey(nullptr, 10, nullPhrase);
    EXPECT_EQ(Hex(empty, 16), Hex(negative, 16));
    EXPECT_EQ(Hex(empty, 16), Hex(nullPhrase, 16));
    const std::string phrase(40, 'q');
    CDbPageCodec::DeriveKey(phrase.data(), 40, forty);
    CDbPageCodec::DeriveKey(phrase.data(), 32, first32);
    EXPECT_EQ(Hex(forty, 16), Hex(first32, 16));
}

TEST(DbCodecKeySchedule, MatchesTheIndependentReference) {
    // The lengths are 38, 1 and 35 bytes, so the phrases cover both cutting at 32 and filling up a
    // short phrase.
    for (const std::string phrase : {"{8C3D1E07-A4B2-4e6f-9D58-21C7B0E4F3A6}", "x", "0123456789abcdef0123456789abcdefXYZ"}) {
        std::string reference;
        ASSERT_EQ(DbTestFiles::RunReference({"key", phrase}, &reference), 0);
        uint8_t key[16];
        CDbPageCodec::DeriveKey(phrase.data(), int(phrase.size()), key);
        // The reference prints the key as lower-case hex and ends the line, hence the newline.
        EXPECT_EQ(Hex(key, 16) + "\n", reference) << phrase;
    }
}

class DbCodecPages : public ::testing::Test {
protected:
    void SetUp() override {
        codec.isEncrypted = codec.hasReadKey = codec.hasWriteKey = true;
        CDbPageCodec::DeriveKey("secret", 6, codec.readKey);
        // Gives the write key the value of the read key, so that pages written here can be read
        // back; tests of a rekey then replace writeKey alone.
        codec.CopyKey(true);
        info.pageSize = 1024;
        // The codec reads the page size through this pointer, so a test can change info.pageSize
        // later. info is declared before codec and so outlives it.
        codec.btree = &info;
        for (int i = 0; i < 1024; ++i) page[i] = uint8_t(i * 7);
    }
    CodecDbInfo info;
    CDbPageCodec codec;
    uint8_t page[1024];
};

TEST_F(DbCodecPages, RoundTripAndPageNumberMatters) {
    uint8_t a[1024], b[1024];
    // The encrypted page comes back in a buffer of the codec that the next call reuses, so it is
    // copied out first. Mode 6 encrypts for the database file.
    std::memcpy(a, DbCodecPage(&codec, page, 3, 6), 1024);
    std::memcpy(b, DbCodecPage(&codec, page, 4, 6), 1024);
    EXPECT_NE(std::memcmp(a, b, 1024), 0);
    EXPECT_NE(std::memcmp(a, page, 1024), 0);
    // Mode 3 decrypts in place and returns the pointer it was given, so a holds plain data from
    // here on.
    EXPECT_EQ(DbCodecPage(&codec, a, 3, 3), a);
    EXPECT_EQ(std::memcmp(a, page, 1024), 0);
    // The page handed in for writing is never changed.
    uint8_t copy[1024];
    std::memcpy(copy, page, 1024);
    EXPECT_EQ(DbCodecPage(&codec, page, 3, 7), codec.pageBuffer);
    EXPECT_EQ(std::memcmp(copy, page, 1024), 0);
}

TEST_F(DbCodecPages, ModesAndKeys) {
    // During a rekey the journal (mode 7) uses the read key, the file (mode 6) the write key.
    CDbPageCodec::DeriveKey("other", 5, codec.writeKey);
    uint8_t journal[1024], file[1024];
    std::memcpy(journal, DbCodecPage(&codec, page, 9, 7), 1024);
    std::memcpy(file, DbCodecPage(&codec, page, 9, 6), 1024);
    EXPECT_NE(std::memcmp(journal, file, 1024), 0);
    // Mode 3 uses the read key, as mode 7 does, so a journal written during a rekey can still be
    // read.
    DbCodecPage(&codec, journal, 9, 3);
    EXPECT_EQ(std::memcmp(journal, page, 1024), 0);
    // Modes outside the reading and writing ones hand the page straight back, with no copy.
    for (int mode : {1, 4, 5, 8}) {
        EXPECT_EQ(DbCodecPage(&codec, page, 9, mode), page);
    }
    codec.hasWriteKey = false;
    // Without a write key, or without a codec at all, the caller gets its own page back
    // unencrypted; this is how plain databases pass through.
    EXPECT_EQ(DbCodecPage(&codec, page, 9, 6), page);
    EXPECT_EQ(DbCodecPage(nullptr, page, 9, 6), page);
}

TEST_F(DbCodecPages, BothCipherPathsWriteTheSamePages) {
    uint8_t hardware[1024];
    std::memcpy(hardware, DbCodecPage(&codec, page, 77, 6), 1024);
    CAes128::UseHardware(false);
    // Made while the switch is off, and used after it is on again: the test relies on a cipher
    // keeping the path it was constructed with.
    CDbPageCodec portable;
    CAes128::UseHardware(true);
    portable.CopyFrom(codec);
    EXPECT_EQ(std::memcmp(DbCodecPage(&portable, page, 77, 6), hardware, 1024), 0);
    // Decrypting across the two paths matters too, since a file may be written on one machine and
    // read on another.
    DbCodecPage(&portable, hardware, 77, 3);
    EXPECT_EQ(std::memcmp(hardware, page, 1024), 0);
}

TEST_F(DbCodecPages, BothCipherPathsDecryptEveryLength) {
    // Runs of blocks below, at and past the sixteen the widest instructions take at once.
    uint8_t data[1040];
    for (size_t i = 0; i < sizeof data; ++i) data[i] = uint8_t(i * 31 + 5);
    const uint8_t iv[16] = {9, 8, 7};
    CAes128 hardware;
    CAes128::UseHardware(false);
    CAes128 portable;
    CAes128::UseHardware(true);
    for (int blocks : {1, 3, 15, 16, 17, 21, 32, 64, 65}) {
        SCOPED_TRACE(blocks);
        uint8_t a[1040], b[1040];
        std::memcpy(a, data, sizeof a);
        std::memcpy(b, data, sizeof b);
        // Each round starts from the IV again; otherwise the chain left by the previous length
        // would carry over.
        ASSERT_EQ(hardware.Init(CAes128::kDecrypt, codec.readKey, iv), 0);
        ASSERT_EQ(portable.Init(CAes128::kDecrypt, codec.readKey, iv), 0);
        // Split in two calls: the chain goes on from the first into the second.
        const int first = blocks / 2 * 128;
        hardware.CbcDecrypt(a, first, a);
        hardware.CbcDecrypt(a + first / 8, blocks * 128 - first, a + first / 8);
        portable.CbcDecrypt(b, blocks * 128, b);
        // Compares the whole buffers, so a path that writes past the end of its run is noticed as
        // well.
        EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
    }
}

TEST_F(DbCodecPages, PageKeysFollowTheKeyAndAnyOrder) {
    // Pages in order take their keys from runs made ahead, pages out of order from those kept
    // for pages read again; a page kept under the old key gets the new key's page key once the
    // key changes.
    uint8_t inOrder[12][1024];
    // Twelve pages in order become the expected values for the two other codecs, one going
    // backwards and one on the portable path.
    for (uint32_t n = 1; n <= 12; ++n) std::memcpy(inOrder[n - 1], DbCodecPage(&codec, page, n, 6), 1024);
    CDbPageCodec reverse;
    reverse.CopyFrom(codec);
    CAes128::UseHardware(false);
    CDbPageCodec portable;
    CAes128::UseHardware(true);
    portable.CopyFrom(codec);
    // The counter is unsigned, but the loop ends properly because it stops at 0, before it could
    // wrap.
    for (uint32_t n = 12; n >= 1; --n) {
        EXPECT_EQ(std::memcmp(DbCodecPage(&reverse, page, n, 6), inOrder[n - 1], 1024), 0) << n;
    }
    for (uint32_t n = 1; n <= 12; ++n) {
        EXPECT_EQ(std::memcmp(DbCodecPage(&portable, page, n, 6), inOrder[n - 1], 1024), 0) << n;
        uint8_t stored[1024];
        // Decryption works in place, so it gets a copy and inOrder stays good for comparison.
        std::memcpy(stored, inOrder[n - 1], 1024);
        DbCodecPage(&reverse, stored, n, 3);  // in order now: the run's decryption schedules
        EXPECT_EQ(std::memcmp(stored, page, 1024), 0) << n;
    }
    uint8_t single[1024];
    std::memcpy(single, DbCodecPage(&codec, page, 40, 6), 1024);  // a page out of order, kept
    EXPECT_EQ(std::memcmp(DbCodecPage(&codec, page, 40, 6), single, 1024), 0);
    EXPECT_EQ(std::memcmp(DbCodecPage(&reverse, page, 40, 6), single, 1024), 0);
    CDbPageCodec::DeriveKey("new", 3, codec.writeKey);
    // Set up after the key change, so this codec has never seen the old write key and its pages
    // can serve as the expected ones.
    CDbPageCodec fresh;
    fresh.CopyFrom(codec);
    // Pages 13 to 15 go on after the run above, while 3 and 40 were already encrypted under the
    // old key, so a page key wrongly kept would show here.
    for (uint32_t n : {13u, 14u, 15u, 3u, 40u}) {
        uint8_t expected[1024];
        std::memcpy(expected, DbCodecPage(&fresh, page, n, 6), 1024);
        EXPECT_EQ(std::memcmp(DbCodecPage(&codec, page, n, 6), expected, 1024), 0) << n;
    }
    // The write key becomes the read key; any page keys held for reading under the old one must
    // stop being used.
    codec.CopyKey(false);  // a rekey's commit: pages now read under the new key
    for (uint32_t n = 13; n <= 15; ++n) {
        uint8_t stored[1024];
        std::memcpy(stored, DbCodecPage(&fresh, page, n, 6), 1024);
        DbCodecPage(&codec, stored, n, 3);
        EXPECT_EQ(std::memcmp(stored, page, 1024), 0) << n;
    }
}

TEST_F(DbCodecPages, RunsAlikeWithAndWithoutTheWideInstructions) {
    // Runs in page order take their cipher schedules from the widest instructions there are.
    uint8_t wide[12][1024];
    for (uint32_t n = 1; n <= 12; ++n) std::memcpy(wide[n - 1], DbCodecPage(&codec, page, n, 6), 1024);
    CAes128::UseWideInstructions(false);
    // Two codecs, so that each sees pages 1 to 12 strictly in order and in one direction only.
    CDbPageCodec writer, reader;
    writer.CopyFrom(codec);
    reader.CopyFrom(codec);
    for (uint32_t n = 1; n <= 12; ++n) {
        EXPECT_EQ(std::memcmp(DbCodecPage(&writer, page, n, 6), wide[n - 1], 1024), 0) << n;
        // Decrypts wide[n - 1] in place, so the comparison of the written page has to come first.
        DbCodecPage(&reader, wide[n - 1], n, 3);
        EXPECT_EQ(std::memcmp(wide[n - 1], page, 1024), 0) << n;
    }
    // The switch is shared by all ciphers and goes back on for the tests that follow.
    CAes128::UseWideInstructions(true);
}

TEST_F(DbCodecPages, RunsMatchSinglePagesAtTheGeneratorsEdges) {
    // Runs across z0 reaching the generator's modulus, the sign bit and the largest page numbers
    // give the pages single pages get.
    for (uint32_t start : {2147483380u, 2147483630u, 4294967270u}) {
        CDbPageCodec inOrder, reverse;
        inOrder.CopyFrom(codec);
        reverse.CopyFrom(codec);
        uint8_t pages[25][1024];
        for (uint32_t n = 0; n < 25; ++n) std::memcpy(pages[n], DbCodecPage(&inOrder, page, start + n, 6), 1024);
        // Going backwards keeps the second codec from using runs made ahead. Testing before the
        // decrement lets the unsigned counter cover 24 down to 0.
        for (uint32_t n = 25; n-- > 0;) {
            EXPECT_EQ(std::memcmp(DbCodecPage(&reverse, page, start + n, 6), pages[n], 1024), 0) << start + n;
        }
    }
}

TEST_F(DbCodecPages, CopyFromDoesNotShareTheCipher) {
    CDbPageCodec copy;
    // Gives the source a cipher in use, so the check below shows that the copy starts without one.
    // The keys are copied: a page the copy writes can be read by the source.
    codec.aes.Init(CAes128::kEncrypt, codec.readKey);
    copy.CopyFrom(codec);
    EXPECT_FALSE(copy.aes.initialised());
    uint8_t a[1024];
    std::memcpy(a, DbCodecPage(&copy, page, 2, 6), 1024);
    DbCodecPage(&codec, a, 2, 3);
    EXPECT_EQ(std::memcmp(a, page, 1024), 0);
}

TEST_F(DbCodecPages, LargestPageIsOneCbcRun) {
    // Static, to keep 64 KB off the stack; 65536 bytes is the largest page size SQLite allows.
    static uint8_t big[65536];
    info.pageSize = 65536;
    for (size_t i = 0; i < sizeof big; ++i) big[i] = uint8_t(i);
    const auto* out = static_cast<uint8_t*>(DbCodecPage(&codec, big, 5, 6));
    // A prefix of a page decrypts on its own: CBC needs no more than the blocks before.
    uint8_t prefix[48];
    std::memcpy(prefix, out, 48);
    // 48 bytes are three blocks. The page number must be the one used for writing, since the
    // page's key and IV depend on it.
    codec.DecryptPage(5, prefix, 48);
    EXPECT_EQ(std::memcmp(prefix, big, 48), 0);
}

}  // namespace
