// Where the other screens' "ask" buttons lead: the chat, with a question waiting in its input
// (`?q=`) or narrowed to a health domain (`?domain=`). The question is not sent by itself.

export function askHref(options: { question?: string; domain?: string } = {}): string {
  const params = new URLSearchParams();
  if (options.domain) params.set('domain', options.domain);
  if (options.question) params.set('q', options.question);
  const query = params.toString();
  return query ? `/chat?${query}` : '/chat';
}

export const askAboutGene = (symbol: string) => askHref({ question: `What do my ${symbol} variants tell me?` });
export const askAboutVariant = (rsid: string) => askHref({ question: `What does my ${rsid} genotype mean?` });
export const askAboutTag = (label: string) => askHref({ question: `What do my variants tagged #${label} tell me?` });
