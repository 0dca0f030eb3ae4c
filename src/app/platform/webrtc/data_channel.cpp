/*
 * Wraps one GStreamer WebRTC data channel and moves its events and sends between the stack's
 * threads and the core loop. Signal handlers copy what they need and post it through the
 * `CoreLink` to the handle functions, which update the state, join message pieces and call the
 * user's callbacks. Events that come before `announce` wait in `early`. A send goes the other way:
 * `startSend` frames the message and posts it to the GStreamer worker, which posts the outcome
 * back to `finishSend`. `shutdown` ends it all: it drops callbacks and waiting events, fails open
 * sends and lets go of the native channel.
 */
#include "app/platform/webrtc/data_channel.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "app/platform/webrtc/data_channel_impl.hpp"
#include "app/platform/webrtc/gst_support.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

namespace marrobel::webrtc {

namespace detail {

DataChannelState channelStateFromNick(const std::string& nick) {
  if (nick == "open") return DataChannelState::open;
  if (nick == "closing") return DataChannelState::closing;
  if (nick == "closed") return DataChannelState::closed;
  return DataChannelState::connecting;  // "connecting", or 0 before the SCTP transport exists
}

namespace {

// What a channel's signal handlers hold: no strong reference to the channel's state.
struct ChannelContext {
  // Weak because the handlers are disconnected by the channel's own shutdown or destructor: a
  // strong pointer here would let the channel keep itself alive.
  std::weak_ptr<DataChannel::Impl> channel;
  // Shared, so a signal that fires while the channel is going away still has a link to post
  // through.
  std::shared_ptr<CoreLink> link;
};

// GLib calls this when a handler's closure is finalized. A running handler holds its closure, so
// its context is not freed under it.
void freeContext(gpointer data, GClosure*) {
  delete static_cast<ChannelContext*>(data);
}

// Runs on the thread that emits the signal, so it reads the state there and passes on a copy
// without touching the channel's fields.
void onReadyStateSignal(GObject* object, GParamSpec*, gpointer data) {
  auto* context = static_cast<ChannelContext*>(data);
  DataChannelState state = channelStateFromNick(enumPropertyNick(object, "ready-state"));
  context->link->post([weak = context->channel, state] {
    if (auto channel = weak.lock()) channel->handleState(state);
  });
}

void onMessageDataSignal(GObject*, GBytes* bytes, gpointer data) {
  auto* context = static_cast<ChannelContext*>(data);
  // An empty binary message arrives as no bytes at all; it is a piece this system never sends.
  std::shared_ptr<GBytes> piece(bytes ? g_bytes_ref(bytes) : g_bytes_new(nullptr, 0), g_bytes_unref);
  // The reference taken above keeps the payload alive until the posted call has run, without
  // copying it.
  context->link->post([weak = context->channel, piece = std::move(piece)]() mutable {
    if (auto channel = weak.lock()) channel->handlePiece(std::move(piece));
  });
}

// Text sent through this class also travels as binary pieces, with its kind in the flag byte. A
// native text message therefore does not fit the framing and breaks the channel.
void onMessageStringSignal(GObject*, gchar*, gpointer data) {
  auto* context = static_cast<ChannelContext*>(data);
  context->link->post([weak = context->channel] {
    if (auto channel = weak.lock()) channel->handleError("a text message outside the framing arrived");
  });
}

void onBufferedAmountLowSignal(GObject* object, gpointer data) {
  auto* context = static_cast<ChannelContext*>(data);
  guint64 amount = 0;
  // Read now and not in the posted call, so the callback gets the amount close to when the signal
  // fired.
  g_object_get(object, "buffered-amount", &amount, nullptr);
  context->link->post([weak = context->channel, amount = static_cast<std::uint64_t>(amount)] {
    if (auto channel = weak.lock()) channel->handleBufferedAmountLow(amount);
  });
}

void onErrorSignal(GObject*, GError* error, gpointer data) {
  auto* context = static_cast<ChannelContext*>(data);
  // The GError belongs to the signal's emitter, so its text is copied out before the handler
  // returns.
  std::string message = gerrorText(error, "unknown data channel error");
  context->link->post([weak = context->channel, message = std::move(message)]() mutable {
    if (auto channel = weak.lock()) channel->handleError(std::move(message));
  });
}

// g_object_get hands back a newly allocated string, freed here; a null property becomes an empty
// string.
std::string stringProperty(GObject* object, const char* name) {
  gchar* value = nullptr;
  g_object_get(object, name, &value, nullptr);
  std::string out = value ? value : "";
  g_free(value);
  return out;
}

}  // namespace
}  // namespace detail

using namespace detail;

// Takes over one reference to `native`: none is added here, and `releaseNative` drops one. The
// state is read before the handlers are connected and again after, so a change in between is not
// missed.
std::shared_ptr<DataChannel::Impl> DataChannel::Impl::attach(std::shared_ptr<CoreLink> link,
                                                             GstWebRTCDataChannel* native) {
  auto impl = std::make_shared<Impl>();
  impl->link = std::move(link);
  impl->native = native;
  auto* object = G_OBJECT(native);
  impl->label = stringProperty(object, "label");
  impl->protocol = stringProperty(object, "protocol");
  gint id = -1;
  g_object_get(object, "id", &id, nullptr);
  impl->id = id;
  impl->counters->label = impl->label;
  impl->counters->protocol = impl->protocol;
  impl->counters->id = impl->id;
  impl->state = channelStateFromNick(enumPropertyNick(object, "ready-state"));

  auto connect = [&](const char* signal, GCallback callback) {
    // Each handler gets its own context, because each closure frees the one it was given.
    auto* context = new ChannelContext{impl, impl->link};
    impl->handlerIds.push_back(
        g_signal_connect_data(object, signal, callback, context, freeContext, GConnectFlags(0)));
  };
  connect("notify::ready-state", G_CALLBACK(onReadyStateSignal));
  connect("on-message-data", G_CALLBACK(onMessageDataSignal));
  connect("on-message-string", G_CALLBACK(onMessageStringSignal));
  connect("on-buffered-amount-low", G_CALLBACK(onBufferedAmountLowSignal));
  connect("on-error", G_CALLBACK(onErrorSignal));
  // The channel may have opened before the handlers were connected.
  DataChannelState now = channelStateFromNick(enumPropertyNick(object, "ready-state"));
  if (now != impl->state) {
    // Posted like the signals' own reports. If a signal reports the same state too, `handleState`
    // drops the second report.
    impl->link->post([weak = std::weak_ptr<Impl>(impl), now] {
      if (auto channel = weak.lock()) channel->handleState(now);
    });
  }
  return impl;
}

DataChannel::Impl::~Impl() {
  releaseNative();
}

// Clearing `native` first makes a second call do nothing, such as the destructor's after a
// shutdown. A send still on the worker holds its own reference, so the object outlives this unref
// if need be.
void DataChannel::Impl::releaseNative() {
  if (native == nullptr) return;
  auto* object = G_OBJECT(native);
  native = nullptr;
  GstWorker::instance().post([object, ids = std::move(handlerIds)] {
    for (gulong id : ids) g_signal_handler_disconnect(object, id);
    g_object_unref(object);
  });
  handlerIds.clear();
}

// Replays the held events in arrival order. `announced` is set first, so an event raised by a
// callback during the replay runs at once and is not left behind in `early`.
void DataChannel::Impl::announce() {
  if (announced) return;
  announced = true;
  auto events = std::move(early);
  early.clear();
  for (auto& event : events) {
    // A callback may have shut the channel down; the remaining events are then dropped.
    if (shutDown) break;
    event();
  }
}

// Callbacks go through here: an event is dropped after shutdown, held before `announce`, and
// otherwise run within this call.
void DataChannel::Impl::deliver(std::function<void()> event) {
  if (shutDown) return;
  if (!announced) {
    early.push_back(std::move(event));
    return;
  }
  event();
}

// The flag is set before anything else, so code reached from the steps below already finds the
// channel closed. The callbacks are cleared without being called, so the owner gets no state
// change from a shutdown.
void DataChannel::Impl::shutdown() {
  if (shutDown) return;
  shutDown = true;
  state = DataChannelState::closed;
  counters->state = state;
  early.clear();
  onMessage = nullptr;
  onStateChange = nullptr;
  onBufferedAmountLow = nullptr;
  onBufferedAmountChange = nullptr;
  cachedAmount = 0;
  reassembler.reset();
  // Held in a shared atomic because the worker reads it from its own thread, possibly after this
  // object is gone. A send job that has not started yet then fails without calling the stack.
  sendsStopped->store(true);
  // Moved out first, so the map is already empty while the results are failed. A worker's later
  // report for one of these sends finds no entry in `finishSend` and is ignored.
  auto sends = std::move(pendingSends);
  pendingSends.clear();
  for (auto& [id, result] : sends) {
    result->setError(std::make_exception_ptr(
        PlatformError("data_channel_closed", "The data channel \"" + label + "\" is closed")));
  }
  releaseNative();
}

void DataChannel::Impl::handlePiece(std::shared_ptr<GBytes> piece) {
  if (shutDown || broken) return;
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(piece.get(), &size));
  std::optional<DataChannelMessage> message;
  try {
    // Gives nothing until the last piece of a message is in, so most calls for a long message end
    // at the check below.
    message = reassembler.push(ByteSpan(data, size));
  } catch (const FormatError& e) {
    handleError(std::string("unreadable message piece: ") + e.code());
    return;
  }
  piece.reset();
  if (!message) return;
  // Counted when the message is complete, so one still waiting in `early` is included.
  counters->messagesReceived += 1;
  counters->bytesReceived += message->data.size();
  deliver([self = shared_from_this(), message = std::move(*message)]() mutable {
    // Calls a copy of the callback, so the callback may replace or clear `onMessage` while it
    // runs. `self` likewise keeps the channel alive until it returns.
    if (auto callback = self->onMessage) callback(std::move(message));
  });
}

// The numeric comparison needs the enumerators in the order connecting, open, closing, closed.
// With the state at closing, a late report of open is dropped, while a jump from connecting
// straight to closed is accepted.
void DataChannel::Impl::handleState(DataChannelState next) {
  if (shutDown || next == state) return;
  // States only move forward; a late report of an earlier state is stale.
  if (static_cast<int>(next) < static_cast<int>(state)) return;
  state = next;
  counters->state = next;
  if (next == DataChannelState::open && native != nullptr) {
    // An in-band channel's identifier is settled once the association is up.
    gint settled = -1;
    g_object_get(G_OBJECT(native), "id", &settled, nullptr);
    id = settled;
    counters->id = settled;
  }
  // A message with pieces still missing can no longer be completed.
  if (next == DataChannelState::closed) reassembler.reset();
  deliver([self = shared_from_this(), next] {
    if (auto callback = self->onStateChange) callback(next);
  });
}

void DataChannel::Impl::handleBufferedAmountLow(std::uint64_t amount) {
  if (shutDown) return;
  // Runs first, so the change callback comes before the low callback and `bufferedAmount` already
  // gives the new value in both.
  updateCachedAmount(amount);
  deliver([self = shared_from_this(), amount] {
    if (auto callback = self->onBufferedAmountLow) callback(amount);
  });
}

// The first error marks the channel broken and asks the stack to close it; later ones are only
// logged. `state` is left alone here and follows from the stack's ready-state signal, while
// `broken` already stops further sends and pieces.
void DataChannel::Impl::handleError(std::string message) {
  if (shutDown) return;
  logWarning("webrtc: data channel \"" + label + "\": " + message);
  if (broken) return;
  broken = true;
  reassembler.reset();
  closeNative();
}

// Calls back on a real change only: with 500 cached, reports of 500, 200 and 200 give one
// callback, for 200.
void DataChannel::Impl::updateCachedAmount(std::uint64_t amount) {
  if (shutDown || amount == cachedAmount) return;
  cachedAmount = amount;
  deliver([self = shared_from_this(), amount] {
    if (auto callback = self->onBufferedAmountChange) callback(amount);
  });
}

std::uint64_t DataChannel::Impl::readNativeBufferedAmount() {
  if (shutDown || native == nullptr) return 0;
  guint64 amount = 0;
  g_object_get(G_OBJECT(native), "buffered-amount", &amount, nullptr);
  return amount;
}

void DataChannel::Impl::closeNative() {
  if (shutDown || native == nullptr) return;
  if (state == DataChannelState::closing || state == DataChannelState::closed) return;
  gst_webrtc_data_channel_close(native);
}

// The checks throw before anything is allocated or queued, so a refused send leaves no trace. The
// returned result is settled later by `finishSend` or `shutdown`, whichever comes first.
std::shared_ptr<PendingResult<Done>> DataChannel::Impl::startSend(ByteSpan data, bool binary) {
  if (shutDown || native == nullptr) {
    throw PlatformError("data_channel_closed", "The data channel \"" + label + "\" is closed");
  }
  if (state != DataChannelState::open || broken) {
    throw PlatformError("data_channel_not_open",
                        "The data channel \"" + label + "\" is " + std::string(toString(state)));
  }
  if (data.size() > framing::maxMessageSize) {
    throw ArgumentError("data", "A data channel message may hold at most 16 MiB");
  }
  // The whole message is laid out once, piece after piece, each behind its flag byte (the caller's bytes
  // only last for this call); the pieces handed to the stack are views of that one block. The stack's send
  // calls run on the GStreamer worker: one takes milliseconds at times while the stack's threads are busy,
  // and a sender that fills the buffer message after message without a wait held the core loop for tens of
  // milliseconds when they ran here. Awaiting the hand-off gives the core loop back between messages.
  const std::size_t wire = framing::wireSize(data.size());
  // Allocated with g_malloc because g_bytes_new_take takes the block over and releases it with
  // g_free.
  auto* block = static_cast<std::uint8_t*>(g_malloc(wire));
  std::size_t offset = 0;
  framing::forEachPiece(data, binary, [&](std::uint8_t flags, ByteSpan chunk) {
    block[offset] = flags;
    // An empty message still has its flag byte, but its chunk may have a null pointer, which
    // memcpy must not be given.
    if (!chunk.empty()) std::memcpy(block + offset + 1, chunk.data(), chunk.size());
    offset += chunk.size() + 1;
  });
  GBytes* whole = g_bytes_new_take(block, wire);

  const std::uint64_t id = nextSend++;
  auto result = std::make_shared<PendingResult<Done>>();
  // Registered before the job is posted, so the worker's report finds the entry.
  pendingSends.emplace(id, result);
  // An extra reference for the job, since `releaseNative` may give up the channel's own before the
  // job runs.
  auto* object = static_cast<GstWebRTCDataChannel*>(g_object_ref(native));
  GstWorker::instance().post([object, whole, stopped = sendsStopped, link = link,
                              weak = std::weak_ptr<Impl>(shared_from_this()), id, label = label,
                              size = data.size()] {
    std::exception_ptr error;
    if (stopped->load()) {
      error = std::make_exception_ptr(
          PlatformError("data_channel_closed", "The data channel \"" + label + "\" is closed"));
    }
    gsize total = 0;
    g_bytes_get_data(whole, &total);
    // Cutting at fixed steps works only if each piece but the last fills `maxPieceSize` with its
    // flag byte included. Were that size 4, a 7-byte message would be laid out as pieces of 4, 4
    // and 2 bytes and cut at 0, 4 and 8. The first failure ends the loop, so the remaining pieces
    // are not sent.
    for (gsize at = 0; !error && at < total; at += framing::maxPieceSize) {
      GBytes* piece = g_bytes_new_from_bytes(whole, at, std::min<gsize>(framing::maxPieceSize, total - at));
      GError* failure = nullptr;
      const gboolean ok = gst_webrtc_data_channel_send_data_full(object, piece, &failure);
      g_bytes_unref(piece);
      if (!ok) {
        std::string text = gerrorText(failure, "the stack refused the message");
        if (failure) g_error_free(failure);
        error = std::make_exception_ptr(PlatformError(
            "data_channel_send_failed", "Sending on the data channel \"" + label + "\" failed: " + text));
      }
    }
    guint64 amount = 0;
    g_object_get(G_OBJECT(object), "buffered-amount", &amount, nullptr);
    g_bytes_unref(whole);
    g_object_unref(object);
    // Only a weak pointer travels back, so a send in progress does not keep the channel alive.
    link->post([weak, id, error, size, amount = static_cast<std::uint64_t>(amount)] {
      if (auto channel = weak.lock()) channel->finishSend(id, error, size, amount);
    });
  });
  return result;
}

void DataChannel::Impl::finishSend(std::uint64_t id, std::exception_ptr error, std::size_t size,
                                   std::uint64_t amount) {
  auto it = pendingSends.find(id);
  if (it == pendingSends.end()) return;  // failed as closed already
  auto result = std::move(it->second);
  // Erased before the result is settled, so each send is answered once.
  pendingSends.erase(it);
  if (error) {
    result->setError(std::move(error));
    return;
  }
  counters->messagesSent += 1;
  counters->bytesSent += size;
  // Refreshed before the sender is woken, so its next look at `bufferedAmount` includes this
  // message. A failed send changes neither the counters nor the amount.
  updateCachedAmount(amount);
  result->setValue(Done{});
}

DataChannel::DataChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The shared state can outlive this object through posted events or unfinished operations, so the
// callbacks are cleared here to keep them from running afterwards. The native channel is not
// closed by this.
DataChannel::~DataChannel() {
  impl_->onMessage = nullptr;
  impl_->onStateChange = nullptr;
  impl_->onBufferedAmountLow = nullptr;
  impl_->onBufferedAmountChange = nullptr;
}

const std::string& DataChannel::label() const {
  return impl_->label;
}
const std::string& DataChannel::protocol() const {
  return impl_->protocol;
}
// Asks the stack on each call while the native channel is held and stores the answer, so the last
// known identifier remains available after the release.
int DataChannel::id() const {
  // An in-band channel's identifier may be settled by the stack when the association starts.
  if (impl_->native != nullptr && !impl_->shutDown) {
    gint id = -1;
    g_object_get(G_OBJECT(impl_->native), "id", &id, nullptr);
    impl_->id = id;
    impl_->counters->id = id;
  }
  return impl_->id;
}
DataChannelState DataChannel::state() const {
  return impl_->state;
}

namespace {

// The operations hold the channel state, not the DataChannel object: an awaitable outliving it stays safe.
boost::asio::awaitable<void> sendOn(std::shared_ptr<DataChannel::Impl> impl, ByteSpan data, bool binary) {
  // A coroutine of this kind starts only when awaited, so the bytes behind `data` must stay valid
  // until then. They are copied inside this call, before the first wait, and its exceptions reach
  // the awaiting caller.
  auto pending = impl->startSend(data, binary);  // no temporaries inside co_await (GCC 12)
  co_await pending->wait();
}

boost::asio::awaitable<std::uint64_t> readBufferedAmountOn(std::shared_ptr<DataChannel::Impl> impl) {
  const std::uint64_t amount = impl->readNativeBufferedAmount();
  // May call the change callback before the amount is returned to the awaiting caller.
  impl->updateCachedAmount(amount);
  co_return amount;
}

// Only asks for the close and does not wait for it; the closed state arrives later through
// `onStateChange`.
boost::asio::awaitable<void> closeOn(std::shared_ptr<DataChannel::Impl> impl) {
  impl->closeNative();
  co_return;
}

}  // namespace

boost::asio::awaitable<void> DataChannel::sendText(std::string_view text) {
  return sendOn(impl_, asBytes(text), false);
}

boost::asio::awaitable<void> DataChannel::sendBinary(ByteSpan data) {
  return sendOn(impl_, data, true);
}

// The last amount heard of, without asking the stack; `readBufferedAmount` fetches the current one
// and updates this.
std::uint64_t DataChannel::bufferedAmount() const {
  return impl_->cachedAmount;
}

boost::asio::awaitable<std::uint64_t> DataChannel::readBufferedAmount() {
  return readBufferedAmountOn(impl_);
}

void DataChannel::setBufferedAmountLowThreshold(std::uint64_t bytes) {
  // Remembered even when the native channel is gone, so the getter returns what was last set.
  impl_->lowThreshold = bytes;
  if (impl_->native != nullptr && !impl_->shutDown) {
    g_object_set(G_OBJECT(impl_->native), "buffered-amount-low-threshold", static_cast<guint64>(bytes),
                 nullptr);
  }
}

std::uint64_t DataChannel::bufferedAmountLowThreshold() const {
  return impl_->lowThreshold;
}

// Replaces the earlier callback; an empty function removes it. After shutdown this and the three
// setters below ignore the callback, so the closed channel does not hold on to what it captures.
void DataChannel::onMessage(std::function<void(DataChannelMessage)> callback) {
  if (!impl_->shutDown) impl_->onMessage = std::move(callback);
}
void DataChannel::onStateChange(std::function<void(DataChannelState)> callback) {
  if (!impl_->shutDown) impl_->onStateChange = std::move(callback);
}
void DataChannel::onBufferedAmountLow(std::function<void(std::uint64_t)> callback) {
  if (!impl_->shutDown) impl_->onBufferedAmountLow = std::move(callback);
}
void DataChannel::onBufferedAmountChange(std::function<void(std::uint64_t)> callback) {
  if (!impl_->shutDown) impl_->onBufferedAmountChange = std::move(callback);
}

boost::asio::awaitable<void> DataChannel::close() {
  return closeOn(impl_);
}

}  // namespace marrobel::webrtc
