// nalvo-pdf-helper: extracts the text of PDF documents for the indexer, in a
// process of its own. Reads requests on standard input and writes replies on
// standard output in the framing of extract/pdf_text.h, one document at a time,
// until its input ends. It limits its own address space so that a document
// that makes the PDF library allocate without end fails here, not in the
// indexer. The library's messages are dropped.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <string>

#include "extract/path_open.h"
#include "extract/pdf_text.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NALVO_HELPER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define NALVO_HELPER_ASAN 1
#endif

namespace {

constexpr rlim_t kAddressSpaceLimit = rlim_t{1} << 30;  // 1 GiB

void drop_message(const std::string&, void*) {}

bool read_exact(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool write_all(int fd, const void* buf, std::size_t n) {
    const auto* p = static_cast<const char*>(buf);
    while (n > 0) {
        const ssize_t r = ::write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool reply(unsigned char status, const std::string& text) {
    const std::uint64_t len = text.size();
    char head[9];
    head[0] = static_cast<char>(status);
    std::memcpy(head + 1, &len, sizeof len);
    return write_all(STDOUT_FILENO, head, sizeof head) && write_all(STDOUT_FILENO, text.data(), text.size());
}

// The text of the document's pages, each followed by '\n' (form feeds turned
// into line breaks), or false.
bool extract(const std::string& path, std::string& out) {
    // The file is opened here (O_NONBLOCK: a FIFO under a document's name
    // cannot block) and the library reads it through this process's name for
    // the descriptor, which also reaches files whose path is too long for the
    // system to take in one call.
    const int fd = nalvo::open_path(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_file("/proc/self/fd/" + std::to_string(fd)));
    if (!doc || doc->is_locked()) return false;
    nalvo::PdfKeepCounter keep;
    const int pages = doc->pages();
    for (int i = 0; i < pages && !keep.full(); ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) continue;
        const poppler::byte_array utf8 =
            page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
        const std::size_t at = out.size();
        out.append(utf8.data(), utf8.size());
        // The library ends a page with a form feed, which no snippet can show:
        // it becomes a line break like the one that follows every page.
        std::replace(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), '\f', '\n');
        out.push_back('\n');
        keep.feed(std::string_view(out).substr(at));
    }
    return true;
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_DFL);
#ifndef NALVO_HELPER_ASAN
    // AddressSanitizer reserves terabytes of address space for its shadow
    // memory, so under it only the time limit of the indexer applies.
    const rlimit lim{kAddressSpaceLimit, kAddressSpaceLimit};
    ::setrlimit(RLIMIT_AS, &lim);
#endif
    poppler::set_debug_error_function(drop_message, nullptr);

    for (;;) {
        std::uint32_t len = 0;
        if (!read_exact(STDIN_FILENO, &len, sizeof len)) return 0;
        if (len > nalvo::kPdfMaxPathBytes) return 2;
        std::string path(len, '\0');
        if (!read_exact(STDIN_FILENO, path.data(), len)) return 0;

        std::string text;
        bool ok = false;
        try {
            ok = extract(path, text);
        } catch (...) {
            ok = false;
        }
        if (!ok) text.clear();
        if (!reply(ok ? nalvo::kPdfReplyText : nalvo::kPdfReplyNone, text)) return 0;
        // Give the memory of a large document back before the next one.
        std::string().swap(text);
    }
}
