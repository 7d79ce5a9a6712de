// The two local speech services the voice path relays to: a Whisper speech-recognition web
// service (POST {stt_base_url}/asr) and a Kokoro speech server with an OpenAI-compatible speech
// endpoint (POST {tts_base_url}/v1/audio/speech). The backend does no speech processing itself.
//
// Also the relay that runs one synthesis on a thread of its own and hands its body over (the
// voice group streams it), and the word-level reconciliation of successive streaming hypotheses
// (LocalAgreement-2) that the voice socket applies to its growing audio windows.
//
// Thread-safety: the functions keep no state and may run on any thread; a SynthesisRelay may be
// read from any thread; a StreamingTranscript belongs to one connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/http_client.h"

namespace kesto::llm {

// A failed call to a speech service: transport failure, an error status, or an answer that is not
// the promised shape. The text names what went wrong and never holds request data.
struct SpeechError : std::runtime_error {
  using std::runtime_error::runtime_error;
  long status = 0;  // the service's HTTP status when it answered one
};

inline constexpr std::chrono::seconds STT_TIMEOUT{60};
inline constexpr std::chrono::seconds TTS_IDLE_TIMEOUT{120};
inline constexpr std::chrono::seconds TTS_WARMUP_TIMEOUT{30};
inline constexpr std::size_t TTS_CHUNK_MAX = 8192;

// Sends `audio` to the speech-to-text service under `filename` (content type "audio/wav", as the
// service expects whatever the recording's format) and returns its transcript with surrounding
// white space removed ("" when the answer has none). Throws SpeechError.
std::string transcribe_audio(const net::HttpClient& http, const std::string& stt_base_url,
                             const std::string& audio, const std::string& filename);

// The JSON body of one synthesis request.
std::string speech_request_body(std::string_view input, std::string_view voice);

// Streams the synthesis of `input` in `voice` (net::stream_request): `on_status` sees the
// service's status before any body; `on_chunk` then gets the body of a good answer as it arrives
// (return false to stop), and the body of a bad one is kept in the result. `cancelled` is polled
// while the transfer runs. Throws net::StreamFailed for transport failures.
net::StreamedAnswer stream_speech(const net::HttpClient& http, const std::string& tts_base_url,
                                  std::string_view input, std::string_view voice,
                                  const std::function<bool(long status)>& on_status,
                                  const std::function<bool(std::string_view chunk)>& on_chunk,
                                  std::function<bool()> cancelled = nullptr);

// Synthesises "." once (30 s cap) so the service loads its voice; true exactly when it answered
// 200. Never throws.
bool warm_up_speech(const net::HttpClient& http, const std::string& tts_base_url,
                    std::string_view voice);

// Runs one synthesis request on its own thread, so the answer's status is known before the relay's
// own is chosen, and hands the body over chunk by chunk. The queue is bounded: a slow reader holds
// the service back instead of filling memory.
class SynthesisRelay {
 public:
  static constexpr std::size_t MAX_QUEUED = 1u << 20;

  SynthesisRelay(std::shared_ptr<net::HttpClient> http, std::string base, std::string input,
                 std::string voice);
  ~SynthesisRelay();
  SynthesisRelay(const SynthesisRelay&) = delete;
  SynthesisRelay& operator=(const SynthesisRelay&) = delete;

  // Waits for the service's status; 0 when the request failed before one arrived.
  long status();

  // Waits until the answer has ended; the body of an answer with a bad status.
  std::string error_body();

  // Waits until the answer has ended; why the request failed ("" when it did not).
  std::string failure();

  // The next chunk of the body: a chunk, an empty string when none came within `wait`, or nullopt
  // at its end. Throws when the answer broke off.
  std::optional<std::string> next(std::chrono::milliseconds wait);

  // Lets go of the service: the transfer stops at its next chunk or poll.
  void stop();

 private:
  void run(const std::string& base, const std::string& input, const std::string& voice);

  std::shared_ptr<net::HttpClient> http_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::size_t queued_ = 0;
  long status_ = 0;
  bool done_ = false;
  bool stopped_ = false;
  std::string failure_;
  std::string error_body_;
  std::thread worker_;
};

// Successive hypotheses of one growing utterance reconciled word by word: a word is committed once
// two successive hypotheses agree on every word up to it. The committed count never shrinks unless
// a hypothesis has fewer words, and the committed text always comes from the newest hypothesis.
class StreamingTranscript {
 public:
  struct Update {
    std::string committed;
    std::string interim;
  };

  // Takes the transcript of the newest window.
  Update add(std::string_view transcript);
  // The newest hypothesis joined by single blanks.
  std::string hypothesis() const;
  void reset();

 private:
  std::vector<std::string> previous_;
  std::size_t committed_ = 0;
};

// `input` split at white space.
std::vector<std::string> split_words(std::string_view input);

}  // namespace kesto::llm
