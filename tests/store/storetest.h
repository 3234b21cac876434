// Shared by the index tests: a store configured in a fresh directory, and an
// index page decoded from its record bytes by the tests' own reading of the
// layout (so that a fault of the store's own encoding shows).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/platform.h"
#include "store/index.h"
#include "store/store.h"
#include "support/testenv.h"

namespace storetest {

struct Item {
    uint16_t recno = 0;
    uint16_t child = 0;
    std::string key;
    bool operator==(const Item&) const = default;
};

struct Page {
    int count = 0;
    uint16_t leftmost = 0;
    std::vector<Item> items;  ///< items 1 to count
};

inline uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

/// Page record bytes: count, leftmost child, then slots of K + 5 bytes.
inline Page decode(const unsigned char* rec, int keylen) {
    Page page;
    page.count = rec[0];
    page.leftmost = le16(rec + 1);
    for (int i = 0; i < page.count; ++i) {
        const unsigned char* s = rec + 3 + (keylen + 5) * i;
        page.items.push_back({le16(s), le16(s + 2), std::string(reinterpret_cast<const char*>(s + 5), s[4])});
    }
    return page;
}

/// Record bytes of a page holding `items`, the other slots zero.
inline std::vector<unsigned char> encode(int keylen, int pagesize, uint16_t leftmost,
                                         const std::vector<Item>& items) {
    std::vector<unsigned char> rec(static_cast<size_t>((keylen + 5) * pagesize + 3), 0);
    rec[0] = static_cast<unsigned char>(items.size());
    rec[1] = leftmost & 0xFF;
    rec[2] = leftmost >> 8;
    for (size_t i = 0; i < items.size(); ++i) {
        unsigned char* s = rec.data() + 3 + (keylen + 5) * i;
        s[0] = items[i].recno & 0xFF;
        s[1] = items[i].recno >> 8;
        s[2] = items[i].child & 0xFF;
        s[3] = items[i].child >> 8;
        s[4] = static_cast<unsigned char>(items[i].key.size());
        std::copy(items[i].key.begin(), items[i].key.end(), s + 5);
    }
    return rec;
}

/// The bytes of a closed index file.
struct DiskIndex {
    std::string bytes;
    int keylen;
    int pagesize;

    size_t recsize() const { return static_cast<size_t>((keylen + 5) * pagesize + 3); }
    uint16_t root() const { return le16(raw(4)); }
    int pages() const { return static_cast<int>(bytes.size() / recsize()) - 1; }
    Page page(uint16_t n) const { return decode(raw(n * recsize()), keylen); }

  private:
    const unsigned char* raw(size_t at) const {
        return reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    }
};

/// The page in a buffer, as the tests see pages.
inline Page view(const store::IndexPage& p) {
    Page page;
    page.count = p.count;
    page.leftmost = p.leftmost;
    for (int i = 0; i < p.count; ++i)
        page.items.push_back({p.items[i].recno, p.items[i].child, std::string(store::item_key(p.items[i]))});
    return page;
}

/// A store configured with the program's record size and chosen page size
/// and buffer count, under a session whose output is captured.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override { store::reset_store(); }
    void TearDown() override { store::reset_store(); }

    void start(uint16_t pagesize = 26, uint16_t buffers = 28, std::vector<host::Fault> faults = {}) {
        host::Config config;
        config.input = "";
        config.output = &out;
        config.faults = std::move(faults);
        session.emplace(std::move(config));
        store::storeconfig(212, 12, pagesize, buffers, 6);
        ASSERT_TRUE(store::storeok);
    }

    /// Runs `body`, which must end the program; returns its exit code.
    template <typename Body>
    int halted(Body body) {
        try {
            body();
        } catch (const host::Halt& h) {
            return h.code;
        }
        ADD_FAILURE() << "the program went on";
        return -1;
    }

    testenv::TempDir dir;
    std::string out;
    std::optional<host::Session> session;
};

}  // namespace storetest
