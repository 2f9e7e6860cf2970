// Result values: every fallible operation of the core returns Result<T> (or
// VoidResult for operations without a value) instead of throwing across a module
// boundary. The error carries the text that is shown to the user as it stands.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace nalvo {

struct Error {
    std::string text;
};

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }

    const Error& error() const { assert(!ok()); return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

struct Unit {};
using VoidResult = Result<Unit>;
inline VoidResult ok_result() { return Unit{}; }

}  // namespace nalvo
