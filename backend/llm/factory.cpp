/*
 * Resolves provider, model and key, in that order, and builds the matching client. An argument
 * wins over the settings, and an empty string counts as not given. make_llm_client creates a new
 * object on each call and leaves the shared one alone; get_llm and reset_llm are the functions
 * that touch the shared client, both under the same mutex.
 */
#include "llm/factory.h"

#include <mutex>

#include "llm/anthropic_client.h"
#include "llm/demo_client.h"
#include "llm/gemini_client.h"
#include "llm/local_client.h"
#include "llm/openai_client.h"
#include "llm/providers.h"
#include "settings.h"
#include "text.h"

namespace kesto::llm {
namespace {

const std::string LOCAL_DEFAULT_MODEL = "qwen2.5:7b";

bool non_empty(const std::optional<std::string>& v) {
  return v.has_value() && !v->empty();
}

std::shared_ptr<LLMClient> local_client(const Settings& s,
                                        const std::optional<std::string>& model) {
  // The argument comes first, then the `local_model` setting, then the built-in default.
  std::string m = non_empty(model)         ? *model
                  : !s.local_model.empty() ? s.local_model
                                           : LOCAL_DEFAULT_MODEL;
  return std::make_shared<LocalClient>(m, s.local_base_url);
}

// Guards g_client; hold it for every read or write of the pointer.
std::mutex g_mutex;
std::shared_ptr<LLMClient> g_client;

}  // namespace

// Names are compared exactly, so they must be in lower case; make_llm_client lowers them before it
// calls this.
std::string default_model(const std::string& provider) {
  if (provider == "anthropic") return "claude-opus-4-7";
  if (provider == "openai") return "gpt-4o";
  if (provider == "gemini") return "gemini-2.0-flash";
  if (provider == "local") return LOCAL_DEFAULT_MODEL;
  if (provider == "groq") return "llama-3.3-70b-versatile";
  return "";
}

std::shared_ptr<LLMClient> make_llm_client(const std::optional<std::string>& provider_arg,
                                           const std::optional<std::string>& api_key,
                                           const std::optional<std::string>& model_arg) {
  auto s = get_settings();
  const std::string provider = text::lower(non_empty(provider_arg) ? *provider_arg : s->provider);
  // Returns before the key lookup, since the local server needs no key.
  if (provider == "local") return local_client(*s, model_arg);
  if (provider != "anthropic" && provider != "openai" && provider != "gemini" &&
      provider != "groq") {
    throw UnsupportedProvider(
        "Provider '" + provider +
        "' is not supported. Choose: anthropic | openai | gemini | groq | local");
  }
  // The `model` setting defaults to an Anthropic model: another provider runs it only when it was
  // chosen explicitly, and its own default otherwise.
  std::string model;
  // With "openai", no model argument and the `model` setting left at its default, the result is
  // "gpt-4o"; had the user set the model explicitly, that name would be used.
  if (non_empty(model_arg))
    model = *model_arg;
  else if (!s->model.empty() && (provider == "anthropic" || s->model_explicit))
    model = s->model;
  else
    model = default_model(provider);

  std::optional<std::string> key = non_empty(api_key) ? api_key : provider_key(provider);
  if (key) {
    if (provider == "anthropic")
      return std::make_shared<AnthropicClient>(*key, model, s->anthropic_base_url);
    if (provider == "openai")
      return std::make_shared<OpenAIClient>(*key, model, s->openai_base_url);
    if (provider == "gemini")
      return std::make_shared<GeminiClient>(*key, model, s->gemini_base_url);
    // Only groq is left here, because other names were rejected above.
    return std::make_shared<GroqClient>(*key, model, s->groq_base_url);
  }

  // A hosted provider without a key: the demo service where configured, else the local server.
  if (!s->hosted_database() && Settings::is_set(s->demo_endpoint_url) &&
      Settings::is_set(s->demo_hmac_secret)) {
    // Uses the `demo_model` setting; the model resolved above plays no part.
    return std::make_shared<DemoLLMClient>(*s->demo_endpoint_url, *s->demo_hmac_secret,
                                           s->demo_model);
  }
  // The requested model belongs to the hosted provider, so it is not passed on. A request for
  // "gpt-4o" without a key runs the `local_model` setting or, if that is empty, "qwen2.5:7b".
  return local_client(*s, std::nullopt);
}

std::shared_ptr<LLMClient> get_llm() {
  std::lock_guard lock(g_mutex);
  // Building under the lock keeps two first callers from making two clients. If it throws, the
  // pointer stays empty and the next call tries again.
  if (!g_client) g_client = make_llm_client();
  return g_client;
}

void reset_llm() {
  std::lock_guard lock(g_mutex);
  g_client.reset();
}

}  // namespace kesto::llm
