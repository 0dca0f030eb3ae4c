/*
 * Starts GStreamer, runs its blocking calls on one worker thread, and turns GObject and GValue
 * data into strings and JSON. Jobs pass through a mutex-guarded queue: post() appends and wakes
 * the thread, and run() takes them from the front and executes them unlocked. A statistics reply
 * goes through two nested walks, where collectReport handles each inner structure and collectValue
 * each of its fields, both writing through the untyped data pointer.
 */
#include "app/platform/webrtc/gst_support.hpp"

#include <cctype>
#include <mutex>

#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

namespace marrobel::webrtc::detail {

void ensureGstInitialized() {
  // The outcome of the first call is kept for the life of the process: a failure stored here makes
  // each later call throw the same error without trying again.
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      failure = gerrorText(error, "GStreamer could not be initialised");
      if (error) g_error_free(error);
      return;
    }
    for (const char* name : {"webrtcbin", "nicesrc"}) {
      GstElementFactory* factory = gst_element_factory_find(name);
      if (factory == nullptr) {
        failure = std::string("The GStreamer element ") + name +
                  " is missing (install gstreamer1.0-plugins-bad and gstreamer1.0-nice)";
        return;
      }
      // The find call returned a reference; only the element's presence matters, so it is dropped
      // at once.
      gst_object_unref(factory);
    }
  });
  if (!failure.empty()) throw PlatformError("webrtc_unavailable", failure);
}

GstWorker& GstWorker::instance() {
  static GstWorker worker;
  return worker;
}

GstWorker::GstWorker() : thread_([this] { run(); }) {}

// Jobs still queued run before the join returns, because run() leaves its loop only once the queue
// is empty.
GstWorker::~GstWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void GstWorker::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void GstWorker::waitIdle() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: the job in progress has already been taken off it, and only
  // running_ shows it. A job that calls this would wait for itself forever.
  idle_.wait(lock, [this] { return jobs_.empty() && !running_; });
}

void GstWorker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, with every job done
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    running_ = true;
    // The job runs without the mutex, so it may post further jobs and other threads are not held
    // up by a slow one.
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      logError(std::string("webrtc: a GStreamer job failed: ") + e.what());
    } catch (...) {
      logError("webrtc: a GStreamer job failed");
    }
    // Destroys the job's captures while the mutex is free, since a destructor that posts would
    // otherwise deadlock. It also comes before running_ is cleared, so waitIdle() returns only
    // after the captures are gone.
    job = nullptr;
    lock.lock();
    running_ = false;
    if (jobs_.empty()) idle_.notify_all();
  }
}

void releaseOnWorker(gpointer object) {
  if (object == nullptr) return;
  GstWorker::instance().post([object] { g_object_unref(object); });
}

bool hasProperty(GObject* object, const char* property) {
  return object != nullptr && g_object_class_find_property(G_OBJECT_GET_CLASS(object), property) != nullptr;
}

std::string enumPropertyNick(GObject* object, const char* property) {
  GParamSpec* paramSpec =
      object ? g_object_class_find_property(G_OBJECT_GET_CLASS(object), property) : nullptr;
  // The type check must precede the read: g_object_get writes a value of the property's own type
  // through the pointer, and only an enumeration is known to match the gint below.
  if (paramSpec == nullptr || !G_IS_PARAM_SPEC_ENUM(paramSpec)) return {};
  gint value = 0;
  g_object_get(object, property, &value, nullptr);
  GEnumValue* entry = g_enum_get_value(G_PARAM_SPEC_ENUM(paramSpec)->enum_class, value);
  return entry ? entry->value_nick : std::string();
}

std::string camelCaseKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  bool upper = false;
  for (char c : key) {
    if (c == '-' || c == '_') {
      // A separator capitalises the next letter only if something has been written already, so
      // "-foo_bar" gives "fooBar". Repeated separators count as one.
      upper = !out.empty();
      continue;
    }
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
    upper = false;
  }
  return out;
}

boost::json::value gvalueToJson(const GValue* value) {
  GType type = G_VALUE_TYPE(value);
  // Switching on the fundamental type lets every registered enumeration type reach the G_TYPE_ENUM
  // case.
  switch (G_TYPE_FUNDAMENTAL(type)) {
    case G_TYPE_BOOLEAN:
      return g_value_get_boolean(value) != FALSE;
    case G_TYPE_INT:
      return static_cast<std::int64_t>(g_value_get_int(value));
    case G_TYPE_UINT:
      return static_cast<std::int64_t>(g_value_get_uint(value));
    case G_TYPE_LONG:
      return static_cast<std::int64_t>(g_value_get_long(value));
    case G_TYPE_ULONG:
      return static_cast<std::uint64_t>(g_value_get_ulong(value));
    case G_TYPE_INT64:
      return static_cast<std::int64_t>(g_value_get_int64(value));
    case G_TYPE_UINT64:
      return static_cast<std::uint64_t>(g_value_get_uint64(value));
    case G_TYPE_FLOAT:
      return static_cast<double>(g_value_get_float(value));
    case G_TYPE_DOUBLE:
      return g_value_get_double(value);
    case G_TYPE_STRING: {
      const char* text = g_value_get_string(value);
      return text ? boost::json::value(text) : boost::json::value(nullptr);
    }
    case G_TYPE_ENUM: {
      // The reference keeps the class, and with it the nick, alive until the nick has been copied
      // into the JSON value.
      GEnumClass* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
      GEnumValue* entry = g_enum_get_value(klass, g_value_get_enum(value));
      boost::json::value out = entry ? boost::json::value(entry->value_nick) : boost::json::value(nullptr);
      g_type_class_unref(klass);
      return out;
    }
    default:
      return nullptr;
  }
}

namespace {

struct StatsCollector {
  std::vector<StatsReport>* reports;
};

gboolean collectValue(GQuark field, const GValue* value, gpointer data) {
  auto* report = static_cast<StatsReport*>(data);
  std::string key = camelCaseKey(g_quark_to_string(field));
  if (key == "type") {
    boost::json::value type = gvalueToJson(value);
    // The type goes to its own member and not into values; a type that is not text leaves the
    // member as it was.
    if (type.is_string()) report->type = std::string(type.as_string());
    return TRUE;
  }
  if (key == "id") {
    boost::json::value id = gvalueToJson(value);
    if (id.is_string()) report->id = std::string(id.as_string());
    return TRUE;
  }
  boost::json::value converted = gvalueToJson(value);
  // Nulls are left out, so a field of an unsupported type is simply absent from the report.
  if (!converted.is_null()) report->values[key] = std::move(converted);
  return TRUE;
}

gboolean collectReport(GQuark field, const GValue* value, gpointer data) {
  // Returning TRUE continues the walk; FALSE would end it and lose the remaining reports.
  if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
  const GstStructure* structure = gst_value_get_structure(value);
  if (structure == nullptr) return TRUE;
  StatsReport report;
  // The field name serves as the id unless the structure has a text "id" field, which then
  // replaces it in collectValue.
  report.id = g_quark_to_string(field);
  gst_structure_foreach(structure, collectValue, &report);
  static_cast<StatsCollector*>(data)->reports->push_back(std::move(report));
  return TRUE;
}

}  // namespace

std::vector<StatsReport> statsFromStructure(const GstStructure* stats) {
  std::vector<StatsReport> reports;
  if (stats == nullptr) return reports;
  StatsCollector collector{&reports};
  gst_structure_foreach(stats, collectReport, &collector);
  return reports;
}

std::string gerrorText(const GError* error, std::string_view fallback) {
  if (error != nullptr && error->message != nullptr && error->message[0] != '\0') return error->message;
  return std::string(fallback);
}

}  // namespace marrobel::webrtc::detail
