// Tag group: the curated catalogue and the user's variants per tag.
#include "api/groups.h"
#include "api/identity.h"
#include "api/json.h"
#include "store/knowledge.h"

namespace kesto::api {

// The catalogue is read without a user, so its route asks for none; the route for a single tag
// needs current_user, because the variants are looked up by that user's id.
void mount_tags(http::RouteGroup& g) {
  g.get("",
        [](http::Request&) {
          // An array from the start, so an empty catalogue answers [] and not null.
          Json out = Json::array();
          for (const auto& t : store::list_tags()) {
            Json j = tag_json(t.tag);
            j["gene_count"] = t.gene_count;
            j["variant_count"] = t.variant_count;
            out.push_back(std::move(j));
          }
          return http::Response::json(out);
        },
        {.summary = "The tag catalogue with gene and marker counts"});

  g.get("/{slug}",
        [](http::Request& req) {
          const std::string& slug = req.path_param("slug");
          // Looked up first, so an unknown slug ends in a 404 rather than a tag without items.
          auto tag = store::get_tag(slug);
          if (!tag) throw http::HttpError(404, "Tag '" + slug + "' not found");
          auto items = store::get_items_for_tag(slug, std::nullopt, user_of(req).id);
          Json j = tag_json(*tag);
          j["genes"] = items.genes;
          Json variants = Json::array();
          for (const auto& tv : items.variants) {
            Json v = variant_json(tv.variant);
            // Added here because the source sits beside the variant in the result, not in it.
            v["source"] = tv.source;
            variants.push_back(std::move(v));
          }
          j["variants"] = std::move(variants);
          return http::Response::json(j);
        },
        {.summary = "One tag with its genes and the user's variants that carry it",
         .dependencies = {current_user()}});
}

}  // namespace kesto::api
