// Realistic `files` rows for benchmarks: file and folder names taken from the
// real file names under /usr (sorted, so the same machine gives the same corpus)
// mixed with document names of the kind users keep ("Annual Report 2023.docx"),
// laid out below Desktop, Documents and Downloads of a home folder at depths like
// a user's. Deterministic for a given seed.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nalvo::bench {

struct CorpusRow {
    std::string path;
    std::string name;
    bool is_dir = false;
    std::uint64_t size = 0;
    double mtime = 0.0;
};

std::vector<CorpusRow> generate_corpus(std::size_t n, std::uint64_t seed, const std::string& home);

// Inserts the rows as the writer stores them: the `files` row and, when
// with_fts, the `fts` row with the name tokens and empty content. One transaction.
void write_corpus(sqlite3* db, const std::vector<CorpusRow>& rows, bool with_fts = true);

// Resident set size of this process in bytes.
std::uint64_t resident_bytes();

}  // namespace nalvo::bench
