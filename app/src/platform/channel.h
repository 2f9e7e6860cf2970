// An unbounded first-in first-out channel with any number of senders and one
// receiver. A send never blocks; it fails, handing the message back, only when
// the receiver is gone or the channel was closed. The receiver waits without a
// limit or until a deadline, and learns when every sender is gone (or the
// channel was closed) and nothing is left to take.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace nalvo {

namespace channel_detail {
template <typename T>
struct State {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool closed = false;
};
}  // namespace channel_detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : s_(o.s_) { attach(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(const Sender& o) {
        if (this != &o) {
            Sender copy(o);
            swap(copy);
        }
        return *this;
    }
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            detach();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Sender() { detach(); }

    explicit operator bool() const { return s_ != nullptr; }

    // Queues msg. On failure (receiver gone, channel closed, empty sender) the
    // message comes back.
    std::optional<T> send(T msg) const {
        if (!s_) return msg;
        {
            std::lock_guard lock(s_->mutex);
            if (!s_->receiver_alive || s_->closed) return msg;
            s_->queue.push_back(std::move(msg));
        }
        s_->ready.notify_one();
        return std::nullopt;
    }

    // Closes the channel for every sender: later sends fail, and the receiver
    // reports the end once it has taken what is queued.
    void close() const {
        if (!s_) return;
        {
            std::lock_guard lock(s_->mutex);
            s_->closed = true;
        }
        s_->ready.notify_all();
    }

    void swap(Sender& o) noexcept { s_.swap(o.s_); }

private:
    friend class Receiver<T>;
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Sender(std::shared_ptr<channel_detail::State<T>> s) : s_(std::move(s)) { attach(); }
    void attach() {
        if (!s_) return;
        std::lock_guard lock(s_->mutex);
        ++s_->senders;
    }
    void detach() {
        if (!s_) return;
        bool last;
        {
            std::lock_guard lock(s_->mutex);
            last = --s_->senders == 0;
        }
        if (last) s_->ready.notify_all();
        s_.reset();
    }

    std::shared_ptr<channel_detail::State<T>> s_;
};

enum class RecvStatus { Message, Timeout, Closed };

template <typename T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Waits without a limit; nothing when the channel has ended.
    std::optional<T> recv() {
        std::unique_lock lock(s_->mutex);
        s_->ready.wait(lock, [&] { return !s_->queue.empty() || ended(); });
        return take(lock);
    }

    // Waits at most until deadline. out receives the message on Message.
    RecvStatus recv_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
        std::unique_lock lock(s_->mutex);
        if (!s_->ready.wait_until(lock, deadline, [&] { return !s_->queue.empty() || ended(); }))
            return RecvStatus::Timeout;
        if (s_->queue.empty()) return RecvStatus::Closed;
        out.emplace(std::move(s_->queue.front()));
        s_->queue.pop_front();
        return RecvStatus::Message;
    }

private:
    template <typename U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Receiver(std::shared_ptr<channel_detail::State<T>> s) : s_(std::move(s)) {}
    bool ended() const { return s_->senders == 0 || s_->closed; }
    std::optional<T> take(std::unique_lock<std::mutex>&) {
        if (s_->queue.empty()) return std::nullopt;
        std::optional<T> msg;
        msg.emplace(std::move(s_->queue.front()));
        s_->queue.pop_front();
        return msg;
    }
    void release() {
        if (!s_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(s_->mutex);
            s_->receiver_alive = false;
            dropped.swap(s_->queue);
        }
        s_.reset();
    }

    std::shared_ptr<channel_detail::State<T>> s_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto s = std::make_shared<channel_detail::State<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace nalvo
