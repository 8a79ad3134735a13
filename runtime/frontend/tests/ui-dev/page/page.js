// The bridge's test page: keeps what the page hears for the tests to read,
// as a page of the front end would, and every policy violation.
const heard = [];
const violations = [];
const globals = {
  platform: window.__BRACKMOOR_PLATFORM__,
  window: window.__BRACKMOOR_WINDOW__,
  appearance: window.__BRACKMOOR_BOOT_APPEARANCE__,
};
document.addEventListener("securitypolicyviolation", (event) => {
  violations.push(`${event.violatedDirective} ${event.blockedURI}`);
});
for (const channel of ["brackmoor:event", "brackmoor:pet-state", "brackmoor-service-stopped", "brackmoor-native"]) {
  window.__BRACKMOOR_IPC__.listen(channel, (payload) => heard.push({ channel, payload }));
}
window.uiDevTest = { heard, violations, globals };
