/*
 * Unit tests for WavWriter that check the bytes it leaves on disk after create, write_sample,
 * finish or plain destruction. Each test writes into a TempDir and reads the result back with
 * read_file. The tests check the fixed 44-byte header, the size fields, the 8192-byte write
 * buffer, the optional sample cap, system error text and the effect of the umask.
 */
#include "aec/wav_writer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures.h"

namespace {

namespace fs = std::filesystem;

// Builds a little-endian 32-bit value from bytes at..at+3, starting from the highest byte, so the
// bytes 2a 00 00 00 give 42.
uint32_t u32_at(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

}  // namespace

TEST(WavWriter, WritesTheFortyFourByteHeaderAndLittleEndianSamples) {
    TempDir dir;
    const fs::path path = dir.path / "out.wav";
    {
        Result<WavWriter> wav = WavWriter::create(path);
        ASSERT_TRUE(wav.ok());
        for (int16_t s : {int16_t{1}, int16_t{-2}, int16_t{32767}})
            ASSERT_TRUE(wav->write_sample(s));
        ASSERT_TRUE(wav->finish());
    }
    // The explicit length 50 keeps the embedded zero bytes: a 44-byte header plus 2 bytes for each
    // of the 3 samples.
    const std::string expected(
        "RIFF\x2a\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0"
        "\0\x7d\0\0\x02\0\x10\0data\x06\0\0\0"
        "\x01\0\xfe\xff\xff\x7f",
        50);
    EXPECT_EQ(read_file(path), expected);
}

TEST(WavWriter, SizeFieldsStayZeroUntilFinishedAndTheBufferHoldsEightKilobytes) {
    TempDir dir;
    const fs::path path = dir.path / "out.wav";
    Result<WavWriter> wav = WavWriter::create(path);
    ASSERT_TRUE(wav.ok());
    EXPECT_EQ(fs::file_size(path), 0u);
    // 5000 samples make 10000 bytes, but only one full 8192-byte buffer has reached the file, so
    // both size fields still read zero.
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(wav->write_sample(static_cast<int16_t>(i)));
    const std::string partial = read_file(path);
    EXPECT_EQ(partial.size(), 8192u);
    EXPECT_EQ(u32_at(partial, 4), 0u);
    EXPECT_EQ(u32_at(partial, 40), 0u);
    ASSERT_TRUE(wav->finish());
    const std::string done = read_file(path);
    EXPECT_EQ(done.size(), 44u + 10000u);
    EXPECT_EQ(u32_at(done, 4), 36u + 10000u);
    EXPECT_EQ(u32_at(done, 40), 10000u);
}

TEST(WavWriter, AnUnfinishedFileIsDescribedWhenReleased) {
    TempDir dir;
    const fs::path path = dir.path / "out.wav";
    {
        Result<WavWriter> wav = WavWriter::create(path);
        ASSERT_TRUE(wav.ok());
        // The writer is destroyed without finish, yet 3 samples still give a data size of 6 and a
        // RIFF size of 36 + 6 = 42.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(wav->write_sample(7));
    }
    const std::string bytes = read_file(path);
    EXPECT_EQ(bytes.size(), 50u);
    EXPECT_EQ(u32_at(bytes, 4), 42u);
    EXPECT_EQ(u32_at(bytes, 40), 6u);
}

TEST(WavWriter, RefusesSamplesBeyondWhatTheSizeFieldsCanDescribe) {
    EXPECT_EQ(kWavMaxSamples, 2147483629u);
    // 2147483629 is the largest N with 36 + 2N no more than UINT32_MAX.
    EXPECT_LE(36 + 2 * kWavMaxSamples, uint64_t{UINT32_MAX});

    TempDir dir;
    const fs::path path = dir.path / "out.wav";
    {
        // The second argument lowers the cap to 2 samples, so the refused third sample leaves 44 +
        // 4 = 48 bytes.
        Result<WavWriter> wav = WavWriter::create(path, 2);
        ASSERT_TRUE(wav.ok());
        ASSERT_TRUE(wav->write_sample(1));
        ASSERT_TRUE(wav->write_sample(2));
        Status refused = wav->write_sample(3);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().outermost(),
                  "a WAV file holds at most 2 samples (the size fields are 32-bit)");
    }
    const std::string bytes = read_file(path);
    EXPECT_EQ(bytes.size(), 48u);
    EXPECT_EQ(u32_at(bytes, 40), 4u);
}

TEST(WavWriter, ReportsTheSystemErrorOfFailedFileOperations) {
    Result<WavWriter> missing = WavWriter::create("/nonexistent-dir/out.wav");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().chain,
              std::vector<std::string>{"No such file or directory (os error 2)"});

    Result<WavWriter> full = WavWriter::create("/dev/full");
    ASSERT_TRUE(full.ok());
    Status written;
    // Opening /dev/full succeeds and only writes fail, so the loop writes past one 8192-byte
    // buffer and stops at the first error.
    for (int i = 0; i < 5000 && written.ok(); ++i) written = full->write_sample(0);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().outermost(), "No space left on device (os error 28)");
}

TEST(WavWriter, CreatesTheFileWithTheUmaskApplied) {
    TempDir dir;
    const fs::path path = dir.path / "out.wav";
    // Mask 027 clears group write and all bits for others, which leaves 0640.
    const mode_t old_mask = ::umask(027);
    {
        Result<WavWriter> wav = WavWriter::create(path);
        ASSERT_TRUE(wav.ok());
    }
    ::umask(old_mask);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}
