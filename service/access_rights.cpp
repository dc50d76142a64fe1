#include "access_rights.h"

#include "thread_signals.h"

#include <algorithm>

namespace pelta_service {

access_rights::access_rights(access_asker ask, std::vector<std::string> this_host)
    : ask_(std::move(ask)), this_host_(std::move(this_host)) {
  if (this_host_.empty()) this_host_.push_back("127.0.0.1");
  if (ask_) thread_ = std::thread([this] { ask_again(); });
}

access_rights::~access_rights() { stop(); }

void access_rights::stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  answered_.notify_all();
  const std::lock_guard<std::mutex> lock(joining_);
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> access_rights::addresses_of(const client &who) const {
  switch (who.from) {
    case client::origin::local:
      return this_host_;
    case client::origin::ipv4:
    case client::origin::ipv6:
      return {address_text(who)};
    case client::origin::unknown:
      break;
  }
  return {""};
}

// Asked on the thread that asks, never on the caller's: a service out of
// reach must not hold up a client's call beyond what it can wait.
void access_rights::ask_later(const key &asked) {
  if (std::find(to_ask_.begin(), to_ask_.end(), asked) != to_ask_.end()) return;
  to_ask_.push_back(asked);
  wake_.notify_one();
}

std::vector<std::string> access_rights::read_only(const client &who, const std::vector<std::string> &devices) {
  if (!ask_) return {};
  const std::vector<std::string> addresses = addresses_of(who);
  std::unique_lock<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  for (const std::string &address : addresses) {
    for (const std::string &device : devices) {
      const auto found = answers_.find({address, device});
      if (found == answers_.end() || now - found->second.asked >= kept) ask_later({address, device});
    }
  }
  // A device by its own answer: some address of the caller's may write to it.
  const auto writes_to = [&](const std::string &device) -> std::optional<bool> {
    bool every_one_answered = true;
    for (const std::string &address : addresses) {
      const auto found = answers_.find({address, device});
      if (found == answers_.end()) {
        every_one_answered = false;
      } else if (found->second.write) {
        return true;
      }
    }
    return every_one_answered ? std::optional<bool>(false) : std::nullopt;
  };
  const auto all_answered = [&] {
    return std::all_of(devices.begin(), devices.end(),
                       [&](const std::string &device) { return writes_to(device).has_value(); });
  };
  // A first call waits for a while; what is not answered then is refused.
  if (!all_answered()) answered_.wait_for(lock, first_answer_wait, [&] { return stopping_ || all_answered(); });
  std::vector<std::string> refused;
  for (const std::string &device : devices) {
    if (!writes_to(device).value_or(false)) refused.push_back(device);
  }
  return refused;
}

void access_rights::ask_again() {
  block_shutdown_signals();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !to_ask_.empty(); });
    if (stopping_) return;
    const key asked = to_ask_.front();
    lock.unlock();
    std::optional<bool> answered;
    try {
      answered = ask_(asked.first, asked.second);
    } catch (...) {
      answered = std::nullopt;  // nothing may leave the thread: taken as out of reach
    }
    lock.lock();
    to_ask_.erase(std::find(to_ask_.begin(), to_ask_.end(), asked));
    const auto now = std::chrono::steady_clock::now();
    if (answered) {
      answers_[asked] = {*answered, now};
    } else {
      // Out of reach: the old answers hold, and are asked again a while later.
      for (auto &each : answers_) each.second.asked = now;
    }
    answered_.notify_all();
  }
}

}  // namespace pelta_service
