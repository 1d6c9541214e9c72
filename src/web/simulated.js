// A simulated kit behind a Web Serial port: the kit simulator's model (kitsim.cpp, in
// WebAssembly) with a SerialPort's face, so that the page flashes it as it flashes a real kit.
// Paced, it keeps the time of the kit's 19200-baud line: each reply reaches the page at the
// moment the model says, never before it.

import createKitsim from "./kitsim.js";

// The chip list's order.
export const SimulatedChips = ["Mega8", "Mega16", "Mega32"];

let kitsim = null;

// The simulator, made once for every simulated kit.
export async function Kitsim(options = {}) {
    if (!kitsim)
        kitsim = await createKitsim(options);
    return kitsim;
}

// Every simulated kit's deliveries, in the order of their moments. Each is made once it is due
// and never before, as the line could carry it no sooner: a timer wakes the page within a
// millisecond of the earliest (a timer counts whole milliseconds only), then messages follow one
// another until its moment. No timer is set from a timer's callback, so that the browser's
// clamping of nested timers to 4 ms never comes into play.
const coming = []; // {due, deliver}, the earliest first
let timer = null;
let timerDue = Infinity;
let messaging = false;

const messages = new MessageChannel();
messages.port1.onmessage = () => {
    messaging = false;
    Deliver();
};

// Calls `deliver` at performance.now() `due`, or as soon after as the browser lets it.
function At(due, deliver) {
    let at = coming.length;
    while (at > 0 && coming[at - 1].due > due)
        --at;
    coming.splice(at, 0, { due, deliver });
    Schedule();
}

function Deliver() {
    const now = performance.now();
    while (coming.length > 0 && coming[0].due <= now)
        coming.shift().deliver();
    Schedule();
}

function Schedule() {
    if (messaging || coming.length === 0)
        return;
    const due = coming[0].due;
    const delay = due - performance.now();
    if (delay >= 1) {
        if (timer !== null && timerDue <= due)
            return;
        clearTimeout(timer);
        timerDue = due;
        timer = setTimeout(() => {
            timer = null;
            timerDue = Infinity;
            messaging = true;
            messages.port2.postMessage(0);
        }, Math.floor(delay));
        return;
    }
    messaging = true;
    messages.port2.postMessage(0);
}

const Room = 4096;
// Bytes that follow one another closer than this (ms) are one reply: at 19200 baud a byte takes
// 0.52 ms.
const Together = 1;

export class TSimulatedPort extends EventTarget {
    // kind: { chip: 0..2, block: bytes or 0, silent, paced }
    constructor(simulator, kind) {
        super();
        this.simulator = simulator;
        this.kind = kind;
        this.kit = simulator._kit_new(kind.chip, kind.paced === false ? 0 : 1, kind.block || 0,
                                      kind.silent ? 1 : 0);
        this.readable = null;
        this.writable = null;
        this.signals = { dataTerminalReady: true, requestToSend: true, break: false };
        this.buffer = simulator._malloc(Room);
        this.due = simulator._malloc(8);
        // The model's clock runs from the kit's making, across its openings.
        this.start = performance.now();
    }

    // What it is: "Mega32, block mode", "Mega8, silent".
    get description() {
        const chip = SimulatedChips[this.kind.chip];
        if (this.kind.silent)
            return `${chip}, silent`;
        return this.kind.block ? `${chip}, block mode` : chip;
    }

    getInfo() {
        return {};
    }

    async open(options) {
        if (this.readable)
            throw new DOMException("The port is already open.", "InvalidStateError");
        if (!options || !(options.baudRate > 0))
            throw new TypeError("A baud rate is required.");
        this.open_ = true;
        this.readable = new ReadableStream({ start: (controller) => (this.reading = controller) });
        this.writable = new WritableStream({ write: (chunk) => this.receive(chunk) });
    }

    async setSignals(signals) {
        if (!this.readable)
            throw new DOMException("The port is closed.", "InvalidStateError");
        Object.assign(this.signals, signals);
    }

    async getSignals() {
        return { dataCarrierDetect: false, clearToSend: false, ringIndicator: false, dataSetReady: false };
    }

    async close() {
        this.open_ = false;
        if (this.readable) {
            try {
                this.reading.close();
            } catch (error) {}
        }
        this.readable = this.writable = null;
    }

    // As the kit's reset button: back into its bootloader.
    reset() {
        this.simulator._kit_reset(this.kit);
    }

    receive(chunk) {
        const simulator = this.simulator;
        const bytes = chunk instanceof Uint8Array ? chunk : new Uint8Array(chunk);
        const into = simulator._malloc(bytes.length);
        simulator.HEAPU8.set(bytes, into);
        simulator._kit_receive(this.kit, into, bytes.length, performance.now() - this.start);
        simulator._free(into);
        // The bytes of a reply, one after another on the line, reach the page together once its
        // last one is in, as an adapter hands over what came within its latency: the page then
        // wakes once a reply, not once a byte, and the reply is complete no later than it was.
        let reply = null;
        for (;;) {
            const size = simulator._kit_next(this.kit, this.buffer, Room, this.due);
            if (size < 0)
                break;
            const due = this.start + simulator.HEAPF64[this.due >> 3];
            if (reply && due - reply.due >= Together) {
                this.deliver(reply);
                reply = null;
            }
            reply ??= { parts: [], due };
            reply.parts.push(simulator.HEAPU8.slice(this.buffer, this.buffer + size));
            reply.due = due;
        }
        if (reply)
            this.deliver(reply);
    }

    deliver({ parts, due }) {
        const bytes = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
        parts.reduce((at, part) => (bytes.set(part, at), at + part.length), 0);
        const reading = this.reading;
        At(due, () => {
            if (this.open_ && this.reading === reading && bytes.length > 0)
                reading.enqueue(bytes);
        });
    }
}
