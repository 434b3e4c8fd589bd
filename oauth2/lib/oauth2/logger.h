// The OAuth package's own logger: levels, a process-wide dispatcher and sinks.
// The host reaches it through one sink installed with OAuth2SetLogHandler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace logger {

enum level : std::uint16_t { NONE = 0, USER = 1, ERROR = 2, WARNING = 3, INFO = 4, DEBUG = 5, TRACE = 6, ALL = 7 };

struct message {
  std::string text;
  std::uint16_t level = 0;
  std::string file;
  std::string function;
  std::int32_t line = 0;
};

class log_handler {
 public:
  explicit log_handler(std::int32_t lvl) : level(lvl) {}
  virtual ~log_handler() = default;
  virtual void log(const message& m) = 0;
  std::int32_t level;
};

class std_function_proxy_handler : public log_handler {
 public:
  std_function_proxy_handler(std::int32_t lvl, std::function<void(const message&)> fn)
      : log_handler(lvl), fn_(std::move(fn)) {}
  void log(const message& m) override { fn_(m); }

 private:
  std::function<void(const message&)> fn_;
};

class logger {
 public:
  static logger& instance();
  static bool alive();
  ~logger();

  void add(const std::shared_ptr<log_handler>& sink);
  void remove(const std::shared_ptr<log_handler>& sink);
  void dispatch(const message& m);
  std::int32_t threshold() const;

 private:
  logger();
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<log_handler>> sinks_;
  std::int32_t threshold_ = ALL;
};

// One statement: text is streamed in, and the message goes out when it ends.
class log_line {
 public:
  log_line(std::uint16_t lvl, const char* file, int line, const char* function);
  ~log_line();
  template <class T>
  log_line& operator<<(const T& v) {
    ss_ << v;
    return *this;
  }

 private:
  std::uint16_t level_;
  const char* file_;
  int line_;
  const char* function_;
  std::ostringstream ss_;
};

// The bare file name of a source path.
std::string base_name(const char* path);

inline bool enabled(std::uint16_t lvl) { return logger::alive() && logger::instance().threshold() >= lvl; }

}  // namespace logger

// OAUTH2_LOG(logger::ERROR, "Class::method") << "text" << value;
// Below the threshold nothing after the macro is evaluated.
#define OAUTH2_LOG(lvl, function)                                              \
  for (bool oauth2_log_once = ::logger::enabled(lvl); oauth2_log_once; oauth2_log_once = false) \
  ::logger::log_line(lvl, __FILE__, __LINE__, function)
