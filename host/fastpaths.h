// The program's fast paths: each remembers something to save work, and
// each gives what the plain way gives.  All are on; only tests turn one off,
// to compare a run with and without it.
#pragma once

namespace host {

struct FastPaths {
    // driver: the table of the identities catalogued, which picks the
    // records of a key worth reading.
    bool identity_table = true;
    // store: a walk over equal keys passes leaves without reading them.
    bool passing_leaves = true;
    // store: such a walk passes whole parents of leaves in one step.
    bool passing_parents = true;
    // store: the table of which buffer holds a page, in place of a search.
    bool page_table = true;
    // store: copies of inner pages, read in place of their records.
    bool inner_copies = true;
    // store: the direct step of a long walk through the leaves.
    bool direct_touch = true;
    // host: a work file's bytes read from the copy this handle wrote.
    bool read_copy = true;
    // host: descriptors of object files kept between the writer's visits.
    bool kept_descriptors = true;
    // host: directory listings kept between lookups.
    bool kept_listings = true;
    // driver: the library written in large pieces.
    bool large_library_buffer = true;
};

/// The fast paths in use.
FastPaths& fast_paths();

/// Every fast path on, or every one off.
inline void set_all_fast_paths(bool on) {
    FastPaths& f = fast_paths();
    f = FastPaths{};
    if (on) return;
    f.identity_table = f.passing_leaves = f.passing_parents = f.page_table = f.inner_copies = f.direct_touch =
        f.read_copy = f.kept_descriptors = f.kept_listings = f.large_library_buffer = false;
}

}  // namespace host
