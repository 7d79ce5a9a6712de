// Structured logging: an event name plus named fields, rendered as one line on standard error.
//
// Every text field (the event name, level and timestamp included) is scrubbed of marker
// identifiers ("rs" + digits as a whole word) and parenthesised genotypes ("(A;G)") before it is
// rendered, so a user's genetic data never reaches the log. Values that are not text pass as they
// are. Nothing is ever written to standard output. Thread-safe: lines never interleave.
#pragma once

#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kesto::log {

enum class Level { debug, info, warning, error, critical };

using Value = nlohmann::ordered_json;
using Fields = std::vector<std::pair<std::string, Value>>;

// Sets up the pipeline (threshold "info", standard error). Safe to call more than once.
void configure_logging();

// Redaction of one text value; exposed for tests.
std::string redact(std::string_view text);

// Renders the line that an event produces, or an empty string when it is below the threshold.
// `timestamp` is filled in by the caller (ISO-8601 UTC with "Z"). Exposed for tests.
std::string render(Level level, std::string_view event, const Fields& fields,
                   std::string_view timestamp, const std::exception* exc = nullptr);

class Logger {
 public:
  explicit Logger(std::string name = "kesto") : name_(std::move(name)) {}

  void debug(std::string_view event, Fields fields = {}) const {
    emit(Level::debug, event, fields);
  }
  void info(std::string_view event, Fields fields = {}) const { emit(Level::info, event, fields); }
  void warning(std::string_view event, Fields fields = {}) const {
    emit(Level::warning, event, fields);
  }
  void error(std::string_view event, Fields fields = {}) const {
    emit(Level::error, event, fields);
  }
  void critical(std::string_view event, Fields fields = {}) const {
    emit(Level::critical, event, fields);
  }
  // An error event that carries the exception's type and message after the line.
  void exception(std::string_view event, const std::exception& exc, Fields fields = {}) const;

  const std::string& name() const { return name_; }

 private:
  void emit(Level level, std::string_view event, const Fields& fields,
            const std::exception* exc = nullptr) const;
  std::string name_;
};

Logger get_logger(std::string name = "kesto");

// Readable (demangled) type name of an exception.
std::string exception_type(const std::exception& exc);

// Plain-text message straight to the log output, without timestamp, level or redaction.
// Components that report progress in prose (the gene annotation job) use it.
void plain(std::string_view message);

// Binds fields to the current thread for as long as the object lives; events emitted on this
// thread meanwhile carry them (the event's own fields win on a name clash).
class ScopedContext {
 public:
  explicit ScopedContext(Fields fields);
  ~ScopedContext();
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;

 private:
  std::size_t previous_size_;
};

// For tests: sends every rendered line to `sink` instead of standard error (nullptr restores).
using Sink = void (*)(std::string_view line);
void set_sink_for_tests(Sink sink);

}  // namespace kesto::log
