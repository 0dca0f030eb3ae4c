#pragma once

// A scripted stand-in for a data channel: it records what is sent, reports a scripted buffered amount, and
// can hold sends, fail them or report itself closed.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/services/sending/send_channel.hpp"
#include "app/utils/async.hpp"
#include "app/utils/bytes.hpp"

namespace marrobel::testing {

// One message the sender put on a channel.
struct Sent {
  bool binary = true;
  Bytes bytes;
  std::string text() const { return std::string(bytes.begin(), bytes.end()); }
  boost::json::object json() const { return boost::json::parse(text()).as_object(); }
};

class FakeChannel final : public sending::SendChannel {
 public:
  boost::asio::awaitable<void> sendText(std::string text) override {
    if (sendFailure) std::rethrow_exception(sendFailure);
    sent.push_back(Sent{false, Bytes(text.begin(), text.end())});
    if (onSent) onSent(sent.back());
    co_return;
  }
  boost::asio::awaitable<void> sendBinary(ByteSpan data) override {
    if (hold) {
      const Completer<void> waiter = *hold;
      co_await waiter.wait();
    }
    if (sendFailure) std::rethrow_exception(sendFailure);
    sent.push_back(Sent{true, Bytes(data.begin(), data.end())});
    cached += growthPerSend;
    if (onSent) onSent(sent.back());
  }
  std::int64_t bufferedAmount() const override { return cached; }
  bool isOpen() const override { return !closed; }
  boost::asio::awaitable<std::int64_t> readBufferedAmount() override {
    ++nativeReads;
    if (native) cached = *native;
    co_return cached;
  }
  void close() override { closed = true; }

  std::vector<Sent> binaries() const {
    std::vector<Sent> out;
    for (const Sent& s : sent) {
      if (s.binary) out.push_back(s);
    }
    return out;
  }
  std::vector<boost::json::object> texts() const {
    std::vector<boost::json::object> out;
    for (const Sent& s : sent) {
      if (!s.binary) out.push_back(s.json());
    }
    return out;
  }
  // The "type" of each text message.
  std::vector<std::string> textTypes() const {
    std::vector<std::string> types;
    for (const boost::json::object& message : texts()) types.emplace_back(message.at("type").as_string());
    return types;
  }

  std::vector<Sent> sent;
  std::int64_t cached = 0;
  std::optional<std::int64_t> native;  // what the stack answers when asked
  std::int64_t growthPerSend = 0;
  int nativeReads = 0;
  std::optional<Completer<void>> hold;
  // Thrown by every send while set.
  std::exception_ptr sendFailure;
  bool closed = false;
  std::function<void(const Sent&)> onSent;
};

}  // namespace marrobel::testing
