/*
 * Collects log statements and hands them to the registered sinks. A log_line gathers text while
 * its statement runs; its destructor builds the message and gives it to the single logger, which
 * passes it to sinks whose level admits it. One mutex guards the sinks and the threshold, and a
 * flag outside the logger tells late statements that it is gone.
 */
#include "oauth2/logger.h"

#include <algorithm>
#include <atomic>

namespace logger {
namespace {
// Plain storage that outlives every other object, so late statements can look at it.
std::atomic<bool> g_alive{false};
}  // namespace

logger::logger() { g_alive = true; }

logger::~logger() {
  g_alive = false;
  std::lock_guard<std::mutex> l(mu_);
  sinks_.clear();
  threshold_ = 0;
}

logger& logger::instance() {
  static logger the;
  return the;
}

bool logger::alive() {
  if (!g_alive) instance();  // created on first use
  // Read again because after shutdown instance() does not build a second logger, so the flag stays
  // false.
  return g_alive;
}

void logger::add(const std::shared_ptr<log_handler>& sink) {
  if (!sink) return;
  std::lock_guard<std::mutex> l(mu_);
  threshold_ = std::max(threshold_, sink->level);
  if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
}

void logger::remove(const std::shared_ptr<log_handler>& sink) {
  std::lock_guard<std::mutex> l(mu_);
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
  // Recomputed from zero: with sinks at 2 and 5, removing the second leaves 2.
  threshold_ = 0;
  for (auto& s : sinks_) threshold_ = std::max(threshold_, s->level);
}

void logger::dispatch(const message& m) {
  // Held while the sinks run, so a sink must not log, add or remove.
  std::lock_guard<std::mutex> l(mu_);
  for (auto& s : sinks_) {
    if (s->level >= m.level) {
      try {
        s->log(m);
      } catch (...) {
        // A sink's failure must not leave the statement's destructor.
      }
    }
  }
}

std::int32_t logger::threshold() const {
  std::lock_guard<std::mutex> l(mu_);
  return threshold_;
}

std::string base_name(const char* path) {
  std::string p = path ? path : "";
  size_t cut = p.find_last_of("/\\");
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

log_line::log_line(std::uint16_t lvl, const char* file, int line, const char* function)
    : level_(lvl), file_(file), line_(line), function_(function) {}

log_line::~log_line() {
  if (!logger::alive()) return;
  message m;
  m.text = ss_.str();
  m.level = level_;
  m.file = base_name(file_);
  m.function = function_ ? function_ : "";
  m.line = line_;
  logger::instance().dispatch(m);
}

}  // namespace logger
