// A single-page application: everything renders in the browser.
export const ssr = false;
export const prerender = false;
export const trailingSlash = 'never';
