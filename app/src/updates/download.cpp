#include "updates/download.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace nalvo::updates {

namespace {

// Where the body goes: appended to a string or written to a file.
struct Sink {
    std::string* body = nullptr;
    int fd = -1;
    std::size_t received = 0;
    std::size_t max_bytes = 0;
    bool over_cap = false;
    int write_error = 0;  // errno of a failed write to fd
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t n = size * count;
    if (sink->received + n > sink->max_bytes) {
        sink->over_cap = true;
        return 0;  // makes libcurl stop with a write error
    }
    sink->received += n;
    if (sink->body) {
        sink->body->append(data, n);
        return n;
    }
    for (std::size_t done = 0; done < n;) {
        ssize_t w = ::write(sink->fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            sink->write_error = w < 0 ? errno : EIO;
            return 0;
        }
        done += static_cast<std::size_t>(w);
    }
    return n;
}

VoidResult fetch_into(const std::string& url, const FetchLimits& limits, Sink& sink) {
    if (!is_https_url(url)) return Error{"refused a URL that is not https: " + url};

    // libcurl's global set-up is not safe to run on two threads at once.
    static std::once_flag curl_once;
    static CURLcode global_rc = CURLE_OK;
    std::call_once(curl_once, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_rc != CURLE_OK) return Error{std::string("libcurl could not start: ") + curl_easy_strerror(global_rc)};

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return Error{"libcurl could not start"};
    CURL* h = curl.get();
    char error_text[CURL_ERROR_SIZE] = {};
    sink.max_bytes = limits.max_bytes;

    auto max_bytes = static_cast<curl_off_t>(limits.max_bytes);
    bool set_ok =
        curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count() * 1000)) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count())) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count() * 1000)) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, max_bytes) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK;
    if (set_ok && !limits.ca_file.empty()) {
        // Only the given file: the system's folder of certificates is dropped too.
        set_ok = curl_easy_setopt(h, CURLOPT_CAINFO, limits.ca_file.c_str()) == CURLE_OK &&
                 curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    }
    if (set_ok && !limits.user_agent.empty()) {
        set_ok = curl_easy_setopt(h, CURLOPT_USERAGENT, limits.user_agent.c_str()) == CURLE_OK;
    }
    if (!set_ok) return Error{"libcurl refused the download's options"};

    CURLcode rc = curl_easy_perform(h);
    if (sink.over_cap || rc == CURLE_FILESIZE_EXCEEDED) {
        return Error{"the answer of " + url + " is larger than " + std::to_string(limits.max_bytes) + " bytes"};
    }
    if (sink.write_error) return Error{"could not store the download of " + url + ": " + std::strerror(sink.write_error)};
    if (rc != CURLE_OK) {
        std::string text = error_text[0] ? error_text : curl_easy_strerror(rc);
        return Error{"could not download " + url + ": " + text};
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return Error{url + " answered with status " + std::to_string(status)};
    return ok_result();
}

}  // namespace

bool is_https_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    return true;
}

Result<std::string> fetch_https(const std::string& url, const FetchLimits& limits) {
    std::string body;
    Sink sink;
    sink.body = &body;
    if (VoidResult r = fetch_into(url, limits, sink); !r) return Error{r.error().text};
    return body;
}

VoidResult fetch_https_to_file(const std::string& url, const FetchLimits& limits, int fd) {
    Sink sink;
    sink.fd = fd;
    return fetch_into(url, limits, sink);
}

}  // namespace nalvo::updates
