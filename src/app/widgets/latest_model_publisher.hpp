#pragma once

#include <QMetaObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "app/screens/imports.hpp"

namespace marrobel::screens {

// Hands the models a state makes on the core loop to its view on the GUI thread, keeping only the newest:
// however many arrive while the GUI is busy, the view is rebuilt once, from the latest. A burst of changes
// (a thousand devices appearing at once) then costs a few rebuilds instead of one per change, each of which
// would otherwise wait in the GUI's queue with its own copy of the rows.
template <typename View, typename Model>
std::function<void(std::shared_ptr<const Model>)> latestModelPublisher(View* view) {
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<const Model> latest;
    bool queued = false;
  };
  auto slot = std::make_shared<Slot>();
  QPointer<View> target(view);
  return [target, slot](std::shared_ptr<const Model> model) {
    {
      std::lock_guard lock(slot->mutex);
      slot->latest = std::move(model);
      if (slot->queued) return;
      slot->queued = true;
    }
    View* receiver = target.data();
    if (receiver == nullptr) return;
    QMetaObject::invokeMethod(
        receiver,
        [target, slot] {
          std::shared_ptr<const Model> latest;
          {
            std::lock_guard lock(slot->mutex);
            latest = std::move(slot->latest);
            slot->queued = false;
          }
          if (!target.isNull() && latest) target->showModel(latest);
        },
        Qt::QueuedConnection);
  };
}

}  // namespace marrobel::screens
