/*
 * Copies the compiled-in catalogue into the store in three passes, tags, gene links and marker
 * links, each through one prepared insert that is bound afresh for every row. Keys already stored
 * are skipped, so it can run again.
 */
#include "store/tag_catalogue.h"

#include "store/engine.h"
#include "text.h"

namespace kesto::store {

void seed_tags() {
  Connection conn = get_engine()->connect();
  Transaction tx(conn);
  Statement tag = conn.prepare(
      "INSERT INTO tag (slug, label, description) VALUES (?, ?, ?) ON CONFLICT (slug) DO NOTHING");
  // Tags go first, so the slug that a link names has its row before the link is written.
  for (const auto& t : tag_entries()) {
    tag.bind(1, t.slug).bind(2, t.label).bind(3, t.description);
    tag.run();
  }
  Statement gene = conn.prepare(
      "INSERT INTO gene_tag (gene, tag_slug) VALUES (?, ?) ON CONFLICT (gene, tag_slug) DO "
      "NOTHING");
  for (const auto& links : gene_links()) {
    for (const char* symbol : links.items) {
      gene.bind(1, text::upper(symbol)).bind(2, links.slug);
      gene.run();
    }
  }
  Statement marker = conn.prepare(
      "INSERT INTO variant_tag (rsid, tag_slug) VALUES (?, ?) ON CONFLICT (rsid, tag_slug) DO "
      "NOTHING");
  for (const auto& links : marker_links()) {
    for (const char* rsid : links.items) {
      marker.bind(1, text::lower(rsid)).bind(2, links.slug);
      marker.run();
    }
  }
  tx.commit();
}

}  // namespace kesto::store
