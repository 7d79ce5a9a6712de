// Which parts of the shared frame a screen shows. The layout draws them; screens never do.
//
// - "full": the navigation bar over the status strip (the dashboard, chat, settings, the lists and
//   the detail screens);
// - "strip": the status strip alone (the start, import and unlock screens);
// - "none": the sign-in screen and the informational pages.
//
// An address without a screen (route id null) shows the error screen inside the full frame, so the
// way on is at hand.

export type Frame = 'full' | 'strip' | 'none';

const STRIP_ONLY = new Set(['/', '/upload', '/onboarding']);
const FULL_PREFIXES = ['/dashboard', '/chat', '/settings', '/genes', '/tags', '/domains', '/variants'];

/** The frame of a screen, from its route id (`page.route.id`, null for an address without a screen). */
export function frameOf(routeId: string | null): Frame {
  if (routeId == null) return 'full';
  if (STRIP_ONLY.has(routeId)) return 'strip';
  if (FULL_PREFIXES.some((p) => routeId === p || routeId.startsWith(`${p}/`))) return 'full';
  return 'none';
}
