// Services that hand every operation on to others: a test derives from it
// and takes over only the operations it watches or changes.
#pragma once

#include <cstdint>
#include <string>

#include "host/files.h"
#include "host/services.h"
#include "host/textfile.h"

namespace testenv {

// Each override passes its arguments unchanged to next_ and hands back its result, so a derived
// class that overrides one operation leaves the others behaving as the wrapped services do. Such
// an override can still call the method of this class to let the operation go through.
class Forwarding : public host::Services {
  public:
    // Keeps a reference, not a copy, so `next` must outlive this object. Wrappers can be stacked,
    // as a Forwarding is itself a Services.
    explicit Forwarding(host::Services& next) : next_(next) {}

    void open_read(host::ByteFile& f) override { next_.open_read(f); }
    void create(host::ByteFile& f, bool writethrough) override { next_.create(f, writethrough); }
    void create_unnamed(host::ByteFile& f) override { next_.create_unnamed(f); }
    void link(host::ByteFile& f) override { next_.link(f); }
    uint32_t read(host::ByteFile& f, void* buf, uint32_t n) override { return next_.read(f, buf, n); }
    uint32_t write(host::ByteFile& f, const void* buf, uint32_t n) override {
        return next_.write(f, buf, n);
    }
    void seek(host::ByteFile& f, int64_t pos) override { next_.seek(f, pos); }
    int64_t size(host::ByteFile& f) override { return next_.size(f); }
    void reserve(host::ByteFile& f) override { next_.reserve(f); }
    void sync(host::ByteFile& f) override { next_.sync(f); }
    // close is overloaded for ByteFile and TextFile: a derived class that overrides one hides the
    // other for calls on the derived type, while calls through host::Services still reach both.
    void close(host::ByteFile& f) override { next_.close(f); }
    void open(host::TextFile& f, const std::string& name) override { next_.open(f, name); }
    bool get(host::TextFile& f, unsigned char& c) override { return next_.get(f, c); }
    void close(host::TextFile& f) override { next_.close(f); }
    int lookup(const std::string& path) override { return next_.lookup(path); }
    std::string find(const std::string& dir, const std::string& component, int& error) override {
        return next_.find(dir, component, error);
    }
    uint16_t remove(const std::string& name) override { return next_.remove(name); }
    uint16_t rename(const std::string& from, const std::string& to) override {
        return next_.rename(from, to);
    }
    int sync_directory(const std::string& name) override { return next_.sync_directory(name); }
    int lock(const std::string& dir) override { return next_.lock(dir); }
    void allocate() override { next_.allocate(); }

  protected:
    // Protected, so that an override may also call a different operation of the wrapped services
    // directly.
    host::Services& next_;
};

}  // namespace testenv
