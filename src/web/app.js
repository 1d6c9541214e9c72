// The page: one kit or a classroom's, each on its Web Serial port (or a simulated kit), the same
// file for all, flashed at once as the station does it.

import { TEngine } from "./engines.js";
import { TKit } from "./kits.js";
import { Kitsim, TSimulatedPort } from "./simulated.js";

const $ = (id) => document.getElementById(id);

const page = {
    kits: [],
    file: null, // {name, bytes, check, sha256}
    outcome: null, // what the last batch came to: {text, details, tone}
    source: null, // where the file is read from, afresh at each batch: {name, read()}
    tries: [],
    header: "",
    running: false,
    stopping: false,
    batchKits: [],
    numbered: 0,
    checker: null, // the engine instance that checks files, as a promise
    report: () => page.header + page.tries.join(""),
};

// Where the page cannot reach a kit's port, it says why and what to use instead.
function SerialMissing() {
    if (!window.isSecureContext)
        return "This page was not opened from a secure address, so the browser keeps serial ports " +
            "from it. Serve it from localhost or HTTPS (scripts/web.sh --serve does), and open " +
            "it there.";
    if (!("serial" in navigator))
        return "This browser cannot reach serial ports (it has no Web Serial), so the page cannot " +
            "flash a kit here. Use Chrome or Edge 89 or later, a Chromebook or Firefox 151 or " +
            "later; or bellorin on Windows or Debian.";
    return "";
}

function Problem(text) {
    const problem = $("problem");
    problem.textContent = text;
    problem.hidden = !text;
}

function ErrorText(error) {
    return String(error && error.message ? error.message : error);
}

function Capital(text) {
    return text ? text[0].toUpperCase() + text.slice(1) : text;
}

// ---- the kits

// A port plugged in again comes back to its own row.
function AddKit(port) {
    const known = page.kits.find((kit) => kit.port === port);
    if (known) {
        if (known.present)
            return null;
        known.replugged();
        Changed(known);
        return known;
    }
    const kit = new TKit(port, ++page.numbered);
    page.kits.push(kit);
    port.addEventListener("disconnect", () => Unplugged(port));
    kit.engine.catch((error) => Problem(`The page's engine did not start: ${ErrorText(error)}.`));
    Changed(kit);
    return kit;
}

function Unplugged(port) {
    for (const kit of page.kits)
        if (kit.port === port && kit.present) {
            kit.unplugged();
            Changed(kit);
        }
}

async function RequestPort() {
    try {
        const port = await navigator.serial.requestPort();
        if (!AddKit(port))
            Say("That kit is on the page already.");
    } catch (error) {
        if (error.name === "NotFoundError")
            return; // no port chosen
        Say(error.name === "SecurityError"
            ? `The browser does not let this page reach serial ports: ${ErrorText(error)}`
            : `The port cannot be added: ${ErrorText(error)}`);
    }
}

// "mega8", "mega32:block", "silent", or a number of kits: a Mega8, a Mega16 and a Mega32 in block
// mode in turn.
const SimulatedChip = { mega8: 0, mega16: 1, mega32: 2 };
function SimulatedKinds(text) {
    const kinds = [], wrong = [];
    if (/^\s*\d+\s*$/.test(text)) {
        const turn = [{ chip: 0 }, { chip: 1 }, { chip: 2, block: 128 }];
        for (let i = 0; i < Math.min(Number(text), 64); ++i)
            kinds.push(turn[i % turn.length]);
        return { kinds, wrong };
    }
    for (const word of text.split(",").map((w) => w.trim().toLowerCase()).filter(Boolean)) {
        const [name, how = ""] = word.split(":");
        if (name === "silent" && !how) {
            kinds.push({ chip: 0, silent: true });
        } else if (name in SimulatedChip && ["", "block", "silent"].includes(how)) {
            const chip = SimulatedChip[name];
            kinds.push({ chip, block: how === "block" ? (chip === 0 ? 64 : 128) : 0,
                         silent: how === "silent" });
        } else {
            wrong.push(word);
        }
    }
    return { kinds, wrong };
}

async function AddSimulated(text) {
    const { kinds, wrong } = SimulatedKinds(text);
    if (wrong.length > 0)
        Say(`No such simulated kit: ${wrong.join(", ")} (mega8, mega16 or mega32, with :block ` +
            "for block mode; or silent).");
    if (kinds.length === 0)
        return;
    const simulator = await Kitsim();
    for (const kind of kinds)
        AddKit(new TSimulatedPort(simulator, { ...kind, paced: true }));
}

// ---- the file

function FromFile(file) {
    return { name: file.name, read: async () => new Uint8Array(await file.arrayBuffer()) };
}

// A dropped file's handle reads the file as it is now, also after it was rebuilt.
function FromHandle(handle) {
    return {
        name: handle.name,
        read: async () => new Uint8Array(await (await handle.getFile()).arrayBuffer()),
    };
}

async function Sha256(bytes) {
    if (!crypto.subtle)
        return "";
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
    return Array.from(digest, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

function Chip() {
    return Number($("chip").value);
}

let reading = 0;

// The file read and checked as every kit's run will take it; null, with the refusal shown, when
// it cannot be flashed.
async function ReadFile() {
    const source = page.source;
    if (!source)
        return null;
    const turn = ++reading;
    let file;
    try {
        const bytes = await source.read();
        const [check, sha256] = await Promise.all(
            [(await page.checker).check(bytes, Chip(), source.name), Sha256(bytes)]);
        file = { name: source.name, bytes, check, sha256 };
    } catch (error) {
        // A browser reads a file chosen with the file input as it was when chosen, never a
        // rebuilt one: the page says so rather than flash what was.
        const refusal = error && error.name === "NotReadableError"
            ? `${source.name} changed or moved since it was chosen: choose it again (a file ` +
              "dropped on the page is read as it is at each Flash)."
            : `${source.name} cannot be read: ${ErrorText(error)}`;
        file = { name: source.name, bytes: null, sha256: "", check: { ok: false, refusal } };
    }
    if (turn !== reading)
        return null; // another file was chosen meanwhile
    page.file = file;
    ShowFile();
    return file.check.ok ? file : null;
}

async function Rechecked() {
    const file = page.file;
    if (!file || !file.bytes)
        return;
    file.check = await (await page.checker).check(file.bytes, Chip(), file.name);
    ShowFile();
}

function Choose(source) {
    if (page.running) {
        Say("The file stays as it is while kits are being flashed.");
        return;
    }
    Say("");
    page.source = source;
    ReadFile();
}

const Numbers = new Intl.NumberFormat();

// "blink.hex: 1,234 bytes in 20 pages of 64 bytes, SHA-256 3f2a…", or the refusal.
function ShowFile() {
    const file = page.file, line = $("file-line"), notes = $("file-notes");
    line.textContent = "";
    line.classList.toggle("refused", !file.check.ok);
    const name = document.createElement("b");
    if (!file.check.ok) {
        name.textContent = "Refused:";
        line.append(name, ` ${file.check.refusal}`);
        line.title = "";
        notes.hidden = true;
    } else {
        name.textContent = file.name;
        line.append(name);
        const check = file.check;
        const sha = file.sha256
            ? `SHA-256 ${file.sha256.slice(0, 16)}…` : "no SHA-256 (not a secure context)";
        line.append(`: ${Numbers.format(check.bytes)} bytes in ${Numbers.format(check.pages)} ` +
            `page${check.pages === 1 ? "" : "s"} of ${check.pageSize} bytes, ${sha}`);
        line.title = file.sha256 ? `SHA-256 ${file.sha256}` : "";
        notes.textContent = check.notes.join(" ");
        notes.hidden = check.notes.length === 0;
    }
    Enable();
    ShowOutcome();
}

// ---- the batch

function Retries() {
    const value = Math.round(Number($("tries").value));
    return Number.isFinite(value) ? Math.min(9, Math.max(0, value)) : 0;
}

async function Batch(kits, retrying) {
    if (page.running || kits.length === 0)
        return;
    page.running = true;
    page.stopping = false;
    page.outcome = null;
    Say("");
    Enable();
    ShowOutcome();
    try {
        const file = await ReadFile();
        if (!file) {
            if (page.file)
                page.outcome = { text: `Nothing was flashed: ${page.file.check.refusal}`,
                                 tone: "failed" };
            return;
        }
        const job = { bytes: file.bytes, chip: Chip(), fileName: file.name, sha256: file.sha256 };
        page.batchKits = kits;
        const batch = {
            retrying,
            retries: Retries(),
            keepGoing: () => !page.stopping,
            changed: Changed,
            tried: (kit, result) => {
                page.tries.push(result.row);
                Enable();
            },
        };
        ShowOutcome();
        await Promise.all(kits.map((kit) => kit.flash(job, batch)));
        page.outcome = Outcome(kits, file.name);
    } finally {
        page.running = false;
        Redraw(); // the rows as the outcome tells it
    }
}

function FlashAll() {
    Batch(page.kits.filter((kit) => kit.present), false);
}

function RetryFailed() {
    Batch(page.kits.filter((kit) => kit.present && kit.state === "failed"), true);
}

function Stop() {
    if (!page.running)
        return;
    page.stopping = true;
    Enable();
    ShowOutcome();
}

function SaveReport() {
    const blob = new Blob([page.report()], { type: "text/csv" });
    const link = document.createElement("a");
    link.href = URL.createObjectURL(blob);
    const now = new Date();
    const stamp = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, "0")}-` +
        `${String(now.getDate()).padStart(2, "0")}-${String(now.getHours()).padStart(2, "0")}` +
        `${String(now.getMinutes()).padStart(2, "0")}`;
    link.download = `bellorin-report-${stamp}.csv`;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}

// ---- what the page shows

// What a batch came to, in a sentence: for one kit as the window says it, for many a count.
function Outcome(kits, fileName) {
    const done = kits.filter((kit) => kit.state === "done").length;
    if (kits.length === 1) {
        const kit = kits[0];
        if (kit.state === "done")
            return { text: `The kit holds ${fileName}.`, tone: "done" };
        const result = kit.result;
        return { text: `${Capital(result.brief)}${result.advice ? ": " + result.advice : ""}.`,
                 details: result.reasons.join(" "), tone: "failed" };
    }
    if (done === kits.length)
        return { text: `Every kit holds ${fileName} (${kits.length} kits).`, tone: "done" };
    const failed = kits.length - done;
    return { text: `${page.stopping ? "Stopped. " : ""}${done} of ${kits.length} kits hold ` +
                   `${fileName}; ${failed} failed: ${failed === 1 ? "its row says" : "their rows say"} ` +
                   "what to do.", tone: "failed" };
}

// The next step before a batch, what goes on during one, what it came to after.
function ShowOutcome() {
    const sentence = $("outcome"), details = $("outcome-details");
    const present = page.kits.filter((kit) => kit.present).length;
    const fileOk = page.file && page.file.check.ok;
    let shown = page.outcome;
    if (page.running) {
        const count = page.batchKits.length;
        shown = { text: page.stopping ? "Stopping every kit after the command under way…"
            : `Flashing ${count === 1 ? "the kit" : count + " kits"}…`, tone: "running" };
    } else if (!shown) {
        shown = { text: present === 0 && !fileOk
            ? "Plug the kit in, press Add a kit and choose its port; then choose the file."
            : present === 0 ? "Plug the kit in, press Add a kit and choose its port."
            : !fileOk ? "Choose the file to flash: Choose file…, or drop it on the page."
            : present === 1 ? "Press Flash." : `Press Flash all: the ${present} kits at once.` };
    }
    sentence.textContent = shown.text;
    sentence.className = "sentence" + (shown.tone ? " " + shown.tone : "");
    details.textContent = shown.details || "";
    details.hidden = !shown.details;
}

// A passing remark, kept until the next thing is done.
function Say(text) {
    $("note").textContent = text;
    $("note").hidden = !text;
}

function Enable() {
    const present = page.kits.filter((kit) => kit.present);
    const fileOk = !!(page.file && page.file.check.ok);
    $("flash").textContent = present.length > 1 ? "Flash all" : "Flash";
    $("flash").disabled = page.running || !fileOk || present.length === 0;
    $("retry").disabled = page.running || !present.some((kit) => kit.state === "failed");
    $("stop").disabled = !page.running || page.stopping;
    $("report").disabled = page.tries.length === 0;
    for (const id of ["file-input", "chip", "tries"])
        $(id).disabled = page.running;
    $("file-input").labels[0].classList.toggle("disabled", page.running);
}

const rows = new Map(); // kit -> its row's cells
const dirty = new Set();
let redraw = null;

// A kit's row is drawn at most ten times a second, however often its run moves.
function Changed(kit) {
    dirty.add(kit);
    if (!redraw)
        redraw = setTimeout(Redraw, 100);
}

function Redraw() {
    clearTimeout(redraw);
    redraw = null;
    for (const each of dirty)
        ShowRow(each);
    dirty.clear();
    ShowCounts();
    Enable();
    if (!page.running)
        ShowOutcome();
}

function Row(kit) {
    let row = rows.get(kit);
    if (row)
        return row;
    const tr = document.createElement("tr");
    const cell = (name) => {
        const td = document.createElement("td");
        td.className = name;
        tr.append(td);
        return td;
    };
    row = { tr, kit: cell("kit"), chip: cell("chip"), stage: cell("stage"),
            progress: cell("progress"), result: cell("result"), time: cell("time"),
            tries: cell("tries") };
    row.bar = document.createElement("div");
    row.bar.className = "bar";
    row.fill = document.createElement("div");
    row.fill.className = "fill";
    row.percent = document.createElement("span");
    row.bar.append(row.fill, row.percent);
    row.progress.append(row.bar);
    row.chipName = document.createElement("span");
    row.mode = document.createElement("span");
    row.mode.className = "mode";
    row.chip.append(row.chipName, row.mode);
    $("rows").append(tr);
    rows.set(kit, row);
    return row;
}

function ShowRow(kit) {
    const row = Row(kit);
    const run = kit.run || {};
    let stage = { waiting: "waiting", running: run.stage || "starting", done: "done",
                  failed: "failed" }[kit.state];
    if (!kit.present)
        stage += ", unplugged";
    row.tr.className = kit.state + (kit.present ? "" : " unplugged");
    row.kit.textContent = kit.label;
    row.chipName.textContent = run.chip || "";
    row.mode.textContent = run.mode || "";
    row.stage.textContent = stage;
    const percent = kit.state === "done" ? 100 : run.percent || 0;
    row.fill.style.width = `${percent}%`;
    row.percent.textContent = `${percent}%`;
    const result = kit.result;
    row.result.textContent = !result ? (kit.state === "running" && kit.tries > 1
        ? "trying again" : "")
        : result.done ? "done" : result.brief + (result.advice ? ": " + result.advice : "");
    row.result.title = result && !result.done ? result.reasons.join("\n") : "";
    row.time.textContent = kit.state === "running"
        ? `${Math.floor((performance.now() - kit.started) / 1000)} s`
        : kit.seconds !== null ? `${kit.seconds.toFixed(1)} s` : "";
    row.tries.textContent = kit.tries > 0 ? String(kit.tries) : "";
}

// "3 kits: 1 running, 2 done"
function ShowCounts() {
    const counts = {};
    for (const kit of page.kits) {
        const state = kit.present || kit.state === "done" || kit.state === "failed"
            ? kit.state : "unplugged";
        counts[state] = (counts[state] || 0) + 1;
    }
    const parts = ["waiting", "running", "done", "failed", "unplugged"]
        .filter((state) => counts[state]).map((state) => `${counts[state]} ${state}`);
    const n = page.kits.length;
    $("counts").textContent = n === 0 ? "No kits yet."
        : `${n} kit${n === 1 ? "" : "s"}: ${parts.join(", ")}`;
}

// The running rows' times count up.
setInterval(() => {
    for (const kit of page.kits)
        if (kit.state === "running")
            ShowRow(kit);
}, 1000);


// ---- the start

function Wire() {
    $("add-kit").addEventListener("click", RequestPort);
    $("add-sim").addEventListener("click", () => AddSimulated($("sim-kind").value));
    $("file-input").addEventListener("change", (event) => {
        const file = event.target.files[0];
        event.target.value = ""; // the same file chosen again is read again
        if (file)
            Choose(FromFile(file));
    });
    $("chip").addEventListener("change", Rechecked);
    $("flash").addEventListener("click", FlashAll);
    $("retry").addEventListener("click", RetryFailed);
    $("stop").addEventListener("click", Stop);
    $("report").addEventListener("click", SaveReport);
    // A file dropped anywhere on the page is the file.
    document.addEventListener("dragover", (event) => {
        event.preventDefault();
        document.body.classList.add("dragging");
    });
    document.addEventListener("dragleave", (event) => {
        if (!event.relatedTarget)
            document.body.classList.remove("dragging");
    });
    document.addEventListener("drop", (event) => {
        event.preventDefault();
        document.body.classList.remove("dragging");
        const item = [...event.dataTransfer.items].find((each) => each.kind === "file");
        if (!item)
            return;
        const file = item.getAsFile();
        if (typeof item.getAsFileSystemHandle === "function")
            item.getAsFileSystemHandle().then(
                (handle) => Choose(handle && handle.kind === "file" ? FromHandle(handle)
                    : FromFile(file)), () => Choose(FromFile(file)));
        else
            Choose(FromFile(file));
    });
    window.addEventListener("beforeunload", (event) => {
        if (page.running)
            event.preventDefault();
    });
}

async function Start() {
    window.addEventListener("error", (event) =>
        Problem(`Something went wrong in the page: ${event.message}. Reload it to go on.`));
    window.addEventListener("unhandledrejection", (event) =>
        Problem(`Something went wrong in the page: ${ErrorText(event.reason)}. Reload it to go on.`));
    $("starting").hidden = true; // a page that cannot run its script keeps saying so
    Wire();
    Enable();
    ShowOutcome();
    const missing = SerialMissing();
    if (missing) {
        $("support").textContent = missing + " You can still try the page with a simulated kit.";
        $("support").hidden = false;
        $("add-kit").disabled = true;
    }
    try {
        page.checker = TEngine.Make(null, null); // a file chosen meanwhile waits for it
        page.header = (await page.checker).reportHeader();
    } catch (error) {
        Problem(`The page's engine did not load (${ErrorText(error)}): reload the page; if that ` +
            "does not help, use bellorin on Windows or Debian.");
        for (const id of ["add-kit", "add-sim", "file-input", "flash"])
            $(id).disabled = true;
        return;
    }
    if (!missing) {
        navigator.serial.addEventListener("connect", (event) => AddKit(event.target));
        navigator.serial.addEventListener("disconnect", (event) => Unplugged(event.target));
        for (const port of await navigator.serial.getPorts())
            AddKit(port);
    }
    const simulated = new URLSearchParams(location.search).get("simulated");
    if (simulated)
        await AddSimulated(simulated);
}

Start();
