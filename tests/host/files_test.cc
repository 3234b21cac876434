// The buffered byte file: few system calls, and every position, size, count
// and code the same as unbuffered calls would give.
#include "host/files.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "host/fastpaths.h"
#include "support/testenv.h"

namespace {

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

TEST(ByteFile, SmallReadsAndForwardSkipsCostFewSystemCalls) {
    testenv::TempDir dir;
    const std::string contents = pattern(16384);
    dir.write("obj.p22", contents);
    host::ByteFile f;
    f.assign(dir.at("obj.p22"));
    f.open_read();
    ASSERT_EQ(host::take_ioresult(), 0);

    host::io_stats() = {};
    unsigned char word[2];
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(f.read(word, 2), 2u);
        ASSERT_EQ(word[0], static_cast<unsigned char>(contents[2 * i]));
    }
    EXPECT_LE(host::io_stats().reads, 1u);

    host::io_stats() = {};
    for (int64_t at = 2000; at < 14000; at += 12) {
        f.seek(at);
        ASSERT_EQ(f.read(word, 2), 2u);
        ASSERT_EQ(word[1], static_cast<unsigned char>(contents[at + 1]));
    }
    EXPECT_LE(host::io_stats().reads, 4u);
    EXPECT_EQ(host::take_ioresult(), 0);
}

#ifndef _WIN32
// POSIX only: the blocks a file holds (st_blocks of stat).
// A file written front to back with a large buffer goes out in whole
// buffers only, each on a multiple of the buffer's size, whatever the sizes
// of the writes; its bytes are those written, the tail included.
TEST(ByteFile, LargeBufferWritesWholeAlignedPieces) {
    testenv::TempDir dir;
    const std::string contents = pattern(3 * 65536 + 1234);
    host::ByteFile f;
    f.assign(dir.at("new.lib"));
    f.set_buffer(65536);
    f.create_unnamed();
    host::io_stats() = {};
    size_t at = 0;
    for (size_t piece : {1u, 44u, 70000u, 3u, 16384u, 100000u}) {
        const size_t n = std::min(piece, contents.size() - at);
        ASSERT_EQ(f.write(contents.data() + at, static_cast<uint32_t>(n)), n);
        at += n;
    }
    ASSERT_EQ(f.write(contents.data() + at, static_cast<uint32_t>(contents.size() - at)),
              contents.size() - at);
    EXPECT_EQ(host::io_stats().writes, 3u);
    f.reserve();
    // Where no room can be reserved, the reservation writes the tail out.
    EXPECT_EQ(host::io_stats().writes, testenv::kLinuxExtras ? 3u : 4u)
        << "reserving room writes nothing";
    f.sync();
    EXPECT_EQ(host::io_stats().writes, 4u);
    f.link();
    f.close();
    EXPECT_EQ(host::take_ioresult(), 0);
    EXPECT_EQ(dir.read("new.lib"), contents);
    // The room reserved ahead went back at the sync: the file holds the
    // blocks of its bytes only.
    struct stat st {};
    ASSERT_EQ(::stat(dir.at("new.lib").c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, static_cast<long>(contents.size()) + 65536);
}
#endif  // _WIN32

TEST(ByteFile, SmallWritesCostFewSystemCalls) {
    testenv::TempDir dir;
    host::ByteFile f;
    f.assign(dir.at("new.lib"));
    f.create();
    host::io_stats() = {};
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(f.write("ab", 2), 2u);
    f.close();
    EXPECT_EQ(host::take_ioresult(), 0);
    EXPECT_LE(host::io_stats().writes, 1u);
    EXPECT_EQ(dir.read("new.lib").size(), 2000u);
}

#ifndef _WIN32
// POSIX only: pread/pwrite/fstat on a plain descriptor are the reference.
// Applies one random sequence of operations to a ByteFile and, through
// pread/pwrite/fstat, to a plain descriptor, and compares every result; a
// file that writes through (a work file) is read from its copy of what it
// wrote.
class ByteFileModel : public ::testing::TestWithParam<std::tuple<unsigned, bool>> {};

TEST_P(ByteFileModel, AgreesWithUnbufferedCalls) {
    const auto [seed, writethrough] = GetParam();
    testenv::TempDir dir;
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t lo, uint32_t hi) {
        return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
    };
    // A transfer length: mostly small, sometimes none, sometimes larger
    // than a buffer.
    auto length = [&]() -> uint32_t {
        uint32_t k = pick(0, 19);
        if (k == 0) return 0;
        if (k == 1) return pick(4000, 9000);
        if (k <= 4) return pick(17, 600);
        return pick(1, 16);
    };

    host::ByteFile f;
    f.assign(dir.at("model"));
    f.create(writethrough);
    ASSERT_EQ(host::take_ioresult(), 0);
    int ref = ::open(dir.at("reference").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(ref, 0);
    int64_t ref_pos = 0;
    auto ref_size = [&] {
        struct stat st {};
        ::fstat(ref, &st);
        return static_cast<int64_t>(st.st_size);
    };

    std::vector<unsigned char> got, want;
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        switch (pick(0, 9)) {
            case 0:
            case 1: {  // seek: near the position, anywhere, or beyond the end
                int64_t size = ref_size();
                uint32_t k = pick(0, 9);
                int64_t to = k < 6 ? std::max<int64_t>(0, ref_pos + pick(0, 64) - 16)
                             : k < 9 ? pick(0, static_cast<uint32_t>(size))
                                     : size + pick(1, 5000);
                f.seek(to);
                ref_pos = to;
                break;
            }
            case 2:
            case 3:
            case 4:
            case 5: {
                uint32_t n = length();
                got.assign(n, 0xEE);
                want.assign(n, 0xEE);
                uint32_t count = f.read(got.data(), n);
                ssize_t ref_count = ::pread(ref, want.data(), n, ref_pos);
                ASSERT_EQ(count, static_cast<uint32_t>(ref_count)) << "read " << n;
                ASSERT_TRUE(std::equal(got.begin(), got.begin() + count, want.begin()));
                ref_pos += ref_count;
                break;
            }
            case 6:
            case 7:
            case 8: {
                uint32_t n = length();
                got.resize(n);
                for (auto& b : got) b = static_cast<unsigned char>(pick(0, 255));
                ASSERT_EQ(f.write(got.data(), n), n);
                ASSERT_EQ(::pwrite(ref, got.data(), n, ref_pos), static_cast<ssize_t>(n));
                ref_pos += n;
                break;
            }
            case 9:
                ASSERT_EQ(f.size(), ref_size());
                break;
        }
        ASSERT_EQ(host::take_ioresult(), 0);
        ASSERT_EQ(f.position(), ref_pos);
    }
    f.close();
    EXPECT_EQ(host::take_ioresult(), 0);
    ::close(ref);
    EXPECT_EQ(dir.read("model"), dir.read("reference"));
}

INSTANTIATE_TEST_SUITE_P(Seeds, ByteFileModel,
                         ::testing::Combine(::testing::Values(1u, 2u, 3u, 4u, 5u, 6u), ::testing::Bool()),
                         [](const auto& info) {
                             return "Seed" + std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "WritingThrough" : "");
                         });
#endif  // _WIN32

TEST(ByteFile, ReadsAtOrAfterTheEndGiveNothingAndWritesThereExtend) {
    testenv::TempDir dir;
    dir.write("f", "0123456789");
    host::ByteFile f;
    f.assign(dir.at("f"));
    f.open_read();
    char buf[8] = {};
    // A read of nothing, before anything is buffered, is no transfer at all.
    EXPECT_EQ(f.read(buf, 0), 0u);
    EXPECT_EQ(host::take_ioresult(), 0);
    EXPECT_EQ(f.position(), 0);
    for (int64_t at : {10, 11, 5000}) {
        f.seek(at);
        EXPECT_EQ(f.read(buf, sizeof buf), 0u) << at;
        EXPECT_EQ(host::take_ioresult(), 0) << at;
        EXPECT_EQ(f.position(), at);
    }
    f.seek(7);
    EXPECT_EQ(f.read(buf, sizeof buf), 3u);
    EXPECT_EQ(f.size(), 10);
    f.close();

    f.create();
    f.seek(100);
    EXPECT_EQ(f.write("xyz", 3), 3u);
    EXPECT_EQ(f.size(), 103);
    // A write of nothing beyond the end leaves the file as it is.
    f.seek(200);
    EXPECT_EQ(f.write("", 0), 0u);
    EXPECT_EQ(f.size(), 103);
    f.close();
    EXPECT_EQ(host::take_ioresult(), 0);
    EXPECT_EQ(dir.read("f"), std::string(100, '\0') + "xyz");
}

TEST(ByteFile, CreateEmptiesAnExistingFile) {
    testenv::TempDir dir;
    dir.write("old.lib", pattern(5000));
    host::ByteFile f;
    f.assign(dir.at("old.lib"));
    f.create();
    EXPECT_EQ(f.size(), 0);
    char c;
    EXPECT_EQ(f.read(&c, 1), 0u);
    f.close();
    EXPECT_EQ(host::take_ioresult(), 0);
    EXPECT_EQ(dir.read("old.lib"), "");
}

TEST(ByteFile, OperationsOnAFileNotOpenAreCode103) {
    testenv::TempDir dir;
    dir.write("f", "contents");
    host::ByteFile never;
    never.assign(dir.at("f"));
    host::ByteFile closed;
    closed.assign(dir.at("f"));
    closed.open_read();
    closed.close();
    ASSERT_EQ(host::take_ioresult(), 0);

    for (host::ByteFile* f : {&never, &closed}) {
        char buf[4] = {'a', 'b', 'c', 'd'};
        EXPECT_EQ(f->read(buf, 4), 0u);
        EXPECT_EQ(host::take_ioresult(), 103);
        EXPECT_EQ(std::string(buf, 4), "abcd");
        EXPECT_EQ(f->write(buf, 4), 0u);
        EXPECT_EQ(host::take_ioresult(), 103);
        f->seek(2);
        EXPECT_EQ(host::take_ioresult(), 103);
        EXPECT_EQ(f->position(), 0);
        EXPECT_EQ(host::take_ioresult(), 103);
        EXPECT_EQ(f->size(), 0);
        EXPECT_EQ(host::take_ioresult(), 103);
        f->close();
        EXPECT_EQ(host::take_ioresult(), 103);
    }
    EXPECT_EQ(dir.read("f"), "contents");
}

TEST(ByteFile, WriteToAFileOpenedForReadingIsAccessDenied) {
    testenv::TempDir dir;
    dir.write("obj.p22", "contents");
    host::ByteFile f;
    f.assign(dir.at("obj.p22"));
    f.open_read();
    EXPECT_EQ(f.write("XY", 2), 0u);
    EXPECT_EQ(host::take_ioresult(), 5);
    EXPECT_EQ(f.size(), 8);
    EXPECT_EQ(f.position(), 0);
    f.close();
    EXPECT_EQ(host::take_ioresult(), 0);
    EXPECT_EQ(dir.read("obj.p22"), "contents");
}

#ifndef _WIN32
// POSIX only: /dev/full.
// A write that the disk refuses is accepted into the buffer and its failure
// reported by the next operation that flushes.
TEST(ByteFile, DiskFullOnADeferredWriteIsReportedWhenTheBufferIsFlushed) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full on this host";
    struct Row {
        const char* flusher;
        void (*run)(host::ByteFile&);
    };
    const Row rows[] = {
        {"close", [](host::ByteFile& f) { f.close(); }},
        {"size", [](host::ByteFile& f) { f.size(); }},
        {"distant write", [](host::ByteFile& f) {
             f.seek(100000);
             f.write("z", 1);
         }},
    };
    for (const Row& r : rows) {
        host::ByteFile f;
        f.assign("/dev/full");
        f.create();
        ASSERT_EQ(host::take_ioresult(), 0);
        EXPECT_EQ(f.write("abc", 3), 3u) << r.flusher;
        EXPECT_EQ(host::take_ioresult(), 0) << r.flusher;
        r.run(f);
        EXPECT_EQ(host::take_ioresult(), 101) << r.flusher;
        f.close_quietly();
    }
}
#endif  // _WIN32

#ifndef _WIN32
// POSIX only: the descriptors of /proc/self/fd (the helper and the test below).
// The number of descriptors this process has open.
size_t open_descriptors() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// A file put aside and opened again reads as a fresh open would: what it
// holds now, at its size now; a name that now names another file opens that
// file.  The descriptors put aside are all closed at the end.
TEST(ByteFile, ParkedFileOpensAgainAsAFreshOpenWould) {
    if (!host::fast_paths().kept_descriptors) GTEST_SKIP() << "no descriptor is kept: the plain way";
    testenv::TempDir dir;
    dir.write("a.P22", "first");
    const size_t before = open_descriptors();
    host::ByteFile f;
    f.assign(dir.at("a.P22"));
    f.open_read();
    char buf[32] = {};
    ASSERT_EQ(f.read(buf, 5), 5u);
    f.park();
    EXPECT_EQ(host::take_ioresult(), 0);
    EXPECT_FALSE(f.is_open());

    dir.write("a.P22", "first and more");  // the same file, grown
    f.open_read();
    ASSERT_EQ(host::take_ioresult(), 0);
    EXPECT_EQ(f.size(), 14);
    EXPECT_EQ(f.read(buf, sizeof buf), 14u);
    EXPECT_EQ(std::string(buf, 14), "first and more");
    f.park();

    dir.write("b.P22", "another");
    ASSERT_EQ(::rename(dir.at("b.P22").c_str(), dir.at("a.P22").c_str()), 0);
    f.open_read();
    EXPECT_EQ(f.read(buf, sizeof buf), 7u);
    EXPECT_EQ(std::string(buf, 7), "another");
    f.park();
    EXPECT_GT(open_descriptors(), before);
    host::close_parked();
    EXPECT_EQ(open_descriptors(), before);
}
#endif  // _WIN32

#ifndef _WIN32
// POSIX only: descriptor limits (RLIMIT_NOFILE) and /proc/self/fd.
// Descriptors put aside never make an open fail: at the limit of open
// files, an open closes them and succeeds.
TEST(ByteFile, ParkedDescriptorsGiveWayAtTheLimitOfOpenFiles) {
    testenv::TempDir dir;
    for (const char* n : {"a", "b", "c", "d"}) dir.write(n, n);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Room for two more descriptors: every free number below the highest
    // one open is taken first.
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(e.path().filename().string()));
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) {
        if (fd > highest) {
            ::close(fd);
            break;
        }
        fillers.push_back(fd);
    }
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highest) + 1 + 2;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    host::ByteFile f;
    uint16_t code = 0;
    for (const char* n : {"a", "b", "c"}) {
        f.assign(dir.at(n));
        f.open_read();
        code = std::max(code, host::take_ioresult());
        f.park();
    }
    // a and b filled the limit: the open of c made room.
    f.assign(dir.at("d"));
    f.open_read();
    code = std::max(code, host::take_ioresult());
    char c = 0;
    const uint32_t got = f.read(&c, 1);
    f.close();
    host::close_parked();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    for (int fd : fillers) ::close(fd);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(c, 'd');
}
#endif  // _WIN32

}  // namespace
