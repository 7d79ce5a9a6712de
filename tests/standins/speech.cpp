/*
 * Plays two local speech services for tests, each through handlers on a StandinServer of its own.
 * A test queues answers with script, the server's worker threads take one off the front per
 * request, and an empty queue gives a built-in default. Test and workers share the queue, so each
 * access holds mutex_. What arrived is read back from the server's record and decoded only when a
 * test asks.
 */
#include "speech.h"

#include <cstdint>

namespace kesto::standins {

namespace {

// Takes the value of key=value, quoted or bare: boundary=ab;x=1 gives ab. The first match wins,
// case matters, and an absent key gives an empty string.
std::string param_of(const std::string& header, const std::string& key) {
  auto at = header.find(key + "=");
  if (at == std::string::npos) return {};
  at += key.size() + 1;
  if (at < header.size() && header[at] == '"') {
    auto end = header.find('"', at + 1);
    return header.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
  }
  auto end = header.find(';', at);
  return header.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

}  // namespace

// Walks from delimiter to delimiter. A part is kept only when its header's blank line and the
// following delimiter are both found, so a truncated last part is left out.
std::vector<MultipartFile> multipart_files(const RecordedRequest& req) {
  std::vector<MultipartFile> out;
  auto type = req.header("Content-Type").value_or("");
  std::string boundary = param_of(type, "boundary");
  if (boundary.empty()) return out;
  const std::string delim = "--" + boundary;
  std::size_t pos = req.body.find(delim);
  while (pos != std::string::npos) {
    pos += delim.size();
    if (req.body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    auto head_end = req.body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    std::string head = req.body.substr(pos, head_end - pos);
    // The CRLF before a delimiter belongs to the delimiter, so searching for both together keeps
    // binary data exact.
    auto next = req.body.find("\r\n" + delim, head_end + 4);
    if (next == std::string::npos) break;
    MultipartFile f;
    f.data = req.body.substr(head_end + 4, next - head_end - 4);
    f.name = param_of(head, "name");
    f.filename = param_of(head, "filename");
    auto ct = head.find("Content-Type:");
    if (ct != std::string::npos) {
      auto end = head.find("\r\n", ct);
      f.content_type =
          head.substr(ct + 13, end == std::string::npos ? std::string::npos : end - ct - 13);
      while (!f.content_type.empty() && f.content_type.front() == ' ') f.content_type.erase(0, 1);
    }
    out.push_back(std::move(f));
    // Skips that CRLF only, leaving pos on the delimiter that the top of the loop steps over.
    pos = next + 2;
  }
  return out;
}

// The RIFF size leaves out its own first 8 bytes: 1600 samples give 3200 data bytes, a RIFF size
// of 3236 and a file of 3244 bytes.
std::string pcm_wav(const std::vector<std::int16_t>& samples) {
  std::string out = "RIFF";
  put32(out, static_cast<std::uint32_t>(36 + 2 * samples.size()));
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, 16000);
  put32(out, 32000);
  put16(out, 2);
  put16(out, 16);
  out += "data";
  put32(out, static_cast<std::uint32_t>(2 * samples.size()));
  for (auto s : samples) put16(out, static_cast<std::uint16_t>(s));
  return out;
}

SpeechToTextStandin::SpeechToTextStandin() {
  server_.on("POST", "/asr", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    if (queue_.empty())
      return StandinResponse::json(
          {{"text", ""}, {"segments", nlohmann::json::array()}, {"language", "en"}});
    auto r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  });
}

void SpeechToTextStandin::script_text(std::string transcript) {
  // The service's answer: the text (Whisper puts a leading blank before it), its segments and the
  // language it detected.
  script(StandinResponse::json(
      {{"text", " " + transcript}, {"segments", nlohmann::json::array()}, {"language", "en"}}));
}

void SpeechToTextStandin::script(StandinResponse response) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(response));
}

std::vector<MultipartFile> SpeechToTextStandin::uploads() const {
  std::vector<MultipartFile> out;
  for (const auto& r : server_.requests()) {
    auto files = multipart_files(r);
    out.insert(out.end(), files.begin(), files.end());
  }
  return out;
}

TextToSpeechStandin::TextToSpeechStandin() {
  server_.on("POST", "/v1/audio/speech", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    if (!queue_.empty()) {
      auto r = std::move(queue_.front());
      queue_.pop_front();
      return r;
    }
    // A tenth of a second at a constant level. The 3244 bytes split into the 44-byte header and
    // two pieces of 1600.
    std::string wav = pcm_wav(std::vector<std::int16_t>(1600, 1000));
    StandinResponse r;
    r.headers = {{"Content-Type", "audio/wav"}};
    r.chunks = {wav.substr(0, 44), wav.substr(44, 1600), wav.substr(1644)};
    return r;
  });
}

void TextToSpeechStandin::script(StandinResponse response) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(response));
}

std::vector<nlohmann::json> TextToSpeechStandin::bodies() const {
  std::vector<nlohmann::json> out;
  // A body that is not JSON stays in the list as a discarded value instead of throwing, so
  // positions still match the speech requests.
  for (const auto& r : server_.requests())
    if (r.path == "/v1/audio/speech") out.push_back(nlohmann::json::parse(r.body, nullptr, false));
  return out;
}

}  // namespace kesto::standins
