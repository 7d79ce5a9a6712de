// Answers of the backend, as the screens read them.

export interface GenomeMeta {
  filename: string;
  total_variants: number;
  uploaded_at: string;
  /** Source key of the export: "23andme", "ancestrydna", "myheritage", "familytreedna", "livingdna", "vcf", "reference". */
  source?: string;
  [key: string]: unknown;
}

export interface ProviderEntry {
  name: string;
  available: boolean;
}

export interface Summary {
  genome: GenomeMeta | null;
  variant_count: number;
  by_chrom: Record<string, number>;
  provider?: string;
  model?: string;
  provider_available?: boolean;
  providers?: ProviderEntry[];
  /** The gene table and the annotation job: `generation` grows each time the stored genes changed. */
  annotation?: AnnotationState;
  /** The tag catalogue's SNPedia pages fetched in the background after an import. */
  snpedia?: SnpediaWork;
}

export interface SnpediaWork {
  updating: boolean;
  done: number;
  total: number;
  /** Grows each time a fetch finished. */
  generation: number;
}

export interface AnnotationState {
  refgene_loaded: boolean;
  updating: boolean;
  generation: number;
}

export interface EnrichedVariant {
  rsid: string;
  chrom: string;
  position: number;
  genotype: string;
  gene: string | null;
  magnitude?: number | null;
  repute?: string | null;
  freq?: number | null;
  freq_pop?: Record<string, number | null> | null;
}

export interface VariantPage {
  variants: EnrichedVariant[];
  limit: number;
  offset: number;
  chrom: string | null;
  gene: string | null;
  /** Every row the filters match, over all pages. */
  total: number;
  rsid?: string | null;
  sort?: 'position' | 'magnitude';
}

export interface Tag {
  slug: string;
  label: string;
  description: string | null;
}

/** One of a marker's genotype pages on SNPedia ("Rs1234(C;T)"). */
export interface SnpediaGenotypePage {
  title: string;
  /** As SNPedia writes the marker, sorted: "C;T". */
  alleles: string;
  magnitude: number | null;
  repute: string | null;
  summary: string;
  url: string;
}

export interface SnpediaEntry {
  magnitude?: number | null;
  repute?: string | null;
  summary?: string | null;
  url?: string | null;
  stabilized_orientation?: string | null;
  /** Absent while SNPedia's genotype pages could not be fetched (asked for again next time). */
  genotype_pages?: SnpediaGenotypePage[];
  [key: string]: unknown;
}

/** The user's genotype as SNPedia writes the marker. */
export interface SnpediaGenotype {
  alleles: string;
  /** The file's letters were turned to the other strand (a marker SNPedia writes on minus). */
  flipped: boolean;
  page: SnpediaGenotypePage | null;
}

export interface VariantDetail {
  variant: { rsid: string; chrom: string; position: number; genotype: string; gene: string | null };
  snpedia: SnpediaEntry | null;
  /** SNPedia has no page for the marker (a recorded absence, not a failed look-up). */
  snpedia_absent?: boolean;
  /** Null without an entry or for a no-call. */
  snpedia_genotype?: SnpediaGenotype | null;
  tags: Tag[];
}

export interface ClinVarRecord {
  id: string;
  title: string | null;
  clinical_significance: string | null;
  url: string;
  /** The classification's review status in ClinVar's words. */
  review_status: string | null;
  /** ClinVar's gold stars, 0 to 4. */
  stars: number;
  ref: string | null;
  alt: string | null;
  /** Copies of `alt` in the user's genotype; null when that cannot be told. */
  your_copies: number | null;
}

export interface VariantClinVar {
  found: boolean;
  rsid: string;
  genotype: string;
  variants: ClinVarRecord[];
}

export interface GeneListEntry {
  gene: string;
  chrom: string;
  variant_count: number;
  tx_start: number;
}

export interface GeneVariant {
  rsid: string;
  chrom?: string;
  position: number;
  genotype: string;
  has_snpedia: boolean;
  /** The stored SNPedia row records that SNPedia has no page for the marker. */
  snpedia_absent?: boolean;
}

export interface GeneDetail {
  gene: string;
  chrom: string;
  strand: string;
  tx_start: number;
  tx_end: number;
  transcript_count: number;
  variants: GeneVariant[];
  tags: Tag[];
}

export interface TagListEntry extends Tag {
  gene_count: number;
  variant_count: number;
}

export interface TagVariant {
  rsid: string;
  gene: string | null;
  chrom: string;
  position: number;
  genotype: string;
  source: string;
}

export interface TagDetail extends Tag {
  genes: string[];
  variants: TagVariant[];
}

export interface UploadResult {
  ok: boolean;
  filename: string | null;
  source?: string;
  variants_inserted: number;
  elapsed_ms: number;
}

export interface LockStatus {
  locked: boolean;
  encryption_enabled: boolean;
  dev_mode: boolean;
}

// --- settings, the local engine and the user's data ---------------------------------------------

export interface SettingsAnswer {
  provider?: string;
  model?: string;
  local_base_url?: string;
  local_model?: string;
  providers?: ProviderEntry[];
  has_saved_key?: boolean;
}

export interface SettingsUpdate {
  provider: string;
  model: string;
  local_base_url?: string;
  local_model?: string;
}

export interface LocalAiStatus {
  serving?: unknown;
  model_ready?: unknown;
  model?: unknown;
}

/**
 * One event of the model download: the model server's progress object as it sent it (`status`,
 * and while downloading `total` and `completed`), {"status":"done"} at the end, or an `error`.
 * It comes from the network, so every field is checked where it is used.
 */
export interface PullEvent {
  status?: unknown;
  total?: unknown;
  completed?: unknown;
  error?: unknown;
  [field: string]: unknown;
}

/** The phrase POST /auth/delete-all-data wants to see, exactly. */
export const DELETE_CONFIRM_PHRASE = 'delete all my data';

// --- the chat -------------------------------------------------------------------------------------

/** A message of the conversation the model sees; the screen always sends none. */
export interface ConversationMessage {
  role: 'user' | 'assistant';
  content: unknown;
}

export interface ChatRequest {
  message: string;
  history: ConversationMessage[];
  specialist: string | null;
}

/** One numbered source of an answer. */
export interface Citation {
  n: number;
  kind: string;
  id: string;
  title: string;
  url: string;
  excerpt?: string | null;
}

/** An item of a chart the assistant asked for; values arrive as the model wrote them. */
export interface ChartItem {
  label?: unknown;
  value?: unknown;
  color?: unknown;
  risk_level?: unknown;
}

export interface ChartCard {
  chart_type: string;
  title: string;
  items: ChartItem[];
}

/**
 * One event of the chat stream, told apart by `type` ("router", "delta", "tool_start", "viz",
 * "tool_end", "usage", "citations", "done", "error"). It comes from the network, so every field is
 * checked where it is used.
 */
export interface ChatEvent {
  type?: unknown;
  [field: string]: unknown;
}

/** A sample persona of the web demo (GET /demo/personas). */
export interface DemoPersona {
  id: string;
  label: string;
  sex: string;
}

/** A sample question chip of the web demo (GET /demo/questions). */
export interface DemoQuestion {
  id: string;
  chip: string;
  rsids: string[];
  /** "high" for questions about health risks. */
  intent: string;
}

/** GET /voice/capabilities. */
export interface VoiceCapabilities {
  streaming: boolean;
  ws_path: string;
  short_utterance_ms: number;
  commit_cadence_ms: number;
  vad_silence_ms: number;
  window_seconds: number;
}
