#pragma once
// A bounded queue with many senders and one receiver. Senders never wait: a message that does
// not fit is dropped. The receiver never blocks either; it asks to be called when there is
// something to take, so a task on the run time can wait for it without holding a thread.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qiv {

template <class T>
struct QueueChannel {
  explicit QueueChannel(size_t capacity) : capacity(capacity) {}

  // Takes the waiting callback under the lock; the caller runs it after releasing the lock.
  std::function<void()> take_ready() {
    std::function<void()> taken;
    std::swap(taken, ready);
    return taken;
  }

  std::mutex mutex;
  std::deque<T> messages;
  size_t capacity;
  size_t senders = 0;
  std::function<void()> ready;
};

// A sending end. Copies share one end; the queue closes once every end is gone.
template <class T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<QueueChannel<T>> channel)
      : channel_(channel), life_(std::make_shared<Life>(std::move(channel))) {}

  // Appends the message unless the queue is full or closed; never waits. False when dropped.
  bool send(T message) const {
    std::function<void()> ready;
    {
      std::lock_guard lock(channel_->mutex);
      if (channel_->messages.size() >= channel_->capacity) return false;
      channel_->messages.push_back(std::move(message));
      ready = channel_->take_ready();
    }
    if (ready) ready();
    return true;
  }

 private:
  struct Life {
    explicit Life(std::shared_ptr<QueueChannel<T>> channel) : channel(std::move(channel)) {
      std::lock_guard lock(this->channel->mutex);
      ++this->channel->senders;
    }
    ~Life() {
      std::function<void()> ready;
      {
        std::lock_guard lock(channel->mutex);
        if (--channel->senders == 0) ready = channel->take_ready();
      }
      if (ready) ready();
    }
    std::shared_ptr<QueueChannel<T>> channel;
  };

  std::shared_ptr<QueueChannel<T>> channel_;
  std::shared_ptr<Life> life_;
};

// The receiving end; one per queue.
template <class T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<QueueChannel<T>> channel) : channel_(std::move(channel)) {}

  std::optional<T> try_receive() {
    std::lock_guard lock(channel_->mutex);
    if (channel_->messages.empty()) return std::nullopt;
    T message = std::move(channel_->messages.front());
    channel_->messages.pop_front();
    return message;
  }

  // Every sending end is gone and nothing is left to take.
  bool finished() const {
    std::lock_guard lock(channel_->mutex);
    return channel_->senders == 0 && channel_->messages.empty();
  }

  // Calls `ready` once, from the sending thread, when a message arrives or the queue closes.
  // False, without keeping `ready`, when one is waiting already or the queue is finished.
  bool notify_when_ready(std::function<void()> ready) {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->messages.empty() || channel_->senders == 0) return false;
    channel_->ready = std::move(ready);
    return true;
  }

 private:
  std::shared_ptr<QueueChannel<T>> channel_;
};

template <class T>
struct BoundedQueue {
  QueueSender<T> sender;
  QueueReceiver<T> receiver;
};

template <class T>
BoundedQueue<T> make_bounded_queue(size_t capacity) {
  auto channel = std::make_shared<QueueChannel<T>>(capacity);
  return BoundedQueue<T>{QueueSender<T>(channel), QueueReceiver<T>(channel)};
}

}  // namespace qiv
