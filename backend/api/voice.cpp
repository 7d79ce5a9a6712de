// Voice group: relays to the local speech services. Transcription of a whole recording or of one
// audio window, the voice socket that transcribes a growing utterance while the user speaks, and
// speech synthesis streamed back while the service produces it.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "api/groups.h"
#include "api/identity.h"
#include "api/json.h"
#include "llm/speech.h"
#include "net/shared_client.h"
#include "settings.h"
#include "telemetry/log.h"
#include "text.h"

namespace kesto::api {
namespace {

// A browser recording of a long question runs to a few megabytes; leave room for the form.
constexpr std::size_t MAX_AUDIO_BYTES = 32u << 20;
constexpr const char* AUDIO_TOO_LARGE = "audio too large (>32MB)";

// WebSocket close codes of the voice socket.
constexpr std::uint16_t CLOSE_UNAUTHORIZED = 4401;
constexpr std::uint16_t CLOSE_INTERNAL = 1011;

const log::Logger& logger() {
  static const log::Logger l = log::get_logger("kesto.api.voice");
  return l;
}

std::string cut(std::string_view text, std::size_t n) {
  return text::utf8_prefix(text::utf8_replace_invalid(text), n);
}

// The uploaded audio under its own file name, or `fallback` when it came without one.
std::string transcribe_upload(const http::Request& req, const std::string& fallback) {
  const http::FormPart* audio = req.form_part("audio");
  std::string filename = audio->filename && !audio->filename->empty() ? *audio->filename : fallback;
  try {
    return llm::transcribe_audio(*net::client_or_new(), get_settings()->stt_base_url,
                                 std::string(audio->data), filename);
  } catch (const llm::SpeechError& e) {
    logger().warning("voice.stt_failed", {{"error", e.what()}});
    throw http::HttpError(502, "STT error: " + cut(e.what(), 200));
  }
}

// --- synthesis relay ----------------------------------------------------------------------------

// Runs one synthesis request on its own thread, so the answer's status is known before ours is
// chosen, and hands the body over chunk by chunk. The queue is bounded: a slow reader holds the
// service back instead of filling memory.
class SynthesisRelay {
 public:
  static constexpr std::size_t MAX_QUEUED = 1u << 20;

  SynthesisRelay(std::shared_ptr<net::HttpClient> http, std::string base, std::string input,
                 std::string voice)
      : http_(std::move(http)) {
    worker_ = std::thread([this, base = std::move(base), input = std::move(input),
                           voice = std::move(voice)] { run(base, input, voice); });
  }
  ~SynthesisRelay() {
    stop();
    if (worker_.joinable()) worker_.join();
  }
  SynthesisRelay(const SynthesisRelay&) = delete;
  SynthesisRelay& operator=(const SynthesisRelay&) = delete;

  // Waits for the service's status; 0 when the request failed before one arrived.
  long status() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return status_ != 0 || done_; });
    return status_;
  }

  // Waits until the answer has ended; the body received (an error answer's, at most 4 KiB).
  std::string error_body() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
    std::string out;
    for (auto& c : queue_) out += c;
    return out;
  }

  std::string failure() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
    return failure_;
  }

  // The next chunk of the body: a chunk, an empty string when none came within `wait`, or nullopt
  // at its end. Throws when the answer broke off.
  std::optional<std::string> next(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, wait, [&] { return !queue_.empty() || done_; })) return std::string();
    if (!queue_.empty()) {
      std::string chunk = std::move(queue_.front());
      queue_.pop_front();
      queued_ -= chunk.size();
      cv_.notify_all();
      return chunk;
    }
    if (!failure_.empty()) throw std::runtime_error("speech synthesis broke off: " + failure_);
    return std::nullopt;
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  void run(const std::string& base, const std::string& input, const std::string& voice) {
    std::string failure;
    try {
      llm::stream_speech(
          *http_, base, input, voice,
          [&](long status) {
            std::lock_guard lock(mutex_);
            status_ = status;
            cv_.notify_all();
            return true;
          },
          [&](std::string_view chunk) {
            std::unique_lock lock(mutex_);
            if (status_ != 200) {
              // An error answer: keep the start of its body for the refusal's text.
              std::size_t have = queued_;
              if (have < 4096) {
                auto part = chunk.substr(0, 4096 - have);
                queue_.emplace_back(part);
                queued_ += part.size();
              }
              return !stopped_;
            }
            for (std::size_t at = 0; at < chunk.size(); at += llm::TTS_CHUNK_MAX) {
              cv_.wait(lock, [&] { return queued_ < MAX_QUEUED || stopped_; });
              if (stopped_) return false;
              auto piece = chunk.substr(at, llm::TTS_CHUNK_MAX);
              queue_.emplace_back(piece);
              queued_ += piece.size();
              cv_.notify_all();
            }
            return !stopped_;
          },
          [this] {
            std::lock_guard lock(mutex_);
            return stopped_;
          });
    } catch (const std::exception& e) {
      failure = e.what();
    }
    std::lock_guard lock(mutex_);
    if (!stopped_) failure_ = failure;
    done_ = true;
    cv_.notify_all();
  }

  std::shared_ptr<net::HttpClient> http_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::size_t queued_ = 0;
  long status_ = 0;
  bool done_ = false;
  bool stopped_ = false;
  std::string failure_;
  std::thread worker_;
};

http::Response synthesize(const std::string& input, const std::string& voice) {
  auto s = get_settings();
  auto relay =
      std::make_shared<SynthesisRelay>(net::client_or_new(), s->tts_base_url, input, voice);
  long status = relay->status();
  if (status == 0) {
    auto failure = relay->failure();
    logger().warning("voice.tts_failed", {{"error", failure}});
    throw http::HttpError(502, "TTS error: " + cut(failure, 200));
  }
  if (status != 200) {
    auto body = relay->error_body();
    logger().warning("voice.tts_failed", {{"status", status}});
    throw http::HttpError(502, "TTS error: speech service answered HTTP " + std::to_string(status) +
                                   ": " + cut(text::trim(body), 200));
  }
  http::Response res;
  res.headers.set("Content-Type", "audio/wav");
  res.headers.set("Cache-Control", "no-store");
  res.stream = [relay](http::ChunkSink& sink) {
    // While the service is quiet, look whether the reader is still there: a reading that was
    // stopped lets go of the service at once, not at the next chunk.
    while (auto chunk = relay->next(std::chrono::milliseconds(250))) {
      if (chunk->empty() ? sink.client_gone() : !sink.write(*chunk)) {
        relay->stop();
        return;
      }
    }
  };
  return res;
}

// --- the voice socket
// -----------------------------------------------------------------------------

// Reads the identity frame; false (after closing with 4401) when it is missing or does not verify.
bool authenticate(http::WebSocket& ws) {
  auto first = ws.read();
  if (!first) return false;
  std::optional<std::string> token;
  bool well_formed = false;
  if (!first->binary && !http::json_nesting_exceeds(first->data)) {
    auto frame = nlohmann::json::parse(first->data, nullptr, false);
    if (frame.is_object()) {
      auto it = frame.find("token");
      if (it == frame.end() || it->is_null()) {
        well_formed = true;
      } else if (it->is_string()) {
        well_formed = true;
        token = it->get<std::string>();
      }
    }
  }
  if (!well_formed) {
    ws.close(CLOSE_UNAUTHORIZED, "identity frame expected");
    return false;
  }
  if (!get_settings()->hosted_identity()) return true;
  if (!token || token->empty()) {
    ws.close(CLOSE_UNAUTHORIZED, "token required");
    return false;
  }
  try {
    verify_token(*token);
  } catch (const http::HttpError&) {
    // The reason names no detail of the token.
    ws.close(CLOSE_UNAUTHORIZED, "invalid token");
    return false;
  }
  return true;
}

void voice_stream(http::Request&, http::WebSocket& ws) {
  try {
    if (!authenticate(ws)) return;
    llm::StreamingTranscript transcript;
    std::optional<std::string> last_window;
    while (auto frame = ws.read()) {
      if (frame->binary) {
        last_window = std::move(frame->data);
        std::string heard;
        try {
          heard = llm::transcribe_audio(*net::client_or_new(), get_settings()->stt_base_url,
                                        *last_window, "window.wav");
        } catch (const llm::SpeechError& e) {
          logger().warning("voice.stt_failed", {{"error", e.what()}});
          ws.send_text(R"({"error":"stt_unreachable"})");
          ws.close(CLOSE_INTERNAL, "speech-to-text failed");
          return;
        }
        auto update = transcript.add(heard);
        ws.send_text(
            http::Json{{"committed", update.committed}, {"interim", update.interim}}.dump());
        continue;
      }
      if (http::json_nesting_exceeds(frame->data)) continue;
      auto message = nlohmann::json::parse(frame->data, nullptr, false);
      if (!message.is_object() || message.value("type", nlohmann::json()) != "finalize") continue;
      std::string final_text;
      if (last_window) {
        try {
          final_text = llm::transcribe_audio(*net::client_or_new(), get_settings()->stt_base_url,
                                             *last_window, "final.wav");
        } catch (const llm::SpeechError& e) {
          logger().warning("voice.stt_failed", {{"error", e.what()}, {"stage", "final"}});
          final_text = transcript.hypothesis();
        }
      }
      ws.send_text(http::Json{{"committed", final_text}, {"interim", ""}, {"final", true}}.dump());
      transcript.reset();
      last_window.reset();
    }
  } catch (const std::exception& e) {
    logger().exception("voice.stream_failed", e);
    ws.close(CLOSE_INTERNAL, "internal error");
  }
}

}  // namespace

void mount_voice(http::RouteGroup& g) {
  g.get("/capabilities",
        [](http::Request&) {
          auto s = get_settings();
          return http::Response::json({{"streaming", !s->hosted()},
                                       {"ws_path", "/voice/stream"},
                                       {"short_utterance_ms", s->stt_short_utterance_ms},
                                       {"commit_cadence_ms", s->stt_commit_cadence_ms},
                                       {"vad_silence_ms", s->stt_vad_silence_ms},
                                       {"window_seconds", s->stt_window_seconds}});
        },
        {.summary = "Whether streaming transcription is offered, and the timings for the client's "
                    "speech detection"});

  const http::RouteSpec upload_spec{.form = {{.name = "audio", .required = true, .file = true}},
                                    .dependencies = {current_user()},
                                    .max_body = MAX_AUDIO_BYTES,
                                    .too_large_detail = AUDIO_TOO_LARGE};

  auto transcribe_spec = upload_spec;
  transcribe_spec.summary = "Transcribe a whole recording";
  g.post(
      "/transcribe",
      [](http::Request& req) {
        return http::Response::json({{"text", transcribe_upload(req, "recording.webm")}});
      },
      transcribe_spec);

  auto window_spec = upload_spec;
  window_spec.summary = "Transcribe one audio window of an utterance (the client reconciles)";
  g.post(
      "/transcribe_window",
      [](http::Request& req) {
        return http::Response::json({{"text", transcribe_upload(req, "window.wav")}});
      },
      window_spec);

  g.websocket("/stream", voice_stream,
              {.summary = "Streaming transcription of a growing utterance: identity frame, audio "
                          "windows, finalize"});

  g.post("/synthesize",
         [](http::Request& req) {
           auto s = get_settings();
           if (!s->tts_enabled) throw http::HttpError(503, "TTS disabled");
           std::string input = req.json["text"].get<std::string>();
           std::string voice =
               req.json["voice"].is_string() ? req.json["voice"].get<std::string>() : s->tts_voice;
           return synthesize(input, voice);
         },
         {.summary = "Synthesise speech: WAV audio streamed as the speech service produces it",
          .body = {{.name = "text", .required = true},
                   {.name = "voice", .default_value = nullptr, .nullable = true}},
          .dependencies = {current_user()}});

  g.post("/tts_warmup",
         [](http::Request&) {
           auto s = get_settings();
           if (!s->tts_enabled) return http::Response::json({{"warmed", false}});
           return http::Response::json(
               {{"warmed",
                 llm::warm_up_speech(*net::client_or_new(), s->tts_base_url, s->tts_voice)}});
         },
         {.summary = "Prime the speech service's voice", .dependencies = {current_user()}});
}

}  // namespace kesto::api
