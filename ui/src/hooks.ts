import type { Reroute } from '@sveltejs/kit';

// The desktop shell opens the entry file by name (kesto://localhost/index.html); it is the start
// screen, not a path of its own.
export const reroute: Reroute = ({ url }) => (url.pathname === '/index.html' ? '/' : undefined);
