// What the page's start (boot.js, a plain script carried in the page itself) hands the modules:
// the default map, the event stream it opened, and the head start for the first map.
export const { DEFAULT_MAP, stream, takeEarly } = window.QVBoot;
