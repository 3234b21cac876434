// The options unit: the option words of the command line, of parameter files
// and of the environment, gathered once before any other work.
#pragma once

#include <cstdint>
#include <string>

namespace zorbunit {

/// One word of the object list.
struct ObjectListEntry {
    ObjectListEntry* next = nullptr;
    std::string word;
};

/// The results of the option words.
extern std::string newlib;         ///< destination library name; empty: the default
extern std::string workdirectory;  ///< empty, or ending in exactly one "/"
extern std::string slashoption;    ///< the last "/" word, without "/" and its "-" tail
extern std::string sourcepath;     ///< empty, or ending in exactly one "/"
extern bool paraminopen;           ///< a parameter file is being read
/// The "=" word, as given, that last named a work directory (empty: none).
extern std::string workword;

/// The options unit's start-up: registers `optionsexit`, takes every
/// command-line word, then `ZORBWORK` when no work directory was named.
/// A missing parameter file ends the program with exit code 2.
void readparameters();

/// Classifies one option word and acts on it.
void takeword(std::string word);

/// Reads the parameter file named by a "paramin-" word ("paramin-" alone:
/// standard input).
void readparamin(const std::string& word);

/// The next word of the open parameter file; empty when it is exhausted.
std::string readword();

/// Splits a word beginning with "=" or "/" into the text before its first
/// "-" and the text between its first and second "-".
void splitoption(const std::string& word, std::string& first, std::string& second);

/// Appends an entry to the object list in constant time.
void addobject(ObjectListEntry* entry);

/// The value of environment variable `name` (up to 79 characters).
std::string findset(const std::string& name);

/// Removes trailing "/" and appends exactly one unless the text is empty.
void setpathend(std::string& path);

/// The number of words in the object list.
uint16_t objectcount();

/// The n-th word of the object list (n from 1); empty beyond the count.
/// Ascending requests take constant time each.
std::string objectword(uint16_t n);

/// Closes a parameter file left open, ignoring any error (for `optionsexit`).
void close_paramfile();

/// Clears the unit's state for a new run.
void reset_options();

}  // namespace zorbunit
