// The station's status page: one tile per channel, filled from the API once and then kept up to
// date from the event stream (the browser reconnects by itself and asks for what it missed).
"use strict";

const StateWords = { idle: "IDLE", working: "WORKING", ok: "OK", ng: "NG", absent: "NO PROGRAMMER" };
const tiles = new Map();

function percent(value) {
  return value === null || value === undefined ? "–" : (value * 100).toFixed(1) + " %";
}

function localTime(iso) {
  if (!iso) return "";
  const d = new Date(iso);
  return isNaN(d) ? iso : d.toLocaleTimeString();
}

function tile(n) {
  if (!tiles.has(n)) {
    const node = document.getElementById("tile-template").content.firstElementChild.cloneNode(true);
    node.dataset.channel = String(n);
    node.querySelector(".channel").textContent = "Channel " + n;
    const container = document.getElementById("tiles");
    const after = [...container.children].find((t) => Number(t.dataset.channel) > n);
    container.insertBefore(node, after || null);
    tiles.set(n, node);
  }
  return tiles.get(n);
}

function showResult(node, last) {
  node.querySelector(".reason").textContent = last && last.result === "NG" ? last.message : "";
  node.querySelector(".time").textContent = last ? localTime(last.time) : "";
}

function showChannel(c) {
  const node = tile(c.channel);
  node.dataset.state = c.state;
  node.querySelector(".state").textContent = StateWords[c.state] || c.state;
  node.querySelector(".programmer").textContent =
    c.programmer ? c.programmer + (c.port ? " · " + c.port : "") : c.port || "";
  node.querySelector(".operation").textContent =
    c.operation ? c.operation + (c.step && c.step !== c.operation ? " · " + c.step : "") : "";
  node.querySelector(".bar-fill").style.width = Math.max(0, Math.min(100, c.progress)) + "%";
  showResult(node, c.last_result);
}

function showCounters(counters) {
  document.getElementById("yield").textContent = percent(counters.total.yield);
  document.getElementById("chips-per-hour").textContent = Math.round(counters.total.chips_per_hour);
  for (const c of counters.channels) {
    const node = tile(c.channel);
    node.querySelector(".ok-count").textContent = "OK " + c.ok;
    node.querySelector(".ng-count").textContent = "NG " + c.ng;
  }
}

function showResultEvent(r) {
  const node = tile(r.channel);
  if (node.dataset.state !== "working" && node.dataset.state !== "absent") {
    node.dataset.state = r.result === "OK" ? "ok" : "ng";
    node.querySelector(".state").textContent = StateWords[node.dataset.state];
  }
  showResult(node, r);
}

async function loadStation() {
  try {
    const station = await (await fetch("/api/v1/station", { cache: "no-store" })).json();
    document.getElementById("station-name").textContent = station.name;
    document.title = station.name;
    document.getElementById("job-name").textContent = station.job ? station.job.name : "none";
  } catch (e) {
    // Shown as offline by the stream; the next round tries again.
  }
}

function connect() {
  const status = document.getElementById("connection");
  const events = new EventSource("/api/v1/events");
  events.addEventListener("open", () => {
    status.dataset.connected = "true";
    status.textContent = "live";
    loadStation();
  });
  events.addEventListener("error", () => {
    status.dataset.connected = "false";
    status.textContent = "offline";
  });
  events.addEventListener("channel", (e) => showChannel(JSON.parse(e.data)));
  events.addEventListener("counters", (e) => showCounters(JSON.parse(e.data)));
  events.addEventListener("result", (e) => showResultEvent(JSON.parse(e.data)));
}

for (let n = 1; n <= 4; ++n) tile(n);
loadStation();
setInterval(loadStation, 10000);
connect();
