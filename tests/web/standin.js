// A stand-in for the browser's navigator.serial, put in place before the page loads: ports that
// behave as the Web Serial API's do, each with the kit simulator's model (the page's own
// kitsim.wasm, answering at once) at its far end, and a record of what the page did with them.
// The test drives it through window.standIn: setUp({granted, chosen}), plug(kind), flash(n),
// records().
"use strict";

(() => {
    let simulator = null;
    function Simulator() {
        if (!simulator)
            simulator = import(new URL("kitsim.js", location.href)).then((m) => m.default());
        return simulator;
    }

    // The API's events bubble from the port to navigator.serial, with the port as their target.
    function Bubble(serial, port, type) {
        port.dispatchEvent(new Event(type));
        const event = new Event(type);
        Object.defineProperty(event, "target", { value: port });
        serial.dispatchEvent(event);
    }

    const ports = [];

    class TStandInPort extends EventTarget {
        // kind: {chip: 0..2, block: bytes or 0, unplugAfter: writes after which it disappears}
        constructor(serial, kind) {
            super();
            this.serial = serial;
            this.kind = kind;
            this.number = ports.push(this);
            this.kit = null;
            this.state = "closed";
            this.gone = false;
            this.readable = null;
            this.writable = null;
            this.record = { opens: [], signals: [], writes: 0, repliesWithoutRead: 0,
                            closes: [] };
        }

        getInfo() {
            return { usbVendorId: 0x1a86, usbProductId: 0x7523 };
        }

        async open(options) {
            if (this.gone)
                throw new DOMException("The device has been lost.", "NetworkError");
            if (this.state !== "closed")
                throw new DOMException("The port is already open.", "InvalidStateError");
            if (!options || !(options.baudRate > 0))
                throw new TypeError("Failed to execute 'open' on 'SerialPort': Requested baud rate must be greater than zero.");
            this.record.opens.push({ ...options });
            const kitsim = await Simulator();
            this.kitsim = kitsim;
            if (this.kit === null)
                this.kit = kitsim._kit_new(this.kind.chip, 0, this.kind.block || 0, 0);
            else
                kitsim._kit_reset(this.kit);
            this.state = "opened";
            this.waiting = [];
            this.reader = null; // the pending read's resolver
            this.readable = new ReadableStream({
                pull: (controller) => new Promise((resolve) => {
                    this.reader = { controller, resolve };
                    this.deliver();
                }),
            }, { highWaterMark: 0 });
            this.writable = new WritableStream({ write: (chunk) => this.receive(chunk) });
        }

        async setSignals(signals) {
            if (this.state !== "opened")
                throw new DOMException("The port is closed.", "InvalidStateError");
            this.record.signals.push({ ...signals });
        }

        async getSignals() {
            return { dataCarrierDetect: false, clearToSend: false, ringIndicator: false,
                     dataSetReady: false };
        }

        // As the API: a port whose streams are still locked cannot be closed.
        async close() {
            if (this.state !== "opened")
                throw new DOMException("The port is already closed.", "InvalidStateError");
            const locked = (this.readable && this.readable.locked) ||
                (this.writable && this.writable.locked);
            this.record.closes.push({ locked: !!locked });
            if (locked)
                throw new TypeError("Failed to execute 'close' on 'SerialPort': Cannot cancel a locked stream");
            this.state = "closed";
            this.readable = this.writable = null;
        }

        receive(chunk) {
            if (this.gone)
                throw new DOMException("The device has been lost.", "NetworkError");
            this.record.writes += 1;
            const kitsim = this.kitsim;
            const at = kitsim._malloc(chunk.length);
            kitsim.HEAPU8.set(chunk, at);
            kitsim._kit_receive(this.kit, at, chunk.length, 0);
            kitsim._free(at);
            const room = 4096, into = kitsim._malloc(room), due = kitsim._malloc(8);
            for (let size; (size = kitsim._kit_next(this.kit, into, room, due)) >= 0;)
                if (size > 0)
                    this.waiting.push(kitsim.HEAPU8.slice(into, into + size));
            kitsim._free(into);
            kitsim._free(due);
            if (this.kind.unplugAfter && this.record.writes >= this.kind.unplugAfter)
                setTimeout(() => this.unplug(), 0);
            else
                setTimeout(() => this.replied(), 0);
        }

        // The reply is on the line: the page has a read waiting for it, as it must all the while
        // it waits for the kit.
        replied() {
            if (!this.reader)
                this.record.repliesWithoutRead += 1;
            this.deliver();
        }

        deliver() {
            if (!this.reader || this.waiting.length === 0 || this.gone)
                return;
            const { controller, resolve } = this.reader;
            this.reader = null;
            controller.enqueue(this.waiting.shift());
            resolve();
        }

        // Pulled out: the pending read fails as the API's does, and the port says so.
        unplug() {
            this.gone = true;
            if (this.reader) {
                this.reader.controller.error(new DOMException("The device has been lost.",
                                                              "NetworkError"));
                this.reader.resolve();
                this.reader = null;
            }
            Bubble(this.serial, this, "disconnect");
        }

        flash() {
            const kitsim = this.kitsim, room = 32 * 1024, into = kitsim._malloc(room);
            const size = kitsim._kit_flash(this.kit, into, room);
            const flash = Array.from(kitsim.HEAPU8.subarray(into, into + size));
            kitsim._free(into);
            return flash;
        }
    }

    class TStandInSerial extends EventTarget {
        constructor() {
            super();
            this.granted = [];
            this.chosen = [];
        }

        async getPorts() {
            return this.granted.filter((port) => !port.gone);
        }

        // The chooser picks the next port the test set up, or is dismissed.
        async requestPort() {
            const port = this.chosen.shift();
            if (!port)
                throw new DOMException("No port selected by the user.", "NotFoundError");
            this.granted.push(port);
            return port;
        }
    }

    const serial = new TStandInSerial();
    Object.defineProperty(Navigator.prototype, "serial", { get: () => serial, configurable: true });

    window.standIn = {
        setUp({ granted = [], chosen = [] }) {
            serial.granted = granted.map((kind) => new TStandInPort(serial, kind));
            serial.chosen = chosen.map((kind) => new TStandInPort(serial, kind));
        },
        // A granted port plugged in.
        plug(kind) {
            const port = new TStandInPort(serial, kind);
            serial.granted.push(port);
            Bubble(serial, port, "connect");
        },
        flash: (number) => ports[number - 1].flash(),
        records: () => ports.map((port) => ({ number: port.number, state: port.state,
                                               gone: port.gone, ...port.record })),
    };
})();
