export const env={};
