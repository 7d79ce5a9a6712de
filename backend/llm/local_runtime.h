// The local model server (Ollama) beside the backend: finding its program, starting it when
// nothing answers on its port, stopping only a server this process started, and talking to its
// own API (whether it holds the configured model, the model's download). Local mode only;
// called from the start and stop sequence on the main thread, so the process handle needs no lock.
//
// A server this process starts gets /dev/null for its standard streams (the backend's standard
// output carries only the port line), no inherited descriptors, default signal handling, the
// backend's environment without the demo signing key and the provider keys, and is asked to end
// when the backend dies, even by SIGKILL, so it never outlives it as an orphan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"

namespace kesto::llm {

// Where the server listens, derived from `local_base_url`: its host ("localhost" read as
// 127.0.0.1, none as 127.0.0.1) and port (11434 when none), and the native base for its own API
// (the URL without a trailing "/", "/v1", "/").
struct LocalServerAddress {
  std::string host;
  std::uint16_t port = 11434;
  std::string native_base;
};
LocalServerAddress local_server_address(const std::string& local_base_url);

// The server program: KESTO_OLLAMA_BIN when it names an existing path; else the first of
// "ollama", "ollama.exe", "ollama-aarch64-apple-darwin", "ollama-x86_64-apple-darwin" next to the
// backend executable; else "ollama" on the search path.
std::optional<std::filesystem::path> find_ollama_binary();
// The server's runner libraries: KESTO_OLLAMA_LIB when it names a directory; else the first
// existing of base/lib/ollama, up/lib/ollama, base/resources/lib/ollama, up/Resources/lib/ollama
// around the program's directory.
std::optional<std::filesystem::path> find_runner_libraries(const std::filesystem::path& program);

// True when something answers a TCP connection at host:port within the time-out.
bool port_answers(const std::string& host, std::uint16_t port, int timeout_ms = 400);

// True when something listens on the server port: already (reused, never stopped), or shortly
// after starting the server (12 probes 0.25 s apart, then one last probe).
bool ensure_ollama_running();
// Stops the server this process started: SIGTERM, SIGKILL after 5 s, reaped. A reused server is
// left alone.
void stop_ollama();
// Process id of the server this process started, if any (for tests and logs).
std::optional<int> started_ollama_pid();

// Whether the server at `address` answers its model list (200 within 4 s), and whether that list
// holds `model` ("qwen2.5:latest" counts as "qwen2.5:7b": equal names, or equal parts before the
// first ":"). Never throws.
struct LocalModelStatus {
  bool serving = false;
  bool model_ready = false;
};
LocalModelStatus local_model_status(const net::HttpClient& http, const LocalServerAddress& address,
                                    const std::string& model);

// Downloads `model` through the server, handing each of its progress lines (one JSON object each)
// to `on_progress` as it comes; returning false stops the download. Only silence of 5 minutes ends
// it otherwise; `cancelled` is polled while it runs. Returns the failure's text: an error status
// with the start of its body, an error the server reported inside its stream, or the transfer's
// failure; nullopt when the download ended or was stopped.
std::optional<std::string> pull_local_model(
    const net::HttpClient& http, const LocalServerAddress& address, const std::string& model,
    const std::function<bool(std::string_view line)>& on_progress, std::function<bool()> cancelled);

}  // namespace kesto::llm
