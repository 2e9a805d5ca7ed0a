// Every station of the line, from the line database through this station's service.
"use strict";

function percent(value) {
  return value === null || value === undefined ? "–" : (value * 100).toFixed(1) + " %";
}

function cell(row, text, cls) {
  const td = document.createElement("td");
  td.textContent = text === null || text === undefined ? "" : String(text);
  if (cls) td.className = cls;
  row.appendChild(td);
}

async function refresh() {
  const error = document.getElementById("line-error");
  try {
    const answer = await fetch("/api/v1/line", { cache: "no-store" });
    const line = await answer.json();
    if (!answer.ok) throw new Error(line.error || answer.statusText);
    error.textContent = "";
    document.getElementById("line-time").textContent = new Date(line.time).toLocaleTimeString();
    const stations = document.querySelector("#stations tbody");
    stations.replaceChildren();
    for (const s of line.stations) {
      const row = document.createElement("tr");
      row.dataset.station = s.station;
      row.dataset.result = s.last.result;
      cell(row, s.station);
      cell(row, s.last.result, "result");
      cell(row, new Date(s.last.time).toLocaleTimeString());
      cell(row, percent(s.hour.yield));
      cell(row, Math.round(s.hour.chips_per_hour));
      cell(row, percent(s.shift.yield));
      cell(row, Math.round(s.shift.chips_per_hour));
      stations.appendChild(row);
    }
    const failures = document.querySelector("#failures tbody");
    failures.replaceChildren();
    for (const f of line.failures) {
      const row = document.createElement("tr");
      row.dataset.station = f.station;
      cell(row, new Date(f.time).toLocaleTimeString());
      cell(row, f.station);
      cell(row, f.channel);
      cell(row, f.command);
      cell(row, f.message);
      failures.appendChild(row);
    }
  } catch (e) {
    error.textContent = "The line database does not answer: " + e.message;
  }
}

refresh();
setInterval(refresh, 5000);
