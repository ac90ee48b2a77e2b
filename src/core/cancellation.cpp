/*
 * Runs registered interruptions under one mutex, which makes cancelling, registering and
 * unregistering exclude one another.
 */
#include "core/cancellation.h"

namespace corvanel {

void Cancellation::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_.store(true, std::memory_order_release);
  for (const auto& interrupt : interruptions_) interrupt();
}

Cancellation::Registration::~Registration() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mutex_);
  owner_->interruptions_.erase(entry_);
}

void Cancellation::on_cancel(std::function<void()> interrupt, Registration& registration) const {
  std::lock_guard lock(mutex_);
  // Tested under the lock, so a racing cancel() has either raised the flag already or will find
  // the new entry.
  if (cancelled()) {
    interrupt();
    return;
  }
  registration.entry_ = interruptions_.insert(interruptions_.end(), std::move(interrupt));
  registration.owner_ = this;
}

}  // namespace corvanel
