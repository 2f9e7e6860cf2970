/*
 * Builds benchmark rows in memory and then inserts them through SQLite. The caller passes one
 * vector along: generate_corpus fills it with folders and files, add_text_content may then give
 * some file rows a text, and write_corpus stores the result, so text added after the write does
 * not reach the database. The word and name tables are function-local statics, built at first use
 * and unchanged afterwards. Random choices come from seeded generators, so the number and order of
 * draws shape the result: one extra draw changes what follows it.
 */
#include "corpus_gen.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <unistd.h>

#include "text/join.h"
#include "text/name_rules.h"

namespace nalvo::bench {

namespace {

const std::vector<std::string>& doc_words() {
    static const std::vector<std::string> w = {
        "report",   "annual",   "budget",   "invoice",  "meeting",  "notes",    "q1",       "q2",
        "q3",       "q4",       "project",  "draft",    "final",    "summary",  "plan",     "review",
        "minutes",  "proposal", "contract", "letter",   "resume",   "cv",       "receipt",  "tax",
        "return",   "statement", "bank",    "photo",    "scan",     "holiday",  "trip",     "family",
        "wedding",  "party",    "recipe",   "lesson",   "homework", "thesis",   "chapter",  "paper",
        "slides",   "deck",     "presentation", "sales", "marketing", "strategy", "roadmap", "design",
        "brief",    "requirements", "analysis", "data", "export",   "backup",   "old",      "new",
        "copy",     "version",  "v2",       "v3",       "revised",  "signed",   "scanned",  "monthly",
        "weekly",   "quarterly", "january", "february", "march",    "april",    "may",      "june",
        "july",     "august",   "september", "october", "november", "december", "client",   "customer",
        "order",    "quote",    "estimate", "payroll",  "expenses", "travel",   "insurance", "medical",
        "school",   "university", "course", "exam",     "results",  "schedule", "calendar", "timesheet",
        "inventory", "forecast", "team",    "company",  "office",   "home",     "car",      "house",
        "rent",     "lease",    "mortgage", "utility",  "phone",    "internet", "manual",   "guide",
        "readme",   "todo",     "ideas",    "journal",  "diary",    "story",    "poem",     "music",
        "song",     "video",    "movie",    "screenshot", "image",  "logo",     "banner",   "flyer",
        "Korrespondenz", "Rechnung", "Übersicht", "résumé", "café", "naïve", "Projekt", "Angebot",
    };
    return w;
}

// An extension is drawn by index, so an entry listed twice comes up twice as often: pdf and jpg
// each have 2 chances in 18.
const std::vector<std::string>& doc_exts() {
    static const std::vector<std::string> e = {"docx", "xlsx", "pdf", "pdf", "txt", "pptx", "jpg", "jpg", "png",
                                               "doc",  "odt",  "csv", "md",  "zip", "mp3", "mp4", "xls", "rtf"};
    return e;
}

struct RealNames {
    std::vector<std::string> files, dirs;
};

// The walk over /usr runs once per process, at the first call. Sets drop repeated names and sort
// them, so the order in which directories are read does not reach the lists. Neither list is ever
// empty, which callers rely on when they take rng() % size().
const RealNames& real_names() {
    static const RealNames names = [] {
        std::set<std::string> files, dirs;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(
                 "/usr", std::filesystem::directory_options::skip_permission_denied, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            // An error from increment ends the walk, and the names found so far are kept.
            if (ec) break;
            std::string n = it->path().filename().string();
            // Skips hidden names and names longer than 80 bytes.
            if (n.empty() || n[0] == '.' || n.size() > 80) continue;
            if (it->is_directory(ec)) dirs.insert(n);
            else files.insert(n);
            if (files.size() > 200000) break;
        }
        RealNames r;
        r.files.assign(files.begin(), files.end());
        r.dirs.assign(dirs.begin(), dirs.end());
        // Used when /usr gave no usable name; a size of 0 would make the callers' modulo a
        // division by zero.
        if (r.files.empty()) r.files = {"notes.txt", "index.html", "main.c"};
        if (r.dirs.empty()) r.dirs = {"src", "docs", "include"};
        return r;
    }();
    return names;
}

// Draws from rng only when the first byte is a lowercase ASCII letter, so "Übersicht" uses up no
// draw. 'r' (114) becomes 'R' (82).
std::string capitalize(std::string w, std::mt19937_64& rng) {
    if (!w.empty() && w[0] >= 'a' && w[0] <= 'z' && rng() % 2) w[0] = static_cast<char>(w[0] - 32);
    return w;
}

// Joins one to three words with a single separator, which also precedes the year that about one
// name in three gets (2015 to 2025). With "_" the result can be "Annual_report_2019.pdf", with the
// empty separator "annualreport2019.pdf".
std::string doc_name(std::mt19937_64& rng, bool with_ext) {
    const auto& w = doc_words();
    const std::size_t nwords = 1 + rng() % 3;
    static const char* seps[] = {" ", "_", "-", ""};
    const char* sep = seps[rng() % 4];
    std::string s;
    for (std::size_t i = 0; i < nwords; ++i) {
        if (i) s += sep;
        s += capitalize(w[rng() % w.size()], rng);
    }
    if (rng() % 3 == 0) s += std::string(sep) + std::to_string(2015 + rng() % 11);
    if (with_ext) s += "." + doc_exts()[rng() % doc_exts().size()];
    return s;
}

// The vocabulary of generated text, most frequent first: common English
// words, the words of document names, then made-up words from syllables.
const std::vector<std::string>& text_vocabulary() {
    static const std::vector<std::string> v = [] {
        std::vector<std::string> out = {
            "the", "of", "and", "to", "in", "is", "for", "that", "with", "on", "as", "by", "this", "be", "are",
            "from", "at", "or", "an", "it", "was", "which", "will", "all", "we", "our", "you", "not", "have",
            "has", "can", "more", "about", "their", "they", "there", "been", "also", "than", "other", "into",
            "quarter", "payment", "receive", "received", "document", "documents", "market", "product", "service",
            "system", "process", "development", "management", "information", "research", "program", "policy",
            "support", "section", "table", "figure", "value", "total", "cost", "price", "time", "year", "month",
            "week", "day", "number", "account", "quality", "performance", "revenue", "growth", "please", "attached",
        };
        for (std::string w : doc_words()) {
            // Lowercases ASCII letters only: "Rechnung" becomes "rechnung", while the bytes of "Ü"
            // stay as they are.
            for (char& c : w)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            out.push_back(w);
        }
        static const char* syl[] = {"ka", "re", "mo", "ti", "lan", "ver", "sto", "pri", "den", "cal", "mu", "ne",
                                    "sor", "bi", "tal", "gra", "pe", "lo", "ris", "an", "qu", "en", "ho", "zi"};
        // A fixed seed of its own keeps the vocabulary the same whatever seed the caller passes.
        std::mt19937_64 rng(11);
        std::set<std::string> seen(out.begin(), out.end());
        // Words of two to four syllables are added until there are 6,000. A repeated word is
        // dropped and drawn again; 24 syllables give over 300,000 combinations, so the loop ends.
        while (out.size() < 6000) {
            std::string w;
            const int k = 2 + static_cast<int>(rng() % 3);
            for (int i = 0; i < k; ++i) w += syl[rng() % 24];
            if (seen.insert(w).second) out.push_back(w);
        }
        return out;
    }();
    return v;
}

}  // namespace

void add_text_content(std::vector<CorpusRow>& rows, std::size_t docs, std::uint64_t seed) {
    std::vector<std::size_t> files;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (!rows[i].is_dir) files.push_back(i);
    if (files.empty() || docs == 0) return;
    // With docs no larger than the number of files, the index d * size / docs below gives a
    // different file for each d. For 10 files and 4 docs it picks 0, 2, 5 and 7.
    docs = std::min(docs, files.size());
    const auto& vocab = text_vocabulary();
    // Zipf: the word of rank r is drawn with weight 1 / (r + 1).
    std::vector<double> cdf(vocab.size());
    double sum = 0.0;
    // Running totals of the weights: 1, 1.5, 1.83 and so on. A draw of 1.2 lands on the first
    // total not below it, index 1, which is "of".
    for (std::size_t r = 0; r < vocab.size(); ++r) cdf[r] = sum += 1.0 / static_cast<double>(r + 1);
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, sum);
    for (std::size_t d = 0; d < docs; ++d) {
        CorpusRow& row = rows[files[d * files.size() / docs]];
        const std::size_t nwords = 300 + rng() % 500;
        std::string text;
        text.reserve(nwords * 7);
        for (std::size_t i = 0; i < nwords; ++i) {
            const auto r = static_cast<std::size_t>(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin());
            std::string w = vocab[std::min(r, vocab.size() - 1)];
            // Word 0 of each twelve gets a capital and word 11 a full stop and line break. A text
            // whose length is not a multiple of twelve ends in an open sentence.
            if (i % 12 == 0 && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
            text += w;
            text += (i % 12 == 11) ? ".\n" : " ";
        }
        row.content = std::move(text);
    }
}

std::vector<CorpusRow> generate_corpus(std::size_t n, std::uint64_t seed, const std::string& home) {
    std::mt19937_64 rng(seed);
    const RealNames& real = real_names();
    // A fixed time instead of the clock, so modification times do not depend on the day of the
    // run.
    const double now = 1.7e9;
    std::vector<CorpusRow> rows;
    rows.reserve(n);
    std::set<std::string> used;

    // Folders first: each below a root or below an earlier folder, so depths
    // spread from 1 to about 7 below the root.
    struct Folder {
        std::string path;
        int depth;
    };
    std::vector<Folder> folders;
    // The three roots serve as parents but get no row of their own.
    for (const char* root : {"Desktop", "Documents", "Downloads"}) folders.push_back({home + "/" + root, 0});
    // One row in twelve is a folder, with at least three: n = 1200 gives 100 folders and 1100
    // files. For n below 3 the loop stops at n and no files follow.
    const std::size_t nfolders = std::max<std::size_t>(3, n / 12);
    while (rows.size() < nfolders && rows.size() < n) {
        // A copy, because push_back below can move the vector's elements. The file loop adds no
        // folders and can hold a reference.
        const Folder parent = folders[rng() % folders.size()];
        if (parent.depth >= 7) continue;
        const std::string name = rng() % 2 ? real.dirs[rng() % real.dirs.size()] : doc_name(rng, false);
        std::string path = parent.path + "/" + name;
        // A path already taken adds no row and the loop draws again, so paths are unique across
        // folders and files.
        if (!used.insert(path).second) continue;
        folders.push_back({path, parent.depth + 1});
        rows.push_back({path, name, true, 0, now - static_cast<double>(rng() % 157680000), {}});
    }
    while (rows.size() < n) {
        const Folder& parent = folders[rng() % folders.size()];
        const std::string name = rng() % 10 < 6 ? real.files[rng() % real.files.size()] : doc_name(rng, true);
        std::string path = parent.path + "/" + name;
        if (!used.insert(path).second) continue;
        const double mtime = now - static_cast<double>(rng() % 157680000) + static_cast<double>(rng() % 1000) / 1000.0;
        rows.push_back({path, name, false, 1 + rng() % 5000000, mtime, {}});
    }
    // Mixes folders and files, so that insertion order does not put all folders first.
    std::shuffle(rows.begin(), rows.end(), rng);
    return rows;
}

// BEGIN does not nest in SQLite, so the caller must have no transaction open on db.
void write_corpus(sqlite3* db, const std::vector<CorpusRow>& rows, bool with_fts) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_stmt* fts = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO files(path, name, ext, size, mtime, is_dir, has_content) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) RETURNING id",
                       -1, &ins, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO fts(rowid, name_tokens, content) VALUES (?1, ?2, ?3)", -1, &fts, nullptr);
    for (const CorpusRow& r : rows) {
        const std::size_t dot = r.name.rfind('.');
        // "Plan.v2.PDF" gives "pdf"; folders, names without a dot and names like ".profile" get an
        // empty extension.
        std::string ext = (r.is_dir || dot == std::string::npos || dot == 0) ? "" : r.name.substr(dot + 1);
        for (char& c : ext)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        // SQLITE_STATIC makes SQLite keep the pointer without copying, so these strings must live
        // until the step is done.
        sqlite3_bind_text(ins, 1, r.path.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(ins, 2, r.name.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(ins, 3, ext.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(ins, 4, static_cast<sqlite3_int64>(r.size));
        sqlite3_bind_double(ins, 5, r.mtime);
        sqlite3_bind_int64(ins, 6, r.is_dir ? 1 : 0);
        sqlite3_bind_int64(ins, 7, r.content.empty() ? 0 : 1);
        sqlite3_int64 id = 0;
        // The new id becomes the rowid of the fts row, which is how the two tables are joined. If
        // no row comes back, id stays 0 and the fts insert is skipped.
        if (sqlite3_step(ins) == SQLITE_ROW) id = sqlite3_column_int64(ins, 0);
        // A stepped statement must be reset before it can be bound again for the next row.
        sqlite3_reset(ins);
        if (with_fts && id) {
            // The whole name comes first, then its tokens, separated by spaces.
            const std::string tokens = r.name + " " + text::join(tokenize_name(r.name), " ");
            sqlite3_bind_int64(fts, 1, id);
            sqlite3_bind_text(fts, 2, tokens.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(fts, 3, r.content.c_str(), -1, SQLITE_STATIC);
            sqlite3_step(fts);
            sqlite3_reset(fts);
        }
    }
    sqlite3_finalize(ins);
    sqlite3_finalize(fts);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

}  // namespace nalvo::bench
