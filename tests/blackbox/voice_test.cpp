// The voice routes of the real sidecar against stand-ins for the two speech services: the
// capabilities, the voice socket (identity frame, reconciliation of growing windows, finalize,
// close codes), the transcription relays and the synthesis relay.
#include <gtest/gtest.h>

#include "client.h"
#include "sidecar.h"
#include "speech.h"
#include "standin.h"
#include "tokens.h"

namespace kesto::testing {
namespace {

using standins::SpeechToTextStandin;
using standins::StandinResponse;
using standins::TextToSpeechStandin;

// A distinct audio window per call: n samples of a constant level.
std::string window(std::size_t n, std::int16_t level = 1200) {
  // Callers vary the sample count and keep the level, so two windows differ in length and a
  // forwarded one can be matched to the one that was sent.
  return standins::pcm_wav(std::vector<std::int16_t>(n, level));
}

// Waits for the next text frame. If the socket yields none, the result is an object with the close
// code (0 when there is none), so a comparison with an expected frame fails and prints the code
// instead of dereferencing an empty value. Text that is not JSON throws and fails the test.
Json message(WsClient& ws) {
  auto text = ws.read();
  if (!text) return Json{{"closed", ws.close_code().value_or(0)}};
  return Json::parse(*text);
}

// The shape of a running update. It has no "final" key, and since whole objects are compared, a
// frame that carried one would not match.
Json update(const std::string& committed, const std::string& interim) {
  return {{"committed", committed}, {"interim", interim}};
}

// The answer to a finalize when no window has arrived since the socket opened or since the
// previous finalize.
const Json FINAL_EMPTY = {{"committed", ""}, {"interim", ""}, {"final", true}};

using Env = std::map<std::string, std::string>;

// One sidecar whose speech services are the two stand-ins.
struct VoiceWorld {
  explicit VoiceWorld(Env extra = {}) {
    extra["KESTO_STT_BASE_URL"] = stt.base_url();
    extra["KESTO_TTS_BASE_URL"] = tts.base_url() + "/";
    sidecar = std::make_unique<Sidecar>(SidecarOptions{.env = extra});
    client = std::make_unique<Client>(sidecar->base_url());
  }
  // Sends the identity frame and returns without waiting for an answer. A refusal therefore shows
  // only at the next read or wait_close, and a test that expects acceptance has to exchange
  // another message to prove it.
  WsClient open(const std::string& first = R"({"token": null})") {
    WsClient ws(sidecar->port(), "/voice/stream");
    ws.send_text(first);
    return ws;
  }
  SpeechToTextStandin stt;
  TextToSpeechStandin tts;
  std::unique_ptr<Sidecar> sidecar;
  std::unique_ptr<Client> client;
};

TEST(Voice, CapabilitiesAdvertiseTheTimingsAndStreamingOnlyOutsideHostedMode) {
  const std::map<std::string, std::string> timings = {{"KESTO_STT_WINDOW_SECONDS", "6"},
                                                      {"KESTO_STT_COMMIT_CADENCE_MS", "500"},
                                                      {"KESTO_STT_VAD_SILENCE_MS", "900"},
                                                      {"KESTO_STT_SHORT_UTTERANCE_MS", "2000"}};
  for (bool hosted : {false, true}) {
    // A fresh copy for each round keeps the secret out of the shared timings. The secret's
    // presence is the only difference between the two rounds, so it alone must turn streaming off.
    auto env = timings;
    if (hosted) env["SUPABASE_JWT_SECRET"] = "voice-secret";
    Sidecar s({.env = env});
    auto reply = Client(s.base_url()).get("/voice/capabilities");
    ASSERT_EQ(reply.status, 200);
    // The body is compared as text, so key order and number formatting count too. The settings go
    // in as strings and must come out as JSON numbers. No token is sent, so the route must also
    // answer anonymous callers in hosted mode.
    EXPECT_EQ(reply.body, Json({{"streaming", !hosted},
                                {"ws_path", "/voice/stream"},
                                {"short_utterance_ms", 2000},
                                {"commit_cadence_ms", 500},
                                {"vad_silence_ms", 900},
                                {"window_seconds", 6}})
                              .dump())
        << "hosted " << hosted;
  }
}

TEST(Voice, WindowsAreReconciledWordByWord) {
  struct Case {
    // The two lists run in parallel: expected[i] is the frame that answers transcripts[i], so they
    // must have the same length.
    const char* name;
    std::vector<std::string> transcripts;
    std::vector<Json> expected;
  };
  // The rows fit one rule: the committed count grows to the number of leading words shared with
  // the previous hypothesis, never shrinks on a mismatch, and is capped by the new word count.
  // After "the cat" and "the cat sat" the count is 2; "a cat sat" shares no leading word, yet the
  // count stays 2 and its first two words, "a cat", are reported as committed.
  const std::vector<Case> cases = {
      {"growing utterance",
       {"the cat", "the cat sat", "the cat sat on"},
       {update("", "the cat"), update("the cat", "sat"), update("the cat sat", "on")}},
      {"a shorter hypothesis cuts the committed text",
       {"a b c", "a b c d", "a"},
       {update("", "a b c"), update("a b c", "d"), update("a", "")}},
      {"a changed first word keeps the committed count, with the new words",
       {"the cat", "the cat sat", "a cat sat"},
       {update("", "the cat"), update("the cat", "sat"), update("a cat", "sat")}},
      {"silence, then words; extra blanks collapse",
       {"", "  hello   there ", "hello there  you"},
       {update("", ""), update("", "hello there"), update("hello there", "you")}},
  };
  VoiceWorld w;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the previous case's requests, since the count and the indexes below refer to this
    // case alone.
    w.stt.server().clear();
    // Each case gets its own socket because committed words are carried from window to window on
    // one connection.
    auto ws = w.open();
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < c.transcripts.size(); ++i) {
      // The answer has to be queued before the window goes out. Reading one reply per window then
      // keeps script, request and reply in step.
      w.stt.script_text(c.transcripts[i]);
      // The windows grow by 1600 samples a step: 1600, 3200, 4800. Each is kept for the byte
      // comparison below.
      sent.push_back(window(1600 * (i + 1)));
      ws.send_binary(sent.back());
      EXPECT_EQ(message(ws), c.expected[i]) << "window " << i;
    }
    auto requests = w.stt.requests();
    // Fatal on a mismatch, because the loop indexes both lists by the same i.
    ASSERT_EQ(requests.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(requests[i].path, "/asr");
      EXPECT_EQ(requests[i].query_param("output"), "json");
      EXPECT_EQ(requests[i].query_param("task"), "transcribe");
      EXPECT_EQ(requests[i].query_param("encode"), "true");
      auto files = standins::multipart_files(requests[i]);
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(files[0].name, "audio_file");
      EXPECT_EQ(files[0].filename, "window.wav");
      EXPECT_EQ(files[0].content_type, "audio/wav");
      EXPECT_EQ(files[0].data, sent[i]) << "window " << i << " is forwarded byte for byte";
    }
    ws.close();
  }
}

TEST(Voice, FinalizeEndsTheUtteranceAndTheSocketCarriesTheNext) {
  VoiceWorld w;
  auto ws = w.open();
  // Before any window: an empty final text, no call to the service.
  ws.send_text(R"({"type": "finalize"})");
  EXPECT_EQ(message(ws), FINAL_EMPTY);
  // With no audio to transcribe, the empty answer must come from the sidecar itself.
  EXPECT_EQ(w.stt.requests().size(), 0u);

  // Text that is not JSON, and JSON of other kinds, is ignored.
  ws.send_text("not json at all");
  // Nothing is read after these three frames. A reply to any of them would turn up as the next
  // message and break the comparison with the first update.
  ws.send_text(R"({"type": "something else"})");
  ws.send_text(R"(["finalize"])");

  // Twice the length of the window before it, so the upload check can tell which of the two was
  // transcribed at the end.
  const std::string last = window(3200);
  w.stt.script_text("what does");
  ws.send_binary(window(1600));
  EXPECT_EQ(message(ws), update("", "what does"));
  w.stt.script_text("what does APOE");
  ws.send_binary(last);
  EXPECT_EQ(message(ws), update("what does", "APOE"));
  // The ending "do?" occurs in no window's transcript, so it can reach the client only through a
  // further transcription made for the finalize.
  w.stt.script_text("what does APOE do?");
  ws.send_text(R"({"type": "finalize"})");
  EXPECT_EQ(message(ws),
            Json({{"committed", "what does APOE do?"}, {"interim", ""}, {"final", true}}));
  auto uploads = w.stt.uploads();
  // Two windows and one final transcription; the earlier finalize without audio added none.
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_EQ(uploads[2].filename, "final.wav");
  EXPECT_EQ(uploads[2].data, last) << "the final transcription is of the last window";

  // The next utterance starts from nothing: all of its words are interim.
  w.stt.script_text("what does APOE");
  // Had the previous utterance's state survived, its three leading words would match this
  // transcript and come back as committed instead of interim.
  ws.send_binary(window(800));
  EXPECT_EQ(message(ws), update("", "what does APOE"));
  // The final transcription fails: the last hypothesis stands in for it.
  w.stt.script(StandinResponse::json({{"detail", "busy"}}, 503));
  // Unlike a failure on a window, this one neither sends an error nor closes the socket: the words
  // that were still interim are promoted to committed.
  ws.send_text(R"({"type": "finalize"})");
  EXPECT_EQ(message(ws), Json({{"committed", "what does APOE"}, {"interim", ""}, {"final", true}}));
  // And after that finalize, a finalize without a window again gives the empty text.
  ws.send_text(R"({"type":"finalize"})");
  // The finalize has to drop the window as well as the words, even when its transcription failed;
  // otherwise this one would transcribe the old audio again.
  EXPECT_EQ(message(ws), FINAL_EMPTY);
  ws.close();
}

TEST(Voice, SpeechServiceFailureOnAWindowSendsTheErrorThenCloses1011) {
  struct Case {
    const char* name;
    StandinResponse answer;
  };
  std::vector<Case> cases = {
      {"error status", StandinResponse::json({{"detail", "model failed"}}, 500)},
      {"dropped connection", StandinResponse{.drop = true}},
      {"not JSON", StandinResponse::text("<html>oops</html>")}};
  VoiceWorld w;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed window ends the connection, so each case needs a new socket on the shared sidecar.
    auto ws = w.open();
    w.stt.script(c.answer);
    ws.send_binary(window(1600));
    // The error frame has to be read before the close, which is what tells the client why the
    // socket ended. Code 1011 is the WebSocket protocol's code for an unexpected condition on the
    // server.
    EXPECT_EQ(message(ws), Json({{"error", "stt_unreachable"}}));
    EXPECT_EQ(ws.wait_close(), 1011);
  }
  // Nothing listening at the address at all.
  Sidecar nothing;  // the harness points the speech services at a closed port
  // This sidecar is not part of a VoiceWorld, so the socket is opened by hand and the identity
  // frame must still go first.
  WsClient ws(nothing.port(), "/voice/stream");
  ws.send_text(R"({"token": null})");
  ws.send_binary(window(1600));
  EXPECT_EQ(message(ws), Json({{"error", "stt_unreachable"}}));
  EXPECT_EQ(ws.wait_close(), 1011);
}

TEST(Voice, TheIdentityFrameIsChecked) {
  // Both tokens carry the same claims and algorithm and differ only in the signing secret, so
  // nothing but a check of the signature can tell them apart.
  auto made = make_tokens({{"tokens",
                            {{"ok",
                              {{"alg", "HS256"},
                               {"secret", "voice-secret"},
                               {"claims", {{"sub", "user-a"}, {"aud", "authenticated"}}}}},
                             {"forged",
                              {{"alg", "HS256"},
                               {"secret", "not-the-secret"},
                               {"claims", {{"sub", "user-a"}, {"aud", "authenticated"}}}}}}}});
  const std::string forged = made["tokens"]["forged"].get<std::string>();
  const std::string ok = made["tokens"]["ok"].get<std::string>();

  VoiceWorld local;
  struct Case {
    const char* name;
    bool binary;
    std::string first;
  };
  // Each of these fails on form: frame type, syntax, JSON shape, or type of the token. They go to
  // the local sidecar, where any string passes as a token, so the refusal cannot come from
  // verifying one.
  const std::vector<Case> refused_everywhere = {
      {"audio before the identity", true, window(160)},
      {"not JSON", false, "hello"},
      {"not an object", false, "[null]"},
      {"token of the wrong type", false, R"({"token": 42})"}};
  for (const auto& c : refused_everywhere) {
    SCOPED_TRACE(c.name);
    WsClient ws(local.sidecar->port(), "/voice/stream");
    if (c.binary)
      ws.send_binary(c.first);
    else
      ws.send_text(c.first);
    // Codes from 4000 to 4999 are left to applications by the WebSocket protocol; this one marks a
    // refused identity.
    EXPECT_EQ(ws.wait_close(), 4401);
  }
  // Local mode: every token, null included, is the local user.
  for (const std::string first : {R"({"token": null})", R"({"token": "anything"})"}) {
    auto ws = local.open(first);
    // Opening reports nothing, so the finalize is sent to get a reply that only an accepted socket
    // gives.
    ws.send_text(R"({"type":"finalize"})");
    EXPECT_EQ(message(ws), FINAL_EMPTY) << first;
  }

  VoiceWorld hosted(Env{{"SUPABASE_JWT_SECRET", "voice-secret"}});
  // In hosted mode a null token, a missing one, a wrongly signed one and a malformed one all end
  // with the same close code.
  for (const auto& first :
       {std::string(R"({"token": null})"), std::string(R"({})"), Json{{"token", forged}}.dump(),
        Json{{"token", "garbage.token.value"}}.dump()}) {
    auto ws = hosted.open(first);
    EXPECT_EQ(ws.wait_close(), 4401) << first;
    // The close reason travels back to the client and must not echo the token that was presented.
    EXPECT_EQ(ws.close_reason().find(forged), std::string::npos);
  }
  auto ws = hosted.open(Json{{"token", ok}}.dump());
  ws.send_text(R"({"type":"finalize"})");
  EXPECT_EQ(message(ws), FINAL_EMPTY) << "a valid token opens the socket";
  ws.close();
  for (const auto& token : {forged, ok}) {
    // The signature part is what makes a token usable; none of it may reach the log.
    const std::string signature = token.substr(token.rfind('.') + 1);
    EXPECT_EQ(hosted.sidecar->stderr_text().find(signature), std::string::npos);
  }
}

// A multipart body with one "audio" part, written by hand so the file name can be left empty.
std::string audio_form(const std::string& filename, const std::string& data,
                       const std::string& type, const std::string& boundary = "voiceboundary7") {
  // The data is inserted raw, so it must not contain the boundary. A caller that passes another
  // boundary also needs a header other than FORM, which names the default one.
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"" +
         filename + "\"\r\nContent-Type: " + type + "\r\n\r\n" + data + "\r\n--" + boundary +
         "--\r\n";
}
// The boundary here must equal the default in audio_form, or the server cannot find the part.
const HeaderList FORM = {{"Content-Type", "multipart/form-data; boundary=voiceboundary7"}};

TEST(Voice, TranscriptionRelaysForwardTheAudioUnderItsName) {
  VoiceWorld w;
  // forwarded_as is the name the service must see: the caller's own when one was given, otherwise
  // a default that depends on the route.
  struct Case {
    const char* route;
    std::string filename;
    std::string type;
    std::string forwarded_as;
  };
  const std::vector<Case> cases = {
      {"/voice/transcribe", "", "audio/webm", "recording.webm"},
      {"/voice/transcribe", "recording.ogg", "audio/ogg", "recording.ogg"},
      {"/voice/transcribe_window", "", "audio/wav", "window.wav"},
      {"/voice/transcribe_window", "w.wav", "audio/wav", "w.wav"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.filename);
    w.stt.server().clear();
    // The bytes include values outside ASCII, and the name at the end makes them differ from case
    // to case, so altered or stale audio would not compare equal.
    const std::string audio = "\x1a\x45\xdf\xa3 recorded bytes " + c.forwarded_as;
    // The blanks around the text must be gone from the reply.
    w.stt.script_text("  is coffee bad for me?  ");
    auto reply = w.client->post(c.route, audio_form(c.filename, audio, c.type), FORM);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json(), Json({{"text", "is coffee bad for me?"}}));
    auto uploads = w.stt.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].name, "audio_file");
    EXPECT_EQ(uploads[0].filename, c.forwarded_as);
    EXPECT_EQ(uploads[0].content_type, "audio/wav") << "whatever the recording's format";
    EXPECT_EQ(uploads[0].data, audio);
  }

  // A recording of several megabytes goes through.
  w.stt.server().clear();
  // 6 << 20 is 6,291,456 bytes. Only the size is compared below, so a mismatch prints two numbers
  // and not the whole recording.
  std::string big(6 << 20, '\x55');
  w.stt.script_text("long question");
  auto reply =
      w.client->post("/voice/transcribe", audio_form("recording.webm", big, "audio/webm"), FORM);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json()["text"], "long question");
  ASSERT_EQ(w.stt.uploads().size(), 1u);
  EXPECT_EQ(w.stt.uploads()[0].data.size(), big.size());

  // No audio part: refused before the service is asked.
  w.stt.server().clear();
  // The body is just the closing delimiter: a multipart form with no parts.
  EXPECT_EQ(w.client->post("/voice/transcribe", "--voiceboundary7--\r\n", FORM).status, 422);
  EXPECT_EQ(w.stt.requests().size(), 0u);
}

TEST(Voice, TranscriptionFailuresAnswer502WithTheCause) {
  VoiceWorld w;
  // The body is all "x", so the "500" looked for below can come only from the status. At 500
  // characters it is also long enough to force the cut.
  w.stt.script(StandinResponse::text(std::string(500, 'x'), 500));
  auto reply = w.client->post("/voice/transcribe", audio_form("a.webm", "abc", "audio/webm"), FORM);
  EXPECT_EQ(reply.status, 502);
  std::string detail = reply.json()["detail"];
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(detail.rfind("STT error: ", 0), 0u) << detail;
  EXPECT_NE(detail.find("500"), std::string::npos) << detail;
  // The prefix has 11 characters and is not counted in the limit, so the whole detail is 11 + 200
  // = 211 characters.
  EXPECT_EQ(detail.size(), std::string("STT error: ").size() + 200)
      << "the cause is cut to 200 characters";

  Sidecar nothing;
  reply = Client(nothing.base_url())
              .post("/voice/transcribe_window", audio_form("w.wav", "abc", "audio/wav"), FORM);
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.json()["detail"].get<std::string>().rfind("STT error: ", 0), 0u);
}

TEST(Voice, SynthesisStreamsTheServiceAudio) {
  VoiceWorld w(Env{{"KESTO_TTS_VOICE", "bf_emma"}});
  const std::string wav = standins::pcm_wav(std::vector<std::int16_t>(12000, -300));
  StandinResponse answer;
  answer.headers = {{"Content-Type", "audio/wav"}};
  // The second chunk starts at 44 and is 20000 long, so it ends at 20044, where the third begins;
  // joined, the three give back the whole file.
  answer.chunks = {wav.substr(0, 44), wav.substr(44, 20000), wav.substr(20044)};
  w.tts.script(answer);
  auto reply =
      w.client->post_json("/voice/synthesize", {{"text", "Your APOE result, read aloud."}});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "audio/wav");
  EXPECT_EQ(reply.body, wav);

  // A voice named in the request takes precedence over the configured one.
  reply = w.client->post_json("/voice/synthesize", {{"text", "Second."}, {"voice", "af_nicole"}});
  ASSERT_EQ(reply.status, 200);
  auto bodies = w.tts.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The caller sent only the text; model, voice and response format are filled in by the sidecar.
  EXPECT_EQ(bodies[0], nlohmann::json({{"model", "kokoro"},
                                       {"input", "Your APOE result, read aloud."},
                                       {"voice", "bf_emma"},
                                       {"response_format", "wav"}}))
      << "without a voice the setting's voice is used";
  EXPECT_EQ(bodies[1]["voice"], "af_nicole");

  // Chunks are passed on as they arrive: when the service breaks off after two of three chunks,
  // the reader already holds those two, and the answer does not end as if complete.
  StandinResponse broken = answer;
  broken.cut_after = 2;
  w.tts.script(broken);
  // Declared outside the try block so the chunks that arrived before the break can still be
  // inspected after the exception.
  std::string received;
  bool failed = false;
  try {
    w.client->stream("POST", "/voice/synthesize", R"({"text":"cut"})",
                     {{"Content-Type", "application/json"}}, [&](const std::string& chunk) {
                       received += chunk;
                       return true;
                     });
  } catch (const std::exception&) {
    failed = true;
  }
  EXPECT_TRUE(failed) << "a broken synthesis must not read as a complete file";
  // Exactly the first two chunks, 44 + 20000 bytes: none lost when the service broke off and
  // nothing added.
  EXPECT_EQ(received, wav.substr(0, 20044));

  // The text is required; a voice alone is not a valid request.
  EXPECT_EQ(w.client->post_json("/voice/synthesize", {{"voice", "x"}}).status, 422);
}

TEST(Voice, SynthesisFailuresAreRefusedNotEmptyAudio) {
  VoiceWorld w;
  w.tts.script(StandinResponse::json({{"detail", "voice zz_none not found"}}, 400));
  auto reply = w.client->post_json("/voice/synthesize", {{"text", "Hello."}, {"voice", "zz_none"}});
  // The service's own 400 is not passed through as the status. The caller gets 502, with the
  // original status and message inside the detail.
  EXPECT_EQ(reply.status, 502);
  std::string detail = reply.json()["detail"];
  EXPECT_EQ(detail.rfind("TTS error: ", 0), 0u) << detail;
  EXPECT_NE(detail.find("400"), std::string::npos) << detail;
  EXPECT_NE(detail.find("voice zz_none not found"), std::string::npos) << detail;

  Sidecar nothing;
  reply = Client(nothing.base_url()).post_json("/voice/synthesize", {{"text", "Hello."}});
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.json()["detail"].get<std::string>().rfind("TTS error: ", 0), 0u);
  // A warm-up that cannot reach the service still answers with JSON, and reports the failure as
  // false in the body.
  EXPECT_EQ(Client(nothing.base_url()).post("/voice/tts_warmup", "").json(),
            Json({{"warmed", false}}));

  Sidecar off({.env = {{"KESTO_TTS_ENABLED", "false"}, {"KESTO_TTS_BASE_URL", w.tts.base_url()}}});
  reply = Client(off.base_url()).post_json("/voice/synthesize", {{"text", "Hello."}});
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.json(), Json({{"detail", "TTS disabled"}}));
  EXPECT_EQ(Client(off.base_url()).post("/voice/tts_warmup", "").json(), Json({{"warmed", false}}));
  // The one body is the refused zz_none request from the start of the test; neither the synthesis
  // nor the warm-up on the disabled sidecar added another.
  EXPECT_EQ(w.tts.bodies().size(), 1u) << "switched off, nothing is sent";
}

TEST(Voice, WarmUpPrimesTheVoice) {
  VoiceWorld w(Env{{"KESTO_TTS_VOICE", "am_adam"}});
  auto reply = w.client->post("/voice/tts_warmup", "");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json(), Json({{"warmed", true}}));
  ASSERT_EQ(w.tts.bodies().size(), 1u);
  // Warming up is an ordinary synthesis of a single full stop in the configured voice.
  EXPECT_EQ(
      w.tts.bodies()[0],
      nlohmann::json(
          {{"model", "kokoro"}, {"input", "."}, {"voice", "am_adam"}, {"response_format", "wav"}}));
  // The earlier success must not be remembered: each warm-up reports the outcome of its own call.
  w.tts.script(StandinResponse::json({{"detail", "loading"}}, 503));
  EXPECT_EQ(w.client->post("/voice/tts_warmup", "").json(), Json({{"warmed", false}}));
}

TEST(Voice, HostedIdentityGuardsEveryRelay) {
  auto made = make_tokens({{"tokens",
                            {{"ok",
                              {{"alg", "HS256"},
                               {"secret", "voice-secret"},
                               {"claims", {{"sub", "user-a"}, {"aud", "authenticated"}}}}}}}});
  VoiceWorld w(Env{{"SUPABASE_JWT_SECRET", "voice-secret"}});
  HeaderList auth = {{"Authorization", "Bearer " + made["tokens"]["ok"].get<std::string>()}};
  // Takes the first list by value, so the shared FORM stays unchanged while one request gets both
  // the content type and the authorization.
  auto with = [](HeaderList h, const HeaderList& more) {
    h.insert(h.end(), more.begin(), more.end());
    return h;
  };
  const std::string form = audio_form("a.webm", "abc", "audio/webm");
  // The form is well formed, so the missing identity is the only ground for refusal. The same
  // requests succeed below once the header is added.
  EXPECT_EQ(w.client->post("/voice/transcribe", form, FORM).status, 401);
  EXPECT_EQ(w.client->post("/voice/transcribe_window", form, FORM).status, 401);
  EXPECT_EQ(w.client->post_json("/voice/synthesize", {{"text", "Hi."}}).status, 401);
  EXPECT_EQ(w.client->post("/voice/tts_warmup", "").status, 401);
  // The refusals must happen before any audio or text is passed on to a speech service.
  EXPECT_TRUE(w.stt.requests().empty());
  EXPECT_TRUE(w.tts.bodies().empty());

  EXPECT_EQ(w.client->post("/voice/transcribe", form, with(FORM, auth)).status, 200);
  EXPECT_EQ(w.client->post("/voice/transcribe_window", form, with(FORM, auth)).status, 200);
  EXPECT_EQ(w.client->post_json("/voice/synthesize", {{"text", "Hi."}}, auth).status, 200);
  EXPECT_EQ(w.client->post("/voice/tts_warmup", "", auth).json(), Json({{"warmed", true}}));
  // The capabilities stay readable without a token, so a client can learn that streaming is off
  // before it signs in.
  EXPECT_EQ(w.client->get("/voice/capabilities").json()["streaming"], false);
  const std::string token = made["tokens"]["ok"].get<std::string>();
  // The accepted token arrived in a header here rather than in a socket frame; its signature must
  // stay out of the log on this path too.
  EXPECT_EQ(w.sidecar->stderr_text().find(token.substr(token.rfind('.') + 1)), std::string::npos);
}

}  // namespace
}  // namespace kesto::testing
