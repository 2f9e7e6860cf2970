// Fixtures of the extraction and writer tests: file helpers, ZIP archives
// written with libzip and tiny PDF documents written by hand (the temporary
// folder is the one of test_support.h).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "pdf_fixture.h"
#include "test_support.h"

namespace nalvo::testing {
// An inline namespace of its own: test_support.h has another TempDir in
// nalvo::testing, and two classes of one name in one program break each other.
inline namespace extract {

inline void write_file(const std::string& path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct Entry {
    std::string name;
    std::string data;
    std::int32_t method = ZIP_CM_DEFLATE;
};

// Writes a ZIP archive of the entries with libzip, in order.
inline void write_zip(const std::string& path, const std::vector<Entry>& entries) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const Entry& e : entries) {
        zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
        ASSERT_NE(src, nullptr);
        const zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_GUESS);
        ASSERT_GE(idx, 0) << zip_strerror(za);
        ASSERT_EQ(zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), e.method, 1), 0);
    }
    ASSERT_EQ(zip_close(za), 0);
}

}  // namespace extract
}  // namespace nalvo::testing
