/*
 * Drives peer connections over real sockets in unit tests, with one event loop turned by the
 * test's own thread. Coroutines launched by start or by the hand-driven peer are only queued from
 * the test, and move on when runUntil turns the loop. Results land in shared or public records,
 * such as an Outcome, the fake host's lists or the raw peer's received messages, which the test
 * reads between turns. A second part runs a Python script as an outside process against a server
 * on the same loop, and builds a ready-locked task for transfer tests.
 */
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/transfer_task.hpp"
#include "app/services/identity/device_identity_service.hpp"
#include "app/services/peer/peer_connection_set.hpp"
#include "app/services/peer/peer_messenger.hpp"
#include "app/services/peer/peer_protocol.hpp"
#include "app/services/peer/peer_socket.hpp"
#include "app/utils/bytes.hpp"
#include "app/utils/clock.hpp"
#include "app/utils/errors.hpp"
#include "app/utils/json.hpp"
#include "app/utils/time.hpp"
#include "support/recording_messenger.hpp"

#include "app/services/peer/imports.hpp"
namespace marrobel {
using namespace marrobel::peer;
}  // namespace marrobel

namespace marrobel::testing {

using namespace std::chrono_literals;

// The clock is held by reference, so it must outlive the returned source and whatever service
// keeps that source.
inline NowSource nowFrom(Clock& clock) {
  return [&clock] { return toDateTime(clock.systemNow()); };
}

// A fixed identity per seed byte, signing at the clock's time.
inline DeviceIdentityService identityFor(std::uint8_t seedByte, Clock& clock) {
  // The same byte yields the same seed, so peers that must differ within a test need different
  // bytes.
  Bytes seed(32, seedByte);
  return DeviceIdentityService::fromSeed(seed, nowFrom(clock));
}

// The announcement map, as the signaling client builds it.
inline boost::json::object announcement(const std::string& type, const std::string& instanceId,
                                        const DeviceIdentityService& identity, const std::string& name,
                                        int port) {
  boost::json::object out;
  out["type"] = type;
  out["service"] = "marrobel-peer";
  // Version 1 is the default here; a caller needing another one overwrites the field in the
  // returned object, as identityPayload does.
  out["protocolVersion"] = 1;
  out["instanceId"] = instanceId;
  out["deviceKey"] = identity.keyId();
  out["identityPublicKey"] = identity.publicKey();
  out["name"] = name;
  out["platform"] = "Linux";
  out["browser"] = "";
  out["webSocketPort"] = port;
  out["onlineSince"] = nullptr;
  out["capabilities"] = boost::json::object{{"standaloneTrustedPairing", true}};
  return out;
}

// Runs the loop until `done` holds, for at most `limit` of real time; with a manual clock and a step, time
// moves by `step` between turns (so polls and waits progress while sockets work).
inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                     ManualClock* clock = nullptr, Duration step = Duration::zero(),
                     std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is checked before the first turn, so one that already holds returns true without
  // running the loop or moving the clock.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // An io_context that ran out of work is stopped, and run_for would then return at once without
    // running handlers queued since. The restart clears that state before each turn.
    io.restart();
    io.run_for(1ms);
    // Manual time follows turns, not real milliseconds: with a step of 100 ms, 50 turns move the
    // clock by 5 s however long they really took.
    if (clock != nullptr && step > Duration::zero()) clock->advance(step);
  }
  return true;
}

// The outcome of a coroutine started by a test.
template <typename T>
struct Outcome {
  bool done = false;
  // optional<void> is not allowed, so a void coroutine stores a bool instead. The value stays
  // empty when the coroutine throws, so check it or the error once done is true.
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  std::exception_ptr error;
};

// The wrapper captures nothing and takes everything as parameters. Parameters are kept in the
// coroutine frame, while captures would live in the lambda object, which is gone once this
// function returns and before the coroutine has finished.
template <typename T>
std::shared_ptr<Outcome<T>> start(boost::asio::io_context& io, boost::asio::awaitable<T> operation) {
  auto out = std::make_shared<Outcome<T>>();
  auto wrapper = [](std::shared_ptr<Outcome<T>> out,
                    boost::asio::awaitable<T> op) -> boost::asio::awaitable<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        out->value.emplace(true);
      } else {
        out->value.emplace(co_await std::move(op));
      }
    } catch (...) {
      out->error = std::current_exception();
    }
    // Set last and on both paths, so a test that sees done also finds the value or the error in
    // place.
    out->done = true;
  };
  boost::asio::co_spawn(io, wrapper(out, std::move(operation)), [](std::exception_ptr) {});
  return out;
}

// The signaling client as the connections see it.
class FakeHost : public PeerConnectionHost {
 public:
  FakeHost(std::string instanceId, DeviceIdentityService identity, std::string name = "Test device")
      : instanceId_(std::move(instanceId)), identity_(std::move(identity)), name_(std::move(name)) {}

  bool isDisposed() const override { return disposed; }
  std::uint64_t runtimeGeneration() const override { return generation; }
  bool isOnline() const override { return online; }
  const std::string& instanceId() const override { return instanceId_; }
  const std::string& deviceName() const override { return name_; }
  boost::json::object identityPayload(const std::string& type, int version) const override {
    auto out = announcement(type, instanceId_, identity_, name_, port);
    // Replaces the version that announcement filled in, keeping the other fields.
    out["protocolVersion"] = version;
    return out;
  }
  std::optional<PeerRecordView> peerRecord(const std::string& instanceId) const override {
    auto found = records.find(instanceId);
    if (found == records.end()) return std::nullopt;
    return found->second;
  }
  void requestReceivers() override { ++discoverRequests; }
  void markPeerSeen(const std::string& instanceId) override { seen.push_back(instanceId); }
  void rememberPeerFromHello(const PeerHelloAnnouncement& hello) override {
    hellos.push_back(hello);
    // With this switched off the hello is still listed in hellos, but peerRecord keeps answering
    // from the earlier records. With it on, a later hello from the same instance replaces the
    // record.
    if (rememberHellos) {
      records[hello.instanceId] =
          PeerRecordView{hello.address,   hello.webSocketPort,     hello.protocolVersion,
                         hello.deviceKey, hello.identityPublicKey, hello.name};
    }
  }
  void cancelPrewarm(const std::string& instanceId) override { prewarmCancelled.push_back(instanceId); }
  void lastConnectionRemoved(const std::string& instanceId) override { emptied.push_back(instanceId); }
  void emit(PeerEvent event) override { events.push_back(std::move(event)); }

  // Makes a peer known at a loopback port without any hello having arrived, replacing an existing
  // record for that id.
  void addRecord(const std::string& instanceId, int recordPort, const DeviceIdentityService& identity) {
    records[instanceId] =
        PeerRecordView{"127.0.0.1", recordPort, 1, identity.keyId(), identity.publicKey(), "Recorded peer"};
  }
  // Copies the events of one alternative of the PeerEvent variant, in the order they were emitted;
  // the others are skipped.
  template <typename Event>
  std::vector<Event> eventsOf() const {
    std::vector<Event> out;
    for (const auto& event : events) {
      if (const auto* typed = std::get_if<Event>(&event)) out.push_back(*typed);
    }
    return out;
  }
  std::vector<std::string> errorCodes() const {
    std::vector<std::string> out;
    for (const auto& event : eventsOf<PeerErrorEvent>()) out.push_back(event.code);
    return out;
  }

  // Tests may change these settings in the middle of a run; the methods above read them at each
  // call, so the next call sees the new value.
  bool disposed = false;
  std::uint64_t generation = 0;
  bool online = true;
  int port = 8787;
  bool rememberHellos = true;
  int discoverRequests = 0;
  std::map<std::string, PeerRecordView> records;
  std::vector<std::string> seen;
  std::vector<PeerHelloAnnouncement> hellos;
  std::vector<std::string> prewarmCancelled;
  std::vector<std::string> emptied;
  std::vector<PeerEvent> events;

 private:
  std::string instanceId_;
  DeviceIdentityService identity_;
  std::string name_;
};

// A hand-driven peer on a bare socket: sends exactly the texts a test gives it and records what arrives.
class RawPeer {
 public:
  RawPeer(boost::asio::io_context& io, std::string instanceId, DeviceIdentityService identity)
      : io_(io), instanceId(std::move(instanceId)), identity(std::move(identity)) {}

  // Dials 127.0.0.1:port and starts reading.
  bool dial(int port) {
    auto opened = start(io_, PeerSocket::dial(io_.get_executor(), "127.0.0.1", port));
    // Both a timeout and a dial that threw give false: the first leaves done unset, the second
    // leaves the value empty.
    if (!runUntil(io_, [&] { return opened->done; })) return false;
    if (!opened->value) return false;
    adopt(*opened->value);
    return true;
  }

  void adopt(std::shared_ptr<PeerSocket> socket) {
    this->socket = std::move(socket);
    // The reader shares the state instead of holding this object, so it can still write its
    // results if the peer is destroyed while a read is pending.
    auto state = state_;
    auto reader = [](std::shared_ptr<PeerSocket> socket,
                     std::shared_ptr<State> state) -> boost::asio::awaitable<void> {
      while (true) {
        auto message = co_await socket->read(4 * 1024 * 1024);
        if (!message) break;
        boost::system::error_code error;
        auto value = jsonParsePeerText(message->data, error);
        // Texts that fail to parse or are not JSON objects are dropped, so received can hold fewer
        // entries than messages that arrived.
        if (!error && value.is_object()) state->received.push_back(value.get_object());
      }
      state->ended = true;
      state->close = socket->peerCloseReason();
    };
    boost::asio::co_spawn(io_, reader(this->socket, state), [](std::exception_ptr) {});
  }

  std::string signedText(const boost::json::object& message) const {
    return PeerProtocol::signedText(identity, message, 1);
  }
  // Needs a socket from dial or adopt. The text is only queued here, so the loop must turn before
  // anything is written.
  void sendText(std::string text) {
    auto sending = [](std::shared_ptr<PeerSocket> socket, std::string text) -> boost::asio::awaitable<void> {
      co_await socket->writeText(std::move(text));
    };
    boost::asio::co_spawn(io_, sending(socket, std::move(text)), [](std::exception_ptr) {});
  }
  // Returns the exact text sent, so a test can send the same signed message again or compare it.
  std::string sendSigned(const boost::json::object& message) {
    auto text = signedText(message);
    sendText(text);
    return text;
  }
  // The port is merely announced; this class opens no listener on it.
  boost::json::object hello(const std::string& type = "hello", int port = 9999) const {
    return announcement(type, instanceId, identity, "Raw peer", port);
  }

  const std::vector<boost::json::object>& received() const { return state_->received; }
  std::optional<boost::json::object> lastOfType(const std::string& type) const {
    // Searches from the newest message back, and skips messages that carry no type.
    for (auto it = state_->received.rbegin(); it != state_->received.rend(); ++it) {
      if (it->contains("type") && it->at("type").as_string() == type) return *it;
    }
    return std::nullopt;
  }
  bool ended() const { return state_->ended; }
  std::optional<std::pair<std::uint16_t, std::string>> closeReason() const { return state_->close; }

  std::shared_ptr<PeerSocket> socket;

 private:
  struct State {
    std::vector<boost::json::object> received;
    bool ended = false;
    std::optional<std::pair<std::uint16_t, std::string>> close;
  };
  boost::asio::io_context& io_;

 public:
  std::string instanceId;
  DeviceIdentityService identity;

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace marrobel::testing

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/models/transfer_manifest.hpp"
#include "app/models/transfer_task.hpp"

namespace marrobel::testing {

// The peer written independently in Python (Debian's python3-cryptography and python3-websockets), kept
// beside this header.
inline constexpr const char* kPython = "/usr/bin/python3";

// False when the interpreter is missing or either import fails, since the command exits with 0
// only if both succeed.
inline bool pythonHasModules() {
  if (!std::filesystem::exists(kPython)) return false;
  const std::string command = std::string(kPython) + " -c 'import cryptography, websockets' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

inline std::filesystem::path independentPeerScript() {
  // With a data directory of tests/data this gives tests/unit/peer/independent_peer.py. The
  // directory must have no trailing slash, as parent_path would then remove only the slash.
  return std::filesystem::path(MARROBEL_TEST_DATA_DIR).parent_path() / "unit" / "peer" /
         "independent_peer.py";
}

// How a run of the Python peer ended: whether it ended in time, its exit status and what it printed.
struct PythonPeerRun {
  bool done = false;
  // Holds what std::system returns, which on Linux is a wait status: 0 for success, but 256 for an
  // exit code of 1.
  int status = -1;
  std::string output;
};

// Runs the Python peer on a helper thread against the server on 127.0.0.1:`port`, addressing the receiver
// `receiverId`, while the loop runs (for at most a minute). Use inside ASSERT_NO_FATAL_FAILURE.
inline void runPythonPeer(boost::asio::io_context& io, int port, const std::string& receiverId,
                          const std::string& outputPrefix, PythonPeerRun& run) {
  std::string outputName = "/tmp/" + outputPrefix + "-XXXXXX";
  // Overwrites the six X characters in place with a unique suffix and creates the file, which is
  // why the name is a writable string. The descriptor is closed because the shell opens the file
  // again by name.
  const int fd = mkstemp(outputName.data());
  ASSERT_GE(fd, 0);
  close(fd);
  const auto script = independentPeerScript();
  std::atomic<bool> finished{false};
  // std::system blocks until the script ends. On the calling thread it would stop the loop, and
  // the server could not answer the script.
  std::thread runner([&] {
    const std::string command = std::string(kPython) + " " + script.string() + " " + std::to_string(port) +
                                " " + receiverId + " >" + outputName + " 2>&1";
    run.status = std::system(command.c_str());
    finished = true;
  });
  run.done = runUntil(
      io, [&] { return finished.load(); }, nullptr, {}, std::chrono::milliseconds(60000));
  // Must come before the output is read and before the locals captured by the thread go away;
  // status and output are complete only after it.
  runner.join();
  std::ifstream in(outputName);
  std::stringstream output;
  output << in.rdbuf();
  std::filesystem::remove(outputName);
  run.output = output.str();
}

// An outgoing task of `count` small files for the receiver `destination`, locked (digest set).
inline TransferTask taskWithFiles(int count, const std::string& destination = "peer-b",
                                  const std::string& taskId = "mx1k2-abc") {
  std::vector<TransferFile> files;
  // The count must not be negative: the cast would make it huge and reserve would throw. Zero
  // gives a task with no files.
  files.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    TransferFile file;
    file.id = taskId + "-" + std::to_string(i);
    file.name = "file-" + std::to_string(i) + ".txt";
    file.localPath = "/tmp/none/" + file.name;
    // Sizes and times differ by index, so files can be told apart: index 2 has id mx1k2-abc-2,
    // size 102 and a time ending in 002. Nothing is created at the local path.
    file.size = 100 + i;
    file.mimeType = "text/plain";
    file.modifiedAt = 1700000000000 + i;
    files.push_back(std::move(file));
  }
  TransferTask task;
  task.taskId = taskId;
  task.createdAt = fromEpochMillis(1700000000000);
  task.updatedAt = task.createdAt;
  task.destinationInstanceId = destination;
  task.destinationName = "Receiver";
  task.status = TransferTaskStatus::waitingReceiver;
  task.files = makeTransferFileList(std::move(files));
  // Locks at the fixed creation time instead of the current time, so the inputs do not change
  // between runs.
  return TransferManifest::lock(task, task.createdAt);
}

}  // namespace marrobel::testing
