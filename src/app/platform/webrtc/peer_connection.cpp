/*
 * Runs one GStreamer webrtcbin as a peer connection: callers stay on the core loop while the
 * pipeline is handled by jobs on the GStreamer worker. An operation registers a pending result
 * under a number, posts a job and awaits the result; the answer comes back through OpHandle to
 * finishOp, either straight from the job or by way of a GstPromise. Signals from the stack return
 * along the same CoreLink with weak references, so they cannot keep a dropped connection alive.
 * Once shutdownCore has run, new operations throw, pending ones fail and late replies are
 * discarded.
 */
#include "app/platform/webrtc/peer_connection.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <optional>

#include "app/platform/webrtc/data_channel_impl.hpp"
#include "app/platform/webrtc/gst_support.hpp"
#include "app/platform/webrtc/gst_webrtc_api.hpp"
#include "app/platform/webrtc/pending_result.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

namespace marrobel::webrtc {

using namespace detail;

namespace {

// Pipelines and webrtcbins not yet gone, so two for each fully built connection. Relaxed ordering
// is enough because the number guards no other data.
std::atomic<int> nativeObjectsAlive{0};

// The object is already being destroyed when this runs, so its pointer is left unread.
void countFinalized(gpointer, GObject*) {
  nativeObjectsAlive.fetch_sub(1, std::memory_order_relaxed);
}

// Counts the object until GLib finalizes it, whichever thread drops the last reference.
void trackLifetime(gpointer object) {
  nativeObjectsAlive.fetch_add(1, std::memory_order_relaxed);
  g_object_weak_ref(G_OBJECT(object), countFinalized, nullptr);
}

// The GStreamer objects of one connection. Touched only by jobs of the GStreamer worker, one at a time.
struct NativePeer {
  GstElement* pipeline = nullptr;
  // A reference of our own beside the one the pipeline holds, so that the handlers can still be
  // disconnected after the pipeline has stopped.
  GstElement* webrtc = nullptr;
  // Handlers connected on webrtc. Disconnecting one also frees its SignalContext through the
  // closure's destroy notify.
  std::vector<gulong> handlerIds;
};

// What a finished operation hands back to the core loop.
struct Reply {
  // When set, the operation failed and finishOp passes on nothing else from the reply.
  std::exception_ptr error;
  std::optional<SessionDescription> description;
  std::vector<StatsReport> stats;
  // A reply that carries a channel must end in adoptChannel or shutdown. The paths that discard a
  // reply therefore check this field first.
  std::shared_ptr<DataChannel::Impl> channel;
};

Reply errorReply(std::exception_ptr error) {
  Reply reply;
  reply.error = std::move(error);
  return reply;
}

Reply channelReply(std::shared_ptr<DataChannel::Impl> channel) {
  Reply reply;
  reply.channel = std::move(channel);
  return reply;
}

std::exception_ptr closedError() {
  return std::make_exception_ptr(PlatformError("peer_connection_closed", "The peer connection was closed"));
}

PlatformError stackError(std::string message) {
  return PlatformError("peer_connection_error", std::move(message));
}

// Text that matches none of the names, including an empty one, counts as newState.
PeerConnectionState connectionStateFromNick(const std::string& nick) {
  if (nick == "connecting") return PeerConnectionState::connecting;
  if (nick == "connected") return PeerConnectionState::connected;
  if (nick == "disconnected") return PeerConnectionState::disconnected;
  if (nick == "failed") return PeerConnectionState::failed;
  if (nick == "closed") return PeerConnectionState::closed;
  return PeerConnectionState::newState;
}

// A sync handler, so it runs on whichever thread posts the message and touches no connection
// state. Errors are logged and nothing more; failure reaches the caller through the
// connection-state property instead.
GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR || GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      gst_message_parse_error(message, &error, &debug);
    } else {
      gst_message_parse_warning(message, &error, &debug);
    }
    logWarning("webrtc: GStreamer reports: " + gerrorText(error, "unknown problem"));
    if (error) g_error_free(error);
    g_free(debug);
  }
  // Nothing reads the bus: every message is dropped here, and a dropped message is the handler's to free.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

// Wakes SCTP sends that wait for buffer space. When the peer has gone with data still queued, the SCTP
// encoder of GStreamer 1.22.0 waits for space for ever and stopping the pipeline would wait on it; flushing
// its inputs lets those sends return at once.
void flushSctpInputs(GstElement* webrtc) {
  GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next(elements, &item)) {
      case GST_ITERATOR_OK: {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory != nullptr && std::string_view(gst_plugin_feature_get_name(factory)) == "sctpenc") {
          GstIterator* pads = gst_element_iterate_sink_pads(element);
          GValue pad = G_VALUE_INIT;
          while (gst_iterator_next(pads, &pad) == GST_ITERATOR_OK) {
            // A flush-start makes the pad refuse data and wakes waiting pushes. No flush-stop
            // follows, which is fine because teardownNative stops the pipeline right afterwards.
            gst_pad_send_event(GST_PAD(g_value_get_object(&pad)), gst_event_new_flush_start());
            g_value_reset(&pad);
          }
          g_value_unset(&pad);
          gst_iterator_free(pads);
        }
        // Drops the reference to this element that the iterator put in the value, leaving it ready
        // for the next one.
        g_value_reset(&item);
        break;
      }
      // The bin's children changed during the walk. Resyncing starts again from the beginning, so
      // an encoder already handled can get the event a second time.
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(elements);
        break;
      default:
        done = true;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(elements);
}

// Accepts a half-built peer, as left when buildNative throws: each pointer is tested before use.
// The order matters: inputs are flushed first because the state change to NULL would otherwise
// wait on blocked sends, and our references go last because the signal and bus calls still need
// the objects.
void teardownNative(NativePeer& native) {
  if (native.webrtc != nullptr) flushSctpInputs(native.webrtc);
  if (native.pipeline != nullptr) gst_element_set_state(native.pipeline, GST_STATE_NULL);
  if (native.webrtc != nullptr) {
    for (gulong id : native.handlerIds) g_signal_handler_disconnect(native.webrtc, id);
    gst_object_unref(native.webrtc);
  }
  if (native.pipeline != nullptr) {
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(native.pipeline));
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(native.pipeline);
  }
  // Clears the pointers for any job that still shares this NativePeer: startOnWorker sees a null
  // webrtc and fails the job instead of using a freed element.
  native = NativePeer{};
}

// Looks the type up by its GLib nick, such as "offer", and gives -1 when there is none. The class
// reference is held until the value has been read, since the value belongs to the class.
int sdpTypeFromText(const std::string& type) {
  auto* klass = static_cast<GEnumClass*>(g_type_class_ref(gst_webrtc_sdp_type_get_type()));
  GEnumValue* value = g_enum_get_value_by_nick(klass, type.c_str());
  const int out = value ? value->value : -1;
  g_type_class_unref(klass);
  return out;
}

std::string sdpTypeText(int type) {
  auto* klass = static_cast<GEnumClass*>(g_type_class_ref(gst_webrtc_sdp_type_get_type()));
  GEnumValue* value = g_enum_get_value(klass, type);
  // Copied into a string before the class is released, because the nick is owned by the class. An
  // unknown number gives an empty string.
  std::string out = value ? value->value_nick : "";
  g_type_class_unref(klass);
  return out;
}

// Exact, case-sensitive match: "offer" passes and "Offer" throws. It runs before setDescriptionOn
// changes any state.
void checkDescriptionType(const std::string& type) {
  if (type != "offer" && type != "pranswer" && type != "answer" && type != "rollback") {
    throw ArgumentError("type", "not a session description type: " + type);
  }
}

}  // namespace

struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
  explicit Impl(boost::asio::io_context& core) : link(makeCoreLink(core)) {}
  // Repeats what ~PeerConnection does, for an Impl whose wrapper was never made. Both calls do
  // nothing the second time, thanks to the closed flag and the null native pointer.
  ~Impl() {
    shutdownCore();
    releaseNative(std::nullopt);
    link->cut();
  }

  // Completes one operation from any thread.
  struct OpHandle {
    // Weak, so that a queued job or an unanswered promise does not prolong the life of the
    // connection state.
    std::weak_ptr<Impl> impl;
    std::shared_ptr<CoreLink> link;
    std::uint64_t id = 0;
    void complete(Reply reply) const {
      link->post([impl = impl, id = id, reply = std::move(reply)]() mutable {
        if (auto self = impl.lock()) {
          // Looks the operation up by number on the core loop, so worker and stack threads never
          // touch the pending map.
          self->finishOp(id, std::move(reply));
        } else if (reply.channel) {
          // The connection went away while its channel was being made. Nobody else will take the
          // channel, so it is shut down here.
          reply.channel->shutdown();
        }
      });
    }
  };

  // Travels with a GstPromise as its user data and tells onPromise how to read the reply. The
  // promise owns it and frees it through freePromiseContext.
  struct PromiseContext {
    OpHandle handle;
    enum class Kind { plain, description, stats } kind = Kind::plain;
    // Reply field that holds the description, "offer" or "answer"; unused for the other kinds. It
    // points at a string literal, so it needs no owner.
    const char* field = nullptr;
  };

  // One is allocated for each connected handler and owned by that handler's closure, so it lasts
  // as long as the handler can fire.
  struct SignalContext {
    std::weak_ptr<Impl> impl;
    std::shared_ptr<CoreLink> link;
  };

  // The map and the awaiting coroutine share the result. Numbers count up from 1 and are not
  // reused, so a late reply cannot complete a newer operation.
  std::pair<std::uint64_t, std::shared_ptr<PendingResult<Reply>>> beginOp() {
    const std::uint64_t id = nextOp++;
    auto result = std::make_shared<PendingResult<Reply>>();
    pending.emplace(id, result);
    return {id, result};
  }

  void finishOp(std::uint64_t id, Reply reply) {
    auto it = pending.find(id);
    // No entry means the operation was already failed by shutdownCore or already answered. A
    // second reply is thus ignored, apart from shutting down a channel it brings.
    if (it == pending.end()) {
      if (reply.channel) reply.channel->shutdown();
      return;
    }
    auto result = std::move(it->second);
    // Removed before the result is completed, so that anything the completion sets off finds the
    // map without this operation.
    pending.erase(it);
    if (reply.error) {
      if (reply.channel) reply.channel->shutdown();
      result->setError(reply.error);
    } else {
      result->setValue(std::move(reply));
    }
  }

  // Starts job on the GStreamer worker; its reply completes the result. A plain function, so that the
  // coroutines that await the result keep few locals (GCC 12 mishandles some coroutine locals).
  std::shared_ptr<PendingResult<Reply>> startOnWorker(std::function<void(NativePeer&, const OpHandle&)> job,
                                                      bool needsStack = true) {
    // Thrown at once to the caller, before an operation is registered, so no entry is left without
    // a job to answer it.
    if (closed) std::rethrow_exception(closedError());
    auto op = beginOp();
    OpHandle handle{weak_from_this(), link, op.first};
    // The job copies the shared pointer to the native objects, so the struct stays valid even if
    // the connection gives up its own pointer before the job runs.
    GstWorker::instance().post([native = native, handle, job = std::move(job), needsStack] {
      try {
        // Tested inside the job because webrtc belongs to the worker. create passes needsStack as
        // false, since its job is the one that builds the element.
        if (needsStack && native->webrtc == nullptr) throw stackError("The WebRTC stack is not running");
        // A job that returns normally must have completed the handle or passed it to a promise;
        // otherwise its caller waits until the connection closes. A job that throws is answered by
        // the catch below.
        job(*native, handle);
      } catch (...) {
        handle.complete(errorReply(std::current_exception()));
      }
    });
    return op.second;
  }

  // Marks the connection closed and starts the teardown; the result completes when the stack has stopped.
  std::shared_ptr<PendingResult<Reply>> startClose() {
    shutdownCore();
    // Registered after shutdownCore, which fails everything in the map; registered earlier, the
    // close itself would end with the closed error.
    auto op = beginOp();
    releaseNative(OpHandle{weak_from_this(), link, op.first});
    return op.second;
  }

  // Marks the connection closed on the core loop: pending operations fail, channels close without callbacks,
  // callbacks are dropped.
  void shutdownCore() {
    // Makes repeated calls harmless: close, ~PeerConnection and ~Impl may all come through here
    // for one connection.
    if (closed) return;
    closed = true;
    // Set without a callback: a local close is visible through connectionState but is not
    // announced. State changes the stack reports later are dropped by handleState.
    state = PeerConnectionState::closed;
    onIceCandidate = nullptr;
    onConnectionStateChange = nullptr;
    onDataChannel = nullptr;
    // Moved out before the results fail, so that code woken by an error cannot disturb the map
    // during the loop.
    auto failing = std::move(pending);
    pending.clear();
    for (auto& [id, result] : failing) result->setError(closedError());
    for (auto& channel : channels) channel->shutdown();
    channels.clear();
  }

  // Stops the stack on the worker; then completes `op` when given.
  void releaseNative(std::optional<OpHandle> op) {
    // The native objects were already handed to a teardown job. A close operation still has to be
    // answered, or its caller would wait for ever.
    if (!native) {
      if (op) op->complete(Reply{});
      return;
    }
    // Ownership moves into the job, so teardown happens on the worker even when the Impl is being
    // destroyed at this moment. The empty pointer left behind marks the native side as released.
    GstWorker::instance().post([native = std::move(native), op] {
      teardownNative(*native);
      if (op) op->complete(Reply{});
    });
    native.reset();
  }

  // An empty line is dropped, so callbacks see real candidates and no end marker.
  void handleCandidate(unsigned mline, std::string line) {
    if (closed || line.empty()) return;
    IceCandidate candidate{
        .candidate = std::move(line), .sdpMid = std::nullopt, .sdpMLineIndex = static_cast<int>(mline)};
    // Finds the media id by position: with localMids {"a", "b"}, section 1 gets sdpMid "b".
    // Section 2 is out of range and keeps the index alone.
    if (mline < localMids.size() && !localMids[mline].empty()) candidate.sdpMid = localMids[mline];
    // Calls a copy, because the callback may close the connection or set another callback, which
    // would destroy the function while it runs.
    if (auto callback = onIceCandidate) callback(std::move(candidate));
  }

  void handleState(PeerConnectionState next) {
    // Repeated notifications with the same value cause no callback. The state is stored first, so
    // a callback that asks connectionState gets the new value.
    if (closed || next == state) return;
    state = next;
    if (auto callback = onConnectionStateChange) callback(next);
  }

  // Used for local and remote channels alike. The counters are kept in a list of their own that
  // nothing here shrinks, so a channel's place in the statistics does not change.
  void adoptChannel(const std::shared_ptr<DataChannel::Impl>& channel) {
    channels.push_back(channel);
    counters.push_back(channel->counters);
  }

  void handleRemoteChannel(std::shared_ptr<DataChannel::Impl> channel) {
    // The channel was announced by the stack before the close but arrives after it. It was never
    // added to channels, so shutdownCore could not reach it.
    if (closed) {
      channel->shutdown();
      return;
    }
    adoptChannel(channel);
    auto wrapper = std::make_shared<DataChannel>(channel);
    if (auto callback = onDataChannel) callback(wrapper);
    // Comes after the callback, which gives the application the chance to set its handlers on the
    // wrapper first.
    channel->announce();
  }

  std::shared_ptr<CoreLink> link;
  std::shared_ptr<NativePeer> native = std::make_shared<NativePeer>();
  bool closed = false;
  PeerConnectionState state = PeerConnectionState::newState;
  // Media ids of the last local description in section order; the index is the section number the
  // stack reports with a candidate.
  std::vector<std::string> localMids;
  // Media ids of the last remote description, used by addIceCandidateOn to turn an id into a
  // section number.
  std::vector<std::string> remoteMids;
  std::map<std::uint64_t, std::shared_ptr<PendingResult<Reply>>> pending;
  std::uint64_t nextOp = 1;
  std::vector<std::shared_ptr<DataChannel::Impl>> channels;
  std::vector<std::shared_ptr<ChannelCounters>> counters;

  std::function<void(IceCandidate)> onIceCandidate;
  std::function<void(PeerConnectionState)> onConnectionStateChange;
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannel;
};

namespace {

using Impl = PeerConnection::Impl;
using Job = std::function<void(NativePeer&, const Impl::OpHandle&)>;

void freeSignalContext(gpointer data, GClosure*) {
  delete static_cast<Impl::SignalContext*>(data);
}
void freePromiseContext(gpointer data) {
  delete static_cast<Impl::PromiseContext*>(data);
}

// Runs on a stack thread. The text belongs to the emitter and is gone after the signal, so it is
// copied before posting; a null becomes an empty line, which handleCandidate drops.
void onIceCandidateSignal(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto* context = static_cast<Impl::SignalContext*>(data);
  context->link->post(
      [weak = context->impl, mline, line = std::string(candidate ? candidate : "")]() mutable {
        if (auto impl = weak.lock()) impl->handleCandidate(mline, std::move(line));
      });
}

void onConnectionStateSignal(GObject* object, GParamSpec*, gpointer data) {
  auto* context = static_cast<Impl::SignalContext*>(data);
  // Read now rather than in the posted function, so that each notification carries the state seen
  // when it fired and the element is not touched from the core loop.
  PeerConnectionState state = connectionStateFromNick(enumPropertyNick(object, "connection-state"));
  context->link->post([weak = context->impl, state] {
    if (auto impl = weak.lock()) impl->handleState(state);
  });
}

// The signal merely lends the channel, so a reference is added for attach. The channel from
// create-data-channel already comes with a reference for the caller and is passed on as it is.
void onDataChannelSignal(GstElement*, GObject* channel, gpointer data) {
  auto* context = static_cast<Impl::SignalContext*>(data);
  // Connect the channel's handlers here, before its first message can arrive.
  auto impl = DataChannel::Impl::attach(context->link,
                                        reinterpret_cast<GstWebRTCDataChannel*>(g_object_ref(channel)));
  context->link->post([weak = context->impl, impl = std::move(impl)]() mutable {
    if (auto pc = weak.lock()) {
      pc->handleRemoteChannel(std::move(impl));
    } else {
      impl->shutdown();
    }
  });
}

// Called by GStreamer when the promise is settled, so the wait inside returns at once. Exceptions
// must not cross the C caller; each one is caught and sent as the reply's error, so the handle is
// completed on success and failure alike.
void onPromise(GstPromise* promise, gpointer data) {
  auto* context = static_cast<Impl::PromiseContext*>(data);
  Reply reply;
  try {
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED)
      throw stackError("The WebRTC stack dropped a request");
    const GstStructure* structure = gst_promise_get_reply(promise);
    // webrtcbin answers a refused request with an ordinary reply holding an "error" field, so a
    // replied promise alone does not mean success. The structure may also be null, which is normal
    // for requests that return no data.
    if (structure != nullptr && gst_structure_has_field(structure, "error")) {
      GError* error = nullptr;
      gst_structure_get(structure, "error", G_TYPE_ERROR, &error, nullptr);
      std::string text = gerrorText(error, "The WebRTC stack refused a request");
      if (error) g_error_free(error);
      throw stackError(text);
    }
    switch (context->kind) {
      case Impl::PromiseContext::Kind::plain:
        break;
      case Impl::PromiseContext::Kind::stats:
        reply.stats = statsFromStructure(structure);
        break;
      case Impl::PromiseContext::Kind::description: {
        GstWebRTCSessionDescription* description = nullptr;
        if (structure != nullptr) {
          // gst_structure_get gives a copy of the description, which is ours to free below; the
          // structure itself stays with the promise.
          gst_structure_get(structure, context->field, gst_webrtc_session_description_get_type(),
                            &description, nullptr);
        }
        if (description == nullptr) throw stackError("The WebRTC stack gave no session description");
        gchar* text = gst_sdp_message_as_text(description->sdp);
        reply.description =
            SessionDescription{.type = sdpTypeText(description->type), .sdp = text ? text : ""};
        g_free(text);
        gst_webrtc_session_description_free(description);
        break;
      }
    }
  } catch (...) {
    reply.error = std::current_exception();
  }
  context->handle.complete(std::move(reply));
}

// The caller owns the returned reference and drops it right after emitting the signal; the stack
// holds its own while it works on the request.
GstPromise* makePromise(const Impl::OpHandle& handle, Impl::PromiseContext::Kind kind,
                        const char* field = nullptr) {
  auto* context = new Impl::PromiseContext{handle, kind, field};
  return gst_promise_new_with_change_func(onPromise, context, freePromiseContext);
}

// Fills native step by step. If a step throws, what was built so far stays in native and is
// released later by teardownNative, so nothing is undone here except local references.
void buildNative(NativePeer& native, const Impl::OpHandle& handle, const PeerConnectionConfig& config) {
  ensureGstInitialized();
  // New elements carry a floating reference. Sinking it makes it ours, so that adding webrtcbin to
  // the pipeline takes a further reference instead of this one.
  native.pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr)));
  trackLifetime(native.pipeline);
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (webrtc == nullptr) throw PlatformError("webrtc_unavailable", "webrtcbin could not be created");
  native.webrtc = GST_ELEMENT(gst_object_ref_sink(webrtc));
  trackLifetime(native.webrtc);
  gst_bin_add(GST_BIN(native.pipeline), native.webrtc);
  gst_util_set_object_arg(G_OBJECT(native.webrtc), "bundle-policy", "max-bundle");

  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(native.pipeline));
  // Installed before the pipeline starts, so that start-up errors are logged too.
  gst_bus_set_sync_handler(bus, onBusMessage, nullptr, nullptr);
  gst_object_unref(bus);

  GObject* ice = nullptr;
  g_object_get(native.webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) throw stackError("webrtcbin has no ICE agent");
  for (const auto& address : config.localAddresses) {
    gboolean added = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
    // A single unusable address fails the whole creation. The agent reference is dropped first,
    // because g_object_get returned one of our own.
    if (!added) {
      g_object_unref(ice);
      throw ArgumentError("localAddresses", "the address " + address + " cannot be used");
    }
  }
  if (hasProperty(ice, "agent")) {
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent != nullptr) {
      // No UPnP port mappings or SSDP multicast; keep-alive checks so that a vanished peer ends as "failed".
      if (hasProperty(agent, "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
      if (hasProperty(agent, "keepalive-conncheck"))
        g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
      g_object_unref(agent);
    }
  } else {
    logWarning("webrtc: the ICE agent does not expose its libnice agent; UPnP stays at its default");
  }
  g_object_unref(ice);

  // Gives each handler its own context, freed by freeSignalContext when the handler is
  // disconnected or the element is destroyed.
  auto connect = [&](const char* signal, GCallback callback) {
    auto* context = new Impl::SignalContext{handle.impl, handle.link};
    native.handlerIds.push_back(
        g_signal_connect_data(native.webrtc, signal, callback, context, freeSignalContext, GConnectFlags(0)));
  };
  connect("on-ice-candidate", G_CALLBACK(onIceCandidateSignal));
  connect("notify::connection-state", G_CALLBACK(onConnectionStateSignal));
  connect("on-data-channel", G_CALLBACK(onDataChannelSignal));

  // Started last, so that no signal can fire before its handler exists. Asynchronous start-up is
  // accepted; an outright failure alone counts as an error.
  if (gst_element_set_state(native.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    throw stackError("The WebRTC pipeline could not start");
  }
}

void emitDescription(NativePeer& native, const Impl::OpHandle& handle, const char* signal,
                     const SessionDescription& description) {
  // The type and the text are both checked before the promise is made, so a throw from here is the
  // one answer the operation gets.
  const int type = sdpTypeFromText(description.type);
  if (type < 0) throw ArgumentError("type", "not a session description type: " + description.type);
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(description.sdp.c_str(), &sdp) != GST_SDP_OK || sdp == nullptr) {
    if (sdp) gst_sdp_message_free(sdp);
    throw stackError("The session description cannot be parsed");
  }
  // Takes over the parsed message, so freeing the description at the end frees both. The signal
  // does not take ownership of the description.
  GstWebRTCSessionDescription* native_description = gst_webrtc_session_description_new(type, sdp);
  GstPromise* promise = makePromise(handle, Impl::PromiseContext::Kind::plain);
  g_signal_emit_by_name(native.webrtc, signal, native_description, promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(native_description);
}

}  // namespace

// The wrapper exists before the job runs. If building fails, the await throws, the wrapper is
// destroyed and its destructor releases the partly built pipeline.
boost::asio::awaitable<std::shared_ptr<PeerConnection>> PeerConnection::create(boost::asio::io_context& core,
                                                                               PeerConnectionConfig config) {
  auto impl = std::make_shared<Impl>(core);
  auto connection = std::make_shared<PeerConnection>(impl);
  // Jobs and results are named before they are awaited: GCC 12 destroys some temporaries of a co_await twice.
  Job job = [config = std::move(config)](NativePeer& native, const Impl::OpHandle& handle) {
    buildNative(native, handle, config);
    handle.complete(Reply{});
  };
  auto pending = impl->startOnWorker(std::move(job), false);  // no temporaries inside co_await (GCC 12)
  co_await pending->wait();
  co_return connection;
}

PeerConnection::PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Does not leave the work to ~Impl, because a suspended operation may still hold the Impl.
// Shutting down here fails that operation, which then lets go of it.
PeerConnection::~PeerConnection() {
  impl_->shutdownCore();
  impl_->releaseNative(std::nullopt);
}

namespace {
// The operation itself, holding the connection state: an awaitable made and dropped connection stays safe.
boost::asio::awaitable<std::shared_ptr<DataChannel>> createDataChannelOn(std::shared_ptr<Impl> impl,
                                                                         std::string label,
                                                                         DataChannelInit init) {
  if (init.negotiated && !init.id) throw ArgumentError("id", "a negotiated data channel needs an identifier");
  // Both ends of the range are allowed: 0 and 65534 pass, -1 and 65535 throw. Without an id the
  // stack picks one.
  if (init.id && (*init.id < 0 || *init.id > 65534)) throw ArgumentError("id", "must be from 0 to 65534");
  Job job = [label = std::move(label), init = std::move(init)](NativePeer& native,
                                                               const Impl::OpHandle& handle) {
    GstStructure* options = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN,
                                              init.ordered, "negotiated", G_TYPE_BOOLEAN, init.negotiated,
                                              "protocol", G_TYPE_STRING, init.protocol.c_str(), nullptr);
    // Options that are not given are left out of the structure, so the stack's own defaults apply.
    if (init.maxRetransmits)
      gst_structure_set(options, "max-retransmits", G_TYPE_INT, *init.maxRetransmits, nullptr);
    if (init.maxPacketLifeTime) {
      gst_structure_set(options, "max-packet-lifetime", G_TYPE_INT, *init.maxPacketLifeTime, nullptr);
    }
    if (init.id) gst_structure_set(options, "id", G_TYPE_INT, *init.id, nullptr);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(native.webrtc, "create-data-channel", label.c_str(), options, &channel);
    gst_structure_free(options);
    if (channel == nullptr) {
      throw PlatformError("data_channel_create_failed",
                          "The data channel \"" + label + "\" could not be created");
    }
    // Attached within the worker job, before the channel is handed to the core loop.
    handle.complete(channelReply(DataChannel::Impl::attach(handle.link, channel)));
  };
  Reply reply;  // assigned, not initialised, from co_await: GCC 12 destroys a half-made variable on a throw
  auto pending = impl->startOnWorker(std::move(job));  // no temporaries inside co_await (GCC 12)
  reply = co_await pending->wait();
  // Adopted before announce, so that the connection can already shut the channel down and count it
  // when the channel starts to report.
  impl->adoptChannel(reply.channel);
  reply.channel->announce();
  co_return std::make_shared<DataChannel>(reply.channel);
}
}  // namespace

boost::asio::awaitable<std::shared_ptr<DataChannel>> PeerConnection::createDataChannel(std::string label,
                                                                                       DataChannelInit init) {
  return createDataChannelOn(impl_, std::move(label), std::move(init));
}

namespace {
// The operation itself, holding the connection state: an awaitable made and dropped connection stays safe.
// Emits `signal` ("create-offer" or "create-answer") and reads the description from the reply's `field`.
boost::asio::awaitable<SessionDescription> createDescriptionOn(std::shared_ptr<Impl> impl, const char* signal,
                                                               const char* field) {
  // Returns as soon as the signal is emitted; onPromise completes the handle once the stack has
  // made the description. The captured pointers are string literals and remain valid.
  Job job = [signal, field](NativePeer& native, const Impl::OpHandle& handle) {
    GstPromise* promise = makePromise(handle, Impl::PromiseContext::Kind::description, field);
    g_signal_emit_by_name(native.webrtc, signal, nullptr, promise);
    gst_promise_unref(promise);
  };
  Reply reply;  // assigned, not initialised, from co_await: GCC 12 destroys a half-made variable on a throw
  auto pending = impl->startOnWorker(std::move(job));  // no temporaries inside co_await (GCC 12)
  reply = co_await pending->wait();
  // Safe to dereference: onPromise turns a missing description into an error, which the await
  // above throws.
  co_return std::move(*reply.description);
}
}  // namespace

boost::asio::awaitable<SessionDescription> PeerConnection::createOffer() {
  return createDescriptionOn(impl_, "create-offer", "offer");
}

boost::asio::awaitable<SessionDescription> PeerConnection::createAnswer() {
  return createDescriptionOn(impl_, "create-answer", "answer");
}

namespace {
// The operation itself, holding the connection state: an awaitable made and dropped connection stays safe.
// Records the description's media sections in `mids` (the local or the remote ones) and emits `signal`.
boost::asio::awaitable<void> setDescriptionOn(std::shared_ptr<Impl> impl, SessionDescription description,
                                              std::vector<std::string> Impl::*mids, const char* signal) {
  checkDescriptionType(description.type);
  // Stored before the job is posted, because the stack can report candidates as soon as it applies
  // a local description and handleCandidate needs the ids by then. On a closed connection nothing
  // is stored and startOnWorker throws.
  if (!impl->closed) (*impl).*mids = sdpMediaIds(description.sdp);
  Job job = [description = std::move(description), signal](NativePeer& native, const Impl::OpHandle& handle) {
    emitDescription(native, handle, signal, description);
  };
  auto pending = impl->startOnWorker(std::move(job));  // no temporaries inside co_await (GCC 12)
  co_await pending->wait();
}
}  // namespace

boost::asio::awaitable<void> PeerConnection::setLocalDescription(SessionDescription description) {
  return setDescriptionOn(impl_, std::move(description), &Impl::localMids, "set-local-description");
}

boost::asio::awaitable<void> PeerConnection::setRemoteDescription(SessionDescription description) {
  return setDescriptionOn(impl_, std::move(description), &Impl::remoteMids, "set-remote-description");
}

namespace {
// The operation itself, holding the connection state: an awaitable made and dropped connection stays safe.
boost::asio::awaitable<void> addIceCandidateOn(std::shared_ptr<Impl> impl, IceCandidate candidate) {
  // An empty candidate is accepted and ignored, even on a closed connection, since this comes
  // before startOnWorker.
  if (candidate.candidate.empty()) co_return;
  int mline = -1;
  // A given index wins over the id. With remoteMids {"a", "b"} and only sdpMid "b", the loop
  // yields section 1; if an id occurs twice, the last one counts. No match, or a negative index,
  // throws.
  if (candidate.sdpMLineIndex) {
    mline = *candidate.sdpMLineIndex;
  } else if (candidate.sdpMid) {
    for (std::size_t i = 0; i < impl->remoteMids.size(); ++i) {
      if (impl->remoteMids[i] == *candidate.sdpMid) mline = static_cast<int>(i);
    }
  }
  if (mline < 0) throw ArgumentError("candidate", "the candidate names no known media section");
  Job job = [line = std::move(candidate.candidate), mline](NativePeer& native, const Impl::OpHandle& handle) {
    g_signal_emit_by_name(native.webrtc, "add-ice-candidate", static_cast<guint>(mline), line.c_str());
    // The signal gives no answer of its own, so success means that the candidate was handed over,
    // not that it is usable.
    handle.complete(Reply{});
  };
  auto pending = impl->startOnWorker(std::move(job));  // no temporaries inside co_await (GCC 12)
  co_await pending->wait();
}
}  // namespace

boost::asio::awaitable<void> PeerConnection::addIceCandidate(IceCandidate candidate) {
  return addIceCandidateOn(impl_, std::move(candidate));
}

namespace {
// The operation itself, holding the connection state: an awaitable made and dropped connection stays safe.
boost::asio::awaitable<std::vector<StatsReport>> getStatsOn(std::shared_ptr<Impl> impl) {
  Job job = [](NativePeer& native, const Impl::OpHandle& handle) {
    GstPromise* promise = makePromise(handle, Impl::PromiseContext::Kind::stats);
    // The null argument is the pad filter: statistics are asked for the whole connection.
    g_signal_emit_by_name(native.webrtc, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
  };
  Reply reply;  // assigned, not initialised, from co_await: GCC 12 destroys a half-made variable on a throw
  auto pending = impl->startOnWorker(std::move(job));  // no temporaries inside co_await (GCC 12)
  reply = co_await pending->wait();
  std::vector<StatsReport> reports;
  for (auto& report : reply.stats) {
    // The stack's own data-channel reports carry no byte counters; ours replace them.
    if (report.type != "data-channel") reports.push_back(std::move(report));
  }
  // Milliseconds since the Unix epoch, taken once so that all channel reports of one call share a
  // timestamp.
  const double now =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (std::size_t i = 0; i < impl->counters.size(); ++i) {
    const auto& c = *impl->counters[i];
    // Numbered from 1 in the order of adoption, local and remote together: the first channel is
    // "data-channel-1" in each call, and closed channels keep their reports.
    StatsReport report{.id = "data-channel-" + std::to_string(i + 1), .type = "data-channel", .values = {}};
    report.values["timestamp"] = now;
    report.values["label"] = c.label;
    report.values["protocol"] = c.protocol;
    report.values["dataChannelIdentifier"] = c.id;
    report.values["state"] = toString(c.state);
    report.values["messagesSent"] = c.messagesSent;
    report.values["bytesSent"] = c.bytesSent;
    report.values["messagesReceived"] = c.messagesReceived;
    report.values["bytesReceived"] = c.bytesReceived;
    reports.push_back(std::move(report));
  }
  co_return reports;
}
}  // namespace

boost::asio::awaitable<std::vector<StatsReport>> PeerConnection::getStats() {
  return getStatsOn(impl_);
}

namespace {
// The operation itself, holding the connection state: an awaitable made and dropped connection stays safe.
boost::asio::awaitable<void> closeOn(std::shared_ptr<Impl> impl) {
  // A repeated close returns at once and does not wait for a teardown that is still running.
  if (impl->closed) co_return;
  auto pending = impl->startClose();  // no temporaries inside co_await (GCC 12)
  co_await pending->wait();
}
}  // namespace

boost::asio::awaitable<void> PeerConnection::close() {
  return closeOn(impl_);
}

PeerConnectionState PeerConnection::connectionState() const {
  return impl_->state;
}

// Replaces the earlier callback; an empty function removes it. After a close it is ignored, as
// with the two setters below, so a function and what it captured are not stored again once
// shutdownCore has dropped them.
void PeerConnection::onIceCandidate(std::function<void(IceCandidate)> callback) {
  if (!impl_->closed) impl_->onIceCandidate = std::move(callback);
}
void PeerConnection::onConnectionStateChange(std::function<void(PeerConnectionState)> callback) {
  if (!impl_->closed) impl_->onConnectionStateChange = std::move(callback);
}
void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) {
  if (!impl_->closed) impl_->onDataChannel = std::move(callback);
}

// A snapshot: teardown runs on the worker, so the count can stay above zero for a while after a
// connection object is destroyed.
int detail::liveNativeObjects() {
  return nativeObjectsAlive.load(std::memory_order_relaxed);
}

}  // namespace marrobel::webrtc
