/*
 * Builds the requests to the speech services, checks their answers and hands the results over in a
 * form the voice path can use. In a SynthesisRelay a worker thread runs stream_speech, whose
 * callbacks set the status and fill a bounded queue under one mutex, while readers wait on one
 * condition variable for the status, the next chunk or the end. Stopping wakes both sides, and the
 * destructor stops before it joins. The transcript class compares each hypothesis with the one
 * before, so transcripts must be added in the order they were recorded.
 */
#include "llm/speech.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "text.h"

namespace kesto::llm {

namespace {

std::string base(const std::string& url) {
  // Drops every trailing slash so that a path can be appended with exactly one: "host/stt//"
  // becomes "host/stt".
  std::string out = url;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Joins the half-open range [from, to); equal bounds give "". `to` must not exceed words.size(),
// as nothing here checks it.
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
    // `status` stays 0 here, which tells a transport failure from an answer with an error status.
    throw SpeechError(std::string("speech-to-text service unreachable: ") + e.what());
  }
  if (res.status != 200) {
    SpeechError error("speech-to-text service answered HTTP " + std::to_string(res.status) + ": " +
                      text::utf8_prefix(text::utf8_replace_invalid(res.body), 200));
    error.status = res.status;
    throw error;
  }
  // With exceptions switched off, malformed JSON yields a discarded value, which is not an object,
  // so the next check covers it too.
  auto body = nlohmann::json::parse(res.body, nullptr, false);
  if (!body.is_object()) throw SpeechError("speech-to-text answer is not a JSON object");
  // A missing or null text means nothing was recognised and is no error; a text of another type,
  // such as a number, is.
  if (!body.contains("text") || body["text"].is_null()) return "";
  if (!body["text"].is_string()) throw SpeechError("speech-to-text answer has no text");
  return std::string(text::trim(text::utf8_replace_invalid(body["text"].get<std::string>())));
}

std::string speech_request_body(std::string_view input, std::string_view voice) {
  // Invalid UTF-8 is replaced first because dump() throws on it.
  nlohmann::ordered_json body{{"model", "kokoro"},
                              {"input", text::utf8_replace_invalid(input)},
                              {"voice", text::utf8_replace_invalid(voice)},
                              {"response_format", "wav"}};
  return body.dump();
}

net::StreamedAnswer stream_speech(const net::HttpClient& http, const std::string& tts_base_url,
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
  // Polled from curl's progress callback; once it answers true the stream ends as stopped early,
  // not as a failure.
  req.cancelled = std::move(cancelled);
  return net::stream_request(http, req, on_chunk, on_status);
}

bool warm_up_speech(const net::HttpClient& http, const std::string& tts_base_url,
                    std::string_view voice) {
  try {
    net::HttpRequest req{.method = "POST",
                         .url = base(tts_base_url) + "/v1/audio/speech",
                         .headers = {{"Content-Type", "application/json"}},
                         .body = speech_request_body(".", voice)};
    // Without an idle time-out this caps the whole request, connecting included.
    req.timeout = TTS_WARMUP_TIMEOUT;
    return http.request(req).status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

SynthesisRelay::SynthesisRelay(std::shared_ptr<net::HttpClient> http, std::string base,
                               std::string input, std::string voice)
    : http_(std::move(http)) {
  // The thread starts in the constructor body, when the mutex, the queue and the flags already
  // exist. It owns its strings, since the constructor's parameters are gone while it runs.
  worker_ = std::thread([this, base = std::move(base), input = std::move(input),
                         voice = std::move(voice)] { run(base, input, voice); });
}

SynthesisRelay::~SynthesisRelay() {
  // Must come before the join: a worker waiting for room in a full queue wakes only when a reader
  // takes a chunk or stopped_ is set.
  stop();
  if (worker_.joinable()) worker_.join();
}

long SynthesisRelay::status() {
  std::unique_lock lock(mutex_);
  // done_ is part of the condition so that a request that failed before any status does not leave
  // the caller waiting.
  cv_.wait(lock, [&] { return status_ != 0 || done_; });
  return status_;
}

std::string SynthesisRelay::error_body() {
  std::unique_lock lock(mutex_);
  // A good answer larger than the queue bound does not finish until next() drains it or stop() is
  // called, so ask for this after a bad status or at the end of the body.
  cv_.wait(lock, [&] { return done_; });
  return error_body_;
}

std::string SynthesisRelay::failure() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return done_; });
  return failure_;
}

std::optional<std::string> SynthesisRelay::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // The empty string is free to mean "nothing yet" because run() queues no empty pieces.
  if (!cv_.wait_for(lock, wait, [&] { return !queue_.empty() || done_; })) return std::string();
  if (!queue_.empty()) {
    std::string chunk = std::move(queue_.front());
    queue_.pop_front();
    queued_ -= chunk.size();
    // Wakes the worker if it is waiting for room.
    cv_.notify_all();
    return chunk;
  }
  // Reached once the queue is empty, so a reader gets everything that arrived before it learns of
  // the failure.
  if (!failure_.empty()) throw std::runtime_error("speech synthesis broke off: " + failure_);
  return std::nullopt;
}

void SynthesisRelay::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  cv_.notify_all();
}

void SynthesisRelay::run(const std::string& base, const std::string& input,
                         const std::string& voice) {
  std::string failure;
  net::StreamedAnswer answer;
  try {
    answer = stream_speech(
        *http_, base, input, voice,
        [&](long status) {
          std::lock_guard lock(mutex_);
          status_ = status;
          cv_.notify_all();
          return true;
        },
        [&](std::string_view chunk) {
          std::unique_lock lock(mutex_);
          // Cuts large chunks into pieces: 20000 bytes become 8192, 8192 and 3616.
          for (std::size_t at = 0; at < chunk.size(); at += TTS_CHUNK_MAX) {
            // Waiting here keeps curl from reading on, which slows the service down. The bound is
            // tested before a piece is added, so the queue can exceed it by just under one piece:
            // 1048575 + 8192 bytes at most. curl does not poll for cancellation during this wait,
            // hence the test of stopped_.
            cv_.wait(lock, [&] { return queued_ < MAX_QUEUED || stopped_; });
            if (stopped_) return false;
            auto piece = chunk.substr(at, TTS_CHUNK_MAX);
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
  } catch (const net::StreamFailed& e) {
    failure = e.what();
    // Keeps the status and any error body that arrived before the transfer failed.
    answer = e.answer;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  std::lock_guard lock(mutex_);
  // After stop() an error is dropped, so a reader sees a plain end instead of an exception.
  if (!stopped_) failure_ = failure;
  error_body_ = std::move(answer.error_body);
  // Set under the same lock as the two texts, so whoever sees done_ also sees their final values.
  done_ = true;
  cv_.notify_all();
}

std::vector<std::string> split_words(std::string_view input) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < input.size()) {
    while (i < input.size() && text::is_blank(input[i])) ++i;
    std::size_t start = i;
    while (i < input.size() && !text::is_blank(input[i])) ++i;
    // Trailing blanks leave start equal to i, and no empty word is added.
    if (i > start) words.emplace_back(input.substr(start, i - start));
  }
  return words;
}

StreamingTranscript::Update StreamingTranscript::add(std::string_view transcript) {
  auto words = split_words(transcript);
  std::size_t agreed = 0;
  while (agreed < previous_.size() && agreed < words.size() && previous_[agreed] == words[agreed])
    ++agreed;
  // The maximum keeps words committed when a later hypothesis disagrees, and the minimum keeps the
  // count within the new one. After "the cat sat", "the cat sits on" agrees on 2 words: "the cat"
  // is committed, "sits on" is interim. A following "the" cuts the count to 1.
  committed_ = std::min(std::max(committed_, agreed), words.size());
  Update out{join(words, 0, committed_), join(words, committed_, words.size())};
  // Comes after the joins above, which still read `words`.
  previous_ = std::move(words);
  return out;
}

std::string StreamingTranscript::hypothesis() const {
  return join(previous_, 0, previous_.size());
}

void StreamingTranscript::reset() {
  // With no earlier hypothesis to agree with, the next add() commits nothing.
  previous_.clear();
  committed_ = 0;
}

}  // namespace kesto::llm
