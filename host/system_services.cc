// The system's own services: each operation of the file layer as the
// system does it, with nothing in between.
#include "host/files.h"
#include "host/services.h"
#include "host/system.h"
#include "host/textfile.h"

namespace host {

// Carries out a run's file, name and lock requests when no wrapper is in use. TextFile::open, for
// one, calls services(), arrives here, and is sent back to the same object's sys_open. An override
// must call the sys_ form, since TextFile's public methods would come back through services()
// without end. Name and lock operations go to host::system instead. The class has no data of its
// own: what is open stays in the file objects.
class SystemServices : public Services {
  public:
    void open_read(ByteFile& file) override { file.sys_open_read(); }
    void create(ByteFile& file, bool writethrough) override { file.sys_create(writethrough); }
    void create_unnamed(ByteFile& file) override { file.sys_create_unnamed(); }
    void link(ByteFile& file) override { file.sys_link(); }
    uint32_t read(ByteFile& file, void* buf, uint32_t n) override { return file.sys_read(buf, n); }
    uint32_t write(ByteFile& file, const void* buf, uint32_t n) override {
        return file.sys_write(buf, n);
    }
    void seek(ByteFile& file, int64_t pos) override { file.sys_seek(pos); }
    int64_t size(ByteFile& file) override { return file.sys_size(); }
    void reserve(ByteFile& file) override { file.sys_reserve(); }
    void sync(ByteFile& file) override { file.sys_sync(); }
    void close(ByteFile& file) override { file.sys_close(); }

    void open(TextFile& file, const std::string& name) override { file.sys_open(name); }
    bool get(TextFile& file, unsigned char& c) override { return file.sys_get(c); }
    void close(TextFile& file) override { file.sys_close(); }

    int lookup(const std::string& path) override { return system::lookup(path); }
    std::string find(const std::string& dir, const std::string& component, int& error) override {
        return system::find(dir, component, error);
    }
    uint16_t remove(const std::string& name) override { return system::remove(name); }
    uint16_t rename(const std::string& from, const std::string& to) override {
        return system::rename(from, to);
    }
    int sync_directory(const std::string& name) override {
        const int error = system::sync_directory(name);
        // Counts only a sync that succeeded; the error goes back to the caller unchanged.
        if (error == 0) ++io_stats().dirsyncs;
        return error;
    }
    int lock(const std::string& dir) override { return system::lock(dir); }
    // take_memory calls this before it compares the request with the budget, so doing nothing
    // leaves the decision to that comparison.
    void allocate() override {}
};

Services& system_services() {
    // Built at the first call and shared by later ones; services() falls back to it while no
    // wrapper is set.
    static SystemServices the_system;
    return the_system;
}

}  // namespace host
