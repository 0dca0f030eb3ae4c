/*
 * Collects peer events in a vector and hands them to the consumer in batches from a task posted to
 * the executor. The first add after a flush posts that task, and later adds only append to the
 * batch or overwrite an entry in it. The posted task holds a weak pointer to the shared state, so
 * it does nothing once the queue is gone.
 */
#include "app/services/peer/peer_event_queue.hpp"

#include <boost/asio/post.hpp>

#include "app/utils/errors.hpp"
#include "app/utils/log.hpp"

#include "app/services/peer/imports.hpp"

namespace marrobel::peer {

PeerEventQueue::PeerEventQueue(boost::asio::any_io_executor executor,
                               std::function<void(const PeerEvent&)> deliver)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

PeerEventQueue::~PeerEventQueue() {
  // A delivery already posted finds no consumer.
  state_->deliver = nullptr;
}

std::optional<std::string> PeerEventQueue::coalescingKey(const PeerEvent& event) {
  const auto* control = std::get_if<TransferControl>(&event);
  if (control == nullptr) return std::nullopt;
  const std::string& kind = control->controlType;
  std::string key = control->fromClientId;
  key.push_back('\0');
  key += control->taskId;
  key.push_back('\0');
  key += kind;
  if (kind == "receive_progress" || kind == "checkpoint") {
    // Per file: a later file's report must not hide the last one of an earlier file.
    if (control->fileId.empty()) return std::nullopt;
    key.push_back('\0');
    key += control->fileId;
    return key;
  }
  if (kind == "background_http_network_progress") return key;
  return std::nullopt;
}

void PeerEventQueue::add(PeerEvent event) {
  State& state = *state_;
  if (std::optional<std::string> key = coalescingKey(event)) {
    // The stored index is the place push_back fills below: with two events waiting, a new key gets
    // slot 2. A replacement needs no new post, because the event it overwrites already has a
    // delivery scheduled.
    auto [slot, added] = state.slots.try_emplace(std::move(*key), state.waiting.size());
    if (!added) {
      state.waiting[slot->second] = std::move(event);
      return;
    }
  }
  state.waiting.push_back(std::move(event));
  if (state.scheduled) return;
  state.scheduled = true;
  boost::asio::post(executor_, [weak = std::weak_ptr<State>(state_)] {
    if (auto state = weak.lock()) flush(state);
  });
}

std::size_t PeerEventQueue::pending() const {
  return state_->waiting.size();
}

void PeerEventQueue::flush(const std::shared_ptr<State>& state) {
  // The batch is taken out and the state reset before the first delivery, so an event the consumer
  // adds meanwhile starts a new batch with its own post. The slots must go with it, since they
  // index the old vector.
  std::vector<PeerEvent> batch = std::move(state->waiting);
  state->waiting.clear();
  state->slots.clear();
  state->scheduled = false;
  for (const PeerEvent& event : batch) {
    if (!state->deliver) return;
    try {
      state->deliver(event);
    } catch (...) {
      logWarning("Peer event delivery failed: " + errorText(std::current_exception()));
    }
  }
}

}  // namespace marrobel::peer
