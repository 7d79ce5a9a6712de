// SNPedia page markup: the marker entry (genotype table, magnitude, repute, gene), the
// introduction, the genotype page titles a marker page lists and a genotype page's entry, read
// against the user's genotype as the variant listing does.
#include <cstdint>
#include <string>
#include <string_view>

#include "enrich/snpedia.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entry = kesto::enrich::parse_rs_wikitext(text, "rs1");
  // The entry is stored and served as JSON text: it must serialise whatever the page held.
  (void)entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto intro = kesto::enrich::extract_intro(text);
  (void)intro;
  auto titles = kesto::enrich::genotype_page_titles(text, "Rs1");
  auto page = kesto::enrich::parse_genotype_page(text, titles.empty() ? "Rs1(A;G)" : titles[0]);
  entry["genotype_pages"] = nlohmann::ordered_json::array({page});
  const std::string payload =
      entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  for (const char* genotype : {"A;G", "C", "", "D;I"})
    (void)kesto::enrich::snpedia_fields(payload, genotype);
  return 0;
}
