#include "commands/search_command.h"

#include <chrono>

#include "base/page_memory.h"
#include "base/thread_start.h"
#include "platform/known_folders.h"
#include "search/candidate_map.h"
#include "search/content_query.h"
#include "search/correction.h"
#include "search/name_match.h"
#include "search/query_words.h"
#include "search/ranking.h"
#include "search/read_snapshot.h"
#include "search/result_selection.h"
#include "state/json_text.h"
#include "state/shared.h"
#include "state/unix_time.h"
#include "text/join.h"
#include "text/path.h"
#include "text/unicode.h"

namespace nalvo {

namespace {

std::string join_words(const std::vector<std::string>& words) { return text::join(words, " "); }

// Byte offset in path at which component c starts. Components are views into
// the path, except the root separator, which stands right after the prefix.
std::size_t offset_of(std::string_view path, const std::vector<std::string_view>& parts, std::size_t c) {
    const char* p = parts[c].data();
    if (p >= path.data() && p < path.data() + path.size()) return static_cast<std::size_t>(p - path.data());
    return c > 0 ? offset_of(path, parts, c - 1) + parts[c - 1].size() : 0;
}

// The best results of a non-empty query and its correction. fast: the content
// query of ContentSearch, with snippets built only for the results kept, on
// the same read snapshot; nothing when those snippets cannot be read as the
// joined statement reads them, and the caller then asks again with fast false,
// which runs that statement itself. Once stop is requested, what comes back
// is incomplete (the caller drops it).
std::optional<std::vector<RankedResult>> query_results(const NameIndex& index, const std::string& query,
                                                       std::optional<std::string>& correction, bool fast,
                                                       const SearchStop& stop) {
    const auto name_words = all_words(query, next_query_word);
    const auto content_words = all_words(query, next_alnum_word);
    // A query without content words (one letter, punctuation) reads nothing
    // from the database, so it begins no read snapshot either.
    std::optional<ContentSearch> content_search;
    if (fast && !content_words.empty()) content_search.emplace(index, default_read_parts(), stop);
    const auto content_hits = [&](const std::vector<std::string>& words) {
        return content_search ? content_search->hits(words) : search_content_plain(index, words);
    };
    // Name matching and the content query are independent until the merge:
    // the content query runs on a thread of its own meanwhile (the database
    // connections are used by that thread alone until it is joined), or after
    // the names when no thread can be started.
    CandidateMap candidates(index);
    ContentMap content;
    {
        auto content_thread = start_thread([&] { content = content_hits(content_words); });
        match_names(index, name_words, candidates, stop);
        if (content_thread) content_thread->join();
        else content = content_hits(content_words);
    }
    if (stop.requested()) return std::vector<RankedResult>();
    if (content.empty() && candidates.size() <= kCorrectionMaxNames && !content_words.empty()) {
        CorrectedWords corrected = correct_words(index, content_words, stop);
        if (corrected.changed && !stop.requested()) {
            correction = join_words(corrected.words);
            match_names(index, corrected.words, candidates, stop);
            content = content_hits(corrected.words);
        }
        if (stop.requested()) return std::vector<RankedResult>();
    }
    const bool deferred = content_search && content_search->snippets_deferred();
    for (auto& [id, hit] : content) candidates.merge_content(id, std::move(hit));
    std::vector<RankedResult> results = best_results(candidates, index, unix_now(), kResultLimit, stop);
    if (stop.requested()) return results;
    if (deferred) {
        std::vector<std::int64_t> shown;
        for (const RankedResult& r : results)
            if (content.count(r.id)) shown.push_back(r.id);
        auto snippets = content_search->snippets(std::move(shown));
        if (!snippets) return std::nullopt;
        for (RankedResult& r : results)
            if (const auto it = snippets->find(r.id); it != snippets->end()) r.snippet = std::move(it->second);
    }
    return results;
}

}  // namespace

std::string folder_text_in(std::string_view path, const std::optional<std::string>& profile) {
    const std::string_view parent = text::path_parent(path);
    if (!profile) return std::string(parent);
    const auto parent_parts = text::path_components(parent);
    const auto profile_parts = text::path_components(*profile);
    if (profile_parts.size() > parent_parts.size()) return std::string(parent);
    for (std::size_t i = 0; i < profile_parts.size(); ++i)
        if (parent_parts[i] != profile_parts[i]) return std::string(parent);
    if (parent_parts.size() == profile_parts.size()) return std::string(kHomeFolderText);
    return std::string(parent.substr(offset_of(parent, parent_parts, profile_parts.size())));
}

std::string folder_text(std::string_view path) {
    return folder_text_in(path, platform::known_folder(platform::KnownFolder::Profile));
}

std::string lower_extension(std::string_view name, bool is_dir) {
    if (is_dir) return {};
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return text::to_lower(name.substr(dot + 1));
}

std::string search_reply_to_json(const SearchReply& reply) {
    std::string out;
    out.reserve(64 + reply.results.size() * 256);
    out += "{\"results\":[";
    for (std::size_t i = 0; i < reply.results.size(); ++i) {
        const ResultRow& r = reply.results[i];
        if (i) out += ',';
        out += "{\"id\":";
        out += std::to_string(r.id);
        out += ",\"name\":";
        append_json_string(out, r.name);
        out += ",\"path\":";
        append_json_string(out, r.path);
        out += ",\"folder\":";
        append_json_string(out, r.folder);
        out += ",\"ext\":";
        append_json_string(out, r.ext);
        out += ",\"is_dir\":";
        out += r.is_dir ? "true" : "false";
        out += ",\"mtime\":";
        append_json_double(out, r.mtime);
        out += ",\"snippet\":";
        append_json_string_or_null(out, r.snippet);
        out += '}';
    }
    out += "],\"correction\":";
    append_json_string_or_null(out, reply.correction);
    out += ",\"elapsed_ms\":";
    append_json_double(out, reply.elapsed_ms);
    out += '}';
    return out;
}

SearchReply search_index(const NameIndex& index, std::string_view q, const SearchStop& stop) {
    SearchReply reply;
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed_ms = [&] {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return (seconds > 0.0 ? seconds : 0.0) * 1000.0;
    };
    const auto overtaken = [&] {
        SearchReply stopped;
        stopped.elapsed_ms = elapsed_ms();
        return stopped;
    };
    if (stop.requested()) return overtaken();

    const std::string query = text::to_lower(text::trim(q));
    std::vector<RankedResult> results;
    if (query.empty()) {
        results = recent_results(index, kRecentLimit);
    } else {
        auto fast = query_results(index, query, reply.correction, true, stop);
        if (!fast && !stop.requested()) {
            reply.correction.reset();
            fast = query_results(index, query, reply.correction, false, stop);
        }
        if (stop.requested()) return overtaken();
        results = std::move(*fast);
    }

    reply.elapsed_ms = elapsed_ms();

    reply.results.reserve(results.size());
    for (RankedResult& r : results) {
        ResultRow row;
        row.id = r.id;
        row.folder = folder_text(r.path);
        row.ext = lower_extension(r.name, r.is_dir);
        row.name = std::move(r.name);
        row.path = std::move(r.path);
        row.is_dir = r.is_dir;
        row.mtime = r.mtime;
        row.snippet = std::move(r.snippet);
        reply.results.push_back(std::move(row));
    }
    return reply;
}

void release_search_memory(const AppHandle& app) {
    {
        auto index = app.shared().name_index.lock();
        if (*index) release_read_memory((*index)->conn.get());
    }
    give_back_free_heap();
}

std::uint64_t next_search_call(const AppHandle& app) {
    return app.shared().latest_search.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::string search_command(const AppHandle& app, std::string_view q, std::optional<std::uint64_t> call) {
    Shared& shared = app.shared();
    const SearchStop stop = call ? SearchStop(shared.latest_search, *call) : SearchStop();
    SearchReply reply;  // no index open: no results, no correction, 0 ms
    {
        auto index = shared.name_index.lock();
        if (*index) reply = search_index(**index, q, stop);
    }
    return search_reply_to_json(reply);
}

}  // namespace nalvo
