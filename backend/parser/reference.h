// The built-in demonstration genome: a fixed set of well-characterised markers (GRCh37) with fixed
// genotypes, for a user who has no export of their own. It holds no personal data.
#pragma once

#include <string_view>
#include <vector>

#include "store/records.h"

namespace kesto::parser {

// The reference genome's rows for a sex: the 91 autosomal markers with the genes of the built-in
// map, the 8 X markers (one letter each for "male", two for anything else), the 6 Y markers for a
// male only, and the 3 mitochondrial markers; 108 rows for a male, 102 otherwise. The sex is
// compared after lower-casing. Genotypes stay as the tables write them ("CT", not "C;T").
std::vector<store::Variant> generate_reference_rows(std::string_view sex);

}  // namespace kesto::parser
