// kesto-demo-cache: builds the web demo's replay cache (make demo-cache).
//
// Starts the sidecar that sits beside this program with a throw-away data folder, loads the
// reference genome of each sample persona and asks every sample question through POST /chat,
// against the hosted model provider configured in the environment (KESTO_PROVIDER, default
// anthropic, and that provider's key). The answer's text fragments become the cached tokens, its
// source list the cached citations. Files are written only once every answer has succeeded, so a
// failed run leaves the cache as it was and names the question that failed; without a provider key
// nothing is asked and nothing is written. An answer whose text carries the failure text of the
// chat-completions adapters (a refusal such as 429 arrives so with OpenAI and Groq, followed by
// "done") is a failed answer, never a demo answer.
//
//   kesto-demo-cache --out DIR [--sidecar PATH]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "demo/catalogue.h"
#include "files.h"
#include "llm/demo_protocol.h"
#include "llm/openai_compat.h"
#include "llm/providers.h"
#include "net/http_client.h"
#include "net/readers.h"
#include "text.h"

// POSIX leaves this declaration to the program; SidecarProcess reads it to build the child's
// environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* PROGRAM = "kesto-demo-cache";

// Carries a message for the user. Each layer that catches one throws a longer one: ask gives the
// cause, run adds the question and then the sidecar's log, and main prints the result.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Unset and empty both give an empty string, so run treats a variable exported without a value as
// missing.
std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The environment variable that holds a keyed provider's key: its setting's name upper-cased
// (ANTHROPIC_API_KEY, ...).
std::string key_variable(const std::string& provider) {
  return kesto::text::upper(kesto::llm::key_setting(provider));
}

// "anthropic, openai, gemini or groq": the providers that take a key.
std::string keyed_provider_names() {
  // The names are collected first because the last separator depends on how many there are: with
  // four, items 1 and 2 are preceded by ", " and item 3 by " or ". A single name gets no
  // separator.
  std::vector<std::string> names;
  for (const auto& p : kesto::llm::PROVIDER_ORDER)
    if (kesto::llm::keyed_provider(p)) names.push_back(p);
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

// The sidecar as a child process with its own data folder; stopped with SIGTERM when it goes.
class SidecarProcess {
 public:
  // Returns only once the child has announced its port, so base_url is usable as soon as the
  // object exists.
  SidecarProcess(const fs::path& binary, const fs::path& home, const std::string& provider) {
    std::vector<std::string> env;
    // Each entry ends in "=" so that the prefix test matches a whole name: "HOME=" leaves
    // "HOMEPAGE=x" alone. The first four are set again below, and dropping the inherited ones
    // avoids duplicates; the others stay unset in the child. Everything else is inherited, the
    // provider's key included.
    const std::vector<std::string> dropped = {"HOME=",
                                              "KESTO_DATA_DIR=",
                                              "KESTO_PROVIDER=",
                                              "KESTO_PARENT_PID=",
                                              "DATABASE_URL=",
                                              "SUPABASE_URL=",
                                              "SUPABASE_JWT_SECRET=",
                                              "KESTO_DEMO_ENDPOINT_URL=",
                                              "KESTO_DEMO_HMAC_SECRET="};
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string entry(*e);
      bool drop = false;
      for (const auto& d : dropped) drop = drop || entry.rfind(d, 0) == 0;
      if (!drop) env.push_back(entry);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("KESTO_DATA_DIR=" + (home / ".kesto").string());
    env.push_back("KESTO_PROVIDER=" + provider);
    env.push_back("KESTO_PARENT_PID=" + std::to_string(::getpid()));
    // These pointers refer to the strings inside env, so env must not change from here until
    // execve. The null pointer ends the list.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    log_ = home / "sidecar.log";
    int out[2];
    // Close-on-exec drops both pipe ends in the new program. The copy that dup2 puts on descriptor
    // 1 does not inherit the flag, so standard output is the one write end left to the sidecar.
    if (::pipe2(out, O_CLOEXEC) != 0) throw Failure("pipe: " + std::string(std::strerror(errno)));
    // Made before the fork, so that the child does not have to allocate memory between fork and
    // execve.
    std::string bin = binary.string();
    std::string log_path = log_.string();
    pid_ = ::fork();
    // The child leaves through _exit on failure, which skips the parent's destructors and does not
    // flush its copied output buffers.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (log_fd >= 0) ::dup2(log_fd, 2);
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
      if (::chdir(home.c_str()) != 0) ::_exit(126);
      char* argv[] = {bin.data(), nullptr};
      ::execve(bin.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    if (pid_ < 0) {
      ::close(out[0]);
      throw Failure("cannot start the sidecar: " + std::string(std::strerror(errno)));
    }
    // The first line announces the port.
    std::string line;
    // Reading single bytes stops exactly at the line feed. The parent's write end is already
    // closed, so a child that dies early, for example with 127 after a failed execve, ends the
    // loop by end of file instead of blocking it.
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    // An empty line from a dead child fails this test too. The prefix has 11 characters, so
    // "KESTO_PORT=8123" yields "8123" below.
    if (line.rfind("KESTO_PORT=", 0) != 0) {
      throw Failure("the sidecar did not start (" + binary.string() + ")" + log_tail());
    }
    port_ = line.substr(11);
  }
  ~SidecarProcess() {
    // The guard matters because kill gives zero and negative ids a wider meaning: 0 signals the
    // whole process group and -1 every process it may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child and makes sure it has exited before run deletes the data folder it
    // works in.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string base_url() const { return "http://127.0.0.1:" + port_; }
  // At most the last 2000 bytes of the child's standard error, or an empty string if the log is
  // missing or empty. The log lies in the temporary folder, so call this before that folder is
  // removed.
  std::string log_tail() const {
    std::ifstream in(log_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > 2000) text = text.substr(text.size() - 2000);
    return text.empty() ? "" : "\n--- sidecar log ---\n" + text;
  }

 private:
  pid_t pid_ = -1;
  std::string port_;
  fs::path log_;
};

// Tokens keep their order of arrival; citations stay an empty array when the stream sends none.
struct Answer {
  std::vector<std::string> tokens;
  Json citations = Json::array();
};

// Asks one question and returns only a complete answer; every kind of failure becomes a Failure.
// The reader's callback fills the local variables while the stream runs, and they are judged after
// it has ended.
Answer ask(const kesto::net::HttpClient& http, const std::string& base,
           const std::string& question) {
  kesto::net::HttpRequest req;
  req.method = "POST";
  req.url = base + "/chat";
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
  req.body = Json{{"message", question}}.dump();
  req.idle_timeout = std::chrono::minutes(3);

  Answer answer;
  bool done = false;
  std::optional<std::string> error;
  kesto::net::SseReader events([&](const kesto::net::SseEvent& e) {
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an object,
    // so such an event is skipped.
    auto j = Json::parse(e.data, nullptr, false);
    if (!j.is_object()) return true;
    const std::string type = j.value("type", "");
    // Looking up a missing "text" inserts null, which fails the is_string test, so the event adds
    // no token.
    if (type == "delta" && j["text"].is_string()) answer.tokens.push_back(j["text"]);
    // A later list replaces an earlier one instead of extending it.
    if (type == "citations" && j["list"].is_array()) answer.citations = j["list"];
    if (type == "error") error = j.value("message", "");
    if (type == "done") done = true;
    return true;
  });
  const kesto::net::StreamedAnswer reply = kesto::net::stream_request(
      http, req, [&](std::string_view chunk) { return events.feed(chunk); });
  if (!reply.good()) {
    throw Failure("the chat was refused (HTTP " + std::to_string(reply.status) +
                  "): " + reply.error_body);
  }
  // Must come before the checks below, so that an event delivered at this point still counts. The
  // error is tested before done, since a stream may carry both and the error names the cause.
  events.finish();
  if (error) throw Failure("the model failed: " + *error);
  if (!done) throw Failure("the answer ended before it was complete");
  if (answer.tokens.empty()) throw Failure("the model gave no text");
  // The fragments are joined before the search because the mark could be split across two tokens.
  // The message then quotes the text from the mark to the end.
  std::string text;
  for (const auto& t : answer.tokens) text += t;
  if (auto mark = text.find(kesto::llm::PROVIDER_FAILURE_MARK); mark != std::string::npos)
    throw Failure("the model failed: " + std::string(kesto::text::trim(text.substr(mark))));
  return answer;
}

// Returns 64 for wrong usage, 2 for an unsuitable provider or a missing key, and 0 on success;
// later failures are thrown and become 1 in main.
int run(int argc, char** argv) {
  std::optional<fs::path> out_dir;
  std::optional<fs::path> sidecar;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option given last without its value fails this test and ends in the usage message. A
    // repeated option takes the later value.
    if (a == "--out" && i + 1 < argc) {
      out_dir = argv[++i];
    } else if (a == "--sidecar" && i + 1 < argc) {
      sidecar = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s --out DIR [--sidecar PATH]\n", PROGRAM);
      return 64;
    }
  }
  if (!out_dir) {
    std::fprintf(stderr, "usage: %s --out DIR [--sidecar PATH]\n", PROGRAM);
    return 64;
  }

  // Lower-cased so that "OpenAI" is accepted; the sidecar is given this same spelling.
  std::string provider = kesto::text::lower(env_value("KESTO_PROVIDER"));
  if (provider.empty()) provider = "anthropic";
  if (!kesto::llm::keyed_provider(provider)) {
    std::fprintf(stderr,
                 "%s: the demo answers are made with a hosted model provider; set KESTO_PROVIDER "
                 "to %s (it is '%s'). Nothing was written.\n",
                 PROGRAM, keyed_provider_names().c_str(), provider.c_str());
    return 2;
  }
  const std::string key_var = key_variable(provider);
  if (env_value(key_var.c_str()).empty()) {
    std::fprintf(stderr,
                 "%s: no provider key: set %s to ask the %s model the sample questions. Nothing "
                 "was written.\n",
                 PROGRAM, key_var.c_str(), provider.c_str());
    return 2;
  }
  // On Linux this link names the running program, so the default does not depend on the current
  // folder or on how the program was called.
  if (!sidecar) {
    std::error_code ec;
    sidecar = fs::read_symlink("/proc/self/exe", ec).parent_path() / "kesto-sidecar";
  }

  // mkdtemp overwrites the X characters in place, hence a writable array and not a string literal.
  char tmpl[] = "/tmp/kesto-demo-cache-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw Failure("cannot create a temporary folder");
  const fs::path home = tmpl;
  // Declared before the sidecar so that it is destroyed after it. Errors are swallowed because a
  // destructor must not throw while another failure is being reported.
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{home};

  // Holds every answer in memory until the last one has succeeded.
  std::map<std::string, std::string> files;  // name -> text
  {
    // The inner block stops the sidecar before any file is written.
    SidecarProcess process(*sidecar, home, provider);
    kesto::net::HttpClient http;
    try {
      // One sidecar serves all personas in turn, so each persona's genome has to be loaded before
      // its questions are asked.
      for (const auto& persona : kesto::demo::personas()) {
        kesto::net::HttpRequest load;
        load.method = "POST";
        load.url = process.base_url() + "/upload/reference";
        load.query = {{"sex", persona.sex}};
        load.timeout = std::chrono::minutes(2);
        auto reply = http.request(load);
        if (reply.status != 200) {
          throw Failure("loading the " + persona.sex + " reference genome failed (HTTP " +
                        std::to_string(reply.status) + "): " + reply.body);
        }
        for (const auto& question : kesto::demo::questions()) {
          std::fprintf(stderr, "%s: %s: %s\n", PROGRAM, persona.id.c_str(), question.chip.c_str());
          Answer answer;
          try {
            answer = ask(http, process.base_url(), question.chip);
          } catch (const std::exception& e) {
            // Names the question and persona here, where they are known; the outer handler then
            // appends the log.
            throw Failure("the question \"" + question.chip + "\" (" + persona.id +
                          ") failed: " + e.what());
          }
          files[kesto::demo::cache_file_name(persona, question)] =
              kesto::llm::demo_cache_text({.tokens = std::move(answer.tokens),
                                           .citations = std::move(answer.citations),
                                           .intent = question.intent});
        }
      }
    } catch (const std::exception& e) {
      // Has to happen inside the block, while the process object and its log still exist.
      throw Failure(std::string(e.what()) + process.log_tail());
    }
  }

  // An existing folder is accepted. Files in it whose names are not in the map are left alone.
  fs::create_directories(*out_dir);
  for (const auto& [name, text] : files) {
    kesto::files::replace_file(*out_dir / name, text);
    // The cache ships with the program: readable by everyone, not owner-only.
    fs::permissions(*out_dir / name, fs::perms::owner_read | fs::perms::owner_write |
                                         fs::perms::group_read | fs::perms::others_read);
  }
  std::fprintf(stderr, "%s: wrote %zu answers to %s\n", PROGRAM, files.size(),
               out_dir->string().c_str());
  return 0;
}

}  // namespace

// Catching here also guarantees that the stack unwinds, so the sidecar is stopped and the
// temporary folder removed before the program exits.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s. Nothing was written.\n", PROGRAM, e.what());
    return 1;
  }
}
