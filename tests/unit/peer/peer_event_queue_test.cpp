/*
 * Runs PeerEventQueue on an io_context that moves only when a test polls it, so a burst of add
 * calls can be inspected before the handler sees anything. Events go in through add, wait under
 * the count given by pending, and come out as text lines in a vector, which makes order and
 * merging comparable in one assertion. The cases cover which progress reports collapse into one
 * entry, which stay separate, and what becomes of events still waiting when the queue is
 * destroyed.
 */
#include "app/services/peer/peer_event_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "app/services/peer/imports.hpp"
namespace marrobel {
using namespace marrobel::peer;
}  // namespace marrobel

namespace marrobel::testing {
namespace {

namespace json = boost::json;

TransferControl progress(const std::string& from, const std::string& taskId, const std::string& kind,
                         const std::string& fileId, std::int64_t offset) {
  TransferControl event;
  event.fromClientId = from;
  event.taskId = taskId;
  event.controlType = kind;
  event.fileId = fileId;
  event.offset = offset;
  // The values are repeated as JSON because describe reads fileId and offset from control, not
  // from the typed fields. A merge that updated only the typed fields would therefore show up as
  // an old offset.
  event.control = {{"type", kind}, {"taskId", taskId}, {"fileId", fileId}, {"offset", offset}};
  return event;
}

TaskControl control(const std::string& action) {
  TaskControl event;
  event.fromClientId = "peer-a";
  event.taskId = "t1";
  event.action = action;
  return event;
}

// One line per delivered event: its type and what tells it apart.
std::string describe(const PeerEvent& event) {
  if (const auto* c = std::get_if<TransferControl>(&event)) {
    std::string out = c->fromClientId + " " + c->taskId + " " + c->controlType;
    // if_contains gives null for an absent member, so a report without a file or offset prints
    // just sender, task and kind.
    if (const auto* fileId = c->control.if_contains("fileId")) out += " " + std::string(fileId->as_string());
    if (const auto* offset = c->control.if_contains("offset"))
      out += " @" + std::to_string(offset->as_int64());
    return out;
  }
  if (const auto* t = std::get_if<TaskControl>(&event)) return "task_control " + t->action;
  return std::string(peerEventType(event));
}

class PeerEventQueueTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the queue goes before the context and the vector
  // its handler writes to.
  boost::asio::io_context io;
  std::vector<std::string> delivered;
  PeerEventQueue queue{io.get_executor(),
                       [this](const PeerEvent& event) { delivered.push_back(describe(event)); }};
};

TEST_F(PeerEventQueueTest, ProgressIsMergedPerPeerTaskKindAndFileWhileOtherEventsKeepTheirOrder) {
  queue.add(control("pause"));
  for (std::int64_t offset = 1; offset <= 10000; ++offset) {
    queue.add(progress("peer-a", "t1", "receive_progress", "f1", offset));
    queue.add(progress("peer-a", "t1", "checkpoint", "f1", offset));
    // Added halfway: offsets 5001 to 10000 still merge into the two entries ahead of it, so @10000
    // is delivered before resume.
    if (offset == 5000) queue.add(control("resume"));
  }
  queue.add(progress("peer-a", "t1", "checkpoint", "f2", 7));
  queue.add(progress("peer-b", "t1", "receive_progress", "f1", 3));
  queue.add(progress("peer-a", "t2", "receive_progress", "f1", 4));
  // Reports that are not progress are never merged.
  queue.add(progress("peer-a", "t1", "file_complete_ack", "f1", 0));
  queue.add(progress("peer-a", "t1", "file_complete_ack", "f1", 0));
  queue.add(control("cancel"));
  EXPECT_TRUE(delivered.empty());  // nothing is delivered inline
  // The 20,000 loop reports make two entries; pause, resume, three reports with another file, peer
  // or task, two acks and cancel make the other eight.
  EXPECT_EQ(queue.pending(), 10u);

  io.poll();
  // A merged report keeps the place of its first arrival and carries the latest value.
  EXPECT_EQ(delivered, (std::vector<std::string>{
                           "task_control pause",
                           "peer-a t1 receive_progress f1 @10000",
                           "peer-a t1 checkpoint f1 @10000",
                           "task_control resume",
                           "peer-a t1 checkpoint f2 @7",
                           "peer-b t1 receive_progress f1 @3",
                           "peer-a t2 receive_progress f1 @4",
                           "peer-a t1 file_complete_ack f1 @0",
                           "peer-a t1 file_complete_ack f1 @0",
                           "task_control cancel",
                       }));
  EXPECT_EQ(queue.pending(), 0u);

  // After a delivery the next report is delivered on its own again.
  delivered.clear();
  queue.add(progress("peer-a", "t1", "receive_progress", "f1", 10001));
  // An io_context that ran out of work stays stopped, and poll would run nothing without this
  // restart.
  io.restart();
  io.poll();
  EXPECT_EQ(delivered, std::vector<std::string>{"peer-a t1 receive_progress f1 @10001"});
}

TEST_F(PeerEventQueueTest, NetworkProgressIsMergedPerTaskAndProgressWithoutFileIsNot) {
  TransferControl network;
  network.fromClientId = "peer-a";
  network.taskId = "t1";
  network.controlType = "background_http_network_progress";
  for (int i = 0; i < 100; ++i) {
    network.control = {{"type", network.controlType}, {"receivedBytes", i}};
    queue.add(network);
  }
  TransferControl noFile = network;
  noFile.controlType = "checkpoint";
  noFile.control = {{"type", "checkpoint"}};
  queue.add(noFile);
  queue.add(noFile);
  // One entry for the hundred network reports, plus two for the checkpoints that have no fileId to
  // merge by.
  EXPECT_EQ(queue.pending(), 3u);
  io.poll();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0], "peer-a t1 background_http_network_progress");
}

TEST_F(PeerEventQueueTest, AQueueDestroyedBeforeItsTurnDeliversNothing) {
  std::vector<std::string> late;
  {
    // Shares the fixture's io_context, which outlives it, so work left over from add would run in
    // the poll below.
    PeerEventQueue shortLived(io.get_executor(),
                              [&](const PeerEvent& event) { late.push_back(describe(event)); });
    shortLived.add(control("pause"));
  }
  io.poll();
  EXPECT_TRUE(late.empty());
}

}  // namespace
}  // namespace marrobel::testing
