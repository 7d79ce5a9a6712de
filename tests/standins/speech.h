// Stand-ins for the two local speech services, as they speak over HTTP:
// - a Whisper speech-recognition web service: POST /asr?output=json&task=transcribe&encode=true
//   with the multipart file field "audio_file", answering {"text", "segments", "language"};
// - a Kokoro speech server: POST /v1/audio/speech with {"model", "input", "voice",
//   "response_format"}, answering WAV audio with chunked encoding.
// Both are scripted per request and record what they received.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "standin.h"

namespace kesto::standins {

// One file field of a multipart/form-data body.
struct MultipartFile {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string data;
};

// The file fields of a recorded multipart request (empty when the body is not multipart).
std::vector<MultipartFile> multipart_files(const RecordedRequest& req);

// A 16 kHz mono 16-bit PCM WAV file holding `samples`.
std::string pcm_wav(const std::vector<std::int16_t>& samples);

class SpeechToTextStandin {
 public:
  SpeechToTextStandin();
  std::string base_url() const { return server_.base_url(); }
  StandinServer& server() { return server_; }

  // Answers for the next requests in order: a transcript, or a whole response (an error status, a
  // dropped connection). Without one queued a request gets the transcript "".
  void script_text(std::string transcript);
  void script(StandinResponse response);

  // What arrived at /asr, in order.
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  std::vector<MultipartFile> uploads() const;

 private:
  StandinServer server_;
  mutable std::mutex mutex_;
  std::deque<StandinResponse> queue_;
};

class TextToSpeechStandin {
 public:
  TextToSpeechStandin();
  std::string base_url() const { return server_.base_url(); }
  StandinServer& server() { return server_; }

  // Answers for the next requests; without one queued a request gets a short WAV in three chunks.
  void script(StandinResponse response);
  std::vector<nlohmann::json> bodies() const;

 private:
  StandinServer server_;
  mutable std::mutex mutex_;
  std::deque<StandinResponse> queue_;
};

}  // namespace kesto::standins
