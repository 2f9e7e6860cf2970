// How a running search learns that a newer one has been asked for: every
// search call gets a number from one counter, and a search whose number is no
// longer the counter's has been overtaken. The search looks at each of its
// steps (and between the chunks of a long one) and stops there; the page drops
// the reply to an overtaken search anyway, as it drops every reply to an older
// call, so finishing it would only take the machine from the newer one.
#pragma once

#include <atomic>
#include <cstdint>

namespace nalvo {

class SearchStop {
public:
    // Never stops.
    SearchStop() = default;
    // Stops once latest holds another number than mine; latest must outlive
    // the object. Any thread may ask.
    SearchStop(const std::atomic<std::uint64_t>& latest, std::uint64_t mine) : latest_(&latest), mine_(mine) {}

    bool requested() const { return latest_ && latest_->load(std::memory_order_relaxed) != mine_; }

private:
    const std::atomic<std::uint64_t>* latest_ = nullptr;
    std::uint64_t mine_ = 0;
};

}  // namespace nalvo
