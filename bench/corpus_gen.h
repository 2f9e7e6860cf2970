// Realistic `files` rows for benchmarks: file and folder names taken from the
// real file names under /usr (sorted, so the same machine gives the same corpus)
// mixed with document names of the kind users keep ("Annual Report 2023.docx"),
// laid out below Desktop, Documents and Downloads of a home folder at depths like
// a user's. Deterministic for a given seed. Also English-like document text
// for the rows that stand for text documents.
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
    std::string content;  // the document text; empty for most rows
};

std::vector<CorpusRow> generate_corpus(std::size_t n, std::uint64_t seed, const std::string& home);

// Inserts the rows as the writer stores them: the `files` row (has_content 1
// when the row has content) and, when with_fts, the `fts` row with the name
// tokens and the row's content. One transaction.
void write_corpus(sqlite3* db, const std::vector<CorpusRow>& rows, bool with_fts = true);

// Gives `docs` of the file rows, spread evenly over the list, English-like
// text of 300 to 800 words (2 to 5 KB): words drawn by a Zipf law from common
// English words, the words that document names use and made-up words, in
// sentences of twelve. Deterministic for a given seed.
void add_text_content(std::vector<CorpusRow>& rows, std::size_t docs, std::uint64_t seed);

}  // namespace nalvo::bench
