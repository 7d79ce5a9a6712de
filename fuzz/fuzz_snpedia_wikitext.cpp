// SNPedia page markup: the marker entry (genotype table, magnitude, repute, gene) and the
// introduction.
#include <cstdint>
#include <string_view>

#include "enrich/snpedia.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entry = kesto::enrich::parse_rs_wikitext(text, "rs1");
  // The entry is stored and served as JSON text: it must serialise whatever the page held.
  (void)entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto intro = kesto::enrich::extract_intro(text);
  (void)intro;
  return 0;
}
