#include "telemetry/log.h"

#include <cxxabi.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace kesto::log {
namespace {

std::mutex g_write_mutex;
std::atomic<Sink> g_sink{nullptr};
thread_local Fields t_context;

constexpr Level THRESHOLD = Level::info;

const char* level_name(Level level) {
  switch (level) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warning:
      return "warning";
    case Level::error:
      return "error";
    case Level::critical:
      return "critical";
  }
  return "info";
}

// Word characters for the marker boundaries: ASCII letters, digits and "_", and the letters and
// digits of other scripts. Punctuation and spaces outside ASCII (curly quotes, dashes, the
// no-break space) are not, so "“rs53576”" is a whole word.
bool is_word_codepoint(char32_t cp) {
  if (cp < 0x80) return std::isalnum(static_cast<int>(cp)) != 0 || cp == U'_';
  // Unicode classes come from the C.UTF-8 locale; without it every non-ASCII character counts as
  // a letter, which errs on the side of leaving text as it is.
  static const locale_t utf8 =
      ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 == static_cast<locale_t>(nullptr)) return true;
  return ::iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

// Decodes the UTF-8 sequence that starts at `pos`; an invalid one counts as a letter.
char32_t codepoint_at(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return lead;
  int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || pos + length > text.size()) return U'a';
  char32_t cp = lead & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    const auto cont = static_cast<unsigned char>(text[pos + k]);
    if ((cont & 0xC0) != 0x80) return U'a';
    cp = (cp << 6) | (cont & 0x3F);
  }
  return cp;
}

// Whether the character that ends just before `pos` is a word character.
bool word_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return false;
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  return is_word_codepoint(codepoint_at(text, start));
}

bool word_at(std::string_view text, std::size_t pos) {
  return pos < text.size() && is_word_codepoint(codepoint_at(text, pos));
}

bool is_base(char c) {
  return c == 'A' || c == 'C' || c == 'G' || c == 'T';
}

std::string iso_now() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06d}Z", secs, micros);
}

}  // namespace

std::string exception_type(const std::exception& exc) {
  const char* mangled = typeid(exc).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

namespace {

void write_line(std::string_view line) {
  if (Sink sink = g_sink.load()) {
    sink(line);
    return;
  }
  std::lock_guard lock(g_write_mutex);
  std::string out(line);
  out.push_back('\n');
  std::size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(STDERR_FILENO, out.data() + off, out.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

// A text field stays on its event's line: line breaks inside it are written as \n and \r.
std::string one_line(std::string text) {
  if (text.find_first_of("\r\n") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string render_value(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace

void configure_logging() {
  // Standard output belongs to the port announcement; make sure no C stdio buffering of stderr
  // delays lines when the process is killed.
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

std::string redact(std::string_view text) {
  // Marker identifiers first: "rs" (any case) + digits, with word boundaries on both sides.
  std::string pass1;
  pass1.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if ((c == 'r' || c == 'R') && i + 1 < text.size() &&
        (text[i + 1] == 's' || text[i + 1] == 'S') && !word_before(text, i)) {
      std::size_t j = i + 2;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      bool has_digits = j > i + 2;
      bool boundary_after = !word_at(text, j);
      if (has_digits && boundary_after) {
        pass1 += "rs[REDACTED]";
        i = j;
        continue;
      }
    }
    pass1.push_back(c);
    ++i;
  }
  // Then parenthesised genotypes: "(" base ";" base ")" with upper-case bases.
  std::string out;
  out.reserve(pass1.size());
  for (std::size_t k = 0; k < pass1.size();) {
    if (pass1[k] == '(' && k + 4 < pass1.size() && is_base(pass1[k + 1]) && pass1[k + 2] == ';' &&
        is_base(pass1[k + 3]) && pass1[k + 4] == ')') {
      out += "([REDACTED])";
      k += 5;
      continue;
    }
    out.push_back(pass1[k]);
    ++k;
  }
  return out;
}

std::string render(Level level, std::string_view event, const Fields& fields,
                   std::string_view timestamp, const std::exception* exc) {
  if (level < THRESHOLD) return {};
  // Context first, then the event's own fields (which win on a clash).
  std::vector<std::pair<std::string, Value>> merged;
  for (const auto& entry : t_context) {
    bool overridden = std::any_of(fields.begin(), fields.end(),
                                  [&](const auto& f) { return f.first == entry.first; });
    if (!overridden) merged.push_back(entry);
  }
  for (const auto& f : fields) merged.push_back(f);
  std::stable_sort(merged.begin(), merged.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string line =
      fmt::format("{} [{:<9}] {:<30}", redact(timestamp), redact(level_name(level)), redact(event));
  for (const auto& [name, value] : merged) {
    line += ' ';
    line += name;
    line += '=';
    line += value.is_string() ? one_line(redact(value.get<std::string>())) : render_value(value);
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  if (exc != nullptr) {
    line += fmt::format("\n{}: {}", exception_type(*exc), redact(exc->what()));
  }
  return line;
}

void Logger::emit(Level level, std::string_view event, const Fields& fields,
                  const std::exception* exc) const {
  if (level < THRESHOLD) return;
  std::string line = render(level, event, fields, iso_now(), exc);
  if (!line.empty()) write_line(line);
}

void Logger::exception(std::string_view event, const std::exception& exc, Fields fields) const {
  emit(Level::error, event, fields, &exc);
}

Logger get_logger(std::string name) {
  return Logger(std::move(name));
}

void plain(std::string_view message) {
  write_line(message);
}

ScopedContext::ScopedContext(Fields fields) : previous_size_(t_context.size()) {
  for (auto& f : fields) t_context.push_back(std::move(f));
}

ScopedContext::~ScopedContext() {
  t_context.resize(previous_size_);
}

void set_sink_for_tests(Sink sink) {
  g_sink.store(sink);
}

}  // namespace kesto::log
