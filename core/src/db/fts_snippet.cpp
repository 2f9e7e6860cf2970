#include "db/fts_snippet.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nalvo {

namespace {

struct Hit {
    int offset;  // token position in the column
    int phrase;
    int size;  // the phrase's tokens
};

struct Token {
    int start, end;  // byte offsets in the text
};

struct TokenScan {
    const char* text;
    int limit;  // tokens to record at most
    std::vector<Token> tokens;
    std::vector<int> sentence_starts;
};

constexpr int kScanFull = 1000;  // xTokenize's result when the callback stopped it

int scan_token(void* ctx, int flags, const char*, int, int start, int end) {
    auto* scan = static_cast<TokenScan*>(ctx);
    if (flags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;
    if (static_cast<int>(scan->tokens.size()) >= scan->limit) return kScanFull;
    const int pos = static_cast<int>(scan->tokens.size());
    if (pos == 0) {
        scan->sentence_starts.push_back(0);
    } else {
        int i = start - 1;
        char c = 0;
        for (; i >= 0; --i) {
            c = scan->text[i];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        }
        if (i != start - 1 && (c == '.' || c == ':')) scan->sentence_starts.push_back(pos);
    }
    scan->tokens.push_back({start, end});
    return SQLITE_OK;
}

// What the fragment is chosen from and cut out of: the column's hits, in
// FTS5's order (by offset; the one-by-one scoring needs that order), its size
// in tokens, its text, and the tokens read from that text so far.
struct Column {
    std::vector<Hit> hits;
    int size = 0;
    const char* text = nullptr;
    int bytes = 0;
    TokenScan scan{nullptr, 0, {}, {}};

    // Reads the text's tokens anew, up to scan.limit of them.
    bool tokenize(const Fts5ExtensionApi* api, Fts5Context* fts) {
        scan.tokens.clear();
        scan.sentence_starts.clear();
        const int rc = api->xTokenize(fts, text, bytes, &scan, scan_token);
        return rc == SQLITE_OK || rc == kScanFull;
    }
};

enum class Collected { kRead, kNoText, kFailed };

// Collects the column's hits, size and text, and its tokens up to the last hit
// and a fragment's length beyond it: all that the choice of the fragment
// reads, and almost always all that the fragment shows.
Collected collect(const Fts5ExtensionApi* api, Fts5Context* fts, int column, int phrases, int tokens, Column& col) {
    int count = 0;
    if (api->xInstCount(fts, &count) != SQLITE_OK) return Collected::kFailed;
    for (int i = 0; i < count; ++i) {
        int phrase = 0, c = 0, offset = 0;
        if (api->xInst(fts, i, &phrase, &c, &offset) != SQLITE_OK || phrase < 0 || phrase >= phrases)
            return Collected::kFailed;
        if (c != column) continue;
        if (!col.hits.empty() && offset < col.hits.back().offset) return Collected::kFailed;
        col.hits.push_back({offset, phrase, api->xPhraseSize(fts, phrase)});
    }
    if (api->xColumnSize(fts, column, &col.size) != SQLITE_OK) return Collected::kFailed;
    if (api->xColumnText(fts, column, &col.text, &col.bytes) != SQLITE_OK) return Collected::kFailed;
    if (!col.text) return Collected::kNoText;

    col.scan.text = col.text;
    int reach = 0;
    for (const Hit& h : col.hits) reach = std::max(reach, h.offset + std::max(h.size, 1));
    col.scan.limit = reach + tokens;
    return col.tokenize(api, fts) ? Collected::kRead : Collected::kFailed;
}

// Scores the window [from, from + tokens) over the column's hits (sorted by
// offset), with the first and the last of its hits in their order.
struct WindowScore {
    long score = 0;
    int first = -1;    // offset of its first hit
    int last_end = 0;  // offset after its last hit
};

WindowScore score_window(const std::vector<Hit>& hits, std::size_t begin, long from, int tokens,
                         std::vector<char>& seen) {
    WindowScore w;
    const long end = from + tokens;
    std::fill(seen.begin(), seen.end(), 0);
    for (std::size_t i = begin; i < hits.size() && hits[i].offset < end; ++i) {
        const Hit& h = hits[i];
        if (h.offset < from) continue;
        w.score += seen[static_cast<std::size_t>(h.phrase)] ? 1 : 1000;
        seen[static_cast<std::size_t>(h.phrase)] = 1;
        if (w.first < 0) w.first = h.offset;
        w.last_end = h.offset + h.size;
    }
    return w;
}

// The first token of the fragment of `tokens` tokens that snippet() shows;
// nothing when a hit lies beyond the column's end.
std::optional<long> choose(const Column& col, int phrases, int tokens) {
    const std::vector<Hit>& hits = col.hits;
    const std::vector<int>& sentence_starts = col.scan.sentence_starts;
    long best_score = 0;
    long best_start = 0;
    std::vector<char> seen(static_cast<std::size_t>(phrases), 0);
    std::size_t begin = 0;           // the first hit at or after the current hit's offset
    std::size_t sentence_begin = 0;  // the first hit at or after the current sentence's start
    std::size_t sentence = 0;        // the last sentence start at or before the hit
    const bool sentences = !sentence_starts.empty() && col.size > tokens;
    for (std::size_t i = 0; i < hits.size(); ++i) {
        const int at = hits[i].offset;
        if (at > col.size) return std::nullopt;
        while (hits[begin].offset < at) ++begin;
        const WindowScore w = score_window(hits, begin, at, tokens, seen);
        if (w.score > best_score) {
            long adjusted = w.first - (tokens - (w.last_end - w.first)) / 2;
            if (adjusted + tokens > col.size) adjusted = col.size - tokens;
            if (adjusted < 0) adjusted = 0;
            best_score = w.score;
            best_start = adjusted;
        }
        if (!sentences) continue;
        while (sentence + 1 < sentence_starts.size() && sentence_starts[sentence + 1] <= at) ++sentence;
        const int start = sentence_starts[sentence];
        if (start >= at) continue;
        while (sentence_begin < hits.size() && hits[sentence_begin].offset < start) ++sentence_begin;
        const long score = score_window(hits, sentence_begin, start, tokens, seen).score + (start == 0 ? 120 : 100);
        if (score > best_score) {
            best_score = score;
            best_start = start;
        }
    }
    return best_start;
}

// The snippet's text: the fragment of `tokens` tokens from best_start, with
// its runs of hits marked and its ellipses. The tokens of the fragment must
// have been read.
std::string render(const Column& col, long best_start, int tokens, std::string_view open, std::string_view close,
                   std::string_view ellipsis) {
    const std::vector<Hit>& hits = col.hits;
    const std::vector<Token>& scanned = col.scan.tokens;
    const char* text = col.text;
    const long range_end = best_start + tokens - 1;

    // Runs of overlapping hits, from the first that starts inside the fragment.
    struct Run {
        long start = -1, end = -1;
    };
    std::size_t next_hit = 0;
    const auto next_run = [&] {
        Run r;
        while (next_hit < hits.size()) {
            const Hit& h = hits[next_hit];
            const long end = h.offset - 1L + h.size;
            if (r.start < 0) {
                r = {h.offset, end};
            } else if (h.offset <= r.end) {
                r.end = std::max(r.end, end);
            } else {
                break;
            }
            ++next_hit;
        }
        return r;
    };
    Run run = next_run();
    while (run.start >= 0 && run.start < best_start) run = next_run();

    std::string out;
    if (best_start > 0) out += ellipsis;
    long off = 0;
    const long last = std::min<long>(range_end, static_cast<long>(scanned.size()) - 1);
    for (long pos = best_start; pos <= last; ++pos) {
        const Token& t = scanned[static_cast<std::size_t>(pos)];
        if (best_start > 0 && pos == best_start) off = t.start;
        if (pos == run.start) {
            out.append(text + off, static_cast<std::size_t>(t.start - off));
            out += open;
            off = t.start;
        }
        if (pos == run.end) {
            if (run.start < best_start) out += open;
            out.append(text + off, static_cast<std::size_t>(t.end - off));
            out += close;
            off = t.end;
            run = next_run();
        }
        if (pos == range_end) {
            out.append(text + off, static_cast<std::size_t>(t.end - off));
            off = t.end;
            if (pos >= run.start && pos < run.end) out += close;
        }
    }
    if (range_end >= col.size - 1) out.append(text + off, static_cast<std::size_t>(col.bytes - off));
    else out += ellipsis;
    return out;
}

}  // namespace

void snippet_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                      sqlite3_value** argv) {
    if (argc != 5) {
        sqlite3_result_error(ctx, "nalvo_snippet: wrong number of arguments", -1);
        return;
    }
    const int column = sqlite3_value_int(argv[0]);
    const auto text_of = [](sqlite3_value* v) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(v));
        return std::string_view(t ? t : "");
    };
    const std::string_view open = text_of(argv[1]), close = text_of(argv[2]), ellipsis = text_of(argv[3]);
    const int tokens = sqlite3_value_int(argv[4]);
    const int phrases = api->xPhraseCount(fts);
    if (tokens <= 0 || tokens > 64 || column < 0 || column >= api->xColumnCount(fts) || phrases < 0) {
        sqlite3_result_error(ctx, "nalvo_snippet: bad arguments", -1);
        return;
    }
    const auto fail = [&] { sqlite3_result_error(ctx, "nalvo_snippet: cannot read the row", -1); };

    Column col;
    switch (collect(api, fts, column, phrases, tokens, col)) {
        case Collected::kFailed: return fail();
        case Collected::kNoText: return sqlite3_result_null(ctx);
        case Collected::kRead: break;
    }
    const std::optional<long> start = choose(col, phrases, tokens);
    if (!start) return fail();
    const long range_end = *start + tokens - 1;
    if (range_end >= static_cast<long>(col.scan.tokens.size()) &&
        static_cast<int>(col.scan.tokens.size()) == col.scan.limit) {
        col.scan.limit = std::numeric_limits<int>::max();  // the fragment lies beyond the tokens read: read them all
        if (!col.tokenize(api, fts)) return fail();
    }
    const std::string out = render(col, *start, tokens, open, close, ellipsis);
    sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace nalvo
