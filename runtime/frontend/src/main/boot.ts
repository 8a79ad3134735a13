// The main window's entry.
const app = document.getElementById("app");
if (app) app.textContent = "Wrenhollow";
