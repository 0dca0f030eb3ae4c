#pragma once

// GStreamer plumbing of the WebRTC adapter (internal: only the adapter's sources include it).

#include <gst/gst.h>

#include <boost/json/value.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/platform/webrtc/webrtc_types.hpp"

namespace marrobel::webrtc::detail {

// Initialises GStreamer once per process and checks that webrtcbin is installed; PlatformError otherwise.
void ensureGstInitialized();

// One thread that makes the GStreamer calls that may block or contend with the stack's own threads: building
// and starting a pipeline, creating data channels, sending data-channel messages, the session-description and
// statistics requests, and teardown (stopping a pipeline joins its threads). Jobs run one after another in
// the order posted, from any thread. The core loop never waits for it.
class GstWorker {
 public:
  static GstWorker& instance();
  void post(std::function<void()> job);
  // Blocks until every job posted so far has run (tests and shutdown).
  void waitIdle();
  ~GstWorker();

 private:
  GstWorker();
  void run();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Releases a GObject reference on the worker (the last reference of an element may stop threads).
void releaseOnWorker(gpointer object);

// The nick of an enumeration property ("connected", "open" ...); empty when unreadable.
std::string enumPropertyNick(GObject* object, const char* property);
bool hasProperty(GObject* object, const char* property);

// "local-candidate-id" -> "localCandidateId".
std::string camelCaseKey(std::string_view key);

// A GValue as JSON: numbers, booleans, texts; enumerations by nick; anything else null.
boost::json::value gvalueToJson(const GValue* value);

// The reports of a get-stats reply, with W3C types and camel-case value names.
std::vector<StatsReport> statsFromStructure(const GstStructure* stats);

// The text of a GError, or a fallback.
std::string gerrorText(const GError* error, std::string_view fallback);

}  // namespace marrobel::webrtc::detail
