// The services of one run: injected faults, the memory budget, the
// command-line words, the environment and interrupt signals.
#include "host/platform.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <atomic>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/files.h"
#include "host/names.h"
#include "host/stop.h"
#include "support/testenv.h"

namespace {

// The fields of a fault, as the tests below use them: the operation, the file's name, the number
// of the first operation hit (from 1), how many are hit, the errno to fail with, and a byte limit
// for a transfer. The faults act through the Session built from this configuration.
host::Config with_faults(std::vector<host::Fault> faults) {
    host::Config config;
    config.faults = std::move(faults);
    return config;
}

// Returns void because ASSERT_EQ needs that. A failed assertion leaves this helper alone, so the
// calling test goes on.
void create(host::ByteFile& f, const std::string& name) {
    f.assign(name);
    f.create();
    ASSERT_EQ(host::take_ioresult(), 0) << name;
}

TEST(Faults, TheNthWriteToOneFileFailsAndOtherFilesGoOn) {
    testenv::TempDir dir;
    // The fault names "a.dat" while the file is opened as A.DAT by its full path: the match
    // ignores case and the directory.
    host::Session session(with_faults({{host::Op::write, "a.dat", 3, 1, ENOSPC, 0}}));
    host::ByteFile a, b;
    create(a, dir.at("A.DAT"));
    create(b, dir.at("B.DAT"));
    std::string codes;
    // The two files are written in turn to show that operations are counted per file. With one
    // count for both, the third write would be the second to A.DAT, and the codes would begin "0/1
    // 101/0".
    for (char c = '1'; c <= '5'; ++c) {
        uint32_t count = a.write(&c, 1);
        // The code is taken after every write, so that it belongs to that write and cannot spill
        // into the check of the other file.
        codes += std::to_string(host::take_ioresult()) + "/" + std::to_string(count) + " ";
        ASSERT_EQ(b.write(&c, 1), 1u);
        ASSERT_EQ(host::take_ioresult(), 0);
    }
    EXPECT_EQ(codes, "0/1 0/1 101/0 0/1 0/1 ");
    a.close();
    b.close();
    EXPECT_EQ(host::take_ioresult(), 0);
    // The refused '3' neither left a byte nor moved the position, so '4' follows '2' directly.
    EXPECT_EQ(dir.read("A.DAT"), "1245");
    EXPECT_EQ(dir.read("B.DAT"), "12345");
}

// `nth` counts from 1 and `times` is the length of the run of failures, where 0 means no end. So
// {2, 2} fails reads 2 and 3 (".xx..."), and {3, 0} fails read 3 and all after it ("..xxxx").
struct WindowCase {
    unsigned nth, times;
    const char* failing;  // one mark per read, 'x' where it fails
};

class FaultWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(FaultWindow, FailsExactlyTheChosenOperations) {
    const WindowCase& c = GetParam();
    testenv::TempDir dir;
    // Six bytes for six reads of one byte: even when no read fails, none meets the end of the
    // file, which would give a count of 0.
    dir.write("obj.p22", "abcdef");
    host::Session session(with_faults({{host::Op::read, "OBJ.P22", c.nth, c.times, EIO, 0}}));
    host::ByteFile f;
    f.assign(dir.at("obj.p22"));
    f.open_read();
    std::string marks;
    for (int i = 0; i < 6; ++i) {
        char byte;
        uint32_t count = f.read(&byte, 1);
        uint16_t code = host::take_ioresult();
        // A mark needs code and count to agree: 'x' is code 30 with no byte, '.' is code 0 with
        // one byte. Any other pair gives '?', which no expected string holds, so a failure that
        // still hands over a byte fails the test.
        marks += code == 30 && count == 0 ? 'x' : code == 0 && count == 1 ? '.' : '?';
    }
    EXPECT_EQ(marks, c.failing);
}

// The last case starts at read 7 of 6, so its fault is not reached and every read succeeds.
INSTANTIATE_TEST_SUITE_P(Faults, FaultWindow,
                         ::testing::Values(WindowCase{1, 1, "x....."}, WindowCase{2, 2, ".xx..."},
                                           WindowCase{3, 0, "..xxxx"}, WindowCase{1, 0, "xxxxxx"},
                                           WindowCase{7, 1, "......"}));

TEST(Faults, ALimitMakesAShortTransferWithoutAnError) {
    testenv::TempDir dir;
    dir.write("obj.p22", "0123456789");
    // With errno 0 and a limit, the operation succeeds but moves at most that many bytes: 3 for
    // the second read, 4 for the first write.
    host::Session session(with_faults({{host::Op::read, "", 2, 1, 0, 3},
                                       {host::Op::write, "new.lib", 1, 1, 0, 4}}));
    host::ByteFile in, out;
    in.assign(dir.at("obj.p22"));
    in.open_read();
    create(out, dir.at("new.lib"));
    char buf[10];
    EXPECT_EQ(in.read(buf, 2), 2u);
    // Five bytes are asked for and three given. The position moves by what was given, 2 + 3 = 5,
    // so the next read gets the five bytes that remain.
    EXPECT_EQ(in.read(buf, 5), 3u);
    EXPECT_EQ(in.position(), 5);
    EXPECT_EQ(in.read(buf, 5), 5u);
    // Only "abcd" is taken and "efgh" is dropped, with no error code. The count is the sole sign
    // of it, and the next write goes on at position 4, giving "abcdijk".
    EXPECT_EQ(out.write("abcdefgh", 8), 4u);
    EXPECT_EQ(out.position(), 4);
    EXPECT_EQ(out.write("ijk", 3), 3u);
    out.close();
    EXPECT_EQ(host::take_ioresult(), 0);
    EXPECT_EQ(dir.read("new.lib"), "abcdijk");
}

// `error` is the errno injected and `code` the DOS code expected for it. `run` is a std::function
// because one of the rows captures a local variable.
struct OpCase {
    const char* what;
    host::Op op;
    int error;
    uint16_t code;
    // Runs the operation on "t.dat" in the current directory; returns its code.
    std::function<uint16_t()> run;
};

// Returns 999, a code no row expects, when the file cannot even be created. The code of `op` is
// taken before the quiet close, so the close cannot affect the result. `op` may close the file
// itself.
uint16_t on_open_file(const std::function<void(host::ByteFile&)>& op) {
    host::ByteFile f;
    f.assign("t.dat");
    f.create();
    if (host::take_ioresult() != 0) return 999;
    op(f);
    uint16_t code = host::take_ioresult();
    f.close_quietly();
    return code;
}

TEST(Faults, EachOperationGivesTheCodeOfItsError) {
    char byte;
    const OpCase rows[] = {
        {"open", host::Op::open, EACCES, 5,
         [] {
             host::ByteFile f;
             f.assign("T.DAT");
             f.open_read();
             // An open that leaves the file open in spite of the fault gives 999, which cannot
             // match the row's code.
             return f.is_open() ? 999 : host::take_ioresult();
         }},
        {"create", host::Op::create, ENOSPC, 101,
         [] {
             host::ByteFile f;
             f.assign("t.dat");
             f.create();
             return f.is_open() ? 999 : host::take_ioresult();
         }},
        {"read", host::Op::read, EIO, 30,
         [&] {
             // The file was just created and is empty, so without the fault this read would give
             // no bytes and code 0. Code 30 can come only from the fault.
             return on_open_file([&](host::ByteFile& f) {
                 f.seek(0);
                 f.read(&byte, 1);
             });
         }},
        {"write", host::Op::write, EIO, 29,
         [] { return on_open_file([](host::ByteFile& f) { f.write("y", 1); }); }},
        {"seek", host::Op::seek, EINVAL, 5,
         [] { return on_open_file([](host::ByteFile& f) { f.seek(0); }); }},
        {"size", host::Op::size, EIO, 30,
         [] { return on_open_file([](host::ByteFile& f) { f.size(); }); }},
        {"close", host::Op::close, EIO, 29,
         [] {
             return on_open_file([](host::ByteFile& f) {
                 f.close();
                 // A close that fails must still leave the file closed. If it is open, 999
                 // replaces the code and the row fails.
                 if (f.is_open()) host::set_ioresult(999);
             });
         }},
        {"remove", host::Op::remove, EACCES, 5, [] { return host::erase("T.dat"); }},
        {"rename", host::Op::rename, EPERM, 5, [] { return host::rename_file("x.dat", "t.DAT"); }},
    };
    for (const OpCase& r : rows) {
        testenv::TempDir dir;
        dir.write("t.dat", "old");
        dir.write("x.dat", "new");
        testenv::InDir in(dir.path());
        // A new session for each row starts the count of operations afresh, so the fault hits the
        // first one. The rename row goes from x.dat to t.DAT, so a rename is matched here by its
        // target name.
        host::Session session(with_faults({{r.op, "t.dat", 1, 1, r.error, 0}}));
        EXPECT_EQ(r.run(), r.code) << r.what;
        // The failed operation left the files alone.
        if (r.op == host::Op::remove || r.op == host::Op::rename || r.op == host::Op::create) {
            // A successful create would have emptied t.dat and a successful rename would have
            // replaced it with "new", so "old" shows that the fault struck before any change.
            EXPECT_EQ(dir.read("t.dat"), "old") << r.what;
            EXPECT_TRUE(dir.exists("x.dat")) << r.what;
        }
    }
}

TEST(Memory, TheBudgetLimitsWhatCanBeTaken) {
    host::Config config;
    config.memory = 1000;
    host::Session session(config);
    EXPECT_EQ(host::largest_free(), 1000u);
    EXPECT_TRUE(host::take_memory(600));
    EXPECT_EQ(host::largest_free(), 400u);
    // One byte more than is left is refused whole: nothing is taken, and the 400 bytes are still
    // free for the exact fit that follows.
    EXPECT_FALSE(host::take_memory(401));
    EXPECT_EQ(host::largest_free(), 400u);
    EXPECT_TRUE(host::take_memory(400));
    EXPECT_EQ(host::largest_free(), 0u);
    EXPECT_FALSE(host::take_memory(1));
    host::give_memory(700);
    EXPECT_EQ(host::largest_free(), 700u);
    // At this point 300 bytes are still taken. Giving back 5000 brings that to zero and no
    // further, so the free amount stops at the budget of 1000.
    host::give_memory(5000);  // more than was taken
    EXPECT_EQ(host::largest_free(), 1000u);
}

TEST(Memory, WithoutABudgetEverythingFits) {
    host::Session session(host::Config{});
    EXPECT_GE(host::largest_free(), uint64_t{1} << 40);
    // Taking 2^40 bytes must leave at least 2^40 free, so a large fixed budget that is merely
    // counted down would have to hold twice that to pass.
    EXPECT_TRUE(host::take_memory(uint64_t{1} << 40));
    EXPECT_GE(host::largest_free(), uint64_t{1} << 40);
}

TEST(CommandLine, WordsAreSplitAtBlanksAndControlCharacters) {
    struct Row {
        std::vector<std::string> args, words;
    };
    // The bounds between arguments matter only as separators: "a b" is two words and an empty
    // argument is none. Byte 0x01 separates too, but 0xE9 does not, though it is negative where
    // char is signed and would then compare below a blank.
    const Row rows[] = {
        {{"a b", "", "\tc\n"}, {"a", "b", "c"}},
        {{"  lib-x.lib   /date ", "obj\x01two"}, {"lib-x.lib", "/date", "obj", "two"}},
        {{"", " ", "\r\n"}, {}},
        {{}, {}},
        {{"\xE9t\xE9"}, {"\xE9t\xE9"}},
    };
    for (const Row& r : rows) {
        host::Config config;
        config.args = r.args;
        host::Session session(config);
        EXPECT_EQ(host::command_words(), r.words);
    }
}

TEST(CommandLine, TheEnvironmentKeepsItsOrder) {
    host::Config config;
    // Both entries for A must survive, in their places: the list is not sorted and duplicates are
    // not merged.
    config.environment = {"ZORBWORK=/w", "A=1", "PATH=/bin", "A=2"};
    host::Session session(config);
    EXPECT_EQ(host::environment(), config.environment);
}

// The console and the signals of a POSIX system: Windows has its own tests
// of the key wait, the lock's wait and the interrupt.
#ifndef _WIN32

// Puts a pipe holding `data` in place of standard input while it lives;
// the pipe's writing end stays open (so a read waits) until close_input().
class PipedStdin {
  public:
    // The data is written before anyone reads, so it must fit in the pipe's own buffer or the
    // constructor would block.
    explicit PipedStdin(const std::string& data) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        saved_ = ::dup(STDIN_FILENO);
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
        writer_ = fds[1];
        if (::write(writer_, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
            throw std::runtime_error("write");
    }
    ~PipedStdin() {
        close_input();
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }
    // May be called more than once, as the destructor also calls it: -1 marks the end as closed.
    // After it, a reader gets the bytes left in the pipe and then the end of input.
    void close_input() {
        if (writer_ >= 0) ::close(writer_);
        writer_ = -1;
    }

  private:
    int saved_ = -1;
    int writer_ = -1;
};

TEST(Console, ReadkeyTakesExactlyOneByteOfTheRealStandardInput) {
    PipedStdin in("qrest");
    // With the writing end closed, the last readkey below meets the end of input and gives 0
    // instead of waiting.
    in.close_input();
    host::Session session(host::Config{});
    EXPECT_EQ(host::readkey(), 'q');
    char rest[16];
    // Reads the descriptor directly. Had readkey read ahead into a buffer, fewer than four bytes
    // would be left here.
    EXPECT_EQ(::read(STDIN_FILENO, rest, sizeof rest), 4);
    EXPECT_EQ(std::string(rest, 4), "rest");
    EXPECT_EQ(host::readkey(), 0);
}

TEST(Console, ReadkeyOnATerminalTakesOneKeyWithoutEchoAndRestoresTheMode) {
    // Ctrl-C must arrive as a byte, not as a signal of the terminal.
    for (char typed : {'k', '\x03'}) {
        testenv::Terminal terminal(STDIN_FILENO);
        if (!terminal.ready()) GTEST_SKIP() << "no pseudo-terminal on this host";
        termios before{};
        ASSERT_EQ(::tcgetattr(STDIN_FILENO, &before), 0);
        // The terminal must start in line mode with echo on; otherwise the checks for no echo and
        // a restored mode would prove nothing.
        ASSERT_TRUE(before.c_lflag & ICANON);
        ASSERT_TRUE(before.c_lflag & ECHO);
        host::Session session(host::Config{});

        // The key is typed once the wait has begun; should the terminal still
        // wait for a whole line, a line end a while later ends the wait.
        std::atomic<bool> done{false};
        std::thread typist([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ssize_t n = ::write(terminal.master(), &typed, 1);
            // Waits up to 200 times 10 ms, about two seconds, for the key to be taken. Only then
            // is the line end sent, so a readkey stuck in line mode fails the test instead of
            // hanging it.
            for (int i = 0; i < 200 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!done) n += ::write(terminal.master(), "\n", 1);
            (void)n;
        });
        unsigned char key = host::readkey();
        done = true;
        char echo[8];
        // An echoed key would be readable at the master side; -1 means that nothing was there.
        ssize_t echoed = ::read(terminal.master(), echo, sizeof echo);
        typist.join();
        EXPECT_EQ(key, static_cast<unsigned char>(typed));
        EXPECT_EQ(echoed, -1) << "the key was echoed";
        termios after{};
        ASSERT_EQ(::tcgetattr(STDIN_FILENO, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    }
}

// A run that waits for another run's lock on its work directory says so
// once on standard error when that is a terminal, and goes on when the lock
// is free.
TEST(Console, WaitForTheWorkDirectoryLockIsToldOnATerminal) {
    testenv::TempDir dir;
    testenv::Terminal err(STDERR_FILENO);
    if (!err.ready()) GTEST_SKIP() << "no pseudo-terminal on this host";
    // A flock lock belongs to the open file description, so this separate open conflicts with the
    // program's own, even inside one process, and can play the other run.
    const int other = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    std::thread release([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::flock(other, LOCK_UN);
    });
    {
        host::Session session(host::Config{});
        EXPECT_EQ(host::lock_directory(dir.path()), 0);
    }
    release.join();
    ::close(other);
    // The whole output is compared, so a message told twice would fail. The terminal turns the
    // newline into "\r\n".
    EXPECT_EQ(err.written(), "waiting for another ZORBJOIN run using work directory " +
                                 host::full_path(dir.path()) + " ...\r\n");
}

class Signals : public ::testing::TestWithParam<int> {
  protected:
    // Signal handlers belong to the process and would outlast the test, so the default actions are
    // put back.
    void TearDown() override {
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
    }
};

// A thread that sends `signal` to the calling thread a moment later, once
// that thread waits.
std::thread signal_soon(int signal) {
    // Taken here, in the thread that will wait; inside the lambda it would name the sender. Aiming
    // at that thread matters, since a signal sent to the whole process could be delivered to
    // another one.
    const pthread_t waiter = ::pthread_self();
    return std::thread([waiter, signal] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::pthread_kill(waiter, signal);
    });
}

TEST_P(Signals, AnInterruptEndsTheProgramWithCode255ThroughTheHandlers) {
    std::string out;
    host::Config config;
    config.output = &out;
    host::Session session(config);
    host::install_signal_handlers();
    bool handler_ran = false;
    int code = host::run_program([&] {
        host::exitproc() = [&] { handler_ran = true; };
        // raise returns after the handler has run, yet the next line is still printed: the signal
        // is only noted, and the program ends at the poll.
        ASSERT_EQ(std::raise(GetParam()), 0);
        host::outln("before the poll");
        host::poll_interrupt();
        host::outln("after the poll");
    });
    EXPECT_EQ(code, 255);
    EXPECT_TRUE(handler_ran);
    EXPECT_FALSE(host::erroraddr());
    EXPECT_EQ(out, "before the poll\n");
}

TEST_P(Signals, AnInterruptEndsAWaitForInput) {
    // The pipe is empty but its writing end stays open, so readkey blocks rather than seeing the
    // end of input, and only the signal can end the wait.
    PipedStdin in("");
    host::Session session(host::Config{});
    host::install_signal_handlers();
    std::thread sender = signal_soon(GetParam());
    bool returned = false;
    int code = host::run_program([&] {
        host::readkey();
        // Not reached: the interrupt leaves the program body from inside readkey, which does not
        // return a key.
        returned = true;
    });
    sender.join();
    EXPECT_EQ(code, 255);
    EXPECT_FALSE(returned);
}

TEST_P(Signals, AnInterruptedKeyWaitOnATerminalRestoresTheMode) {
    testenv::Terminal terminal(STDIN_FILENO);
    if (!terminal.ready()) GTEST_SKIP() << "no pseudo-terminal on this host";
    termios before{};
    ASSERT_EQ(::tcgetattr(STDIN_FILENO, &before), 0);
    host::Session session(host::Config{});
    host::install_signal_handlers();
    std::thread sender = signal_soon(GetParam());
    // readkey is left by the interrupt and not by a normal return, so the terminal's mode must be
    // put back on that way out too.
    int code = host::run_program([] { host::readkey(); });
    sender.join();
    EXPECT_EQ(code, 255);
    termios after{};
    ASSERT_EQ(::tcgetattr(STDIN_FILENO, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
}

INSTANTIATE_TEST_SUITE_P(Host, Signals, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "Int" : "Term"; });

#endif  // !_WIN32

}  // namespace
