// The wiki's API reply (JSON) from which the page markup is taken.
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "enrich/snpedia.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    auto markup = kesto::enrich::markup_of_reply(body);
    if (markup) (void)kesto::enrich::parse_rs_wikitext(*markup, "rs1");
  } catch (const std::runtime_error&) {
    // A reply that answers no query: a failed attempt, as documented.
  }
  return 0;
}
