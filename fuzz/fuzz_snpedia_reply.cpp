// The wiki's API reply (JSON) from which the page markup is taken, for one title and for several
// (normalised and redirected titles, missing pages).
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
  try {
    auto pages = kesto::enrich::pages_of_reply(body, {"Rs1", "Rs1(A;G)", "rs2"});
    for (const auto& [title, page] : pages)
      if (page) (void)kesto::enrich::parse_genotype_page(page->markup, page->title);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
