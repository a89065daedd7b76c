// Stand-in front end: shows which view the page was opened for.
const view = new URLSearchParams(window.location.search).get("window") ?? "main";
const root = document.getElementById("root");
root.textContent = `Kez Orbel (${view})`;
