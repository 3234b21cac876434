// Fault injection: services that fail chosen operations of a run and hand
// every other one to the system's own, and that can record every operation
// they see.  A Session puts them in place when its Config asks for faults or
// a trace; otherwise the program runs on the system's services alone.
//
// A fault that falls on the system calls of an operation (host::Fault says
// which do) is made by the calls of the system-call table that these
// services put in place while they live.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/platform.h"
#include "host/services.h"

namespace host {

class FaultyServices : public Services {
  public:
    /// Fails the operations that `faults` name; records every operation in
    /// `trace` and counts the system calls failed in `calls_failed`, each
    /// when it is not null.
    FaultyServices(std::vector<Fault> faults, std::vector<Traced>* trace,
                   unsigned* calls_failed = nullptr);
    ~FaultyServices() override;
    FaultyServices(const FaultyServices&) = delete;
    FaultyServices& operator=(const FaultyServices&) = delete;

    void open_read(ByteFile& file) override;
    void create(ByteFile& file, bool writethrough) override;
    void create_unnamed(ByteFile& file) override;
    void link(ByteFile& file) override;
    uint32_t read(ByteFile& file, void* buf, uint32_t n) override;
    uint32_t write(ByteFile& file, const void* buf, uint32_t n) override;
    void seek(ByteFile& file, int64_t pos) override;
    int64_t size(ByteFile& file) override;
    void reserve(ByteFile& file) override;
    void sync(ByteFile& file) override;
    void close(ByteFile& file) override;

    void open(TextFile& file, const std::string& name) override;
    bool get(TextFile& file, unsigned char& c) override;
    void close(TextFile& file) override;

    int lookup(const std::string& path) override;
    std::string find(const std::string& dir, const std::string& component, int& error) override;
    uint16_t remove(const std::string& name) override;
    uint16_t rename(const std::string& from, const std::string& to) override;
    int sync_directory(const std::string& name) override;
    int lock(const std::string& dir) override;
    void allocate() override;

  private:
    class Arming;
    // The fault that falls on this operation of the file (or name) `name`,
    // the last component of which is matched ignoring case; null when none
    // does.
    const Fault* hit(Op op, std::string_view name, uint32_t count = 0);
    // Closes the file as an opening does, then opens it through `next`
    // unless a fault fails the opening, whose code it then leaves.
    template <typename Next>
    void opening(Op op, ByteFile& file, bool writing, Next next);
    // An operation on an open file that moves nothing (where it `applies`:
    // elsewhere it goes to `next` untouched).
    template <typename Next>
    void on_open(Op op, ByteFile& file, bool applies, bool writing, Next next);
    // A transfer of n bytes: `next` moves them, unless a fault fails it
    // outright or cuts n to its limit first.
    template <typename Next>
    uint32_t transfer(Op op, ByteFile& file, uint32_t n, bool writing, Next next);

    Services& next_;
    std::vector<Fault> faults_;
    std::vector<unsigned> seen_;  // matching operations met, per fault
    std::vector<Traced>* trace_;
    unsigned* calls_failed_;
};

}  // namespace host
