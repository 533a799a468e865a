// The monitor page: one server-sent event stream of snapshots, drawn on canvases.
// window.monitor keeps what was last drawn, so a test (or a curious person in the
// console) can read exactly what the page shows.
"use strict";

const COLUMNS = 80, ROWS = 336;
const monitor = { snapshot: null, occupancy: null, occupancyKey: null, updates: 0, receivedAt: 0,
  // Seconds from a message leaving its publisher to the page having drawn it
  // (same host's clock), for each snapshot that brought news; bench/ reads them.
  latencies: [], lastMessageTime: null };
window.monitor = monitor;
let stream = null;
let selected = new URLSearchParams(location.search).get("chip") || "";

function text(value) { return value === null || value === undefined ? "" : String(value); }

function decodeCounts(base64) {
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  return new Uint32Array(bytes.buffer);
}

// Dark blue through green to yellow; zero stays the background.
function colour(fraction) {
  const f = Math.min(1, Math.max(0, fraction));
  return [Math.round(68 + 185 * f), Math.round(1 + 230 * Math.sqrt(f)), Math.round(84 + 70 * (1 - f) * f * 4 - 60 * f)];
}

function drawOccupancy(counts) {
  const canvas = document.getElementById("occupancy");
  const context = canvas.getContext("2d");
  context.fillStyle = "#111";
  context.fillRect(0, 0, canvas.width, canvas.height);
  if (!counts) return;
  let max = 0;
  for (const value of counts) if (value > max) max = value;
  const image = context.createImageData(COLUMNS, ROWS);
  for (let row = 0; row < ROWS; ++row) {
    for (let column = 0; column < COLUMNS; ++column) {
      const value = counts[row * COLUMNS + column];
      // Row 1 at the bottom, as the chip is usually drawn.
      const at = ((ROWS - 1 - row) * COLUMNS + column) * 4;
      if (value === 0) { image.data.set([17, 17, 17, 255], at); continue; }
      const [r, g, b] = colour(Math.log1p(value) / Math.log1p(max));
      image.data.set([r, g, b, 255], at);
    }
  }
  const scratch = document.createElement("canvas");
  scratch.width = COLUMNS; scratch.height = ROWS;
  scratch.getContext("2d").putImageData(image, 0, 0);
  context.imageSmoothingEnabled = false;
  context.drawImage(scratch, 0, 0, canvas.width, canvas.height);
  document.getElementById("occupancy-scale").textContent = max ? `(log colour, 1 … ${max} hits)` : "";
}

function drawAxes(context, canvas, label) {
  context.fillStyle = "#fff";
  context.fillRect(0, 0, canvas.width, canvas.height);
  context.strokeStyle = "#888";
  context.strokeRect(30, 5, canvas.width - 35, canvas.height - 25);
  context.fillStyle = "#444";
  context.font = "10px sans-serif";
  context.fillText(label, 34, 16);
}

function drawHistogram(id, histogram) {
  const canvas = document.getElementById(id);
  const context = canvas.getContext("2d");
  const counts = histogram ? histogram.counts : [];
  const max = Math.max(0, ...counts);
  drawAxes(context, canvas, counts.length ? `max ${max}` : "no data");
  if (!counts.length || max === 0) return;
  const width = (canvas.width - 35) / counts.length, height = canvas.height - 25;
  context.fillStyle = "#4a7fb5";
  counts.forEach((value, i) => {
    const h = (value / max) * (height - 12);
    context.fillRect(30 + i * width + 1, 5 + height - h, Math.max(1, width - 2), h);
  });
  // The lower edge of the first and of the last bin, so that a reader sees where the bins start.
  const first = FIRST_BIN[id] ?? 1, step = histogram.bin_width || 1;
  context.fillStyle = "#444";
  context.fillText(shortNumber(first * step), 32, canvas.height - 6);
  context.textAlign = "right";
  context.fillText(shortNumber((first + counts.length - 1) * step), canvas.width - 5, canvas.height - 6);
  context.textAlign = "left";
}

// Histograms whose first bin is 0 (the others, ToT and cluster size, start at 1).
const FIRST_BIN = { cluster_charge: 0, relative_bcid: 0, lv1id: 0 };

function shortNumber(value) {
  return value >= 10000 ? `${Math.round(value / 1000)}k` : String(value);
}

function drawRates(rates) {
  const canvas = document.getElementById("rates");
  const context = canvas.getContext("2d");
  const max = Math.max(0, ...rates.map((r) => r[1]));
  drawAxes(context, canvas, rates.length ? `max ${Math.round(max)}/s` : "no data");
  if (rates.length < 2 || max === 0) return;
  const t0 = rates[0][0], t1 = rates[rates.length - 1][0];
  const width = canvas.width - 35, height = canvas.height - 25;
  context.strokeStyle = "#c50";
  context.beginPath();
  rates.forEach(([t, hits], i) => {
    const x = 30 + ((t - t0) / Math.max(1e-9, t1 - t0)) * width;
    const y = 5 + height - (hits / max) * (height - 12);
    if (i === 0) context.moveTo(x, y); else context.lineTo(x, y);
  });
  context.stroke();
  context.fillStyle = "#444";
  context.fillText(`${(t1 - t0).toFixed(1)} s`, canvas.width - 40, canvas.height - 6);
}

function progressText(chip) {
  if (chip.outcome) return `${chip.outcome} ${Math.round(chip.fraction * 100)} %`;
  return chip.scan ? `${Math.round(chip.fraction * 100)} %` : "";
}

function drawOverview(snapshot) {
  const body = document.querySelector("#overview tbody");
  body.replaceChildren(...snapshot.chips.map((chip) => {
    const row = document.createElement("tr");
    row.className = (chip.key === selected ? "selected " : "") + (chip.alarms.length ? "alarmed" : "");
    const cells = [chip.board, chip.module, chip.chip, chip.source, chip.scan, progressText(chip), chip.hits,
      Math.round(chip.hit_rate), chip.silent_s === null ? "" : `${chip.silent_s} s ago`,
      chip.alarms.map((a) => a.rule).join(", ")];
    for (const value of cells) {
      const cell = document.createElement("td");
      cell.textContent = text(value);
      row.appendChild(cell);
    }
    row.dataset.key = chip.key;
    row.onclick = () => choose(chip.key);
    return row;
  }));
  document.getElementById("sources").textContent = snapshot.sources.map((s) =>
    `${s.name}: ${s.received} received, ${s.gaps} missing, ${s.publisher_dropped} dropped by the publisher`).join("; ");
  const select = document.getElementById("chip-select");
  const keys = snapshot.chips.map((c) => c.key);
  if ([...select.options].map((o) => o.value).join("\n") !== keys.join("\n")) {
    select.replaceChildren(...keys.map((key) => new Option(key, key)));
  }
  select.value = selected;
}

function drawChip(chip) {
  if (!chip) return;
  document.getElementById("chip-title").textContent = `${chip.key}: ${chip.scan || "idle"} (from ${chip.source})`;
  document.getElementById("progress-bar").style.width = `${Math.round(chip.fraction * 100)}%`;
  document.getElementById("progress-text").textContent = `${progressText(chip)} ${text(chip.text)}`;
  document.getElementById("alarms").replaceChildren(...chip.alarms.map((alarm) => {
    const item = document.createElement("li");
    item.textContent = alarm.message;
    item.dataset.rule = alarm.rule;
    return item;
  }));
  if (chip.occupancy !== undefined) {
    monitor.occupancy = decodeCounts(chip.occupancy);
    monitor.occupancyKey = chip.key;
    drawOccupancy(monitor.occupancy);
  }
  for (const id of ["tot", "cluster_size", "cluster_charge", "relative_bcid", "lv1id"]) drawHistogram(id, chip.histograms[id]);
  drawRates(chip.rates);
  document.getElementById("errors").replaceChildren(...chip.errors.map((error) => {
    const item = document.createElement("li");
    item.textContent = `${error.call}: ${error.message}`;
    return item;
  }));
}

function show(snapshot) {
  monitor.snapshot = snapshot;
  monitor.updates += 1;
  monitor.receivedAt = Date.now() / 1000;
  if (snapshot.selected && snapshot.selected.key !== selected) selected = snapshot.selected.key;
  drawOverview(snapshot);
  drawChip(snapshot.selected);
  if (snapshot.last_message_time && snapshot.last_message_time !== monitor.lastMessageTime) {
    monitor.lastMessageTime = snapshot.last_message_time;
    monitor.latencies.push(Date.now() / 1000 - snapshot.last_message_time);
    if (monitor.latencies.length > 5000) monitor.latencies.shift();
  }
}

function choose(key) {
  selected = key;
  monitor.occupancy = null;
  monitor.occupancyKey = null;
  connect();
}

function connect() {
  if (stream) stream.close();
  stream = new EventSource(`/events?chip=${encodeURIComponent(selected)}`);
  const status = document.getElementById("connection");
  stream.onopen = () => { status.textContent = "live"; status.className = ""; };
  stream.onerror = () => { status.textContent = "monitor unreachable, retrying"; status.className = "down"; };
  stream.onmessage = (event) => show(JSON.parse(event.data));
}

document.getElementById("chip-select").onchange = (event) => choose(event.target.value);
drawOccupancy(null);
connect();
