// The event queue between the SCM's control handler, the service handler and its waiter task.
#include "platform/service_host.h"

namespace korvo {

void serviceEvents::post(const changeRequest& request) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(event{request, Error()});
  }
  changed_.notify_all();
}

bool serviceEvents::postResult(Error result) {
  {
    std::lock_guard lock(mu_);
    if (resultPosted_) return false;
    resultPosted_ = true;
    events_.push_back(event{std::nullopt, std::move(result)});
  }
  changed_.notify_all();
  return true;
}

std::optional<serviceEvents::event> serviceEvents::next(clock::time_point deadline) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return !events_.empty(); };
  // A deadline of "never" is waited for without a clock: converting it can overflow.
  if (deadline == clock::time_point::max()) changed_.wait(lock, ready);
  else if (!changed_.wait_until(lock, deadline, ready)) return std::nullopt;
  event e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<Error> serviceEvents::waitResult(clock::time_point deadline) {
  std::unique_lock lock(mu_);
  auto found = [&] {
    for (auto it = events_.begin(); it != events_.end(); ++it)
      if (!it->request) return it;
    return events_.end();
  };
  if (!changed_.wait_until(lock, deadline, [&] { return found() != events_.end(); })) return std::nullopt;
  auto it = found();
  Error result = std::move(it->result);
  events_.erase(it);
  return result;
}

}  // namespace korvo
