#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace marrobel::webrtc::detail {

// The result of one operation that the WebRTC stack finishes later, awaited by one coroutine on the core
// loop. Core-loop only. The waiter may be cancelled (a time-out around the wait): it then resumes with
// operation_aborted, while the operation itself still runs to its end and its result is dropped.
template <typename T>
class PendingResult : public std::enable_shared_from_this<PendingResult<T>> {
 public:
  bool done() const { return done_; }

  void setValue(T value) {
    if (done_) return;
    done_ = true;
    value_ = std::move(value);
    resume();
  }
  void setError(std::exception_ptr error) {
    if (done_) return;
    done_ = true;
    error_ = std::move(error);
    resume();
  }

  boost::asio::awaitable<T> wait() {
    // Everything is named before the co_await: GCC 12 destroys temporaries of a co_await expression twice,
    // and a variable initialised from a co_await that throws.
    auto initiation = [self = this->shared_from_this()](auto handler) { self->attach(std::move(handler)); };
    T value{};
    value = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(std::exception_ptr, T)>(initiation,
                                                                              boost::asio::use_awaitable);
    co_return value;
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    // clearSlot is false when called from the cancellation handler itself, which must not destroy itself.
    virtual void complete(std::exception_ptr error, T value, bool clearSlot = true) = 0;
  };
  template <typename Handler>
  struct HandlerWaiter final : Waiter {
    explicit HandlerWaiter(Handler h) : handler(std::move(h)) {}
    void complete(std::exception_ptr error, T value, bool clearSlot) override {
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      if (clearSlot && slot.is_connected()) slot.clear();
      auto executor = boost::asio::get_associated_executor(handler);
      boost::asio::post(executor, [h = std::move(handler), error, v = std::move(value)]() mutable {
        std::move(h)(error, std::move(v));
      });
    }
    Handler handler;
  };

  template <typename Handler>
  void attach(Handler handler) {
    if (done_) {
      HandlerWaiter<Handler>(std::move(handler)).complete(error_, value_ ? *value_ : T{}, true);
      return;
    }
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    waiter_ = std::make_unique<HandlerWaiter<Handler>>(std::move(handler));
    if (slot.is_connected()) {
      std::weak_ptr<PendingResult> weak = this->shared_from_this();
      slot.assign([weak](boost::asio::cancellation_type) {
        if (auto self = weak.lock()) {
          if (auto waiter = std::move(self->waiter_)) {
            waiter->complete(
                std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
                T{}, false);
          }
        }
      });
    }
  }

  void resume() {
    if (auto waiter = std::move(waiter_)) waiter->complete(error_, value_ ? std::move(*value_) : T{}, true);
  }

  bool done_ = false;
  std::optional<T> value_;
  std::exception_ptr error_;
  std::unique_ptr<Waiter> waiter_;
};

// Stands in for void.
struct Done {};

}  // namespace marrobel::webrtc::detail
