// A bounded multi-consumer channel. Unlike asio's channels, closing the
// sending side keeps what is buffered: receivers drain it and only then see
// the channel closed. One sender at a time is expected to wait when full.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/waiter.hpp"

namespace tovik::rt {

template <class T>
class Channel : public std::enable_shared_from_this<Channel<T>> {
 public:
  using RecvWaiter = std::shared_ptr<Waiter<std::optional<T>>>;
  // Send waiters complete with true once their value is taken in, false when
  // the channel closed (or the wait was cancelled) first.
  using SendWaiter = std::shared_ptr<Waiter<bool>>;

  static std::shared_ptr<Channel> create(std::size_t capacity) {
    return std::make_shared<Channel>(capacity);
  }

  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  std::size_t capacity() const { return capacity_; }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // The sending side is gone: nothing more arrives. Buffered items stay.
  void close() {
    std::deque<RecvWaiter> receivers;
    std::deque<std::pair<SendWaiter, T>> senders;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      receivers.swap(receivers_);
      senders.swap(senders_);
    }
    // Receivers only wait while nothing is buffered, so they end now.
    for (auto& r : receivers) r->complete(std::nullopt);
    for (auto& s : senders) s.first->complete(false);
  }

  // Takes an item without waiting.
  std::optional<T> try_receive() {
    SendWaiter admitted;
    std::optional<T> out;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      admitted = admit_sender_locked();
    }
    if (admitted) admitted->complete(true);
    return out;
  }

  // An item that was taken but reached nobody goes back: to a receiver that
  // is waiting, else to the front, ahead of everything sent after it. This
  // may pass the capacity by the few items in flight at a time.
  void give_back(T item) {
    RecvWaiter receiver;
    {
      std::lock_guard lock(mutex_);
      if (receivers_.empty()) {
        items_.push_front(std::move(item));
        return;
      }
      receiver = std::move(receivers_.front());
      receivers_.pop_front();
    }
    receiver->complete(std::optional<T>(std::move(item)));
  }

  // Completes with the next item, or nullopt once the channel is closed and
  // drained (or the wait is cancelled).
  template <class Token>
  auto async_receive(Token&& token) {
    return asio::async_initiate<Token, void(std::optional<T>)>(
        [self = this->shared_from_this()](auto handler) {
          std::weak_ptr<Channel> weak = self;
          auto w = make_waiter<std::optional<T>>(std::move(handler), [weak](const RecvWaiter& w) {
            auto s = weak.lock();
            if (!s || s->unlink_receiver(w)) w->complete(std::nullopt);
          });
          std::optional<T> out;
          SendWaiter admitted;
          {
            std::lock_guard lock(self->mutex_);
            if (!self->items_.empty()) {
              out.emplace(std::move(self->items_.front()));
              self->items_.pop_front();
              admitted = self->admit_sender_locked();
            } else if (!self->closed_) {
              self->receivers_.push_back(std::move(w));
              return;
            }
          }
          if (admitted) admitted->complete(true);
          w->complete(std::move(out));
        },
        token);
  }

  // Sends without waiting: false when the channel is full or closed, and
  // the item stays with the caller.
  bool try_send(T& item) {
    RecvWaiter receiver;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      if (receivers_.empty()) {
        if (items_.size() >= capacity_) return false;
        items_.push_back(std::move(item));
        return true;
      }
      receiver = std::move(receivers_.front());
      receivers_.pop_front();
    }
    receiver->complete(std::optional<T>(std::move(item)));
    return true;
  }

  // Completes with true when the item was taken in, false when the channel
  // was closed before that (the item is then dropped).
  template <class Token>
  auto async_send(T item, Token&& token) {
    return asio::async_initiate<Token, void(bool)>(
        [self = this->shared_from_this()](auto handler, T item) {
          std::weak_ptr<Channel> weak = self;
          auto w = make_waiter<bool>(std::move(handler), [weak](const SendWaiter& w) {
            auto s = weak.lock();
            if (!s || s->unlink_sender(w)) w->complete(false);
          });
          RecvWaiter receiver;
          bool accepted = false;
          {
            std::lock_guard lock(self->mutex_);
            if (self->closed_) {
              accepted = false;
            } else if (!self->receivers_.empty()) {
              receiver = std::move(self->receivers_.front());
              self->receivers_.pop_front();
              accepted = true;
            } else if (self->items_.size() < self->capacity_) {
              self->items_.push_back(std::move(item));
              accepted = true;
            } else {
              self->senders_.emplace_back(std::move(w), std::move(item));
              return;
            }
          }
          if (receiver) receiver->complete(std::optional<T>(std::move(item)));
          w->complete(accepted);
        },
        token, std::move(item));
  }

 private:
  // A receiver made room: move the first waiting sender's item in.
  SendWaiter admit_sender_locked() {
    if (senders_.empty()) return nullptr;
    auto [w, item] = std::move(senders_.front());
    senders_.pop_front();
    items_.push_back(std::move(item));
    return w;
  }

  // Whoever takes a waiter out of a list under the lock completes it.
  bool unlink_receiver(const RecvWaiter& w) {
    std::lock_guard lock(mutex_);
    return std::erase(receivers_, w) > 0;
  }

  bool unlink_sender(const SendWaiter& w) {
    std::lock_guard lock(mutex_);
    return std::erase_if(senders_, [&](const auto& s) { return s.first == w; }) > 0;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::deque<T> items_;
  std::deque<RecvWaiter> receivers_;
  std::deque<std::pair<SendWaiter, T>> senders_;
};

}  // namespace tovik::rt
