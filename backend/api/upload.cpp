// Upload group: a raw-data export into the store, or the built-in reference genome. The import
// itself is api/genome_import.*; these handlers check the request, hold the import slot, call it
// and turn a refusal into its status.
#include "api/genome_import.h"
#include "api/groups.h"
#include "api/identity.h"
#include "api/json.h"
#include "settings.h"

namespace kesto::api {
namespace {

constexpr std::size_t MAX_UPLOAD_BYTES = 104857600;  // 100 MB
constexpr const char* TOO_LARGE = "file too large (>100MB)";

// The admission as the server took it, or taken now by a caller that bypassed the server.
std::shared_ptr<void> held_admission(http::Request& req) {
  return req.admission ? req.admission : one_import_at_a_time();
}

// Imports of one's own raw data are a desktop feature: a signed-in service refuses them.
void desktop_only(http::Request&) {
  if (get_settings()->hosted_identity()) throw http::HttpError(403, "upload_desktop_only");
}

}  // namespace

void mount_upload(http::RouteGroup& g, const GeneWork& genes) {
  g.post(
      "/genome",
      [genes](http::Request& req) {
        desktop_only(req);
        const http::FormPart* file = req.form_part("file");
        if (file->data.size() > MAX_UPLOAD_BYTES) throw http::HttpError(413, TOO_LARGE);
        const std::optional<std::string> filename = file->filename;
        const auto one_at_a_time = held_admission(req);
        ImportResult result = import_genome({.user = user_of(req).id,
                                             .filename = filename,
                                             .data = file->data,
                                             .release =
                                                 [&req] {
                                                   req.form.clear();
                                                   std::string().swap(req.body);
                                                 }},
                                            genes);
        if (!result.ok()) {
          throw http::HttpError(result.outcome == ImportOutcome::too_large ? 413 : 400,
                                result.message);
        }
        return http::Response::json({{"ok", true},
                                     {"filename", opt(filename)},
                                     {"source", result.source},
                                     {"variants_inserted", result.inserted},
                                     {"elapsed_ms", result.elapsed_ms}});
      },
      {.summary =
           "Import a raw-data export (23andMe, AncestryDNA, MyHeritage, FamilyTreeDNA, LivingDNA, "
           "single-sample GRCh37 VCF; plain, zipped or gzip-compressed), replacing the user's "
           "genome",
       .form = {{.name = "file", .required = true, .file = true}},
       // Refused from the header, before up to 100 MB of body are read or the import slot taken.
       .dependencies = {current_user(), desktop_only},
       .max_body = MAX_UPLOAD_BYTES + (1u << 20),
       .too_large_detail = TOO_LARGE,
       .admission = one_import_at_a_time});

  g.post("/reference",
         [genes](http::Request& req) {
           const std::string sex = req.params["sex"].get<std::string>();
           if (sex != "male" && sex != "female")
             throw http::HttpError(400, "sex must be 'male' or 'female'");
           const auto one_at_a_time = held_admission(req);
           const ImportResult result = load_reference_genome(user_of(req).id, sex, genes);
           return http::Response::json({{"ok", true},
                                        {"filename", result.filename},
                                        {"variants_inserted", result.inserted},
                                        {"elapsed_ms", result.elapsed_ms}});
         },
         {.summary = "Load the built-in reference genome, replacing the user's genome",
          .query = {{.name = "sex", .type = http::ParamType::string, .default_value = "male"}},
          .dependencies = {current_user()},
          .admission = one_import_at_a_time});
}

}  // namespace kesto::api
