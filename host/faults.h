// Fault injection: services that fail chosen operations of a run and hand
// every other one to the system's own, and that can record every operation
// they see.  A Session puts them in place when its Config asks for faults or
// a trace; otherwise the program runs on the system's services alone.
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
    /// `trace` when it is not null.
    FaultyServices(std::vector<Fault> faults, std::vector<Traced>* trace);

    void open_read(ByteFile& file) override;
    void create(ByteFile& file, bool writethrough) override;
    void create_unnamed(ByteFile& file) override;
    void link(ByteFile& file) override;
    uint32_t read(ByteFile& file, void* buf, uint32_t n) override;
    uint32_t write(ByteFile& file, const void* buf, uint32_t n) override;
    void seek(ByteFile& file, int64_t pos) override;
    int64_t size(ByteFile& file) override;
    void close(ByteFile& file) override;

    void open(TextFile& file, const std::string& name) override;
    bool get(TextFile& file, unsigned char& c) override;
    void close(TextFile& file) override;

    std::string find(const std::string& dir, const std::string& component, int& error) override;
    uint16_t remove(const std::string& name) override;
    uint16_t rename(const std::string& from, const std::string& to) override;
    int lock(const std::string& dir) override;
    void allocate() override;

  private:
    // Whether a fault falls on this operation of the file (or name) `name`,
    // the last component of which is matched ignoring case; `error` is its
    // POSIX error, 0 for a transfer limited to `limit` bytes.
    bool hit(Op op, std::string_view name, int& error, uint32_t& limit, uint32_t count = 0);
    // The same for an operation that can fail only with an error.
    bool fails(Op op, std::string_view name, int& error);
    // Applies a fault to a transfer of n bytes: false when it fails outright,
    // else n is cut to the fault's limit.
    bool transfer(Op op, ByteFile& file, uint32_t& n, bool writing);
    // Closes the file as an opening does; true when a fault fails the
    // opening, whose code it then leaves.
    bool opening_fails(Op op, ByteFile& file, bool writing);

    Services& next_;
    std::vector<Fault> faults_;
    std::vector<unsigned> seen_;  // matching operations met, per fault
    std::vector<Traced>* trace_;
};

}  // namespace host
