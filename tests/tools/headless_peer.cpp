// A headless peer: the signaling core of one device without windows, driven by simple commands on standard
// input, so end-to-end tests can run real processes (one per network namespace). It links the program's own
// library, so it runs the very code the program runs:
//   marrobel_headless_peer <instance id> [<device name>]
// Commands, one per line: "status", "receivers", "endpoint <id>", "age <id>", "connected <id>" (an
// authenticated connection is open), "control <id>" (a routed task_control "pause"), "offer <id> <count>"
// (requestTransfer of <count> small files; answers at once with the wall-clock start), "events" (counts of
// the message stream's event types, and the file count, sender and wall-clock arrival of the last
// "transfer_request"), "quit". Every answer is one line "@@ <compact JSON>"; other output of the program does
// not start with "@@ ".

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/serialize.hpp>

#include <iostream>
#include <sstream>
#include <thread>

#include "app/services/signaling/signaling_client.hpp"
#include "app/utils/async.hpp"
#include "app/utils/bytes.hpp"
#include "app/utils/clock.hpp"
#include "app/utils/heap.hpp"
#include "unit/peer/peer_test_support.hpp"
#include "unit/signaling/signaling_client_test_access.hpp"

#include "app/services/signaling/imports.hpp"
namespace marrobel {
using namespace marrobel::signaling;
}  // namespace marrobel

namespace marrobel {
namespace {

void answer(const boost::json::object& object) {
  std::cout << "@@ " << boost::json::serialize(object) << std::endl;
}

const char* statusName(SignalingStatus status) {
  switch (status) {
    case SignalingStatus::connecting:
      return "connecting";
    case SignalingStatus::online:
      return "online";
    case SignalingStatus::offline:
      return "offline";
  }
  return "unknown";
}

int run(const std::string& id, const std::string& name) {
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  SystemClock clock(io.get_executor());
  auto seed = secureRandomBytes(DeviceIdentityService::seedLength);
  SignalingClient client(io.get_executor(), clock, name, DeviceIdentityService::fromSeed(seed), id);
  spawnLogged(io.get_executor(), client.connect(), "connect");

  boost::json::object eventCounts;
  boost::json::object lastRequest;
  // When the last offer was handed to the client, its task built (epoch milliseconds).
  std::int64_t offerRequestedAtMs = 0;
  auto subscription = client.messages().subscribe([&](const PeerEvent& event) {
    const std::string type(peerEventType(event));
    auto* count = eventCounts.if_contains(type);
    eventCounts[type] = count != nullptr ? count->as_int64() + 1 : 1;
    if (const auto* request = std::get_if<TransferRequest>(&event)) {
      lastRequest = {{"files", request->task.at("files").as_array().size()},
                     {"senderClientId", request->fromClientId},
                     {"atMs", toEpochMillis(toDateTime(clock.systemNow()))}};
    }
  });

  auto handle = [&](const std::string& line) {
    std::istringstream words(line);
    std::string command;
    std::string argument;
    words >> command >> argument;
    boost::json::object out;
    if (command == "status") {
      out["status"] = statusName(client.status());
      out["instanceId"] = client.instanceId();
      out["httpPort"] =
          client.httpPort() ? boost::json::value(*client.httpPort()) : boost::json::value(nullptr);
      out["discoveryPort"] =
          client.discoveryPort() ? boost::json::value(*client.discoveryPort()) : boost::json::value(nullptr);
    } else if (command == "receivers") {
      boost::json::array ids;
      for (const auto& receiver : client.receivers()) ids.emplace_back(receiver.instanceId);
      out["receivers"] = std::move(ids);
    } else if (command == "endpoint") {
      auto endpoint = client.peerEndpoint(argument);
      out["endpoint"] = endpoint ? boost::json::value(*endpoint) : boost::json::value(nullptr);
    } else if (command == "age") {
      auto age = SignalingClientTestAccess::lastSeenAge(client, argument);
      out["ageMs"] = age ? boost::json::value(age->count()) : boost::json::value(nullptr);
    } else if (command == "connected") {
      out["connected"] = client.hasOpenConnectionFor(argument);
    } else if (command == "control") {
      client.sendTaskControl("pause", argument, "task-control-1");
      out["sent"] = true;
    } else if (command == "offer") {
      int count = 0;
      words >> count;
      out["startedAtMs"] = toEpochMillis(toDateTime(clock.systemNow()));
      auto offering = [&client, &clock, &offerRequestedAtMs, argument,
                       count]() -> boost::asio::awaitable<void> {
        auto task = testing::taskWithFiles(count, argument, "mx1k2-headless");
        offerRequestedAtMs = toEpochMillis(toDateTime(clock.systemNow()));
        auto requesting = client.requestTransfer(std::move(task));
        const bool queued = co_await std::move(requesting);
        if (!queued) std::cerr << "The offer was not queued" << std::endl;
      };
      // Started after the answer is out: a coroutine runs at once up to its first wait, and building and
      // locking a large task takes seconds on a busy machine.
      boost::asio::post(io, [&io, offering = std::move(offering)]() mutable {
        spawnLogged(io.get_executor(), std::move(offering), "Headless offer");
      });
    } else if (command == "events") {
      out["counts"] = eventCounts;
      out["lastRequest"] = lastRequest;
      out["offerRequestedAtMs"] = offerRequestedAtMs;
    } else if (command == "quit") {
      client.dispose();
      out["quit"] = true;
      answer(out);
      guard.reset();
      io.stop();
      return;
    } else {
      out["error"] = "unknown command";
    }
    answer(out);
  };

  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      const bool quit = line == "quit";
      boost::asio::post(io, [&handle, line] { handle(line); });
      if (quit) return;
    }
    boost::asio::post(io, [&handle] { handle("quit"); });
  });
  io.run();
  input.join();
  return 0;
}

}  // namespace
}  // namespace marrobel

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || argv[1][0] == '\0') {
    std::cerr << "usage: " << argv[0] << " <instance id> [<device name>]" << std::endl;
    return 2;
  }
  marrobel::tuneHeapForLargeMessages();
  const std::string id = argv[1];
  return marrobel::run(id, argc == 3 ? std::string(argv[2]) : id);
}
