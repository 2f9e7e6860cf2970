#include "corpus_gen.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <unistd.h>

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

const std::vector<std::string>& doc_exts() {
    static const std::vector<std::string> e = {"docx", "xlsx", "pdf", "pdf", "txt", "pptx", "jpg", "jpg", "png",
                                               "doc",  "odt",  "csv", "md",  "zip", "mp3", "mp4", "xls", "rtf"};
    return e;
}

struct RealNames {
    std::vector<std::string> files, dirs;
};

const RealNames& real_names() {
    static const RealNames names = [] {
        std::set<std::string> files, dirs;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(
                 "/usr", std::filesystem::directory_options::skip_permission_denied, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::string n = it->path().filename().string();
            if (n.empty() || n[0] == '.' || n.size() > 80) continue;
            if (it->is_directory(ec)) dirs.insert(n);
            else files.insert(n);
            if (files.size() > 200000) break;
        }
        RealNames r;
        r.files.assign(files.begin(), files.end());
        r.dirs.assign(dirs.begin(), dirs.end());
        if (r.files.empty()) r.files = {"notes.txt", "index.html", "main.c"};
        if (r.dirs.empty()) r.dirs = {"src", "docs", "include"};
        return r;
    }();
    return names;
}

std::string capitalize(std::string w, std::mt19937_64& rng) {
    if (!w.empty() && w[0] >= 'a' && w[0] <= 'z' && rng() % 2) w[0] = static_cast<char>(w[0] - 32);
    return w;
}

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

}  // namespace

std::vector<CorpusRow> generate_corpus(std::size_t n, std::uint64_t seed, const std::string& home) {
    std::mt19937_64 rng(seed);
    const RealNames& real = real_names();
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
    for (const char* root : {"Desktop", "Documents", "Downloads"}) folders.push_back({home + "/" + root, 0});
    const std::size_t nfolders = std::max<std::size_t>(3, n / 12);
    while (rows.size() < nfolders && rows.size() < n) {
        const Folder parent = folders[rng() % folders.size()];
        if (parent.depth >= 7) continue;
        const std::string name = rng() % 2 ? real.dirs[rng() % real.dirs.size()] : doc_name(rng, false);
        std::string path = parent.path + "/" + name;
        if (!used.insert(path).second) continue;
        folders.push_back({path, parent.depth + 1});
        rows.push_back({path, name, true, 0, now - static_cast<double>(rng() % 157680000)});
    }
    while (rows.size() < n) {
        const Folder& parent = folders[rng() % folders.size()];
        const std::string name = rng() % 10 < 6 ? real.files[rng() % real.files.size()] : doc_name(rng, true);
        std::string path = parent.path + "/" + name;
        if (!used.insert(path).second) continue;
        const double mtime = now - static_cast<double>(rng() % 157680000) + static_cast<double>(rng() % 1000) / 1000.0;
        rows.push_back({path, name, false, 1 + rng() % 5000000, mtime});
    }
    std::shuffle(rows.begin(), rows.end(), rng);
    return rows;
}

void write_corpus(sqlite3* db, const std::vector<CorpusRow>& rows, bool with_fts) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_stmt* fts = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO files(path, name, ext, size, mtime, is_dir, has_content) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0) RETURNING id",
                       -1, &ins, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO fts(rowid, name_tokens, content) VALUES (?1, ?2, '')", -1, &fts, nullptr);
    for (const CorpusRow& r : rows) {
        const std::size_t dot = r.name.rfind('.');
        std::string ext = (r.is_dir || dot == std::string::npos || dot == 0) ? "" : r.name.substr(dot + 1);
        for (char& c : ext)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        sqlite3_bind_text(ins, 1, r.path.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(ins, 2, r.name.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(ins, 3, ext.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(ins, 4, static_cast<sqlite3_int64>(r.size));
        sqlite3_bind_double(ins, 5, r.mtime);
        sqlite3_bind_int64(ins, 6, r.is_dir ? 1 : 0);
        sqlite3_int64 id = 0;
        if (sqlite3_step(ins) == SQLITE_ROW) id = sqlite3_column_int64(ins, 0);
        sqlite3_reset(ins);
        if (with_fts && id) {
            std::string tokens = r.name + " ";
            bool first = true;
            for (const std::string& t : tokenize_name(r.name)) {
                if (!first) tokens += ' ';
                tokens += t;
                first = false;
            }
            sqlite3_bind_int64(fts, 1, id);
            sqlite3_bind_text(fts, 2, tokens.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(fts);
            sqlite3_reset(fts);
        }
    }
    sqlite3_finalize(ins);
    sqlite3_finalize(fts);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

std::uint64_t resident_bytes() {
    std::ifstream f("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    f >> size >> resident;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace nalvo::bench
