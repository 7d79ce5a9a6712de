// Voice group: relays to the local speech services. Transcription of a whole recording or of one
// audio window, the voice socket that transcribes a growing utterance while the user speaks, and
// speech synthesis streamed back while the service produces it.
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
// The text repeats the limit above (32u << 20 is 33,554,432 bytes), so the two have to change
// together.
constexpr const char* AUDIO_TOO_LARGE = "audio too large (>32MB)";

// WebSocket close codes of the voice socket.
constexpr std::uint16_t CLOSE_UNAUTHORIZED = 4401;
// 1011 is the protocol's registered code for a server-side failure, while 4401 lies in the 4000 to
// 4999 range left to applications.
constexpr std::uint16_t CLOSE_INTERNAL = 1011;

// Built on the first call, not during static initialisation, and shared by the handlers from then
// on.
const log::Logger& logger() {
  static const log::Logger l = log::get_logger("kesto.api.voice");
  return l;
}

// Invalid sequences are replaced before the text is shortened, so the prefix is taken from valid
// UTF-8. Callers use it for error text that goes into a response.
std::string cut(std::string_view text, std::size_t n) {
  return text::utf8_prefix(text::utf8_replace_invalid(text), n);
}

// The uploaded audio under its own file name, or `fallback` when it came without one.
std::string transcribe_upload(const http::Request& req, const std::string& fallback) {
  // Dereferenced without a null check: this relies on upload_spec declaring `audio` as a required
  // file for both routes that call it.
  const http::FormPart* audio = req.form_part("audio");
  std::string filename = audio->filename && !audio->filename->empty() ? *audio->filename : fallback;
  try {
    return llm::transcribe_audio(*net::client_or_new(), get_settings()->stt_base_url,
                                 std::string(audio->data), filename);
  } catch (const llm::SpeechError& e) {
    // The log gets the whole error, the client at most the first 200. Only SpeechError becomes a
    // 502; other exceptions pass through.
    logger().warning("voice.stt_failed", {{"error", e.what()}});
    throw http::HttpError(502, "STT error: " + cut(e.what(), 200));
  }
}

// Waits for the speech service's status before building a response, because a failure can become a
// 502 only while nothing has been sent. Once the WAV body is streaming, the HTTP status can no
// longer change.
http::Response synthesize(const std::string& input, const std::string& voice) {
  auto s = get_settings();
  auto relay =
      std::make_shared<llm::SynthesisRelay>(net::client_or_new(), s->tts_base_url, input, voice);
  long status = relay->status();
  // Zero means there was no HTTP status to judge, so the reason comes from failure(); a real but
  // bad status is explained by the service's own error body below.
  if (status == 0) {
    auto failure = relay->failure();
    logger().warning("voice.tts_failed", {{"error", failure}});
    throw http::HttpError(502, "TTS error: " + cut(failure, 200));
  }
  if (!net::good_status(status)) {
    auto body = relay->error_body();
    logger().warning("voice.tts_failed", {{"status", status}});
    throw http::HttpError(502, "TTS error: speech service answered HTTP " + std::to_string(status) +
                                   ": " + cut(text::trim(body), 200));
  }
  http::Response res;
  res.headers.set("Content-Type", "audio/wav");
  res.headers.set("Cache-Control", "no-store");
  // The lambda holds its own shared_ptr because the body is produced after this function has
  // returned.
  res.stream = [relay](http::ChunkSink& sink) {
    // While the service is quiet, look whether the reader is still there: a reading that was
    // stopped lets go of the service at once, not at the next chunk.
    while (auto chunk = relay->next(std::chrono::milliseconds(250))) {
      // An empty chunk means 250 ms passed without audio, so only the reader's presence is
      // checked; a service silent for one second is checked about four times. A non-empty chunk is
      // written, and a failed write counts as the reader having gone. The loop ends normally when
      // next() yields nothing.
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
  // The connection ended before a frame came, so no close code is sent.
  if (!first) return false;
  std::optional<std::string> token;
  bool well_formed = false;
  // Nesting is checked before parsing, so deeply nested input never reaches the parser. The parse
  // is told not to throw: broken JSON yields a value that is not an object and stays ill-formed.
  if (!first->binary && !http::json_nesting_exceeds(first->data)) {
    auto frame = nlohmann::json::parse(first->data, nullptr, false);
    if (frame.is_object()) {
      auto it = frame.find("token");
      if (it == frame.end() || it->is_null()) {
        // {} and {"token": null} are well-formed frames without a token; {"token": 5} and [] are
        // not well-formed.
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
  // Without hosted identity the frame is still required and must be well-formed, but its token is
  // not looked at.
  if (!get_settings()->hosted_identity()) return true;
  if (!token || token->empty()) {
    ws.close(CLOSE_UNAUTHORIZED, "token required");
    return false;
  }
  try {
    // Only HttpError means a refused token. Other exceptions reach voice_stream's handler, which
    // closes with 1011 instead of 4401.
    verify_token(*token);
  } catch (const http::HttpError&) {
    // The reason names no detail of the token.
    ws.close(CLOSE_UNAUTHORIZED, "invalid token");
    return false;
  }
  return true;
}

// The socket's route has no current_user() dependency, so the identity frame is the check, and it
// must pass before audio is read. After that, binary frames are audio windows and text frames are
// commands.
void voice_stream(http::Request&, http::WebSocket& ws) {
  try {
    if (!authenticate(ws)) return;
    llm::StreamingTranscript transcript;
    std::optional<std::string> last_window;
    while (auto frame = ws.read()) {
      if (frame->binary) {
        // Each window replaces the one before it, and the latest is kept because finalize
        // transcribes it again.
        last_window = std::move(frame->data);
        std::string heard;
        try {
          heard = llm::transcribe_audio(*net::client_or_new(), get_settings()->stt_base_url,
                                        *last_window, "window.wav");
        } catch (const llm::SpeechError& e) {
          logger().warning("voice.stt_failed", {{"error", e.what()}});
          // The client is told the reason in a message before the close; a failure in
          // mid-utterance ends the socket.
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
      // Unusable text frames are skipped and the socket stays open. The object test must come
      // first, since value() throws on other JSON types; a missing type compares as null and does
      // not match.
      if (!message.is_object() || message.value("type", nlohmann::json()) != "finalize") continue;
      std::string final_text;
      if (last_window) {
        try {
          final_text = llm::transcribe_audio(*net::client_or_new(), get_settings()->stt_base_url,
                                             *last_window, "final.wav");
        } catch (const llm::SpeechError& e) {
          logger().warning("voice.stt_failed", {{"error", e.what()}, {"stage", "final"}});
          // Unlike a failed window, a failed final pass does not end the socket: the text gathered
          // from earlier windows is sent instead. Without a window, the final text is empty.
          final_text = transcript.hypothesis();
        }
      }
      ws.send_text(http::Json{{"committed", final_text}, {"interim", ""}, {"final", true}}.dump());
      // Both are cleared so that the next utterance on this socket starts fresh; a second finalize
      // without new audio answers with empty text.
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
          // This only advises the client: the socket route below is mounted whatever the flag
          // says.
          return http::Response::json({{"streaming", !s->hosted()},
                                       {"ws_path", "/voice/stream"},
                                       {"short_utterance_ms", s->stt_short_utterance_ms},
                                       {"commit_cadence_ms", s->stt_commit_cadence_ms},
                                       {"vad_silence_ms", s->stt_vad_silence_ms},
                                       {"window_seconds", s->stt_window_seconds}});
        },
        {.summary = "Whether streaming transcription is offered, and the timings for the client's "
                    "speech detection"});

  // Shared by both upload routes, which copy it and set only their summary, so size limit and
  // identity check stay the same for both.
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
           // A null voice, which is also the default, selects the voice from the settings.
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
           // Disabled speech is an ordinary answer here, with warmed false, whereas /synthesize
           // refuses with a 503.
           if (!s->tts_enabled) return http::Response::json({{"warmed", false}});
           return http::Response::json(
               {{"warmed",
                 llm::warm_up_speech(*net::client_or_new(), s->tts_base_url, s->tts_voice)}});
         },
         {.summary = "Prime the speech service's voice", .dependencies = {current_user()}});
}

}  // namespace kesto::api
