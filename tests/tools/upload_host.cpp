// The receiving side of background-HTTP uploads in one process, for clients written without our code: the
// program's own receiving service behind a real local HTTP server on 127.0.0.1, a recording messenger in
// place of the signaling client. It accepts one task of the files described in a JSON file, offered by a
// sender on 127.0.0.1 that says it is an "iOS" device:
//   marrobel_upload_host <work folder> <task JSON: {"taskId", "files": [{"name", "size", "sha256"}]}>
// It prints "@@ {"port", "token", "taskId", "inbox"}" once the task is accepted, then takes commands on
// standard input, one per line, each answered by one "@@ <compact JSON>" line:
//   "state"                        the task's status and each file's disposition, part path and output name,
//                                  and the types of the messages sent to the sender
//   "unavailable <index>"          the sender reports the file's source deleted
//   "reoffer"                      the sender offers the task again; answered as the start is
//   "pause", "cancel"              as the user would
//   "rss"                          the process's resident and peak memory in KiB
//   "quit"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "app/models/transfer_task.hpp"
#include "app/platform/background_lan_transfer.hpp"
#include "app/platform/method_channel.hpp"
#include "app/platform/preference_store.hpp"
#include "app/services/hashing/file_fingerprint_service.hpp"
#include "app/services/hashing/sha256_service.hpp"
#include "app/services/hashing/source_file_service.hpp"
#include "app/services/identity/device_identity_service.hpp"
#include "app/services/identity/trusted_device_repository.hpp"
#include "app/services/receiving/receive_storage_service.hpp"
#include "app/services/receiving/transfer_receiver.hpp"
#include "app/services/signaling/local_http_server.hpp"
#include "app/services/store/task_repository.hpp"
#include "app/utils/async.hpp"
#include "app/utils/clock.hpp"
#include "app/utils/errors.hpp"
#include "recording_messenger.hpp"
#include "tools/harness_imports.hpp"

namespace marrobel::harness {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using marrobel::testing::RecordingMessenger;

// Writes one answer line. The "@@ " prefix lets the reader tell answers from other output, and
// std::endl flushes, so a client reading through a pipe gets the line at once.
void reply(const json::object& object) {
  std::cout << "@@ " << json::serialize(object) << std::endl;
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, which the
// JSON parser in main then rejects.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Finds the line of /proc/self/status that starts with the key, skips the key and its colon, and
// lets stol pass over the blanks and stop at the unit: "VmRSS:   20480 kB" gives 20480. Without
// such a line the result is -1.
long statusKiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Holds the receiver and all it depends on, and is driven on io by one thread: main runs start
// once, then posts each command there, so members need no locks. The order of the members matters,
// since later ones are built from earlier ones and destroyed before them.
class UploadHost {
 public:
  UploadHost(std::filesystem::path work, json::object task)
      : work_(std::move(work)), task_(std::move(task)) {}

  asio::awaitable<void> start() {
    co_await store_->load();
    // Port 0 lets the system pick a free port. The messenger is given the real one before the
    // receiver exists, so nothing can be offered with a port that is not bound.
    server_ = signaling::LocalHttpServer::bind(io.get_executor(), clock_, "127.0.0.1", 0);
    messenger_.port = server_->port();
    messenger_.addresses[sender_.instanceId] = "127.0.0.1";
    server_->start([this](std::shared_ptr<signaling::LocalHttpRequest> request) -> asio::awaitable<void> {
      // As the signaling client does: every handler in turn, else 404.
      auto handlers = messenger_.backgroundHttpHandlers;
      // The loop walks a copy of the handler list, because a handler may suspend and the
      // messenger's own list could change meanwhile. The first handler that returns true has taken
      // the request.
      for (auto& [id, handler] : handlers) {
        if (co_await handler(request)) co_return;
      }
      request->setStatus(404);
      co_await request->close();
    });
    receiver_ = std::make_unique<receiving::TransferReceiver>(io.get_executor(), clock_, background_,
                                                              fingerprints_, *preferences_, *store_,
                                                              messenger_, sources_, storage_, trusted_);

    json::array files;
    const json::array& described = task_.at("files").as_array();
    // Turns the described files into manifest entries with the ids "f0", "f1" and so on; the
    // "unavailable" command builds the same ids from an index. A missing sha256 is allowed, while
    // a missing name or size throws and makes the start fail.
    for (std::size_t i = 0; i < described.size(); ++i) {
      const json::object& item = described[i].as_object();
      TransferFile file;
      file.id = "f" + std::to_string(i);
      file.name = std::string(item.at("name").as_string());
      file.size = item.at("size").to_number<std::int64_t>();
      if (const auto* sha = item.if_contains("sha256")) file.sha256 = std::string(sha->as_string());
      files.push_back(file.toManifestJson());
    }
    // Kept as a member so that a later "reoffer" sends the very same file list.
    manifest_ = std::move(files);
    std::filesystem::create_directories(work_ / "inbox");
    co_await offer();
  }

  // The sender offers the task (again); the receiver accepts it and makes a new upload offer.
  asio::awaitable<void> offer() {
    // Counts the responses sent before this offer, so that an older answer is not taken for the
    // new one: on a first reoffer after one response this is 1, and only a second response counts.
    const std::size_t answered = messenger_.sentOf("transfer_response").size();
    TransferRequest request;
    // Assigns just the base part of the request, which says who the event comes from; the
    // request's own fields follow.
    static_cast<PeerEventOrigin&>(request) = sender_.origin();
    request.senderName = "Phone";
    request.senderPlatform = "iOS";
    // Task id, digest, creation time and files are the same on each call, so a reoffer describes
    // the same task and not a new one.
    request.task = json::object{{"taskId", task_.at("taskId")},
                                {"manifestDigest", std::string(64, 'a')},
                                {"fileCount", manifest_.size()},
                                {"createdAt", "2026-01-01T00:00:00.000Z"},
                                {"files", manifest_}};
    messenger_.emit(std::move(request));
    const std::string inbox = (work_ / "inbox").string();
    // Waits for one of two outcomes: the receiver asks for a decision, which is accepted here, or
    // it responds without asking. 5000 turns of at least 1 ms give it five seconds or more. The
    // pause in each turn hands the thread back to io; without it the receiver could not get on
    // with its work.
    for (int turn = 0; turn < 5000; ++turn) {
      if (receiver_->pendingRequest) {
        co_await receiver_->acceptPending(inbox);
        break;
      }
      if (messenger_.sentOf("transfer_response").size() > answered) break;
      co_await pause();
    }
    const auto responses = messenger_.sentOf("transfer_response");
    // Also reached when the wait ran out. The exception ends the program when it comes from start,
    // and becomes an "error" answer when it comes from a command.
    if (responses.size() <= answered || !responses.back().message.contains("backgroundHttpV1")) {
      throw StateError("The offer was not accepted with an upload offer");
    }
    const json::object& offer = responses.back().message.at("backgroundHttpV1").as_object();
    reply({{"port", offer.at("port")},
           {"token", offer.at("token")},
           {"taskId", task_.at("taskId")},
           {"inbox", inbox}});
  }

  // Runs one command and needs the receiver that start creates. The line is taken by value, so the
  // coroutine owns it across suspensions. Commands are spawned independently of each other, so a
  // client that depends on their order waits for each answer before sending the next.
  asio::awaitable<void> command(std::string line) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "state") {
      json::object out;
      json::array files;
      // Without an active task the answer has no "status" and an empty "files" array.
      if (receiver_->activeTask) {
        out["status"] = TransferTaskStatusValue::value(receiver_->activeTask->status);
        for (const TransferFile& file : receiver_->activeTask->fileList()) {
          files.push_back(json::object{{"disposition", TransferFileDispositionValue::value(file.disposition)},
                                       {"localPath", file.localPath},
                                       {"outputName", file.outputName.value_or("")}});
        }
      }
      out["files"] = std::move(files);
      json::array sent;
      for (const auto& message : messenger_.sent) {
        std::string type(message.message.at("type").as_string());
        // A control message gets its inner type appended, as "transfer_control:<type>", since the
        // outer type alone would not tell one control from another.
        if (type == "transfer_control" && message.message.contains("control")) {
          type += ":" + std::string(message.message.at("control").at("type").as_string());
        }
        sent.push_back(json::string(type));
      }
      out["sent"] = std::move(sent);
      reply(out);
    } else if (verb == "unavailable") {
      // Stays 0, the first file, when the command gives no index.
      std::int64_t index = 0;
      words >> index;
      TransferControl event;
      static_cast<PeerEventOrigin&>(event) = sender_.origin();
      event.taskId = std::string(task_.at("taskId").as_string());
      event.controlType = "source_unavailable";
      event.control = json::object{{"type", "source_unavailable"},
                                   {"fileIndex", index},
                                   {"fileId", "f" + std::to_string(index)},
                                   {"reason", "source_deleted"}};
      messenger_.emit(std::move(event));
      // At least 200 ms for the receiver to act on the event, so that a following "state" can show
      // the effect. The answer only says that the event was delivered, not what came of it.
      for (int turn = 0; turn < 200; ++turn) co_await pause();
      reply({{"ok", true}});
    } else if (verb == "reoffer") {
      // No reply here, because offer prints the answer itself.
      co_await offer();
    } else if (verb == "pause") {
      co_await receiver_->pause();
      reply({{"ok", true}});
    } else if (verb == "cancel") {
      co_await receiver_->cancel();
      reply({{"ok", true}});
    } else if (verb == "rss") {
      // VmRSS is the memory resident now, VmHWM its highest value so far.
      reply({{"rssKiB", statusKiB("VmRSS")}, {"peakKiB", statusKiB("VmHWM")}});
    } else {
      reply({{"error", "unknown command"}});
    }
  }

  // Either pointer is still null when "quit" arrives before start has got that far, for example
  // while the store is loading.
  void stop() {
    if (receiver_) receiver_->dispose();
    if (server_) server_->close();
  }

  // Declared ahead of the other members because their initializers take its executor; it is
  // therefore also destroyed after them. Public because main runs it.
  asio::io_context io;

 private:
  // Suspends the calling coroutine for a millisecond or more while other work on io goes on. It is
  // unrelated to the receiver's pause, which pauses the task.
  asio::awaitable<void> pause() {
    asio::steady_timer timer(io, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }

  struct Sender {
    std::string instanceId = "phone";
    std::string deviceKey;
    std::string identityPublicKey;
    PeerEventOrigin origin() const { return {instanceId, deviceKey, identityPublicKey}; }
    static Sender make() {
      // A fixed seed gives the same key pair on each run, so the sender stays the same device when
      // a work folder is used again. The key id is derived from the public key, which keeps the
      // two consistent.
      auto identity = identity::DeviceIdentityService::fromSeed(Bytes(32, 7));
      return {"phone", identity::DeviceIdentityService::keyIdForPublicKey(identity.publicKey()),
              identity.publicKey()};
    }
  };

  // Comes before the stores below, whose initializers build their paths from it.
  std::filesystem::path work_;
  json::object task_;
  json::array manifest_;
  SystemClock clock_{io.get_executor()};
  std::shared_ptr<platform::MethodChannelBus> bus_ =
      std::make_shared<platform::MethodChannelBus>(io.get_executor());
  hashing::SourceFileService sources_{platform::MethodChannel(bus_, "marrobel/source_documents")};
  hashing::Sha256Service sha256_;
  std::shared_ptr<platform::PreferenceStore> preferences_ =
      platform::PreferenceStore::open(work_ / "prefs.json");
  std::unique_ptr<store::TaskRepository> store_ =
      std::make_unique<store::TaskRepository>(platform::PreferenceStore::open(work_ / "store-prefs.json"),
                                              work_ / "support" / "marrobel.sqlite", clock_);
  hashing::FileFingerprintService fingerprints_{*store_, sources_, sha256_};
  receiving::ReceiveStorageService storage_{platform::MethodChannel(bus_, "marrobel/receive_storage"),
                                            sha256_};
  identity::TrustedDeviceRepository trusted_{*preferences_};
  platform::BackgroundLanTransfer background_{io.get_executor()};
  RecordingMessenger messenger_{io.get_executor()};
  Sender sender_ = Sender::make();
  std::shared_ptr<signaling::LocalHttpServer> server_;
  // Last, so it is destroyed first, while the services handed to it by reference still exist.
  std::unique_ptr<receiving::TransferReceiver> receiver_;
};

}  // namespace
}  // namespace marrobel::harness

int main(int argc, char** argv) {
  using namespace marrobel;
  if (argc != 3) {
    std::cerr << "usage: marrobel_upload_host <work folder> <task JSON file>\n";
    return 2;
  }
  const std::filesystem::path work = argv[1];
  // Made before the host is constructed, because the host's task store has its database path in
  // this folder.
  std::filesystem::create_directories(work / "support");
  auto task = boost::json::parse(harness::readFile(argv[2])).as_object();
  harness::UploadHost host(work, std::move(task));
  auto& io = host.io;
  // Written by a handler that runs inside io.run() on this thread and read after that returns, so
  // it needs no synchronization.
  bool failed = false;
  boost::asio::co_spawn(io, host.start(), [&](std::exception_ptr error) {
    if (!error) return;
    std::cerr << "start failed: " << errorText(error) << std::endl;
    failed = true;
    io.stop();
  });
  // Keeps io.run() from returning while there is nothing to do between two commands.
  auto guard = boost::asio::make_work_guard(io);
  // Reading standard input blocks, so it has its own thread, which touches the host only through
  // work posted to io. End of input leaves the loop just as "quit" does.
  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
      // The line is copied into the handler, because the next getline overwrites it, possibly
      // before the handler runs.
      boost::asio::post(io, [&host, &io, line] {
        boost::asio::co_spawn(io, host.command(line), [](std::exception_ptr error) {
          // A failed command is answered with its error and the program goes on taking commands.
          if (error) harness::reply({{"error", errorText(error)}});
        });
      });
    }
    boost::asio::post(io, [&] {
      host.stop();
      guard.reset();
      io.stop();
    });
  });
  io.run();
  // The input thread refers to host, io and guard on this stack, so it has to end before they go.
  input.join();
  return failed ? 1 : 0;
}
