#include "llm/speech.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "text.h"

namespace kesto::llm {

namespace {

std::string base(const std::string& url) {
  std::string out = url;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string join(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

std::string transcribe_audio(const net::HttpClient& http, const std::string& stt_base_url,
                             const std::string& audio, const std::string& filename) {
  net::HttpRequest req{.method = "POST",
                       .url = base(stt_base_url) + "/asr",
                       .query = {{"output", "json"}, {"task", "transcribe"}, {"encode", "true"}},
                       .headers = {{"Accept", "application/json"}}};
  req.files.push_back(
      {.name = "audio_file", .filename = filename, .content_type = "audio/wav", .data = audio});
  req.timeout = STT_TIMEOUT;
  net::HttpResponse res;
  try {
    res = http.request(req);
  } catch (const net::NetError& e) {
    throw SpeechError(std::string("speech-to-text service unreachable: ") + e.what());
  }
  if (res.status != 200) {
    SpeechError error("speech-to-text service answered HTTP " + std::to_string(res.status) + ": " +
                      text::utf8_prefix(text::utf8_replace_invalid(res.body), 200));
    error.status = res.status;
    throw error;
  }
  auto body = nlohmann::json::parse(res.body, nullptr, false);
  if (!body.is_object()) throw SpeechError("speech-to-text answer is not a JSON object");
  if (!body.contains("text") || body["text"].is_null()) return "";
  if (!body["text"].is_string()) throw SpeechError("speech-to-text answer has no text");
  return std::string(text::trim(text::utf8_replace_invalid(body["text"].get<std::string>())));
}

std::string speech_request_body(std::string_view input, std::string_view voice) {
  nlohmann::ordered_json body{{"model", "kokoro"},
                              {"input", text::utf8_replace_invalid(input)},
                              {"voice", text::utf8_replace_invalid(voice)},
                              {"response_format", "wav"}};
  return body.dump();
}

net::StreamResult stream_speech(const net::HttpClient& http, const std::string& tts_base_url,
                                std::string_view input, std::string_view voice,
                                const std::function<bool(long status)>& on_status,
                                const std::function<bool(std::string_view chunk)>& on_chunk,
                                std::function<bool()> cancelled) {
  net::HttpRequest req{.method = "POST",
                       .url = base(tts_base_url) + "/v1/audio/speech",
                       .headers = {{"Content-Type", "application/json"}, {"Accept", "audio/wav"}},
                       .body = speech_request_body(input, voice)};
  // Audio streams for as long as the text takes to speak: only silence ends it.
  req.idle_timeout = TTS_IDLE_TIMEOUT;
  req.cancelled = std::move(cancelled);
  return http.stream(req, on_chunk,
                     [&](long status, const net::HeaderList&) { return on_status(status); });
}

bool warm_up_speech(const net::HttpClient& http, const std::string& tts_base_url,
                    std::string_view voice) {
  try {
    net::HttpRequest req{.method = "POST",
                         .url = base(tts_base_url) + "/v1/audio/speech",
                         .headers = {{"Content-Type", "application/json"}},
                         .body = speech_request_body(".", voice)};
    req.timeout = TTS_WARMUP_TIMEOUT;
    return http.request(req).status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> split_words(std::string_view input) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < input.size()) {
    while (i < input.size() && text::is_blank(input[i])) ++i;
    std::size_t start = i;
    while (i < input.size() && !text::is_blank(input[i])) ++i;
    if (i > start) words.emplace_back(input.substr(start, i - start));
  }
  return words;
}

StreamingTranscript::Update StreamingTranscript::add(std::string_view transcript) {
  auto words = split_words(transcript);
  std::size_t agreed = 0;
  while (agreed < previous_.size() && agreed < words.size() && previous_[agreed] == words[agreed])
    ++agreed;
  committed_ = std::min(std::max(committed_, agreed), words.size());
  Update out{join(words, 0, committed_), join(words, committed_, words.size())};
  previous_ = std::move(words);
  return out;
}

std::string StreamingTranscript::hypothesis() const {
  return join(previous_, 0, previous_.size());
}

void StreamingTranscript::reset() {
  previous_.clear();
  committed_ = 0;
}

}  // namespace kesto::llm
