// zorbbench: ZORBJOIN against the archivers a user would pick instead, on
// the job shapes that matter, in one interleaved run.
//
// It writes the jobs with the project's module builder (once; they are kept
// in the job directory), then runs every command of a job in turn, round
// after round, with the page cache warmed by a first round that is not
// counted, and prints the median wall time of each command, its ratio to
// ZORBJOIN and ZORBJOIN's peak memory.  Every peer is timed with the same
// durability as ZORBJOIN, which puts its library on the disk before it
// replaces the old one: each output is synced before the clock stops.
//
//   zorbbench [--rounds N] [--dir DIR] [--zorbjoin PATH] [--baseline PATH]
//             [--jobs big,variants,small,scale,max]
//
// --baseline adds a second ZORBJOIN (an older build) to every job, so that a
// before-and-after table comes from one run; the listing and library of the
// two must be identical, and the run says so.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "objbuilder/modules.h"

namespace {

namespace fs = std::filesystem;
using modules::Module;

// ---------------------------------------------------------------------------
// The jobs

struct Job {
    std::string name;
    std::string what;                 // one line for the table
    std::vector<std::string> files;   // the object files, in order
    size_t modules = 0;
};

std::string fixed(const std::string& s) { return s.substr(0, 12); }

// A 12-character module name of number n.
std::string modname(const char* stem, size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%07zu", stem, n);
    return fixed(buf);
}

// A module of ordinary shape with about `size` bytes of code.
Module ordinary(std::mt19937& rng, const std::string& name, size_t size) {
    Module m;
    m.kind = static_cast<uint16_t>(1 + rng() % 6);
    m.name = name;
    m.version = static_cast<uint16_t>(0x0100 + rng() % 0x300);
    m.date = modules::dateword(1990 + static_cast<int>(rng() % 10), 1 + static_cast<int>(rng() % 12),
                               1 + static_cast<int>(rng() % 28));
    m.time = modules::timeword(m.kind == 6 ? static_cast<int>(rng() % 31) : 10,
                               static_cast<int>(rng() % 24), static_cast<int>(rng() % 60));
    const size_t pairs = rng() % 4;
    for (size_t i = 0; i < pairs; ++i)
        m.params.push_back({static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng())});
    m.rest = modules::filler(rng() % 16, static_cast<unsigned>(rng()));
    m.code = modules::filler(size, static_cast<unsigned>(rng()));
    const size_t externals = rng() % 5;
    for (size_t e = 0; e < externals; ++e) {
        modules::External x;
        x.name = modname("EXT", rng() % 5000);
        x.c1.resize(rng() % 4);
        x.c2.resize(rng() % 4);
        m.externals.push_back(x);
    }
    m.links = static_cast<uint16_t>(rng() % 8);
    return m;
}

// Adds file number f of the job, named by `stem` and f in `digits` digits,
// holding `ms`; writes it when the job is being written.
void add_file(Job& job, const fs::path& dir, bool write, const char* stem, int digits, size_t f,
              const std::vector<Module>& ms) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%0*zu.P22", stem, digits, f);
    job.files.push_back(name);
    if (!write) return;
    std::ofstream out(dir / name, std::ios::binary);
    const std::string bytes = modules::objectfile(ms);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// 200 files, 60,000 modules of 45,000 identities (the last 15,000 replace
// earlier ones), 169 MB.
Job bigjob(const fs::path& dir, bool write) {
    Job job{"big", "200 files, 60,000 modules (45,000 kept)", {}, 60000};
    std::mt19937 rng(3700);
    size_t made = 0;
    for (int f = 0; f < 200; ++f) {
        std::vector<Module> ms;
        for (int i = 0; i < 300; ++i, ++made) {
            // 7919 is prime to 45,000: the replacements name 15,000
            // distinct earlier modules.
            const size_t identity = made < 45000 ? made : (made * 7919) % 45000;
            ms.push_back(ordinary(rng, modname("BIG", identity), 1500 + rng() % 2600));
            ms.back().params.clear();
        }
        add_file(job, dir, write, "f", 3, static_cast<size_t>(f), ms);
    }
    return job;
}

// n modules of one name with distinct parameter lists, 1,000 to a file.
Job variantjob(const fs::path& dir, size_t n, bool write) {
    Job job{"variants-" + std::to_string(n / 1000) + "k",
            std::to_string(n) + " modules of one name, distinct parameter lists", {}, n};
    std::mt19937 rng(22);
    for (size_t f = 0; f * 1000 < n; ++f) {
        std::vector<Module> ms;
        for (size_t i = f * 1000; i < std::min(n, (f + 1) * 1000); ++i) {
            Module m = ordinary(rng, "VARIANT", 200 + rng() % 200);
            m.params = {{static_cast<uint16_t>(i & 0xFFFF), static_cast<uint16_t>(i >> 16)}};
            ms.push_back(m);
        }
        add_file(job, dir, write, "v", 2, static_cast<size_t>(f), ms);
    }
    return job;
}

// 2,000 files of 10 tiny modules.
Job smalljob(const fs::path& dir, bool write) {
    Job job{"small", "2,000 files x 10 tiny modules", {}, 20000};
    std::mt19937 rng(10);
    for (int f = 0; f < 2000; ++f) {
        std::vector<Module> ms;
        for (int i = 0; i < 10; ++i) {
            Module m = ordinary(rng, modname("SM", static_cast<size_t>(f * 10 + i)), 20 + rng() % 60);
            m.externals.clear();
            ms.push_back(m);
        }
        add_file(job, dir, write, "s", 4, static_cast<size_t>(f), ms);
    }
    return job;
}

// 65,534 distinct modules, the most the catalogue holds, of mixed sizes
// with a few very large ones.
Job maxjob(const fs::path& dir, bool write) {
    Job job{"max", "65,534 modules, mixed sizes up to 4 MB", {}, 65534};
    std::mt19937 rng(65534);
    size_t made = 0;
    for (int f = 0; made < 65534; ++f) {
        std::vector<Module> ms;
        for (int i = 0; i < 1000 && made < 65534; ++i, ++made) {
            size_t size = made % 5000 == 0 ? 4u << 20 : 100 + rng() % 900;
            Module m = ordinary(rng, modname("MAX", made), size);
            m.pagelen = 4096;
            ms.push_back(m);
        }
        add_file(job, dir, write, "m", 2, static_cast<size_t>(f), ms);
    }
    return job;
}

// The job `name` in its own directory, written unless it is there already.
Job makejob(const fs::path& root, const std::string& name) {
    const fs::path dir = root / name;
    const bool write = !fs::exists(dir / "complete");
    if (write) {
        std::fprintf(stderr, "writing the %s job in %s\n", name.c_str(), dir.c_str());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    Job job;
    if (name == "big") job = bigjob(dir, write);
    else if (name == "small") job = smalljob(dir, write);
    else if (name == "max") job = maxjob(dir, write);
    else job = variantjob(dir, std::stoul(name.substr(9)) * 1000, write);
    if (write) std::ofstream(dir / "complete") << "ok\n";
    return job;
}

// ---------------------------------------------------------------------------
// The runs

struct Command {
    std::string label;
    std::string shell;       // run by /bin/sh -c in the job's directory
    std::string clean;       // what is removed before each run
    std::vector<double> seconds;
    long peak_kb = 0;
};

std::string joined(const std::vector<std::string>& files) {
    std::string s;
    for (const std::string& f : files) s += " " + f;
    return s;
}

// Runs `shell` in the current directory, waits for it, and writes its wall
// time and the peak memory of its largest process to descriptor `out`.  It
// runs in a process of its own, started afresh, so that no memory of the
// benchmark's counts as the command's.
int measure(int out, const std::string& shell) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", shell.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const std::string line = std::to_string(s) + " " + std::to_string(usage.ru_maxrss) + "\n";
    if (::write(out, line.data(), line.size()) < 0) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

std::string g_self;  // this program, for the measuring processes

// Runs `shell` in `dir`; returns the wall time, and the peak memory of the
// largest process in `peak_kb`.  A failing command stops the benchmark.
double timed(const fs::path& dir, const std::string& shell, long& peak_kb) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) std::exit(1);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        if (::chdir(dir.c_str()) != 0) _exit(127);
        const std::string fd = std::to_string(pipefd[1]);
        ::execl(g_self.c_str(), g_self.c_str(), "--measure", fd.c_str(), shell.c_str(),
                static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(pipefd[1]);
    std::string got;
    char buf[128];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got.empty()) {
        std::fprintf(stderr, "failed (status %d): %s\n", status, shell.c_str());
        std::exit(1);
    }
    double s = 0;
    long kb = 0;
    std::istringstream(got) >> s >> kb;
    peak_kb = std::max(peak_kb, kb);
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool have(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

struct Options {
    int rounds = 5;
    fs::path dir = "build/bench-jobs";
    std::string zorbjoin;
    std::string baseline;
    std::vector<std::string> jobs = {"big", "variants", "small", "scale", "max"};
};

// Every command of one job, interleaved for the rounds; prints its table.
void bench(const Options& o, const Job& job, const fs::path& dir) {
    const std::string files = joined(job.files);
    std::vector<Command> cmds;
    cmds.push_back({"ZORBJOIN", "exec " + o.zorbjoin + " =zlib" + files + " >zlist.txt",
                    "zlib.P22", {}, 0});
    if (!o.baseline.empty())
        cmds.push_back({"ZORBJOIN before", "exec " + o.baseline + " =blib" + files + " >blist.txt",
                        "blib.P22", {}, 0});
    cmds.push_back({"cat + sync", "cat" + files + " >cat.out && sync cat.out", "cat.out", {}, 0});
    if (have("ar"))
        cmds.push_back({"GNU ar rcS + sync", "ar rcS ar.a" + files + " && sync ar.a", "ar.a", {}, 0});
    if (have("llvm-ar"))
        cmds.push_back({"llvm-ar rcS + sync", "llvm-ar rcS llvm.a" + files + " && sync llvm.a",
                        "llvm.a", {}, 0});

    // Each round runs the commands in an order of its own: a command that
    // always followed the same one would pay for what that one leaves (the
    // memory of a large process given back, a file just synced), and always
    // taking turns in one cycle does just that.
    std::vector<size_t> order(cmds.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::mt19937 shuffler(20261226);
    for (int round = 0; round <= o.rounds; ++round) {
        std::shuffle(order.begin(), order.end(), shuffler);
        for (size_t i : order) {
            Command& c = cmds[i];
            fs::remove(dir / c.clean);
            long peak = 0;
            const double s = timed(dir, c.shell, peak);
            if (round > 0) {
                c.seconds.push_back(s);
                c.peak_kb = std::max(c.peak_kb, peak);
            }
        }
    }

    const double zorb = median(cmds[0].seconds);
    std::printf("\n%s: %s, %d rounds\n", job.name.c_str(), job.what.c_str(), o.rounds);
    // The ratio is ZORBJOIN's median over each command's: below 1 where
    // ZORBJOIN is the faster.
    std::printf("  %-22s %10s %14s %10s %10s\n", "command", "median s", "ZORBJOIN/this",
                "us/module", "peak MB");
    for (const Command& c : cmds) {
        const double m = median(c.seconds);
        std::printf("  %-22s %10.3f %14.2f %10.2f %10.1f\n", c.label.c_str(), m, zorb / m,
                    m / static_cast<double>(job.modules) * 1e6, c.peak_kb / 1024.0);
    }
    if (!o.baseline.empty()) {
        const bool same = slurp(dir / "zlib.P22") == slurp(dir / "blib.P22");
        std::string a = slurp(dir / "zlist.txt"), b = slurp(dir / "blist.txt");
        const std::string za = (fs::canonical(dir) / "zlib.P22").string();
        const std::string zb = (fs::canonical(dir) / "blib.P22").string();
        if (auto at = a.find(za); at != std::string::npos) a.replace(at, za.size(), zb);
        std::printf("  library %s, listing %s\n", same ? "identical" : "DIFFERENT",
                    a == b ? "identical" : "DIFFERENT");
    }
    std::fflush(stdout);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto next = [&] {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return std::string(argv[++i]);
        };
        if (a == "--rounds") o.rounds = std::max(1, std::stoi(next()));
        else if (a == "--dir") o.dir = next();
        else if (a == "--zorbjoin") o.zorbjoin = next();
        else if (a == "--baseline") o.baseline = next();
        else if (a == "--jobs") {
            o.jobs.clear();
            std::stringstream s(next());
            for (std::string j; std::getline(s, j, ',');) o.jobs.push_back(j);
        } else {
            std::fprintf(stderr,
                         "usage: zorbbench [--rounds N] [--dir DIR] [--zorbjoin PATH] "
                         "[--baseline PATH] [--jobs big,variants,small,scale,max]\n");
            std::exit(2);
        }
    }
    if (o.zorbjoin.empty()) {
        std::fprintf(stderr, "zorbbench: --zorbjoin PATH is needed\n");
        std::exit(2);
    }
    o.zorbjoin = fs::absolute(o.zorbjoin).string();
    if (!o.baseline.empty()) o.baseline = fs::absolute(o.baseline).string();
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--measure") return measure(std::atoi(argv[2]), argv[3]);
    g_self = fs::canonical("/proc/self/exe").string();
    const Options o = parse(argc, argv);
    fs::create_directories(o.dir);
    for (const std::string& name : o.jobs) {
        if (name == "variants") {
            for (int k : {1, 5, 10, 20}) {
                const std::string v = "variants-" + std::to_string(k) + "k";
                bench(o, makejob(o.dir, v), o.dir / v);
            }
        } else if (name == "scale") {
            // Prefixes of the big job: the cost per module as the library grows.
            Job big = makejob(o.dir, "big");
            const size_t per_file = big.modules / big.files.size();
            for (size_t count : {4u, 17u, 67u, 200u}) {
                Job part = big;
                part.files.resize(count);
                part.modules = count * per_file;
                part.name = "big-" + std::to_string(part.modules / 1000) + "k";
                part.what = std::to_string(count) + " files of the big job, " +
                            std::to_string(part.modules) + " modules";
                bench(o, part, o.dir / "big");
            }
        } else {
            bench(o, makejob(o.dir, name), o.dir / name);
        }
    }
    return 0;
}
