#include "line_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <deque>
#include <queue>
#include <tuple>

#include <poll.h>
#include <unistd.h>

namespace vchain {
namespace {

// Bytes of a frame that pause longer than this are a broken frame: a real
// stage starts over, and so does the chain.
constexpr double frame_gap_seconds = 0.1;

std::string hex(const bytes &data) {
  std::string text;
  // Room for a space, two digits and the terminator; the bytes 1 and 255 give "01 ff".
  char digits[4];
  for (std::uint8_t byte : data) {
    std::snprintf(digits, sizeof digits, text.empty() ? "%02x" : " %02x", byte);
    text += digits;
  }
  return text;
}

struct delivery {
  bytes data;
  std::string note;
  bool ends_reply = false;  // the line is free for the next reply after it
};

struct event {
  double at = 0;
  std::uint64_t order = 0;  // equal times keep their order
  bool is_delivery = false;
  reply ready;     // a reply that may now go out on the line
  delivery piece;  // bytes that reach the host now
};

struct later {
  bool operator()(const event &a, const event &b) const { return std::tie(a.at, a.order) > std::tie(b.at, b.order); }
};

class line_server {
 public:
  line_server(int master, chain &stages, const line_timing &timing, std::FILE *live)
      : master_(master), stages_(stages), timing_(timing), origin_(std::chrono::steady_clock::now()), live_(live) {}

  void inject(const injection &raw) { schedule_delivery(raw.at_seconds, {raw.data, "injected", false}); }

  void run(const std::vector<ending> &endings) {
    std::vector<pollfd> watched(1 + endings.size());
    for (bool ended = false; !ended;) {
      watched[0] = {master_, POLLIN, 0};
      for (std::size_t index = 0; index < endings.size(); ++index) watched[index + 1] = {endings[index].fd, POLLIN, 0};
      timespec wait{};
      timespec *timeout = nullptr;
      if (!events_.empty()) {
        const double left = std::max(0.0, events_.top().at - now());
        wait.tv_sec = static_cast<time_t>(left);
        wait.tv_nsec = static_cast<long>((left - static_cast<double>(wait.tv_sec)) * 1e9);
        timeout = &wait;
      }
      if (ppoll(watched.data(), watched.size(), timeout, nullptr) < 0 && errno != EINTR) break;
      if (watched[0].revents & POLLIN) read_from_host();
      while (!events_.empty() && events_.top().at <= now()) {
        event due = events_.top();
        events_.pop();
        handle(due);
      }
      // Every ending is asked, so that each one that is ready is read.
      for (std::size_t index = 0; index < endings.size(); ++index) {
        if (watched[index + 1].revents != 0 && endings[index].ends()) ended = true;
      }
    }
    read_from_host();  // what the host wrote just before it ended
    if (!partial_.empty()) record(received_until_, true, partial_, "incomplete frame");
  }

  std::vector<trace_entry> trace() {
    // Frames are stamped with the end of their last byte, which can lie ahead of the clock, so
    // entries may be recorded out of time order.
    std::stable_sort(trace_.begin(), trace_.end(),
                     [](const trace_entry &a, const trace_entry &b) { return a.seconds < b.seconds; });
    return trace_;
  }

 private:
  double now() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - origin_).count(); }

  void record(double at, bool to_chain, const bytes &data, std::string note) {
    trace_.push_back({at, to_chain, data, std::move(note)});
    if (live_) {
      write_trace(live_, {trace_.back()});
      std::fflush(live_);
    }
  }

  void read_from_host() {
    std::uint8_t buffer[4096];
    ssize_t count;
    // Reads until nothing is left, so master_ must be non-blocking, or the loop would hang here
    // and hold up due replies.
    while ((count = read(master_, buffer, sizeof buffer)) > 0) {
      const double at = now();
      for (ssize_t index = 0; index < count; ++index) receive(buffer[index], at);
    }
  }

  // Each byte takes its time on the line; a frame is whole when its last
  // byte is in, and only then does the chain act on it.
  void receive(std::uint8_t byte, double at) {
    // A byte starts when it was read or when the one before it ended, whichever is later. At 0.001
    // s a byte, three bytes read together at 2.0 end at 2.001, 2.002 and 2.003.
    const double starts = std::max(received_until_, at);
    // Silence between whole frames is no error, hence the test for a started one. The late byte
    // itself is kept as the first of a new frame.
    if (!partial_.empty() && starts - received_until_ > frame_gap_seconds) {
      record(received_until_, true, partial_, "incomplete frame");
      partial_.clear();
    }
    received_until_ = starts + timing_.byte_seconds;
    partial_.push_back(byte);
    if (partial_.size() < frame_size) return;
    record(received_until_, true, partial_, describe(partial_.data(), partial_.size()));
    for (reply &answer : stages_.receive(parse_frame(partial_.data()))) {
      event ready;
      // Counted from the modelled end of the frame and not from now(), so a late wake-up of the
      // loop adds no delay.
      ready.at = received_until_ + timing_.turnaround_seconds + answer.delay_seconds;
      ready.order = next_order_++;
      ready.ready = std::move(answer);
      events_.push(std::move(ready));
    }
    partial_.clear();
  }

  void schedule_delivery(double at, delivery piece) {
    event due;
    due.at = at;
    due.order = next_order_++;
    due.is_delivery = true;
    due.piece = std::move(piece);
    events_.push(std::move(due));
  }

  void handle(const event &due) {
    if (!due.is_delivery) {
      waiting_.push_back(due.ready);
      // If a reply is on the line, this one stays queued, and the delivery that ends the other
      // starts it.
      if (!sending_) send_next_reply(due.at);
      return;
    }
    const delivery &piece = due.piece;
    const ssize_t written = write(master_, piece.data.data(), piece.data.size());
    std::string note = piece.note;
    if (written != static_cast<ssize_t>(piece.data.size())) note += " (host input full: lost)";
    record(now(), false, piece.data, note);
    if (piece.ends_reply) send_next_reply(due.at);
  }

  // One reply at a time on the line back to the host; a split reply leaves
  // the line idle during its gap, as a stage that stalls would.
  void send_next_reply(double at) {
    sending_ = !waiting_.empty();
    if (!sending_) return;
    const reply next = waiting_.front();
    waiting_.pop_front();
    const std::string note = describe(next.data.data(), next.data.size());
    const std::size_t size = next.data.size();
    if (next.split && next.split->first_bytes > 0 && next.split->first_bytes < size) {
      const std::size_t first = next.split->first_bytes;
      const double first_done = at + static_cast<double>(first) * timing_.byte_seconds;
      const double second_done =
          first_done + next.split->gap_seconds + static_cast<double>(size - first) * timing_.byte_seconds;
      schedule_delivery(first_done,
                        {bytes(next.data.begin(), next.data.begin() + first), note + " (first part)", false});
      schedule_delivery(second_done,
                        {bytes(next.data.begin() + first, next.data.end()), note + " (second part)", true});
    } else {
      schedule_delivery(at + static_cast<double>(size) * timing_.byte_seconds, {next.data, note, true});
    }
  }

  int master_;
  chain &stages_;
  line_timing timing_;
  std::chrono::steady_clock::time_point origin_;
  std::priority_queue<event, std::vector<event>, later> events_;
  std::uint64_t next_order_ = 0;
  std::deque<reply> waiting_;
  bool sending_ = false;
  bytes partial_;
  // When the last byte from the host ends on the modelled line; it may lie in the future.
  double received_until_ = 0;
  std::vector<trace_entry> trace_;
  std::FILE *live_;
};

}  // namespace

std::vector<trace_entry> serve(int master, const std::vector<ending> &endings, chain &stages, const line_timing &timing,
                               const std::vector<injection> &injections, std::FILE *live) {
  line_server server(master, stages, timing, live);
  for (const injection &raw : injections) server.inject(raw);
  server.run(endings);
  return server.trace();
}

std::vector<trace_entry> serve(int master, int stop, chain &stages, const line_timing &timing,
                               const std::vector<injection> &injections, std::FILE *live) {
  return serve(master, {{stop, [] { return true; }}}, stages, timing, injections, live);
}

void write_trace(std::FILE *out, const std::vector<trace_entry> &trace) {
  for (const trace_entry &entry : trace) {
    std::fprintf(out, "%.6f\t%s\t%s\t%s\n", entry.seconds, entry.to_chain ? "→" : "←", hex(entry.data).c_str(),
                 entry.note.c_str());
  }
}

void show_trace(std::FILE *out, const std::vector<trace_entry> &trace) {
  for (const trace_entry &entry : trace) {
    std::fprintf(out, "%9.3f s  %s %-32s [%s]\n", entry.seconds, entry.to_chain ? "→" : "←", entry.note.c_str(),
                 hex(entry.data).c_str());
  }
}

}  // namespace vchain
