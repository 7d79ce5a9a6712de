// The variant list ranked by SNPedia magnitude: the markers whose cached entry gives a magnitude,
// largest first, then by chromosome (as text) and position; the others do not rank.
#pragma once

#include <vector>

#include "enrich/snpedia.h"
#include "store/repository.h"

namespace kesto::api {

struct RankedVariant {
  store::Variant variant;
  enrich::SnpediaFields fields;
};

std::vector<RankedVariant> rank_by_magnitude(const std::vector<store::VariantWithPayload>& rows);

}  // namespace kesto::api
